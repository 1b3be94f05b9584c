// The record's file half: finding the job directory, writing and publishing
// the record, and reading it back.
#include "app/analysis/record/durable_record.h"

#include <chrono>

#include "app/analysis/record/candidate_rules.h"
#include "app/storage/storage_error.h"
#include "src/json/utf8.h"
#include "src/naming/no_replace.h"

namespace holven::analysis {
namespace {

using platform::os_error_text;


// For fixed messages; those that end in a system error text are built with Err directly.
Result<void, std::string> record_fail(std::string_view message) { return Err(std::string(message)); }

// Nanoseconds since 1970 now, 0 when the clock reads earlier.
std::uint64_t now_unix_nanos(platform::Env& env) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(env.system_time().time_since_epoch()).count();
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

// Written, flushed, then named in the held job folder and that folder
// flushed: a record is reported saved only once a power cut can no longer
// take its name. A folder flush that fails takes the name away again, so a
// failed save leaves no record behind (nor one the next save would refuse
// to replace).
Result<void, std::string> write_and_publish(platform::Env& env, const std::string& temporary, const std::string& bytes,
                                            const std::string& final_path, const std::string& directory) {
  // The folder is held open so that the rename, its flush and a removal act on this same folder
  // even if its path changes meanwhile. Both file paths must lie directly in it, as the rename
  // uses just their last components.
  platform::OpenOptions folder_options;
  folder_options.directory = true;
  auto folder = env.open(directory, folder_options);
  if (!folder.ok()) return Err("Could not open the filesystem-analysis directory: " + os_error_text(folder.error()));
  auto file = env.open(temporary, platform::OpenOptions::new_private_file());
  if (!file.ok()) return Err("Could not create the analysis record: " + os_error_text(file.error()));
  if (auto written = env.write_all(*file, bytes.data(), bytes.size()); !written.ok()) {
    return Err("Could not write the analysis record: " + os_error_text(written.error()));
  }
  // The contents must reach the disk before the final name exists; otherwise a power cut could
  // leave that name on an incomplete record.
  if (auto flushed = env.flush(*file); !flushed.ok()) {
    return Err("Could not synchronize the analysis record: " + os_error_text(flushed.error()));
  }
  file->reset();
  const std::string name = platform::file_name(final_path);
  // Never over an existing entry: a record that appeared since the check stays.
  if (auto published = naming::rename_no_replace_unflushed_at(env, *folder, platform::file_name(temporary), name);
      !published.ok()) {
    return Err("Could not publish the analysis record: " + os_error_text(published.error()));
  }
  if (auto named = env.flush(*folder); !named.ok()) {
    (void)env.remove_file_at(*folder, name);
    return Err("Could not synchronize the analysis record's folder: " + os_error_text(named.error()));
  }
  // Looks the record up again by its full path, which must lead to a regular file of the written
  // length. The contents are not read back.
  auto info = env.stat_no_follow(final_path);
  if (!info.ok()) return Err("Could not verify the analysis record: " + os_error_text(info.error()));
  if (!info->is_regular() || info->size != bytes.size()) {
    return record_fail("The published filesystem-analysis record is invalid");
  }
  return {};
}

}  // namespace

// Returns the resolved job directory, which must already exist exactly one level below the
// resolved work root. The id is checked first because it becomes part of a path.
Result<std::string, std::string> resolve_analysis_directory(platform::Env& env, const std::string& work_root,
                                                            const std::string& job_id) {
  if (!is_valid_analysis_job_id(job_id)) return Err(std::string("The filesystem analysis job id is invalid"));
  auto root = env.canonical_path(work_root);
  if (!root.ok()) return Err("Could not resolve the recovery work directory: " + os_error_text(root.error()));
  auto root_info = env.stat_no_follow(*root);
  if (!root_info.ok()) {
    return Err("Could not inspect the recovery work directory: " + os_error_text(root_info.error()));
  }
  if (!root_info->is_directory()) return Err(std::string("The recovery work root is not a directory"));
  const std::string job_directory = platform::join_path(work_root, job_id);
  // A link in place of the job directory is not followed, so it fails the directory test even if
  // it leads to one.
  auto info = env.stat_no_follow(job_directory);
  if (!info.ok()) {
    return Err("Could not inspect the filesystem-analysis directory: " + os_error_text(info.error()));
  }
  if (!info->is_directory()) return Err(std::string("The filesystem-analysis directory is not a safe directory"));
  auto canonical = env.canonical_path(job_directory);
  if (!canonical.ok()) {
    return Err("Could not resolve the filesystem-analysis directory: " + os_error_text(canonical.error()));
  }
  auto components = platform::path_components(*canonical);
  auto root_components = platform::path_components(*root);
  // With root /data/work and id j1, /data/work/j1 passes; /data/work/x/j1 is too deep and
  // /data/other/j1 begins differently. Whole components are compared, so /data/work2 does not pass
  // as /data/work. The size test also keeps std::equal from reading past the shorter list.
  const bool inside = !components.empty() && components.size() == root_components.size() + 1 &&
                      std::equal(root_components.begin(), root_components.end(), components.begin());
  if (!inside) return Err(std::string("The filesystem-analysis directory escapes the work root"));
  return std::move(canonical).value();
}

// All refusals that need no writing come first, so a rejected analysis leaves nothing in the job
// directory. The temporary file is the first thing created.
Result<void, std::string> persist_filesystem_analysis(const storage::StorageAccess& access,
                                                      const std::string& work_root, const std::string& job_id,
                                                      const CompletedAnalysis& analysis) {
  platform::Env& env = *access.env;
  HOLVEN_TRY_ASSIGN(std::string directory, resolve_analysis_directory(env, work_root, job_id));
  // If the source changed since it was analysed, the fingerprint about to be stored would no
  // longer describe it, so nothing is saved.
  HOLVEN_TRY(verify_analysis_source_unchanged(access, analysis.fingerprint));
  HOLVEN_TRY(validate_partition_candidates(analysis.candidates, analysis.fingerprint.size));
  const std::string& path = analysis.fingerprint.canonical_path;
  if (!json::is_valid_utf8(path)) return record_fail("The disk-image path is not valid Unicode");
  // The limit counts bytes, not characters.
  if (path.size() > kMaxAnalysisPathBytes || path.find('\0') != std::string::npos) {
    return record_fail("The disk-image path is too long or contains invalid data");
  }
  // The writer never fails, so the encoding step has no failure of its own.
  const std::string bytes = encode_durable_analysis(build_durable_analysis(job_id, analysis));
  if (bytes.empty() || bytes.size() > kMaxAnalysisRecordBytes) {
    return record_fail("The filesystem-analysis record exceeds the safe size limit");
  }
  const std::string final_path = platform::join_path(directory, std::string(kAnalysisRecordName));
  // NotFound is the one answer that lets the save go on; any other error leaves it unknown whether
  // a record exists. This is an early refusal, and the rename that does not replace settles the
  // matter if a record appears afterwards.
  if (auto existing = env.stat_no_follow(final_path); existing.ok()) {
    return record_fail("A filesystem-analysis record already exists for this job");
  } else if (existing.error().kind != platform::IoErrorKind::NotFound) {
    return Err("Could not inspect the filesystem-analysis record path: " + os_error_text(existing.error()));
  }
  // Placed beside the final record so that publishing is a rename within one folder. Process id
  // 812 at nanosecond 1700 gives a name ending in .tmp-812-1700; with a clock before 1970 the last
  // part is 0 and the process id alone tells names apart.
  const std::string temporary = platform::join_path(
      directory, "." + std::string(kAnalysisRecordName) + ".tmp-" + std::to_string(env.process_id()) + "-" +
                     std::to_string(now_unix_nanos(env)));
  auto written = write_and_publish(env, temporary, bytes, final_path, directory);
  // Covers a failure at any stage. The file may not have been created yet or may already have been
  // renamed, so the result of the removal is ignored.
  if (!written.ok()) (void)env.remove_file(temporary);
  return written;
}

// Reads the record back in stages: measure it by path, open it, confirm the open file is the
// measured one, read it whole, then decode and validate. Each stage relies on the length or
// identity found before it.
Result<CompletedAnalysis, std::string> open_durable_analysis(platform::Env& env, const std::string& work_root,
                                                             const std::string& job_id) {
  HOLVEN_TRY_ASSIGN(std::string directory, resolve_analysis_directory(env, work_root, job_id));
  const std::string path = platform::join_path(directory, std::string(kAnalysisRecordName));
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    return Err("The completed filesystem analysis could not be reopened: " + os_error_text(info.error()));
  }
  // The size is bounded here, before it decides how much memory is allocated below.
  if (!info->is_regular() || info->size == 0 || info->size > kMaxAnalysisRecordBytes) {
    return Err(std::string("The persisted filesystem-analysis record is not a safe file"));
  }
  const std::uint64_t length = info->size;
  auto file = env.open(path, platform::OpenOptions::inspect());
  if (!file.ok()) return Err("Could not open the filesystem-analysis record: " + os_error_text(file.error()));
  auto held = env.stat(*file);
  if (!held.ok()) return Err("Could not inspect the open analysis record: " + os_error_text(held.error()));
  // Device and inode tie the open file to the one measured by path; a file swapped in between the
  // two calls is refused even if it has the same length.
  if (!held->is_regular() || held->size != length || held->device != info->device || held->inode != info->inode) {
    return Err(std::string("The filesystem-analysis record changed while being opened"));
  }
  // One byte beyond the length shows a file that grew since it was measured.
  std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
  auto got = platform::read_fully(env, *file, bytes.data(), bytes.size());
  if (!got.ok()) return Err("Could not read the filesystem-analysis record: " + os_error_text(got.error()));
  file->reset();
  // For a measured length of 500 the buffer holds 501 bytes: reading 500 passes, 501 means the
  // file grew, and fewer means it shrank.
  if (*got != length) return Err(std::string("The filesystem-analysis record changed or exceeded its limit"));
  bytes.resize(*got);
  auto record = decode_durable_analysis(bytes);
  if (!record.ok()) return Err("The filesystem-analysis record is invalid: " + record.error());
  // A record that decodes may still belong to another job, so the requested id goes into the
  // validation.
  return validate_durable_analysis(*record, job_id);
}

}  // namespace holven::analysis
