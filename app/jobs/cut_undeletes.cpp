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
#include "platform/planned_path.h"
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
namespace {

constexpr std::string_view kStagingKey = "staging";
constexpr std::string_view kAsidesKey = "asides";
constexpr std::string_view kSlotKey = "slot";
constexpr std::string_view kGroupKey = "group";
// The most of a record read; one with more asides than fit is not written.
constexpr std::size_t kRecordBytes = 4 * 1024 * 1024;
// TestDisk's own limit on a name, where the drive tells none.
constexpr std::uint64_t kNameBytes = 255;

platform::OpenOptions folder_options() {
  platform::OpenOptions o;
  o.directory = true;
  return o;
}

// Removes the regular file `name` of `dir` if it is there.
Result<void, platform::IoError> remove_if_there(platform::Env& env, const platform::Fd& dir, const std::string& name) {
  auto removed = env.remove_file_at(dir, name);
  if (!removed.ok() && removed.error().kind != platform::IoErrorKind::NotFound) return removed;
  return {};
}

// Gives the set-aside file back the slot's name, or a "(recovered N)" name
// beside it, never replacing one: the name it took, or none when it was not
// set aside (or is already back).
Result<std::optional<std::string>, platform::IoError> give_back(platform::Env& env, const platform::Fd& output,
                                                                const std::string& slot, std::size_t group) {
  std::vector<std::string> parts = platform::owned_components(slot);
  if (parts.empty()) return std::optional<std::string>();
  platform::Fd held;
  const platform::Fd* dir = &output;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = env.open_at(*dir, parts[i], folder_options());
    if (!next.ok()) {
      if (next.error().kind == platform::IoErrorKind::NotFound) return std::optional<std::string>();
      return Err(std::move(next).error());
    }
    held = std::move(next).value();
    dir = &held;
  }
  const std::string aside = collided_name(group);
  auto max = env.name_max(*dir);
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(max.ok() && *max > 0 ? *max : kNameBytes,
                                                                             kNameBytes));
  const std::string& own = parts.back();
  for (std::uint32_t n = 0; n < 1000; ++n) {
    const std::string name = n == 0 ? own : recover::shortened_name(recover::collision_name(own, n), limit);
    auto moved = naming::rename_no_replace_at(env, *dir, aside, *dir, name);
    if (moved.ok()) return std::optional<std::string>(name);
    if (moved.error().kind == platform::IoErrorKind::NotFound) return std::optional<std::string>();
    if (moved.error().kind != platform::IoErrorKind::AlreadyExists) return Err(std::move(moved).error());
  }
  return Err(platform::IoError::of(platform::IoErrorKind::AlreadyExists, "every name beside it is taken"));
}

}  // namespace

std::string collided_name(std::size_t group) { return ".holvenmarsh-collided-" + std::to_string(group); }

Result<void, platform::IoError> record_placing(platform::Env& env, const std::string& record,
                                               const platform::Fd& output, const std::string& output_path,
                                               const std::string& staging, const std::vector<PlacingAside>& asides) {
  HOLVEN_TRY_ASSIGN(engines::RecordedFolder folder, engines::recorded_folder_of(env, output, output_path));
  json::Value fields = json::Value::object({});
  engines::add_recorded_folder(fields, folder);
  fields.insert(std::string(kStagingKey), engines::path_in_record(staging));
  json::Value listed = json::Value::array();
  for (const PlacingAside& a : asides) {
    listed.as_array().push_back(json::Value::object({{std::string(kSlotKey), engines::path_in_record(a.slot)},
                                                     {std::string(kGroupKey), std::to_string(a.group)}}));
  }
  fields.insert(std::string(kAsidesKey), std::move(listed));
  const std::string text = json::to_text(fields);
  if (text.size() >= kRecordBytes) {
    return Err(platform::IoError::of(platform::IoErrorKind::InvalidData, "too many names to set aside"));
  }
  const std::string folder_path = platform::parent_directory(record);
  HOLVEN_TRY_ASSIGN(platform::Fd dir, env.open(folder_path, folder_options()));
  const std::string name = record.substr(folder_path.size() + 1);
  (void)remove_if_there(env, dir, name);
  HOLVEN_TRY_ASSIGN(platform::Fd file, env.open_at(dir, name, platform::OpenOptions::new_private_file()));
  auto written = [&]() -> Result<void, platform::IoError> {
    HOLVEN_TRY(env.write_all(file, text.data(), text.size()));
    HOLVEN_TRY(env.flush(file));
    return env.flush(dir);
  }();
  if (!written.ok()) (void)env.remove_file_at(dir, name);
  return written;
}

Result<void, platform::IoError> end_placing(platform::Env& env, const std::string& record) {
  HOLVEN_TRY(env.remove_file(record));
  return env.sync_directory(platform::parent_directory(record));
}

Result<std::optional<UndonePlacing>, std::string> undo_cut_placing(platform::Env& env, const std::string& record) {
  auto opened = env.open(record, platform::OpenOptions::read_only());
  if (!opened.ok()) {
    if (opened.error().kind == platform::IoErrorKind::NotFound) return std::optional<UndonePlacing>();
    return Err("its placing's record could not be read: " + platform::os_error_text(opened.error()));
  }
  std::string text(kRecordBytes, '\0');
  auto read = platform::read_fully(env, *opened, text.data(), text.size());
  if (!read.ok()) return Err("its placing's record could not be read: " + platform::os_error_text(read.error()));
  text.resize(*read);
  opened.value().reset();
  // A record cut while it was written: the placing begins only once its
  // record is whole, so nothing was set aside or copied in.
  auto torn = [&]() -> Result<std::optional<UndonePlacing>, std::string> {
    (void)end_placing(env, record);
    return std::optional<UndonePlacing>();
  };
  auto parsed = json::parse_document(text);
  if (!parsed.ok() || !parsed->is_object()) return torn();
  std::optional<engines::RecordedFolder> folder = engines::recorded_folder_in(*parsed);
  const json::Value* staging_text = parsed->find(kStagingKey);
  std::optional<std::string> staging;
  if (staging_text != nullptr && staging_text->is_string()) staging = engines::path_from_record(staging_text->as_string());
  if (!folder || !staging) return torn();
  auto output = engines::open_recorded_folder(env, *folder);
  if (!output.ok()) return Err(output.error().text());

  UndonePlacing out{folder->path, *staging, {}};
  auto failed = [&](const platform::IoError& error) {
    return "a file it was placing there could not be given a name: " + platform::os_error_text(error);
  };
  for (std::string_view temp : {kUndeletePlacingTempName, kUndeleteNamingAsideName}) {
    if (auto removed = remove_if_there(env, *output, std::string(temp)); !removed.ok()) {
      return Err(failed(removed.error()));
    }
  }
  if (const json::Value* asides = parsed->find(kAsidesKey); asides != nullptr && asides->is_array()) {
    for (const json::Value& a : asides->as_array()) {
      const json::Value* slot_text = a.is_object() ? a.find(kSlotKey) : nullptr;
      const json::Value* group_text = a.is_object() ? a.find(kGroupKey) : nullptr;
      if (slot_text == nullptr || !slot_text->is_string() || group_text == nullptr || !group_text->is_string()) continue;
      std::optional<std::string> slot = engines::path_from_record(slot_text->as_string());
      const std::string& digits = group_text->as_string();
      if (!slot || digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      auto named = give_back(env, *output, *slot, std::stoul(digits));
      if (!named.ok()) return Err(failed(named.error()));
      if (*named && **named != platform::owned_components(*slot).back()) {
        const std::string folder_part = slot->substr(0, slot->size() - platform::owned_components(*slot).back().size());
        out.renamed.push_back(json::to_valid_utf8(*slot) + ", now named " + json::to_valid_utf8(folder_part + **named));
      }
    }
  }
  (void)env.flush(*output);
  if (auto ended = end_placing(env, record); !ended.ok()) {
    return Err("its placing's record could not be removed: " + platform::os_error_text(ended.error()));
  }
  return std::optional<UndonePlacing>(std::move(out));
}


UndeleteRunning running_undeletes(const shell::AppState& state) {
  auto operations = state.operations;
  return [operations](std::string_view undelete_id) {
    auto registry = operations->lock();
    if (!registry.ok()) return true;
    return (*registry)->contains(std::string(kFilesystemRecoveryKeyPrefix) + std::string(undelete_id));
  };
}

namespace {

// Where a cut run's files stay, in words that follow "stay": the hidden
// place, and the folder it is in when that is known.
std::string hidden_place(const CutUndelete& cut, const std::string& folder) {
  if (cut.placing) {
    return "under hidden names (" + std::string(kUndeletePlacingTempName) + ", " + collided_name(0) + " and on) in " +
           (folder.empty() ? std::string("the folder it wrote to") : folder);
  }
  return "in the hidden work folder " + std::string(engines::kTestDiskWorkFolderName) +
         (folder.empty() ? "" : " of " + folder);
}

}  // namespace

std::string CutUndelete::note() const {
  if (undelete_id.empty()) return "the files of undeletes that were cut off stay where they are: " + reason;
  return "the files of the undelete " + undelete_id + " that was cut off stay " + hidden_place(*this, output) + ": " +
         reason;
}

std::string CutUndelete::stays() const {
  if (reached) return "its files are still " + hidden_place(*this, output) + ": " + reason;
  return "its files stay behind " + hidden_place(*this, "the folder it wrote to") +
         ", which cannot be reached now (" + reason + ")";
}

std::string CutUndelete::page_note() const {
  return "The undelete " + undelete_id + " was cut off, and " + stays() +
         (reached ? ". Free space on that drive: the next start brings them out into their folder."
                  : ". The next start with that drive connected brings them out into their folder.");
}

namespace {

// One bring-out at a time for each analysis folder: the start-up's (which may
// still be waiting on a drive that does not answer), an undelete's own and a
// delete's. A later one waits at most kBringOutTurnWait for its turn.
constexpr std::chrono::seconds kBringOutTurnWait{5};

// A folder's turn: taken by one bring-out at a time, waited for with a bound.
// (A condition variable rather than a timed mutex: the thread sanitizer
// does not see a timed mutex's lock.)
struct BringOutTurn {
  std::mutex mutex;
  std::condition_variable freed;
  bool taken = false;
  std::chrono::steady_clock::time_point taken_at;
};

// The turns of every folder brought out in this process. Never destroyed: a
// bring-out waiting on a drive that does not answer may still take its next
// folder's turn while the process runs its exit-time destructors.
struct BringOutTurns {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<BringOutTurn>> turns;
};
BringOutTurns& bring_out_turns() {
  static BringOutTurns* const turns = new BringOutTurns;
  return *turns;
}

std::shared_ptr<BringOutTurn> bring_out_turn(const std::string& analysis_directory) {
  BringOutTurns& registry = bring_out_turns();
  std::lock_guard<std::mutex> held(registry.mutex);
  auto& turn = registry.turns[analysis_directory];
  if (!turn) turn = std::make_shared<BringOutTurn>();
  return turn;
}

// A bring-out that has held its folder's turn this long is taken to wait on a
// drive that does not answer (the start waits as long for its bring-out).
constexpr std::chrono::seconds kBringOutStalled{2};

// Whether a bring-out of `analysis_directory` has held its turn longer than
// kBringOutStalled.
bool bring_out_stalled(const std::string& analysis_directory) {
  std::shared_ptr<BringOutTurn> turn;
  {
    BringOutTurns& registry = bring_out_turns();
    std::lock_guard<std::mutex> held(registry.mutex);
    auto found = registry.turns.find(analysis_directory);
    if (found == registry.turns.end()) return false;
    turn = found->second;
  }
  std::lock_guard<std::mutex> held(turn->mutex);
  return turn->taken && std::chrono::steady_clock::now() - turn->taken_at > kBringOutStalled;
}

// Holds `turn` from a successful take() until it goes out of scope.
class HeldTurn {
 public:
  explicit HeldTurn(std::shared_ptr<BringOutTurn> turn) : turn_(std::move(turn)) {}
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
  std::shared_ptr<BringOutTurn> turn_;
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

// The most of the notes file read; a bring-out never writes more.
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

std::vector<CutUndelete> bring_out_cut_undeletes(platform::Env& env, const std::string& analysis_directory,
                                                 const UndeleteRunning& running,
                                                 std::vector<std::string>* named_incomplete) {
  std::vector<CutUndelete> left;
  HeldTurn mine(bring_out_turn(analysis_directory));
  if (!mine.take(kBringOutTurnWait)) {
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
    auto emptied = engines::empty_left_work_folder(env, capture);
    if (emptied.ok() && *emptied) {
      const std::string where = json::to_valid_utf8((*emptied)->destination);
      for (std::string& line : name_incomplete_files(env, capture, (*emptied)->destination)) {
        notes.incomplete.push_back(line + ", in " + where);
        if (named_incomplete != nullptr) named_incomplete->push_back(entry.name + ": " + std::move(line));
      }
    }
    // A run cut during its second pass: what that pass wrote comes up out
    // of its chain into the staging folder on the workspace, where it can be
    // opened (the files the drive lost, whole or not), and is said.
    const std::string job_folder = platform::join_path(analysis_directory, entry.name);
    auto second = engines::empty_left_work_folder(
        env, platform::join_path(job_folder, std::string(kUndeleteSecondPassCaptureFolder)));
    if (second.ok() && *second) {
      notes.incomplete.push_back("The undelete " + json::to_valid_utf8(entry.name) +
                                 " was cut off while it undeleted once more the files its drive had lost; what it "
                                 "wrote of them is in " +
                                 json::to_valid_utf8(platform::join_path(job_folder,
                                                                         std::string(kUndeleteStagingFolder))));
    }
    // A run cut while it placed what its second pass brought back: the
    // names it hid in the output come back, and what it had not placed is
    // said to be in staging.
    auto placing = undo_cut_placing(
        env, platform::join_path(platform::join_path(job_folder, std::string(kUndeleteSecondPassCaptureFolder)),
                                 std::string(kUndeletePlacingRecordName)));
    if (!placing.ok()) {
      left.push_back({entry.name, false, "", std::move(placing).error(), true});
    } else if (*placing) {
      std::string line = "The undelete " + json::to_valid_utf8(entry.name) +
                         " was cut off while it copied into " + json::to_valid_utf8((*placing)->output) +
                         " the files its drive had lost; those it had not copied in yet are whole in " +
                         json::to_valid_utf8((*placing)->staging);
      for (const std::string& renamed : (*placing)->renamed) line += "; set aside meanwhile: " + renamed;
      notes.incomplete.push_back(std::move(line));
    }
    if (!emptied.ok()) {
      left.push_back({entry.name, false, "", emptied.error().text()});
    } else if (*emptied && !(*emptied)->stranded.empty()) {
      const auto& first = (*emptied)->stranded.front();
      left.push_back({entry.name, true, json::to_valid_utf8((*emptied)->destination),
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

Result<void, std::string> bring_out_cut_undeletes_before_delete(platform::Env& env,
                                                                std::shared_ptr<platform::Env> env_owner,
                                                                const catalog::ScanJob& job,
                                                                const std::string& jobs_root,
                                                                std::chrono::milliseconds bound) {
  std::optional<std::string> folder = analysis_folder_of(job, jobs_root);
  if (!folder) return {};
  // What the bring-out's thread and the delete share; the thread keeps it
  // alive when the delete stops waiting.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    std::optional<std::vector<CutUndelete>> left;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([&env, env_owner = std::move(env_owner), analysis_directory = *folder, shared] {
    std::vector<CutUndelete> left =
        bring_out_cut_undeletes(env, analysis_directory, [](std::string_view) { return false; });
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
  if (bring_out_stalled(*folder)) {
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

void bring_out_cut_undeletes_at_start(platform::Env& env, std::shared_ptr<platform::Env> env_owner,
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
      for (const CutUndelete& left : bring_out_cut_undeletes(env, folder, running, &incomplete)) say(left.note());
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
