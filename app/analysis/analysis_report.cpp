/*
 * Turns a finished TestDisk run into what the rest of the program keeps and shows. Candidates and
 * a fingerprint become a CompletedAnalysis, which the cache then stores under its job id; the
 * report is built separately from the run itself, so a run that did not complete can still be
 * reported.
 */
#include "app/analysis/analysis_report.h"

#include "app/analysis/record/candidate_rules.h"

namespace holven::analysis {

Result<CompletedAnalysis, std::string> assemble_completed_analysis(
    const storage::StorageAccess& access, AnalysisSourceFingerprint fingerprint,
    std::vector<engines::TestDiskPartitionCandidate> candidates) {
  HOLVEN_TRY(validate_partition_candidates(candidates, fingerprint.size));
  HOLVEN_TRY(verify_analysis_source_unchanged(access, fingerprint));
  // Both checks above read these values, so they are moved from here and not earlier.
  return CompletedAnalysis{std::move(fingerprint), std::move(candidates)};
}

records::FilesystemAnalysisReport build_analysis_report(const std::string& source_path,
                                                        const engines::TestDiskRunResult& run,
                                                        const std::optional<std::string>& undelete_block_reason) {
  records::FilesystemAnalysisReport report;
  report.source_path = source_path;
  report.status = std::string(engines::word(run.status));
  if (run.detected_partition_table) {
    // The enumerator's number is the array index: value 1 gives "GPT". The size assertion beside
    // the table does not catch a reordering.
    report.detected_partition_table =
        std::string(kPartitionTableDisplayNames[static_cast<std::size_t>(*run.detected_partition_table)]);
  }
  report.sector_size = run.sector_size;
  report.diagnostics = run.diagnostics;
  report.capture_truncated = run.capture_truncated;
  const bool complete = run.status == engines::TestDiskRunStatus::Completed;
  report.candidates.reserve(run.candidates.size());
  for (const engines::TestDiskPartitionCandidate& candidate : run.candidates) {
    report.candidates.push_back(describe_partition_candidate(candidate, complete, undelete_block_reason));
  }
  return report;
}

void remember_completed_analysis(AnalysisCache& cache, const std::string& job_id, CompletedAnalysis analysis) {
  // Makes room when the cache is full and the id is new: 16 entries drop to 15, then return to 16.
  // Replacing a known id evicts nothing.
  if (cache.entries.size() >= kAnalysisCacheCapacity && !cache.entries.contains(job_id)) {
    cache.entries.erase(cache.entries.begin());
  }
  cache.entries.insert_or_assign(job_id, std::move(analysis));
}

}  // namespace holven::analysis
