// The three things an analysis worker makes of a finished TestDisk run: the
// completed analysis (accepted only after its candidates pass the rules and
// its source is fingerprinted again), the report the page is sent, and the
// entry in the cache of completed analyses.
//
// assemble and build touch no shared state; remember runs with the cache's
// lock held by the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/analysis/record/analysis_cache.h"
#include "app/analysis/record/durable_record.h"
#include "app/records/events.h"
#include "app/storage/storage_access.h"
#include "src/engines/testdisk/run_result.h"

namespace holven::analysis {

// The display names of the partition tables, in the enumeration's order.
inline constexpr std::array<std::string_view, 7> kPartitionTableDisplayNames = {
    "MBR", "GPT", "Apple partition map", "Unpartitioned", "Sun", "Xbox", "Humax"};
static_assert(kPartitionTableDisplayNames.size() == engines::kTestDiskPartitionTableWords.size());

// The source is read again only when every candidate passed.
Result<CompletedAnalysis, std::string> assemble_completed_analysis(
    const storage::StorageAccess& access, AnalysisSourceFingerprint fingerprint,
    std::vector<engines::TestDiskPartitionCandidate> candidates);
records::FilesystemAnalysisReport build_analysis_report(const std::string& source_path,
                                                        const engines::TestDiskRunResult& run,
                                                        const std::optional<std::string>& undelete_block_reason);
void remember_completed_analysis(AnalysisCache& cache, const std::string& job_id, CompletedAnalysis analysis);

}  // namespace holven::analysis
