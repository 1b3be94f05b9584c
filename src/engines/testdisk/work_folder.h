// The folder a TestDisk undelete runs in, inside its recovery destination.
//
// TestDisk names each file it undeletes from its working directory's
// absolute path, the file's folder inside the volume and its name, cut to
// 255 bytes: under a long destination the cut drops a file's name or
// extension, and can leave the destination altogether. Where its working
// directory's path does not fit TestDisk's 4,096-byte buffer it names files
// from "." instead. So, on a file system that names files by descriptor,
// the undelete runs in a chain of folders inside the destination whose path
// is longer than that: every name the engine makes is relative, has 253
// bytes to itself, and no cut can leave the chain. The chain's names fit
// the file system's own limit (f_namemax), and there are as many as the
// 4,096 bytes take.
//
// A FUSE file system is handed whole paths by the kernel, and one past
// 4,096 bytes is refused by some (path-passing ones such as sshfs) and ends
// others' daemon (fusefat: the drive is gone until it is mounted again).
// There the engine runs in the destination itself and names files from its
// absolute path; a destination whose path leaves the engine fewer than
// kTestDiskLeastNameRoom bytes is refused before anything is made.
//
// Once TestDisk has ended, empty_out moves what it wrote up into the
// destination and removes the chain. A chain left by a run that was killed,
// crashed or lost power is found again from a record the run leaves in its
// job directory (empty_left_work_folder), so that no file stays at a path
// past 4,096 bytes, where no program can open it by name.
//
// Invariants:
//   - The chain lies inside the destination, whose descriptor is held from
//     creation on: a destination swapped for another folder afterwards is
//     not written through. Every step below it is taken by descriptor.
//   - The record naming the destination is durable before the chain is
//     made, and goes only once the chain has gone (durably). It names the
//     destination's path, its index (inode) and, where the file system
//     tells one, its volume's UUID: another folder found at that path later
//     (another volume mounted there) is not emptied, and the record stays.
//   - empty_out is the only step that moves anything, and it moves only names
//     found in the chain's deepest folder, never replacing a name.
//   - A reserve file at the chain's top keeps room for the moves' folder
//     entries on a destination the engine filled; it goes first in empty_out.
//
// States: created (record, chain, reserve) -> emptied (contents moved,
//   chain and record removed; a name that could not move keeps the chain
//   and the record) -> empty.
// One thread at a time; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "src/json/value.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {

// The chain's top folder, in the destination.
inline constexpr std::string_view kTestDiskWorkFolderName = ".holvenmarsh-engine-work";
// The record in the run's job directory that names the destination.
inline constexpr std::string_view kTestDiskWorkRecordName = "work-folder.json";
// The fewest bytes the engine must have for names inside the volume where it
// names them from the destination's absolute path (the engine's 255 less the
// path and its slash).
inline constexpr std::size_t kTestDiskLeastNameRoom = 64;

// An entry of the chain's deepest folder that could not move up, and why.
struct TestDiskStrandedEntry {
  std::string name;
  platform::IoError error;
};

class TestDiskWorkFolder {
 public:
  TestDiskWorkFolder() = default;
  TestDiskWorkFolder(TestDiskWorkFolder&&) noexcept = default;
  TestDiskWorkFolder& operator=(TestDiskWorkFolder&&) noexcept = default;

  // Prepares `destination` (an existing folder, canonical path) for the
  // engine: the record in `job_directory` (an existing folder) and the chain,
  // or, on FUSE, nothing but the check of the room left for names.
  static Result<TestDiskWorkFolder, TestDiskError> create(platform::Env& env, const std::string& destination,
                                                          const std::string& job_directory);

  // The name the engine is started in: /proc/self/fd/N of the deepest folder
  // (or of the destination), valid while this object lives.
  std::string working_directory() const;
  // What the engine names its files from: "." in the chain, the
  // destination's path where it runs there.
  const std::string& names_from() const { return names_from_; }
  bool chained() const { return !chain_.empty(); }
  // The folder the engine writes in: the chain's deepest, or the destination.
  const platform::Fd& bottom() const { return chain_.empty() ? destination_fd_ : chain_.back(); }

  // Moves every entry of the deepest folder into the destination and removes
  // the chain and the record. What could not move stays in the chain, which
  // stays with the record, and is returned with the reason.
  std::vector<TestDiskStrandedEntry> empty_out();

  // The work folder a run with this job directory left in its destination,
  // reopened to be emptied; none when its record is gone or its chain is.
  // An error, the record kept, when the destination cannot be reached or
  // another folder is at its path.
  static Result<std::optional<TestDiskWorkFolder>, TestDiskError> reopen(platform::Env& env,
                                                                        const std::string& job_directory);
  const std::string& destination() const { return destination_; }

 private:
  platform::Env* env_ = nullptr;
  std::string destination_;
  std::string names_from_;
  platform::Fd destination_fd_;
  std::vector<platform::Fd> chain_;  // top first
  std::size_t name_bytes_ = 0;       // of each folder below the top
  platform::Fd job_directory_fd_;    // holds the record; empty without one
};

// A folder as a record names it: its path, its volume's UUID (where the
// file system tells one) and its index (inode) there, so that another folder
// found at that path later (another volume mounted there) is told from it.
// The work folder's record is one; other records of a run add their fields.
struct RecordedFolder {
  std::string path;
  std::optional<std::string> volume_uuid;
  std::optional<std::uint64_t> index;  // none in a record older than identities
};

// The folder `folder`, open at `path`, as a record names it.
Result<RecordedFolder, platform::IoError> recorded_folder_of(platform::Env& env, const platform::Fd& folder,
                                                             std::string path);
// Adds `folder`'s fields to the record `record` (an object).
void add_recorded_folder(json::Value& record, const RecordedFolder& folder);
// The folder a record names; none when the record is not one this system
// wrote.
std::optional<RecordedFolder> recorded_folder_in(const json::Value& record);
// The folder at the recorded path when it is the recorded one; an error,
// saying so, when it cannot be reached or another is there.
Result<platform::Fd, TestDiskError> open_recorded_folder(platform::Env& env, const RecordedFolder& folder);
// A path as records keep it (hex, so that any bytes come back), and back;
// none when the text is not one.
std::string path_in_record(std::string_view path);
std::optional<std::string> path_from_record(std::string_view text);

// What emptying a left work folder came to.
struct TestDiskLeftWorkFolder {
  std::string destination;
  std::vector<TestDiskStrandedEntry> stranded;  // empty: everything moved up
};

// Empties the work folder a killed, crashed or cut run with this job
// directory left behind; none when there is nothing to empty.
Result<std::optional<TestDiskLeftWorkFolder>, TestDiskError> empty_left_work_folder(platform::Env& env,
                                                                                    const std::string& job_directory);

}  // namespace holven::engines
