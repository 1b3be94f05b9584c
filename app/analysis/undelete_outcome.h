// What an NTFS undelete wrote, judged once TestDisk has ended, file by file
// from its listing (path and length), on the drive as it is, before the
// person is told it finished. TestDisk's exit code and its own "done (n/m)"
// count believe every write that did not fail at once: on a destination
// that fills, files come back short, as holes that read as zeros, or with
// zeros past where the drive ran out; it cuts each name at 255 bytes, and
// writes a file over another whose name comes out the same on the drive
// (a cut, or names that differ only by case where the drive takes them as
// one).
//
// Invariants:
//   - Every listed file ends whole under its own path or a name this check
//     gave it and says ("Renamed for this drive"), or is named with its
//     reason: incomplete, not written (too long, refused, written over) or
//     still in the hidden work folder. A found file is the listed one only
//     when its name is that file's alone on the drive, or its length says
//     which of those sharing the name it is.
//   - A whole file is given a name only with a rename that never replaces.
//   - Where TestDisk named files from the absolute path (FUSE), the files
//     lost to a name the drive made one or refused are undeleted again into
//     a staging folder (SecondPass) and copied in, each under a name of its
//     own; what the first pass left at a slot that names case variants holds
//     none of them for sure and goes once they are all placed. That placing
//     is recorded before it begins (app/jobs/cut_undeletes.h): a run cut
//     while it places leaves no hidden name the next bring-out does not find.
//   - "Finished" (no error) only when every listed file is whole and the
//     engine's count is there.
#pragma once

#include <cstdint>
#include <functional>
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

// A listed file the run lost on a drive where TestDisk named files from the
// absolute path: written over by another whose name came out the same there
// (a cut, or names that differ only by case), or refused by the drive.
struct SecondPassFile {
  std::string path;  // as listed
  std::uint64_t size = 0;
};

// What a second pass wrote: the staging folder (each file at its listed path
// inside it, whole or not), and the file that keeps the placing of them into
// the output while it is under way (app/jobs/cut_undeletes.h; none: not
// kept).
struct StagedFiles {
  std::string folder;
  std::string placing_record;
};

// Runs TestDisk once more for exactly `files`, into a staging folder where
// every name is its own: what it wrote, or why the pass could not run.
using SecondPass = std::function<Result<StagedFiles, std::string>(const std::vector<SecondPassFile>& files)>;

// Whether `file` lies at its listed path below `folder` at its listed length
// (TestDisk writes a file's bytes in order and files in listing order).
bool at_listed_length(platform::Env& env, const platform::Fd& folder, const SecondPassFile& file);

// Where an undelete's files are: its private output folder, what TestDisk
// named them from there ("." in its work folder, else the folder's own
// path), and what could not move out of the work folder.
struct UndeleteOutput {
  std::string folder;
  std::string names_from = ".";
  std::vector<engines::TestDiskStrandedEntry> stranded;
  // The run stopped for space (or a write failed): a file shorter than
  // listed, or zeros to its end, is cut where the drive ran out.
  bool low_space = false;
  // Brings back the files lost to a name the drive made one or refused;
  // without it, or on a drive that filled, they stay named with their reason.
  SecondPass second_pass;
};

// Nothing when every file of the log at `log_path` is in the output whole
// under its own name; warnings alone (no error) when every file is whole and
// some were renamed for this drive.
std::optional<UndeleteShortfall> check_undelete_output(platform::Env& env, const UndeleteOutput& output,
                                                       const std::string& log_path);

// A completed run's completion event after the check: with the shortfall's
// error and warnings when there is one, unchanged otherwise. The output
// folder is the event's destination; the log lies in the run's job directory.
void apply_undelete_check(platform::Env& env, records::FilesystemRecoveryCompleteEvent& event,
                          const engines::TestDiskRunResult& run,
                          std::vector<engines::TestDiskStrandedEntry> stranded = {}, bool low_space = false,
                          SecondPass second_pass = {});

}  // namespace holven::analysis
