// The durable mount-restore record: before the broker takes a disk's
// volumes offline for imaging, it writes down which medium it is and which
// volume roots must come back, in ".Holvenmarsh Restore <job id>.json" beside
// the job's image. If the run dies before the volumes are restored, the next
// run of the same job finds the record, checks the medium, restores the roots
// and removes it.
//
// On disk: one line of compact JSON, keys in this order, at most 65,536 bytes:
//   {"version":1,"platform":"windows","backingDeviceId":...,"mediaIdentity":...,
//    "mediaCapacityBytes":...,"mountedVolumes":[...],"reconnectRoots":[...]}
// "mountedVolumes" holds, for each reconnect root in the same order, what it
// takes to mount that volume again here: {"devicePath","mountPoint",
// "fileSystem","options"}. The reader refuses unknown, missing and repeated
// keys, and accepts the same values as an array in key order.
//
// Writing never leaves a partial record under the final name: the bytes go
// to a new private sibling, are flushed, and the sibling is published with a
// rename that never replaces; any failure removes the sibling. An existing
// record is never overwritten. Reading refuses links, directories, empty and
// oversized files. All failures are General StorageErrors.
//
// Trust: the workspace belongs to the desktop's user, so the record there is
// only a marker ("mountedVolumes" empty) and tells root nothing. The mount
// facts of a broker run go to the RestoreFactStore, a root-owned 0700
// folder, one file per medium and job; a restore mounts only what that store
// holds. Every file is reached through its held directory (RecordFile), so
// a folder swapped for a link after the check leads nowhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/storage_error.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::storage {

inline constexpr std::size_t kRestoreRecordMaxBytes = 65'536;
inline constexpr std::size_t kRestoreRecordMaxEntries = 64;
inline constexpr std::size_t kRestoreRecordMaxDeviceIdBytes = 1'024;
inline constexpr std::string_view kRestoreRecordRuleBroken =
    "The durable mount cleanup record has invalid source binding or limits";

// One dismounted volume, as it was mounted.
struct MountedVolume {
  std::string device_path;  // "/dev/loop3p1"
  std::string mount_point;  // "/media/usb"
  std::string file_system;  // as mountinfo named it ("ext4", "fuseblk")
  std::string options;      // the mount's own options, then the file system's
  // The file system's own UUID as probed when the record was made (empty:
  // not known). The node may change when the disk comes back under another
  // number; the volume is found again on the disk by this.
  std::string volume_uuid;

  bool operator==(const MountedVolume&) const = default;
};

struct DurableRestoreRecord {
  std::uint32_t version = 1;
  std::string platform = "windows";
  std::string backing_device_id;
  std::string media_identity;
  std::uint64_t media_capacity_bytes = 0;
  std::vector<MountedVolume> mounted_volumes;
  std::vector<std::string> reconnect_roots;

  bool operator==(const DurableRestoreRecord&) const = default;
};

// Version 1, a capacity, a 1..1024-byte device id, 64 lower-case hex digits,
// at most 64 mounted volumes and 64 roots.
Result<void, StorageError> check_restore_record_rule(const DurableRestoreRecord& record);

Result<DurableRestoreRecord, StorageError> build_durable_restore_record(
    std::string_view backing_device_id, const std::optional<std::string>& media_identity,
    std::optional<std::uint64_t> media_capacity_bytes, std::vector<std::string> reconnect_roots,
    std::vector<MountedVolume> mounted_volumes);

// The one-line encoding.
std::string encode_durable_restore_record(const DurableRestoreRecord& record);

Result<void, StorageError> persist_durable_restore_record(platform::Env& env, const std::string& path,
                                                          const DurableRestoreRecord& record);

// None when nothing is at the path.
Result<std::optional<DurableRestoreRecord>, StorageError> read_durable_restore_record(platform::Env& env,
                                                                                      const std::string& path);

// A record file reached through its held directory.
struct RecordFile {
  std::shared_ptr<const platform::Fd> directory;
  std::string name;
  std::string path;  // as the caller named it, for messages
};

// The record's directory (links resolved, then held) and its name.
Result<RecordFile, StorageError> hold_record_file(platform::Env& env, const std::string& path);
// A record file named `name` in an already held directory.
RecordFile record_file_in(std::shared_ptr<const platform::Fd> directory, const std::string& directory_path,
                          const std::string& name);

Result<void, StorageError> persist_durable_restore_record(platform::Env& env, const RecordFile& file,
                                                          const DurableRestoreRecord& record);
Result<std::optional<DurableRestoreRecord>, StorageError> read_durable_restore_record(platform::Env& env,
                                                                                      const RecordFile& file);
// Nothing there is done; a link, directory or other non-regular file is
// left alone and reported.
Result<void, std::string> remove_durable_restore_record(platform::Env& env, const RecordFile& file);

inline constexpr std::string_view kRestoreFactStorePath = "/var/lib/holvenmarsh/restore";
inline constexpr const char* kConsumedRequestPrefix = "request-";
// How long a request mark outlives its acceptance, by root's clock: well
// past the 30 minutes a request may live and any cached elevation.
inline constexpr std::uint64_t kConsumedRequestRetentionMs = 24ull * 60 * 60 * 1000;
// How long lock_medium waits out a holder that keeps the lock only for a
// moment (another broker's sweep) before it answers that the disk is taken.
inline constexpr std::uint64_t kMediumLockWaitMs = 1'500;

// The root-owned 0700 folder of mount facts. Opening walks from "/" one
// component at a time without following links, refuses any folder on the way
// that is not root's or that others can change (a root-owned sticky folder
// excepted), creates the store (and its parent) when missing, and refuses a
// store that is not closed to everyone else.
//
// Besides the records it holds, per medium, ".<mediaIdentity>.lock": flocked
// by the one run that may dismount, image and restore that disk; and per
// accepted approval, "request-<SHA-256 of the token, case-folded>": the
// command line an administrator approved runs once, whatever the desktop's
// user later writes into the request (its expiry, its id's letter case).
class RestoreFactStore {
 public:
  static Result<RestoreFactStore, StorageError> open(platform::Env& env,
                                                     const std::string& path = std::string(kRestoreFactStorePath));
  // "<mediaIdentity>-<jobId>.json"; the job id is a protocol identifier.
  RecordFile file_for(std::string_view media_identity, std::string_view job_id) const;
  // Every published record of the medium, in name order.
  Result<std::vector<RecordFile>, StorageError> files_of_medium(platform::Env& env,
                                                                std::string_view media_identity) const;
  const std::string& path() const { return path_; }

  // The medium's lock, held until unlock_medium; none when another holder
  // still has it after `wait_ms` of retries.
  Result<std::optional<platform::Fd>, StorageError> lock_medium(platform::Env& env, std::string_view media_identity,
                                                                std::uint64_t wait_ms = 0) const;
  void unlock_medium(platform::Env& env, std::string_view media_identity, std::optional<platform::Fd>& lock) const;
  // True the first time the approval of `token` (the broker's command-line
  // token) is consumed, false on every later try.
  Result<bool, StorageError> consume_request(platform::Env& env, std::string_view token) const;
  // Removes request marks made more than kConsumedRequestRetentionMs before
  // `now_unix_ms`, and publish temporaries of media that no live run holds.
  void sweep(platform::Env& env, std::uint64_t now_unix_ms) const;

 private:
  std::shared_ptr<const platform::Fd> directory_;
  std::string path_;
};

}  // namespace holven::storage
