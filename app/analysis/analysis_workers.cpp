#include "app/analysis/analysis_workers.h"

#include <cstring>
#include <limits>
#include <utility>

#include "app/analysis/analysis_report.h"
#include "app/analysis/analysis_start.h"
#include "app/analysis/durable_record.h"
#include "app/analysis/testdisk_passes.h"
#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "src/core/white_space.h"

namespace holven::analysis {
namespace {

using engines::TestDiskRunStatus;

constexpr std::string_view kAnalysisIncomplete = "TestDisk analysis did not complete successfully";
constexpr std::string_view kSavedUnsafely = "Filesystem analysis completed but could not be saved safely: ";
constexpr std::string_view kNtfsOem = "NTFS    ";

std::uint64_t little_endian(const unsigned char* bytes, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

void emit_complete(const shell::ApplicationHandle& app, const std::string& job_id,
                   std::optional<records::FilesystemAnalysisReport> report,
                   std::optional<records::CommandError> error) {
  (void)shell::emit_ui_event(app, records::FilesystemCompleteEvent{job_id, std::move(report), std::move(error)});
}

// Saves a completed analysis: assembled (rules, then the source again),
// destination checked, written, destination checked again.
Result<CompletedAnalysis, std::string> save_completed_analysis(const storage::StorageAccess& storage,
                                                              const AnalysisSourceFingerprint& fingerprint,
                                                              const engines::TestDiskRunResult& run,
                                                              const RecoveryDestinationIdentity& root,
                                                              const storage::OutputDirectoryBinding& directory,
                                                              const std::string& job_id) {
  storage::DestinationAccess access = storage::destination_access(storage);
  HOLVEN_TRY_ASSIGN(CompletedAnalysis analysis, assemble_completed_analysis(storage, fingerprint, run.candidates));
  HOLVEN_TRY(storage::verify_destination_and_output(access, root, directory, std::nullopt));
  HOLVEN_TRY(persist_filesystem_analysis(storage, root.canonical_path, job_id, analysis));
  HOLVEN_TRY(storage::verify_destination_and_output(access, root, directory, std::nullopt));
  return analysis;
}

void remember(const shell::AppState& state, const std::string& job_id, CompletedAnalysis analysis) {
  auto cache = state.analyses->lock();
  if (!cache.ok()) return;
  remember_completed_analysis(**cache, job_id, std::move(analysis));
}

}  // namespace

void set_analysis_job_status(const shell::AppState& state, const std::string& job_id, JobStatus status,
                             const std::optional<std::string>& message) {
  auto locked = state.catalog->lock();
  if (!locked.ok()) return;
  (void)catalog::update_job_status(**locked, job_id, status, message);
}

void release_analysis_registration(const shell::AppState& state, const std::string& key,
                                   const jobs::CancelFlag& own) {
  auto registry = state.operations->lock();
  if (!registry.ok()) return;
  (*registry)->remove_own(key, own);
}

void run_filesystem_analysis_worker(DiskImageWorkerContext context) {
  const shell::ApplicationHandle& app = *context.app;
  storage::StorageAccess storage = shell::storage_access(app);
  AnalysisDestination destination{storage::destination_access(storage), context.job_root, context.job_directory,
                                  std::nullopt};
  auto ran = run_testdisk_analysis(app, context.job_id, context.fingerprint.canonical_path, context.testdisk,
                                   context.job_directory.canonical_path, destination, context.second_pass, false, {},
                                   AnalysisLiveSource{}, context.cancel);
  if (!ran.ok()) {
    set_analysis_job_status(context.state, context.job_id, JobStatus::Failed, ran.error());
    emit_complete(app, context.job_id, std::nullopt, records::classify_error_message(ran.error()));
    release_analysis_registration(context.state, context.job_id, context.cancel);
    return;
  }
  const engines::TestDiskRunResult& run = ran.value();
  JobStatus status = JobStatus::Failed;
  std::optional<std::string> message;
  switch (run.status) {
    case TestDiskRunStatus::Cancelled:
      status = JobStatus::Cancelled;
      break;
    case TestDiskRunStatus::Failed:
      message = std::string(kAnalysisIncomplete);
      break;
    case TestDiskRunStatus::Completed: {
      auto saved = save_completed_analysis(storage, context.fingerprint, run, context.job_root, context.job_directory,
                                           context.job_id);
      if (!saved.ok()) {
        message = std::string(kSavedUnsafely) + saved.error();
      } else {
        remember(context.state, context.job_id, std::move(saved).value());
        status = JobStatus::Ready;
      }
      break;
    }
  }
  set_analysis_job_status(context.state, context.job_id, status, message);
  std::optional<records::CommandError> error;
  // Only a failed save reaches the page as an error; a failed or cancelled
  // TestDisk run speaks through its report.
  if (message && run.status == TestDiskRunStatus::Completed) error = records::classify_error_message(*message);
  emit_complete(app, context.job_id, build_analysis_report(context.source_path, run, std::nullopt), std::move(error));
  release_analysis_registration(context.state, context.job_id, context.cancel);
}

std::optional<engines::TestDiskPartitionCandidate> probe_ntfs_volume_image(platform::Env& env,
                                                                           const std::string& image_path,
                                                                           std::uint64_t capacity,
                                                                           const std::optional<std::string>& label) {
  auto opened = env.open(image_path, platform::OpenOptions::inspect());
  if (!opened.ok()) return std::nullopt;
  unsigned char sector[512];
  auto read = platform::read_fully(env, *opened, sector, sizeof sector);
  if (!read.ok() || *read != sizeof sector) return std::nullopt;
  if (std::memcmp(sector + 3, kNtfsOem.data(), kNtfsOem.size()) != 0) return std::nullopt;
  std::uint64_t bytes_per_sector = little_endian(sector + 11, 2);
  if (bytes_per_sector < 512 || bytes_per_sector > 4096 || (bytes_per_sector & (bytes_per_sector - 1)) != 0) {
    return std::nullopt;
  }
  std::uint64_t total_sectors = little_endian(sector + 40, 8);
  if (total_sectors == 0 || total_sectors > std::numeric_limits<std::uint64_t>::max() / bytes_per_sector) {
    return std::nullopt;
  }
  std::uint64_t length = bytes_per_sector * total_sectors;
  if (length > capacity) return std::nullopt;

  engines::TestDiskPartitionCandidate candidate;
  candidate.id = engines::testdisk_candidate_id(0, total_sectors);
  candidate.index = 1;
  candidate.status = engines::TestDiskPartitionStatus::Primary;
  candidate.filesystem = engines::TestDiskFilesystem::Ntfs;
  if (label) {
    std::string trimmed(trim_white_space(*label));
    if (!trimmed.empty()) candidate.label = std::move(trimmed);
  }
  candidate.start_sector = 0;
  candidate.end_sector = total_sectors - 1;
  candidate.sector_count = total_sectors;
  candidate.sector_size = static_cast<std::uint32_t>(bytes_per_sector);
  candidate.byte_offset = 0;
  candidate.byte_length = length;
  candidate.confidence = engines::TestDiskConfidence::High;
  candidate.found_by = engines::TestDiskPass::PartitionList;
  candidate.virtual_only = true;
  candidate.description = "Verified NTFS filesystem image acquired read-only from the selected logical volume";
  return candidate;
}

}  // namespace holven::analysis
