#include "app/jobs/cut_undeletes.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/acquisition/completed_images.h"
#include "app/catalog/jobs.h"
#include "app/jobs/operation_id.h"
#include "app/runtime/operation_registry.h"
#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/recover/recovered_name.h"
#include "src/json/utf8.h"

namespace holven::jobs {

UndeleteRunning running_undeletes(const shell::AppState& state) {
  auto operations = state.operations;
  return [operations](std::string_view undelete_id) {
    auto registry = operations->lock();
    if (!registry.ok()) return true;
    return (*registry)->contains(std::string(kFilesystemRecoveryKeyPrefix) + std::string(undelete_id));
  };
}

std::string CutUndelete::note() const {
  if (undelete_id.empty()) return "the files of undeletes that were cut off stay where they are: " + reason;
  std::string where = "the hidden work folder " + std::string(engines::kTestDiskWorkFolderName);
  if (!output.empty()) where += " of " + output;
  return "the files of the undelete " + undelete_id + " that was cut off stay in " + where + ": " + reason;
}

namespace {

// One settle at a time for each analysis folder: the start-up's (which may
// still be waiting on a drive that does not answer), an undelete's own and a
// delete's. A later one waits at most kSettleTurnWait for its turn.
constexpr std::chrono::seconds kSettleTurnWait{5};

// A folder's turn: taken by one settle at a time, waited for with a bound.
// (A condition variable rather than a timed mutex: the thread sanitizer
// does not see a timed mutex's lock.)
struct SettleTurn {
  std::mutex mutex;
  std::condition_variable freed;
  bool taken = false;
};

std::shared_ptr<SettleTurn> settle_turn(const std::string& analysis_directory) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<SettleTurn>> registry;
  std::lock_guard<std::mutex> held(registry_mutex);
  auto& turn = registry[analysis_directory];
  if (!turn) turn = std::make_shared<SettleTurn>();
  return turn;
}

// Holds `turn` from a successful take() until it goes out of scope.
class HeldTurn {
 public:
  explicit HeldTurn(std::shared_ptr<SettleTurn> turn) : turn_(std::move(turn)) {}
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  ~HeldTurn() {
    if (!held_) return;
    {
      std::lock_guard<std::mutex> lock(turn_->mutex);
      turn_->taken = false;
    }
    turn_->freed.notify_one();
  }
  bool take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(turn_->mutex);
    if (!turn_->freed.wait_for(lock, wait, [this] { return !turn_->taken; })) return false;
    turn_->taken = true;
    held_ = true;
    return true;
  }

 private:
  std::shared_ptr<SettleTurn> turn_;
  bool held_ = false;
};

// The most of a cut run's log read for its listing.
constexpr std::uint64_t kCutLogBytes = 64ULL * 1024 * 1024;

// A run cut off while TestDisk wrote leaves the file it was writing short
// under its own name. Every file its log lists (TestDisk lists them all
// before it writes the first) that is in `destination` shorter than listed
// takes an "(incomplete)" name beside it, never replacing one; a run whose
// log has its "done" line ended, and its own check named its files. Returns
// a line for each file so named.
std::vector<std::string> name_incomplete_files(platform::Env& env, const std::string& capture,
                                               const std::string& destination) {
  std::vector<std::string> said;
  auto read = engines::read_testdisk_capture_bytes(
      env, platform::join_path(capture, std::string(engines::kTestDiskLogName)), kCutLogBytes);
  if (!read.ok() || !*read) return said;
  const engines::TestDiskUndeleteLog log = engines::parse_testdisk_undelete_log((*read)->text);
  if (log.written) return said;
  for (const engines::TestDiskUndeleteLog::Listed& listed : log.listed) {
    std::string inside;
    if (listed.path.starts_with("./")) {
      inside = listed.path.substr(2);
    } else if (listed.path.starts_with("/")) {
      inside = listed.path.substr(1);
    } else {
      continue;  // its folder is not known
    }
    if (inside.empty() || inside.find("/../") != std::string::npos || inside.starts_with("../") ||
        inside.ends_with("/..")) {
      continue;
    }
    const std::string path = platform::join_path(destination, inside);
    auto info = env.stat_no_follow(path);
    if (!info.ok() || !info->is_regular() || info->size >= listed.size) continue;
    const std::string folder = platform::parent_directory(path);
    const std::string name = path.substr(folder.size() + 1);
    for (std::uint32_t n = 1; n < 1000; ++n) {
      const std::string marked = recover::incomplete_name(name, n);
      auto moved = env.rename_no_replace(path, platform::join_path(folder, marked));
      if (moved.ok()) {
        said.push_back("Incomplete (the undelete was cut off while this file was written: " +
                       std::to_string(info->size) + " of " + std::to_string(listed.size) + " bytes): " +
                       json::to_valid_utf8(inside) + ", now named " + json::to_valid_utf8(marked));
        break;
      }
      if (moved.error().kind != platform::IoErrorKind::AlreadyExists) break;
    }
  }
  return said;
}

}  // namespace

std::vector<CutUndelete> settle_cut_undeletes(platform::Env& env, const std::string& analysis_directory,
                                              const UndeleteRunning& running,
                                              std::vector<std::string>* named_incomplete) {
  std::vector<CutUndelete> left;
  HeldTurn mine(settle_turn(analysis_directory));
  if (!mine.take(kSettleTurnWait)) {
    left.push_back({"", false, "",
                    "an earlier look at the undeletes of this analysis that were cut off has not finished; the drive "
                    "it writes to does not answer"});
    return left;
  }
  auto entries = env.list_directory(analysis_directory);
  if (!entries.ok()) return left;
  const std::string prefix = std::string(kFilesystemRecoveryKind) + "-";
  for (const platform::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(prefix) || running(entry.name)) continue;
    const std::string capture =
        platform::join_path(platform::join_path(analysis_directory, entry.name), std::string(kUndeleteCaptureFolder));
    auto settled = engines::settle_left_work_folder(env, capture);
    if (settled.ok() && *settled) {
      for (std::string& line : name_incomplete_files(env, capture, (*settled)->destination)) {
        if (named_incomplete != nullptr) named_incomplete->push_back(entry.name + ": " + std::move(line));
      }
    }
    if (!settled.ok()) {
      left.push_back({entry.name, false, "", settled.error().text()});
    } else if (*settled && !(*settled)->stranded.empty()) {
      const auto& first = (*settled)->stranded.front();
      left.push_back({entry.name, true, json::to_valid_utf8((*settled)->destination),
                      json::to_valid_utf8(first.name) + " could not move (" + platform::os_error_text(first.error) + ")"});
    }
  }
  return left;
}

std::optional<std::string> analysis_folder_of(const catalog::ScanJob& job, const std::string& jobs_root) {
  if (job.id.empty() || job.id == "." || job.id == ".." || job.id.find('/') != std::string::npos) return std::nullopt;
  if (job.source_kind == "filesystem") {
    if (jobs_root.empty()) return std::nullopt;
    return platform::join_path(jobs_root, job.id);
  }
  if ((job.source_kind == acquisition::kLiveAnalysisSourceKind ||
       job.source_kind == acquisition::kDeviceAnalysisSourceKind) &&
      job.working_output_path && job.working_output_path->starts_with("/")) {
    return platform::join_path(*job.working_output_path, job.id);
  }
  return std::nullopt;
}

Result<void, std::string> settle_cut_undeletes_before_delete(platform::Env& env, const catalog::ScanJob& job,
                                                             const std::string& jobs_root) {
  std::optional<std::string> folder = analysis_folder_of(job, jobs_root);
  if (!folder) return {};
  for (const CutUndelete& left : settle_cut_undeletes(env, *folder, [](std::string_view) { return false; })) {
    if (left.reached) {
      return Err("An undelete of this analysis was cut off, and its files are still in the hidden work folder " +
                 std::string(engines::kTestDiskWorkFolderName) + " of " + left.output + ": " + left.reason +
                 ". Free space on that drive and delete the job again");
    }
    // The record that finds those files lives in the analysis's folder: the
    // job stays until their drive is back.
    return Err("An undelete of this analysis was cut off, and its files stay behind in the hidden work folder " +
               std::string(engines::kTestDiskWorkFolderName) + " of the folder it wrote to, which cannot be reached now (" +
               left.reason +
               "). The job is kept: the next start with that drive connected brings the files out into their folder; "
               "then delete the job again");
  }
  return {};
}

std::vector<std::string> cut_undelete_folders(catalog::Connection& conn, const std::string& jobs_root) {
  platform::Env& env = conn.env();
  // A disk image's analysis keeps its folder in the job folder, named by its
  // id; an image-first one in its image workspace.
  std::set<std::string> folders;
  const std::string analysis_prefix = std::string(kFilesystemKind) + "-";
  const std::string undelete_prefix = std::string(kFilesystemRecoveryKind) + "-";
  if (auto entries = env.list_directory(jobs_root); entries.ok()) {
    for (const platform::DirEntry& entry : *entries) {
      if (entry.name.starts_with(analysis_prefix) && !entry.name.starts_with(undelete_prefix)) {
        folders.insert(platform::join_path(jobs_root, entry.name));
      }
    }
  }
  if (auto jobs = catalog::list_jobs_with_images(conn); jobs.ok()) {
    for (const catalog::ScanJob& job : *jobs) {
      if (job.source_kind != acquisition::kLiveAnalysisSourceKind) continue;
      if (auto folder = analysis_folder_of(job, jobs_root)) folders.insert(std::move(*folder));
    }
  }
  return {folders.begin(), folders.end()};
}

void settle_cut_undeletes_at_start(platform::Env& env, const std::vector<std::string>& folders,
                                   const UndeleteRunning& running, std::chrono::milliseconds bound,
                                   const std::function<void(const std::string&)>& say) {
  if (folders.empty()) return;
  // What the thread and the start share; the thread keeps it alive.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::string working_on;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([&env, folders, running, say, shared] {
    for (const std::string& folder : folders) {
      {
        std::lock_guard<std::mutex> held(shared->mutex);
        shared->working_on = folder;
      }
      std::vector<std::string> incomplete;
      for (const CutUndelete& left : settle_cut_undeletes(env, folder, running, &incomplete)) say(left.note());
      for (const std::string& line : incomplete) say(line);
    }
    std::lock_guard<std::mutex> held(shared->mutex);
    shared->done = true;
    shared->done_changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> held(shared->mutex);
  if (!shared->done_changed.wait_for(held, bound, [&] { return shared->done; })) {
    say("the undeletes of " + json::to_valid_utf8(shared->working_on) +
        " that were cut off are still being brought out of their work folders: a drive they wrote to does not "
        "answer, and the start goes on without them");
  }
}

}  // namespace holven::jobs
