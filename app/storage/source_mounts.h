// Dismount and restore of a source's volumes. Before a whole live disk is
// read, its lettered volumes are taken offline so that nothing writes to the
// medium while it is read, and they are brought back afterwards.
//
// SourceMountCleanup is the guard of one dismount: it lists the roots that
// were dismounted and still wait to come back (with what it takes to mount
// each again), and the durable record written for them, if any. Destroying
// it restores what it still holds; it is moved, never copied.
//
//   nothing dismounted --(record persisted)--> record on disk, all mounted
//        |                                          |
//        +-------------> dismounting root by root <-+
//                          | a failure restores what was dismounted (and,
//                          | when that works, removes the record)
//                          v
//                      dismounted (the job owns the cleanup)
//                          | restore (explicit, on drop, or at the next
//                          | broker run through the durable record)
//                          v
//                      restored: roots empty, record removed
//   A partial restore keeps the failed roots and the record for the next try.
//
// Invariants:
//   - the live startup disk is never dismounted and no record is written for it;
//   - the record is on stable storage before the first volume goes offline;
//   - a volume that left its mount point is in the cleanup, even when its
//     dismount reported a failure (umount can time out after unmounting);
//   - the record is removed only once every root is back;
//   - only exact drive roots ("D:\") are dismounted: a folder mount path
//     would name another drive;
//   - a volume whose file system UUID was recorded is mounted again only
//     from the device that holds that file system now, never by the node it
//     had: that node may be another medium's (another stick of the same
//     serial and capacity) or another partition's;
//   - nested mounts go deepest first and come back in the opposite order.
//
// The operating system is reached through a MountTool: the Linux one runs
// umount and mount and checks mountinfo; tests give a recording fake.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/hidden_command.h"
#include "app/storage/recovery_sources.h"
#include "app/storage/restore_record.h"
#include "app/storage/source_resolution.h"
#include "app/storage/storage_access.h"
#include "app/storage/storage_error.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::storage {

inline constexpr std::string_view kDismountPurpose = "temporarily dismount the source volume";
// How a restore that brought every volume back, but could not remove its
// record, begins: the volumes are mounted.
inline constexpr std::string_view kMountsRestoredRecordKept =
    "The source mount state was restored, but its durable cleanup record could not be removed: ";

// One volume root of a source: its drive root ("D:\") as listed, and the
// volume as mounted here.
struct SourceRoot {
  std::string root;
  MountedVolume volume;

  bool operator==(const SourceRoot&) const = default;
};

class MountTool {
 public:
  virtual ~MountTool() = default;
  // Takes the volume offline (umount of its mount point); any exit code is a
  // run, the text is the runner's failure.
  virtual Result<HiddenCommandOutput, std::string> dismount(const MountedVolume& volume) = 0;
  // True when the volume's device is no longer mounted at its mount point.
  virtual bool left_mount_point(const MountedVolume& volume) = 0;
  // Brings the volume back; true once its device is mounted there again.
  virtual bool restore(const MountedVolume& volume) = 0;
  // The file system UUID of the volume's device as probed now; empty when
  // it cannot be told.
  virtual std::string volume_uuid(const MountedVolume& volume) {
    (void)volume;
    return {};
  }
  // The nodes of the devices of the source's disk (its partitions, or the
  // disk itself) whose file system has `uuid`, none when no device has it.
  virtual std::vector<std::string> nodes_of_volume(const std::string& uuid) {
    (void)uuid;
    return {};
  }
  // The source's disk is now the one at `disk_node` (found again by its
  // medium after it came back under another node).
  virtual void follow_disk(const std::string& disk_node) { (void)disk_node; }
};

// What a restore answers when a volume whose file system UUID was recorded
// is found on no device of the source's disk as it is now: nothing is
// mounted in its place, and the root (and the record) stays.
inline constexpr std::string_view kRecordedVolumeAbsent =
    " source volume(s) that were taken offline are not on the source disk as it is connected now, so nothing was "
    "mounted in their place. Holvenmarsh keeps what it recorded of them and mounts them again once the disk that "
    "holds them is connected and its job resumed";

// What a restore answers when a volume's recorded file system UUID is on
// more than one device of the source's disk, none of them the one it was
// dismounted from: nothing is mounted in its place, and the root stays.
inline constexpr std::string_view kRecordedVolumeShared =
    " source volume(s) that were taken offline share one file system identity with another volume of the source "
    "disk as it is connected now, so nothing was mounted in their place. Holvenmarsh keeps what it recorded of "
    "them; mount the right one yourself, or give one of the two volumes a new identity and resume the job";

class SourceMountCleanup {
 public:
  SourceMountCleanup() = default;
  SourceMountCleanup(std::shared_ptr<MountTool> tool, platform::Env* env) : tool_(std::move(tool)), env_(env) {}
  SourceMountCleanup(SourceMountCleanup&& other) noexcept;
  SourceMountCleanup& operator=(SourceMountCleanup&& other) noexcept;
  SourceMountCleanup(const SourceMountCleanup&) = delete;
  SourceMountCleanup& operator=(const SourceMountCleanup&) = delete;
  // Restores what is still held; the outcome is dropped.
  ~SourceMountCleanup();

  // The roots that still wait to come back, in dismount order.
  std::vector<SourceRoot> dismounted_roots;
  std::optional<std::string> record_path;
  // The held files behind record_path (the root-held facts first, then the
  // workspace marker), removed once every root is back; none: the file at
  // record_path itself.
  std::vector<RecordFile> record_files;
  // The dismount step ran for a source that is not the startup disk.
  bool dismount_performed = false;

 private:
  friend Result<void, StorageError> restore_source_mounts(SourceMountCleanup& cleanup);
  friend void follow_source_disk(SourceMountCleanup& cleanup, const std::string& disk_node);
  std::shared_ptr<MountTool> tool_;
  platform::Env* env_ = nullptr;
};

// "D:" for a path whose first two bytes are an ASCII letter and ':'.
std::optional<std::string> drive_letter_root(std::string_view mount_path);
// The exact drive roots ("X:\", any case) among `roots`, as "X:\" upper case,
// sorted, each once, then nested mount points ahead of those holding them.
std::vector<SourceRoot> collect_drive_letter_roots(const std::vector<SourceRoot>& roots);

// The record of `roots` as they will be dismounted.
Result<DurableRestoreRecord, StorageError> build_source_restore_record(std::string_view backing_device_id,
                                                                       const std::optional<std::string>& media_identity,
                                                                       std::optional<std::uint64_t> media_capacity,
                                                                       const std::vector<SourceRoot>& roots);

// The record of a dismount: `path` names the workspace marker. With `facts`
// (a broker run: a file of the root-held store) the whole record goes there
// and the marker keeps "mountedVolumes" empty; without, the marker holds the
// record as given. `marker`, when given, is the marker already held.
struct RecordToPersist {
  std::string path;
  DurableRestoreRecord record;
  std::optional<RecordFile> marker;
  std::optional<RecordFile> facts;
};

// Where quiesce_privileged_source puts a broker run's record: a path, or the
// held marker and root-held facts file.
struct RecordTarget {
  RecordTarget(std::string p) : path(std::move(p)) {}
  RecordTarget(const char* p) : path(p) {}
  RecordTarget(RecordFile held_marker, RecordFile held_facts)
      : path(held_marker.path), marker(std::move(held_marker)), facts(std::move(held_facts)) {}
  std::string path;
  std::optional<RecordFile> marker;
  std::optional<RecordFile> facts;
};

Result<SourceMountCleanup, StorageError> dismount_source_volumes(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                 bool startup, const std::vector<SourceRoot>& roots,
                                                                 std::optional<RecordToPersist> record);

// Brings the roots back (the latest dismounted first), then removes the
// record. A root whose volume has a recorded file system UUID is mounted
// only from the device of the source's disk that holds that file system now
// (place_recorded_volume), whatever node it was dismounted from; found on no
// device, or on several none of which it was dismounted from, nothing is
// mounted for it and it stays, with the record (kRecordedVolumeAbsent,
// kRecordedVolumeShared).
Result<void, StorageError> restore_source_mounts(SourceMountCleanup& cleanup);

// Forgets the roots that could be another medium's now (the medium changed
// or went): those with no recorded file system UUID. A root with one stays:
// a restore mounts it only where that very volume is found. A following
// restore of a cleanup left with no root only removes the record.
void clear_mounts_to_restore(SourceMountCleanup& cleanup);

// The source's disk came back at `disk_node` (found again by its medium): a
// restore places the recorded volumes on it.
void follow_source_disk(SourceMountCleanup& cleanup, const std::string& disk_node);

// The record must be of this platform with one mounted volume per root, and
// every root an exact drive root; then its roots are restored and `file`
// removed. The record must come from a file only root can write: its mount
// facts are mounted as they stand.
Result<void, StorageError> verify_restore_record_mounts(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                        const DurableRestoreRecord& record, const RecordFile& file);

// Whether a record is of the medium with this identity and capacity. The
// node the record names is not part of it: a disk that comes back under
// another number (a replug after another drive took its node, a boot that
// numbers differently) is the same medium. Two sticks sharing a serial and
// a capacity are one medium here; their volumes' UUIDs tell them apart when
// a restore places them (place_recorded_volume).
bool record_of_medium(const DurableRestoreRecord& record, const std::optional<std::string>& media_identity,
                      std::optional<std::uint64_t> media_capacity);

// Where a volume with a recorded UUID is on the source's disk now, of the
// `nodes` that hold a file system with that UUID: the one node there is; of
// several, the node it was dismounted from (`recorded_node`) where that is
// one of them (a copy of the volume made onto another partition is not it),
// else none and Shared; none and Absent without any node.
enum class VolumePlace { Found, Absent, Shared };
struct VolumeNode {
  VolumePlace place = VolumePlace::Absent;
  std::string node;  // when Found
};
VolumeNode choose_volume_node(const std::vector<std::string>& nodes, const std::string& recorded_node);

// A volume as the source's disk holds it now: one with a recorded UUID takes
// the node of the device that tool finds with it (choose_volume_node: the
// node it was mounted from may now be another disk's, another volume's, or
// gone); Absent or Shared, the volume unchanged, where none is chosen. A
// volume without a recorded UUID keeps its node (Found), which the tool
// mounts only when it is still on the source's disk.
VolumePlace place_recorded_volume(MountTool& tool, MountedVolume& volume);

// Nothing to do without a record; a record of other media stays untouched.
// `facts` must be a root-held record (see verify_restore_record_mounts).
Result<void, StorageError> recover_interrupted_restore_record(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                              const RecordFile& facts,
                                                              const std::optional<std::string>& media_identity,
                                                              std::optional<std::uint64_t> media_capacity);

// A record that stands as the current dismount: its roots are held as
// dismounted and `files` are removed once they are back.
Result<SourceMountCleanup, StorageError> standing_dismount(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                           const DurableRestoreRecord& record,
                                                           std::vector<RecordFile> files);

// The Linux tool. Dismount: the mount point's root is held (O_PATH, never
// through a final link), must be a mount root of the volume's device, and
// that mount itself is detached through the descriptor; mountinfo then
// confirms by mount id that exactly it left. Restore: mounts, with nosuid
// and nodev added, only a device that sysfs places on `source_disk` (the
// source disk's node, "/dev/loop3"), only on the recorded path held as a
// real directory, never over an occupied one.
std::shared_ptr<MountTool> linux_mount_tool(platform::Env& env, std::string source_disk,
                                            std::string sysfs_block_dir = "/sys/class/block",
                                            std::string mountinfo_path = "/proc/self/mountinfo");

// --- By listed source ---

// The tool for a listed source: mounts are allowed only on its disk.
std::shared_ptr<MountTool> mount_tool_for(platform::Env& env, const ResolvedSource& source);

// A disk's roots, each with the volume listed at it; a volume's own root and
// the other roots of its disk.
std::vector<SourceRoot> source_roots(const ListedDisk& disk);
Result<std::vector<SourceRoot>, StorageError> source_roots(const ListedVolume& volume);

// A disk not usable for recovery: "{label} is unavailable for physical-device recovery: {detail}".
Result<SourceMountCleanup, StorageError> dismount_physical_source_volumes(std::shared_ptr<MountTool> tool,
                                                                          platform::Env& env, const ListedDisk& disk);
Result<SourceMountCleanup, StorageError> dismount_recovery_source_mounts(std::shared_ptr<MountTool> tool,
                                                                         platform::Env& env,
                                                                         const ResolvedSource& source);
// The record is persisted before the first dismount.
Result<SourceMountCleanup, StorageError> record_and_dismount_source(std::shared_ptr<MountTool> tool,
                                                                    platform::Env& env, const ListedDisk& disk,
                                                                    const RecordTarget& target);
// The same with the roots given (as mounted now) rather than as listed.
Result<SourceMountCleanup, StorageError> record_and_dismount_roots(std::shared_ptr<MountTool> tool,
                                                                   platform::Env& env, const ListedDisk& disk,
                                                                   const std::vector<SourceRoot>& roots,
                                                                   const RecordTarget& target);
// Every mount of the disk whose node is `disk_node` (of the disk itself or
// of any of its partitions), as mountinfo shows it now; a device known only
// by its source text (fuseblk) counts when that text names such a node.
Result<std::vector<MountedVolume>, StorageError> mounted_volumes_on_disk(const StorageAccess& access,
                                                                         const std::string& disk_node);
// A logical volume is imaged while it stays mounted: only checks that a
// record could be made, and returns an empty cleanup.
Result<SourceMountCleanup, StorageError> build_mount_cleanup_record(const ListedVolume& volume);
Result<SourceMountCleanup, StorageError> quiesce_privileged_source(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                   const ResolvedSource& source,
                                                                   const RecordTarget& target);
// `facts`: a root-held record, as for recover_interrupted_restore_record.
Result<void, StorageError> restore_interrupted_mounts_for_source(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                 const ResolvedSource& source,
                                                                 const RecordFile& facts);

// Step 10 of a broker run, with the root-held store: every record of the
// source's medium left by another job is restored and removed; this job's
// own record (`job_id`), if any, is not: it stands as the current dismount
// and comes back as a cleanup holding its roots, its facts and `marker`
// (the volumes stay away while the disk is imaged again, and return at
// the end). Without facts for this job, a file at `marker` restores
// nothing and is removed.
Result<std::optional<SourceMountCleanup>, StorageError> restore_earlier_dismounts(
    std::shared_ptr<MountTool> tool, platform::Env& env, const ResolvedSource& source, const RestoreFactStore& store,
    std::string_view job_id, const RecordFile& marker);

}  // namespace holven::storage
