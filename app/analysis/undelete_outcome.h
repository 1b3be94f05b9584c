// What an NTFS undelete wrote, checked once TestDisk has ended and its files
// are flushed, before the person is told it finished. TestDisk's exit code
// and its own "done (n/m)" count believe every write that did not fail at
// once: on a destination that fills, files it counts come back as holes that
// read as zeros, and under a long path it cuts names. So every file its log
// lists must be in the output folder under its own name, without holes (what
// the file system says was never written: SEEK_DATA/SEEK_HOLE, never its
// allocated blocks) and, where a write failed, as long as listed; its
// "Couldn't create" lines and its count add what the listing misses. Any
// shortfall ends the undelete with an error that says how many files are
// incomplete, missing or renamed, and why when the destination is out of
// space, and a warning per file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/records/events.h"
#include "platform/env.h"
#include "src/engines/testdisk/run_result.h"
#include "src/engines/testdisk/work_folder.h"

namespace holven::analysis {

struct UndeleteShortfall {
  std::string error;
  std::vector<std::string> warnings;
};

// At most this many per-file warnings, then one line with the rest's count.
inline constexpr std::size_t kUndeleteShortfallWarnings = 200;

// Where an undelete's files are: its private output folder, what TestDisk
// named them from there ("." in its work folder, else the folder's own
// path), and what could not move out of the work folder.
struct UndeleteOutput {
  std::string folder;
  std::string names_from = ".";
  std::vector<engines::TestDiskStrandedEntry> stranded;
};

// Nothing when every file of the log at `log_path` is in the output whole.
std::optional<UndeleteShortfall> check_undelete_output(platform::Env& env, const UndeleteOutput& output,
                                                       const std::string& log_path);

// A completed run's completion event after the check: with the shortfall's
// error and warnings when there is one, unchanged otherwise. The output
// folder is the event's destination; the log lies in the run's job directory.
void apply_undelete_check(platform::Env& env, records::FilesystemRecoveryCompleteEvent& event,
                          const engines::TestDiskRunResult& run,
                          std::vector<engines::TestDiskStrandedEntry> stranded = {});

}  // namespace holven::analysis
