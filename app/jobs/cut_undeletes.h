// Undeletes that were killed, crashed or lost power while TestDisk wrote
// leave its files in the engine's work folder (src/engines/testdisk/
// work_folder.h), at paths past 4,096 bytes that no program opens by name.
// Each run's job folder (inside its analysis's folder) keeps a record of the
// output folder it wrote into; settling brings the files up into that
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
// Invariant: one settle at a time works an analysis folder; another waits
// for its turn a few seconds at most and then counts it as not reached.
#pragma once

#include <chrono>
#include <functional>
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

// One cut undelete whose files are still in its work folder.
struct CutUndelete {
  std::string undelete_id;
  // False when its output folder could not be reached; true when it was and
  // some files could not move.
  bool reached = false;
  std::string output;  // the output folder, as text ("" when unknown)
  std::string reason;  // why they stay

  // "the files of the undelete <id> that was cut off stay in ...: <reason>"
  std::string note() const;
};

// Whether the undelete with this id is under way.
using UndeleteRunning = std::function<bool(std::string_view undelete_id)>;

// The undeletes registered as running in `state`'s operation registry (all
// of them when the registry is poisoned: nothing is touched then).
UndeleteRunning running_undeletes(const shell::AppState& state);

// Settles the cut undeletes whose job folders lie in `analysis_directory`,
// skipping those `running` names; returns those whose files stay. A file a
// cut run left shorter than its log lists it takes an "(incomplete)" name
// (recover::incomplete_name) in its folder; each is said in
// `named_incomplete` ("<undelete id>: Incomplete (...): <path>, now named
// <name>").
std::vector<CutUndelete> settle_cut_undeletes(platform::Env& env, const std::string& analysis_directory,
                                              const UndeleteRunning& running,
                                              std::vector<std::string>* named_incomplete = nullptr);

// The folder an analysis job keeps its record and its undeletes' job folders
// in; none for a job that is no analysis.
std::optional<std::string> analysis_folder_of(const catalog::ScanJob& job, const std::string& jobs_root);

// Before an analysis's folder goes with its delete (nothing of it runs):
// settles its cut undeletes. Refuses, in words, when one's files were
// reached and could not all move, and when one's output folder cannot be
// reached: the record that finds its files goes with the folder, so the job
// stays until that drive is back.
Result<void, std::string> settle_cut_undeletes_before_delete(platform::Env& env, const catalog::ScanJob& job,
                                                             const std::string& jobs_root);

// The folders of every analysis whose cut undeletes a start settles: in
// `jobs_root` (disk images) and in the image workspaces of the catalog's
// image-first analyses. Reads the catalog and the job folder only.
std::vector<std::string> cut_undelete_folders(catalog::Connection& conn, const std::string& jobs_root);

// At start-up: settles the cut undeletes of `folders` on a thread of its
// own, skipping those `running` names, and waits for it at most `bound`. A
// drive that does not answer holds that thread, never the start: what the
// settle could not reach, and a settle still waiting when the bound passes,
// is said through `say` (from either thread). `env` lives for the process.
void settle_cut_undeletes_at_start(platform::Env& env, const std::vector<std::string>& folders,
                                   const UndeleteRunning& running, std::chrono::milliseconds bound,
                                   const std::function<void(const std::string&)>& say);

}  // namespace holven::jobs
