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
#include "src/acquisition/map_files.h"
#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/engines/testdisk/work_folder.h"
#include "src/json/document.h"
#include "src/json/utf8.h"
#include "src/json/value_writer.h"
#include "src/naming/no_replace.h"
#include "src/recover/recovered_name.h"
#include "src/recover/zero_tail.h"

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

std::string CutUndelete::stays() const {
  const std::string folder = "the hidden work folder " + std::string(engines::kTestDiskWorkFolderName);
  if (reached) return "its files are still in " + folder + " of " + output + ": " + reason;
  return "its files stay behind in " + folder + " of the folder it wrote to, which cannot be reached now (" + reason +
         ")";
}

std::string CutUndelete::page_note() const {
  return "The undelete " + undelete_id + " was cut off, and " + stays() +
         (reached ? ". Free space on that drive: the next start brings them out into their folder."
                  : ". The next start with that drive connected brings them out into their folder.");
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
  std::chrono::steady_clock::time_point taken_at;
};

// The turns of every folder settled in this process. Never destroyed: a
// settle waiting on a drive that does not answer may still take its next
// folder's turn while the process runs its exit-time destructors.
struct SettleTurns {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SettleTurn>> turns;
};
SettleTurns& settle_turns() {
  static SettleTurns* const turns = new SettleTurns;
  return *turns;
}

std::shared_ptr<SettleTurn> settle_turn(const std::string& analysis_directory) {
  SettleTurns& registry = settle_turns();
  std::lock_guard<std::mutex> held(registry.mutex);
  auto& turn = registry.turns[analysis_directory];
  if (!turn) turn = std::make_shared<SettleTurn>();
  return turn;
}

// A settle that has held its folder's turn this long is taken to wait on a
// drive that does not answer (the start waits as long for its settle).
constexpr std::chrono::seconds kSettleStalled{2};

// Whether a settle of `analysis_directory` has held its turn longer than
// kSettleStalled.
bool settle_stalled(const std::string& analysis_directory) {
  std::shared_ptr<SettleTurn> turn;
  {
    SettleTurns& registry = settle_turns();
    std::lock_guard<std::mutex> held(registry.mutex);
    auto found = registry.turns.find(analysis_directory);
    if (found == registry.turns.end()) return false;
    turn = found->second;
  }
  std::lock_guard<std::mutex> held(turn->mutex);
  return turn->taken && std::chrono::steady_clock::now() - turn->taken_at > kSettleStalled;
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
    turn_->taken_at = std::chrono::steady_clock::now();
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
// under its own name, or (ntfs-3g, which gives a file its whole length
// first) of full length with zeros past what was written. Every file its log
// lists (TestDisk lists them all before it writes the first, and writes
// them in that order) that is in `destination` shorter than listed, and the
// last listed one there when its tail reads as zeros by the rule the run's
// own check follows, takes an "(incomplete)" name beside it, never replacing
// one; a run whose log has its "done" line ended, and its own check named
// its files. Returns a line for each file so named.
std::vector<std::string> name_incomplete_files(platform::Env& env, const std::string& capture,
                                               const std::string& destination) {
  std::vector<std::string> said;
  auto read = engines::read_testdisk_capture_bytes(
      env, platform::join_path(capture, std::string(engines::kTestDiskLogName)), kCutLogBytes);
  if (!read.ok() || !*read) return said;
  const engines::TestDiskUndeleteLog log = engines::parse_testdisk_undelete_log((*read)->text);
  if (log.written) return said;
  struct Found {
    std::string inside;  // its path inside `destination`
    std::uint64_t listed = 0;
    std::uint64_t size = 0;
  };
  std::vector<Found> found;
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
    auto info = env.stat_no_follow(platform::join_path(destination, inside));
    if (!info.ok() || !info->is_regular()) continue;
    found.push_back({std::move(inside), listed.size, info->size});
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& file = found[i];
    const std::string path = platform::join_path(destination, file.inside);
    std::string why;
    if (file.size < file.listed) {
      why = std::to_string(file.size) + " of " + std::to_string(file.listed) + " bytes";
    } else if (i + 1 == found.size()) {
      auto opened = env.open(path, platform::OpenOptions::read_only());
      if (!opened.ok()) continue;
      auto from = recover::zeros_from(env, *opened, file.size);
      if (!from) continue;
      why = "zeros from byte " + std::to_string(*from) + " of its " + std::to_string(file.size) + " on";
    } else {
      continue;
    }
    const std::string folder = platform::parent_directory(path);
    const std::string name = path.substr(folder.size() + 1);
    for (std::uint32_t n = 1; n < 1000; ++n) {
      const std::string marked = recover::incomplete_name(name, n);
      auto moved = naming::rename_no_replace(env, path, platform::join_path(folder, marked));
      if (moved.ok()) {
        said.push_back("Incomplete (the undelete was cut off while this file was written: " + why + "): " +
                       json::to_valid_utf8(file.inside) + ", now named " + json::to_valid_utf8(marked));
        break;
      }
      if (moved.error().kind != platform::IoErrorKind::AlreadyExists) break;
    }
  }
  return said;
}

// The most of the notes file read; a settle never writes more.
constexpr std::size_t kNotesBytes = 1024 * 1024;
constexpr std::string_view kIncompleteKey = "incomplete";
constexpr std::string_view kStayingKey = "staying";

json::Value lines_value(const std::vector<std::string>& lines) {
  json::Value out = json::Value::array();
  for (const std::string& line : lines) out.as_array().push_back(json::Value(line));
  return out;
}

std::vector<std::string> lines_of(const json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const json::Value& line : value->as_array()) {
    if (line.is_string()) out.push_back(line.as_string());
  }
  return out;
}

// Replaces the notes of `analysis_directory` with `notes`, durably: a
// flushed temporary renamed over the old file, then the folder flushed. No
// notes and no file: nothing is written. A failure leaves the old notes.
void keep_notes(platform::Env& env, const std::string& analysis_directory, CutUndeleteNotes notes) {
  const CutUndeleteNotes kept = read_cut_undelete_notes(env, analysis_directory);
  if (notes == kept) return;
  const std::string path = platform::join_path(analysis_directory, std::string(kCutUndeleteNotesName));
  std::string text;
  // The oldest incomplete lines give way first should the file grow past
  // what is read back.
  for (;;) {
    text = json::to_text(json::Value::object({{std::string(kIncompleteKey), lines_value(notes.incomplete)},
                                              {std::string(kStayingKey), lines_value(notes.staying)}}));
    if (text.size() < kNotesBytes || notes.incomplete.empty()) break;
    notes.incomplete.erase(notes.incomplete.begin());
  }
  if (text.size() >= kNotesBytes) return;
  auto pending = acquisition::create_unique_pending_file(env, analysis_directory, std::string(kCutUndeleteNotesName));
  if (!pending.ok()) return;
  acquisition::PendingFile file = std::move(pending).value();
  auto written = [&]() -> Result<void, platform::IoError> {
    HOLVEN_TRY(env.write_all(file.fd, text.data(), text.size()));
    HOLVEN_TRY(env.flush(file.fd));
    file.fd.reset();
    HOLVEN_TRY(env.rename_replace(file.path, path));
    return env.sync_directory(analysis_directory);
  }();
  if (!written.ok()) {
    file.fd.reset();
    (void)env.remove_file(file.path);
  }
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
  CutUndeleteNotes notes = read_cut_undelete_notes(env, analysis_directory);
  notes.staying.clear();
  const std::string prefix = std::string(kFilesystemRecoveryKind) + "-";
  for (const platform::DirEntry& entry : *entries) {
    if (!entry.name.starts_with(prefix) || running(entry.name)) continue;
    const std::string capture =
        platform::join_path(platform::join_path(analysis_directory, entry.name), std::string(kUndeleteCaptureFolder));
    auto settled = engines::settle_left_work_folder(env, capture);
    if (settled.ok() && *settled) {
      const std::string where = json::to_valid_utf8((*settled)->destination);
      for (std::string& line : name_incomplete_files(env, capture, (*settled)->destination)) {
        notes.incomplete.push_back(line + ", in " + where);
        if (named_incomplete != nullptr) named_incomplete->push_back(entry.name + ": " + std::move(line));
      }
    }
    // A run cut during its second pass: what that pass wrote comes up out
    // of its chain into the staging folder on the workspace, where it can be
    // opened (the files the drive lost, whole or not), and is said.
    const std::string job_folder = platform::join_path(analysis_directory, entry.name);
    auto second = engines::settle_left_work_folder(
        env, platform::join_path(job_folder, std::string(kUndeleteSecondPassCaptureFolder)));
    if (second.ok() && *second) {
      notes.incomplete.push_back("The undelete " + json::to_valid_utf8(entry.name) +
                                 " was cut off while it undeleted once more the files its drive had lost; what it "
                                 "wrote of them is in " +
                                 json::to_valid_utf8(platform::join_path(job_folder,
                                                                         std::string(kUndeleteStagingFolder))));
    }
    if (!settled.ok()) {
      left.push_back({entry.name, false, "", settled.error().text()});
    } else if (*settled && !(*settled)->stranded.empty()) {
      const auto& first = (*settled)->stranded.front();
      left.push_back({entry.name, true, json::to_valid_utf8((*settled)->destination),
                      json::to_valid_utf8(first.name) + " could not move (" + platform::os_error_text(first.error) + ")"});
    }
  }
  for (const CutUndelete& cut : left) notes.staying.push_back(cut.page_note());
  keep_notes(env, analysis_directory, std::move(notes));
  return left;
}

CutUndeleteNotes read_cut_undelete_notes(platform::Env& env, const std::string& analysis_directory) {
  CutUndeleteNotes notes;
  auto opened = env.open(platform::join_path(analysis_directory, std::string(kCutUndeleteNotesName)),
                         platform::OpenOptions::read_only());
  if (!opened.ok()) return notes;
  std::string text(kNotesBytes, '\0');
  auto read = platform::read_fully(env, *opened, text.data(), text.size());
  if (!read.ok() || *read == text.size()) return notes;
  text.resize(*read);
  auto parsed = json::parse_document(text);
  if (!parsed.ok() || !parsed->is_object()) return notes;
  notes.incomplete = lines_of(parsed->find(kIncompleteKey));
  notes.staying = lines_of(parsed->find(kStayingKey));
  return notes;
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

Result<void, std::string> settle_cut_undeletes_before_delete(platform::Env& env,
                                                             std::shared_ptr<platform::Env> env_owner,
                                                             const catalog::ScanJob& job,
                                                             const std::string& jobs_root,
                                                             std::chrono::milliseconds bound) {
  std::optional<std::string> folder = analysis_folder_of(job, jobs_root);
  if (!folder) return {};
  // What the settle's thread and the delete share; the thread keeps it
  // alive when the delete stops waiting.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<std::vector<CutUndelete>> left;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([&env, env_owner = std::move(env_owner), analysis_directory = *folder, shared] {
    std::vector<CutUndelete> left =
        settle_cut_undeletes(env, analysis_directory, [](std::string_view) { return false; });
    std::lock_guard<std::mutex> held(shared->mutex);
    shared->left = std::move(left);
    shared->done_changed.notify_all();
  }).detach();
  std::vector<CutUndelete> left;
  {
    std::unique_lock<std::mutex> held(shared->mutex);
    if (!shared->done_changed.wait_for(held, bound, [&] { return shared->left.has_value(); })) {
      // The record that finds those files lives in the analysis's folder:
      // the job stays until their drive answers.
      return Err("An undelete of this analysis was cut off, and the drive it wrote to does not answer: its files "
                 "stay behind in the hidden work folder " +
                 std::string(engines::kTestDiskWorkFolderName) +
                 " of the folder it wrote to. The job is kept: the next start with that drive answering brings the "
                 "files out into their folder; then delete the job again");
    }
    left = std::move(*shared->left);
  }
  for (const CutUndelete& cut : left) {
    if (cut.reached) {
      return Err("An undelete of this analysis was cut off, and " + cut.stays() +
                 ". Free space on that drive and delete the job again");
    }
    // The record that finds those files lives in the analysis's folder: the
    // job stays until their drive is back.
    return Err("An undelete of this analysis was cut off, and " + cut.stays() +
               ". The job is kept: the next start with that drive connected brings the files out into their folder; "
               "then delete the job again");
  }
  return {};
}

CutUndeleteNotes analysis_cut_undelete_notes(platform::Env& env, const catalog::ScanJob& job,
                                             const std::string& jobs_root) {
  std::optional<std::string> folder = analysis_folder_of(job, jobs_root);
  if (!folder) return {};
  CutUndeleteNotes notes = read_cut_undelete_notes(env, *folder);
  if (settle_stalled(*folder)) {
    notes.staying.push_back(
        "An undelete of this analysis that was cut off is still being brought out of its work folder: the drive it "
        "wrote to is slow or does not answer. Its files come out when it answers, or the next start with that "
        "drive answering brings them out into their folder.");
  }
  return notes;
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

void settle_cut_undeletes_at_start(platform::Env& env, std::shared_ptr<platform::Env> env_owner,
                                   const std::vector<std::string>& folders,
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
  std::thread([&env, env_owner = std::move(env_owner), folders, running, say, shared] {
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
