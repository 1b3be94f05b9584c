// Undeletes that were killed, crashed or lost power while TestDisk wrote
// leave its files in the engine's work folder (src/engines/testdisk/
// work_folder.h), at paths past 4,096 bytes that no program opens by name.
// Each run's job folder (inside its analysis's folder) keeps a record of the
// output folder it wrote into; bringing them out moves the files up into that
// output folder and removes the chain, as the run itself would have.
//
// It is done at start-up for every analysis the catalog or the job folder
// holds (on a thread of its own, which the start waits for only so long),
// before the analysis's own next undelete, and before the analysis's folder
// goes with its delete. A run still under way (registered) is never
// touched. A run whose output folder cannot be reached (a drive unplugged,
// another volume at its path, a drive that does not answer) or whose files
// cannot all move (a full drive) keeps its record for the next try; the
// delete of its analysis is refused meanwhile, in words that say so.
//
// What each bring-out finds is kept beside the records, in the analysis's
// folder (kCutUndeleteNotesName), for the Analysis screen: the files named
// incomplete stay said as a fact of their run; what stays in a work folder
// is replaced by what the latest bring-out found, so a run brought out
// later is no longer said to stay.
//
// A run cut while it copied in what its second pass brought back (the
// placing, at the end of this file) left names a person never sees in its
// output folder: the bring-out gives them back or removes the copies, and
// says where the files not yet copied in are.
//
// Invariants: one bring-out at a time works an analysis folder; another waits
// for its turn a few seconds at most and then counts it as not reached. The
// notes file is written only by a bring-out that holds the turn, whole or not
// at all (a flushed temporary renamed over it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/connection.h"
#include "app/catalog/jobs.h"
#include "base/result.h"
#include "app/runtime/app_state.h"
#include "platform/env.h"

namespace holven::jobs {

// The folder of an undelete's job folder that is TestDisk's own job
// directory: its log, its captured output and the work folder's record.
inline constexpr std::string_view kUndeleteCaptureFolder = "capture";
// The second pass of an undelete onto a FUSE drive (the files that drive
// made one or refused, undeleted once more onto the workspace): its own
// job directory, and the staging folder it writes in, both in the
// undelete's job folder.
inline constexpr std::string_view kUndeleteSecondPassCaptureFolder = "capture-second-pass";
inline constexpr std::string_view kUndeleteStagingFolder = "staging";

// The file in an analysis's folder that keeps what its bring-outs said.
inline constexpr std::string_view kCutUndeleteNotesName = "cut-undelete-notes.json";

// One cut undelete whose files are still in its work folder.
struct CutUndelete {
  std::string undelete_id;
  // False when its output folder could not be reached; true when it was and
  // some files could not move.
  bool reached = false;
  std::string output;  // the output folder, as text ("" when unknown)
  std::string reason;  // why they stay
  // Its files stay under the hidden names of a placing it was cut in
  // (the placing, below), not in a work folder.
  bool placing = false;

  // "the files of the undelete <id> that was cut off stay in ...: <reason>"
  std::string note() const;
  // Where its files stay and why, in words that follow "..., and ".
  std::string stays() const;
  // For the Analysis screen: which undelete, where its files stay and why,
  // and what brings them out.
  std::string page_note() const;
};

// What the bring-outs of an analysis's cut undeletes said, as kept in its
// folder.
struct CutUndeleteNotes {
  // Files a cut run left short, each with its new name and folder.
  std::vector<std::string> incomplete;
  // Cut runs whose files still wait in a work folder, as the latest bring-out
  // found them.
  std::vector<std::string> staying;
  bool operator==(const CutUndeleteNotes&) const = default;
};

// The notes kept in `analysis_directory`; none when there are none (or the
// file cannot be read or is not one this system wrote).
CutUndeleteNotes read_cut_undelete_notes(platform::Env& env, const std::string& analysis_directory);

// Whether the undelete with this id is under way.
using UndeleteRunning = std::function<bool(std::string_view undelete_id)>;

// The undeletes registered as running in `state`'s operation registry (all
// of them when the registry is poisoned: nothing is touched then).
UndeleteRunning running_undeletes(const shell::AppState& state);

// Brings out the files of the cut undeletes whose job folders lie in `analysis_directory`,
// skipping those `running` names; returns those whose files stay. A file a
// cut run left shorter than its log lists it, and the last listed file the
// run began when its tail reads as zeros (recover::zeros_from), takes an
// "(incomplete)" name (recover::incomplete_name) in its folder; each is said
// in `named_incomplete` ("<undelete id>: Incomplete (...): <path>, now named
// <name>") and kept in the analysis's notes with what stays.
std::vector<CutUndelete> bring_out_cut_undeletes(platform::Env& env, const std::string& analysis_directory,
                                                 const UndeleteRunning& running,
                                                 std::vector<std::string>* named_incomplete = nullptr);

// The folder an analysis job keeps its record and its undeletes' job folders
// in; none for a job that is no analysis.
std::optional<std::string> analysis_folder_of(const catalog::ScanJob& job, const std::string& jobs_root);

// Before an analysis's folder goes with its delete (nothing of it runs):
// brings out its cut undeletes' files. Refuses, in words, when one's files were
// reached and could not all move, and when one's output folder cannot be
// reached: the record that finds its files goes with the folder, so the job
// stays until that drive is back.
// The bring-out runs on a thread of its own, waited for at most `bound`: a
// drive that does not answer refuses the delete, in words that say so,
// rather than hold it. The thread holds `env_owner`, which keeps `env` alive
// (none: `env` lives for the process).
Result<void, std::string> bring_out_cut_undeletes_before_delete(platform::Env& env,
                                                                std::shared_ptr<platform::Env> env_owner,
                                                                const catalog::ScanJob& job,
                                                                const std::string& jobs_root,
                                                                std::chrono::milliseconds bound);

// What the Analysis screen shows of `job`'s cut undeletes: its kept notes,
// and a line while a bring-out of its folder waits on a drive that does not
// answer. None for a job that is no analysis.
CutUndeleteNotes analysis_cut_undelete_notes(platform::Env& env, const catalog::ScanJob& job,
                                             const std::string& jobs_root);

// The folders of every analysis whose cut undeletes a start brings out: in
// `jobs_root` (disk images) and in the image workspaces of the catalog's
// image-first analyses. Reads the catalog and the job folder only.
std::vector<std::string> cut_undelete_folders(catalog::Connection& conn, const std::string& jobs_root);

// At start-up: brings out the cut undeletes of `folders` on a thread of its
// own, skipping those `running` names, and waits for it at most `bound`. A
// drive that does not answer holds that thread, never the start: what the
// bring-out could not reach, and a bring-out still waiting when the bound passes,
// is said through `say` (from either thread) and kept in each analysis's
// notes. The thread may outlive the start, the application and the process's
// exit-time destructors: it holds `env_owner`, which keeps `env` alive
// (none: `env` lives for the process), and owns everything else it uses.
void bring_out_cut_undeletes_at_start(platform::Env& env, std::shared_ptr<platform::Env> env_owner,
                                      const std::vector<std::string>& folders,
                                      const UndeleteRunning& running, std::chrono::milliseconds bound,
                                      const std::function<void(const std::string&)>& say);


// ---- The placing of a second pass ----
// The placing of an undelete's second pass: the files a drive made one or
// refused, brought back whole into staging on the workspace, are copied one
// at a time into the undelete's output folder under a temporary name and
// named from there; the first pass's file at a slot of case variants is set
// aside meanwhile under a name of its own (app/analysis/undelete_outcome.h).
// Until the placing ends, those are names a person never sees, so the
// placing is kept in a record in the second pass's job directory: the output
// folder (by path and identity, work_folder.h) and every slot it sets aside.
//
// Invariants:
//   - The record is durable before the first name is set aside or the first
//     copy is made, and goes (durably) only once every set-aside name is back
//     or gone and no temporary is left.
//   - A run cut with its record left is undone by undo_cut_placing, called
//     by the bring-out of cut undeletes: the temporaries go (the files they
//     were copies of stay in staging), and each set-aside file takes its
//     slot's name back, or a "(recovered N)" name beside it, never
//     replacing one. Another folder at the output's path is not touched;
//     the record stays for the drive's return.
//
// States: recorded -> (asides made, copies placed) -> asides back or gone ->
//   record removed; a cut anywhere before the last step leaves the record.

// The record, in the second pass's job directory.
inline constexpr std::string_view kUndeletePlacingRecordName = "placing.json";
// The temporary each staged file is copied into, at the output's top.
inline constexpr std::string_view kUndeletePlacingTempName = ".holvenmarsh-placing";
// Where a file moves on its way from its temporary to its own name.
inline constexpr std::string_view kUndeleteNamingAsideName = ".holvenmarsh-naming";

// The name the slot of the case group `group` is set aside under, in the
// slot's own folder.
std::string collided_name(std::size_t group);

// One slot set aside: its path inside the output folder and the group whose
// set-aside name it takes.
struct PlacingAside {
  std::string slot;
  std::size_t group = 0;
};

// Keeps, durably, at `record` (a file path) that the staged files of
// `staging` are being placed into `output` (an open folder at `output_path`)
// with `asides` set aside.
Result<void, platform::IoError> record_placing(platform::Env& env, const std::string& record,
                                               const platform::Fd& output, const std::string& output_path,
                                               const std::string& staging, const std::vector<PlacingAside>& asides);

// Removes the record at `record` once the placing is done.
Result<void, platform::IoError> end_placing(platform::Env& env, const std::string& record);

// What undoing a cut placing came to.
struct UndonePlacing {
  std::string output;   // the output folder
  std::string staging;  // where the staged files are
  // For each file set aside that could not take its slot's name back:
  // "<slot>, now named <name>".
  std::vector<std::string> renamed;
};

// Undoes the placing a cut run left recorded at `record`; none when no
// placing was cut. An error, the record kept, when the output folder cannot
// be reached, another folder is at its path, or a set-aside file cannot be
// given a name.
Result<std::optional<UndonePlacing>, std::string> undo_cut_placing(platform::Env& env, const std::string& record);

}  // namespace holven::jobs
