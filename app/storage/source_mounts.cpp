/*
 * Takes the mounted volumes of a recovery source offline and later mounts them again. Roots are
 * gathered from the device listing, paired with their volumes, written to a durable record where
 * one is wanted, and only then unmounted through a MountTool. The result is a SourceMountCleanup,
 * a movable guard that remounts what it holds on destruction or on an explicit
 * restore_source_mounts, and removes its record files once nothing is left to remount. A record
 * that outlived its run is checked against the medium's identity and capacity, turned back into
 * such a guard and restored the same way. The Linux tool does the system work and confirms its
 * mounts and unmounts against the mount table.
 */
#include "app/storage/source_mounts.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "app/storage/destination_checks.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/mountinfo.h"
#include "app/storage/sysfs_block.h"
#include "src/core/ascii.h"
#include "src/core/white_space.h"
#include "src/json/utf8.h"

namespace holven::storage {
namespace {

// Upper limit for one blkid run, so that a disk that no longer answers cannot hold up a dismount
// or restore for ever.
constexpr std::chrono::milliseconds kProbeDeadline{10'000};

// Used both when an unmount fails and when a volume's listing cannot be paired with its disk's
// mounts; in the second case nothing has been touched yet.
constexpr std::string_view kDismountRefused =
    "Could not temporarily dismount the source. Close files and apps using it, then try again";

// Accepts exactly a letter, a colon and a backslash: "E:\" passes, while "E:", "E:\data" and
// "/media/usb" do not. Records read back from disk go through this check too, in
// standing_dismount.
bool is_exact_drive_root(std::string_view text) {
  return text.size() == 3 && is_ascii_letter(text[0]) && text[1] == ':' && text[2] == '\\';
}

// True when `inner` lies strictly below `outer`, by whole components.
bool strictly_inside(std::string_view inner, std::string_view outer) {
  return mount_path_holds(outer, inner) && !same_path(inner, outer);
}

// Keeps the first failure in front, since it is the cause, and appends the restore error only when
// putting the mounts back failed as well. After a good restore the failure is returned unchanged,
// with its own kind; the combined one is a general error.
StorageError combine_restore_failure(StorageError failure, const Result<void, StorageError>& restore) {
  if (restore.ok()) return failure;
  return StorageError::general(failure.message + ". Holvenmarsh also could not restore the original source mount state: " +
                               restore.error().message);
}

}  // namespace

// After the move the source object must own nothing, because its destructor still runs
// restore_source_mounts. Moving an optional leaves it engaged, hence the exchange for record_path:
// a leftover path would make the emptied guard try to remove a record that now belongs to the new
// one.
SourceMountCleanup::SourceMountCleanup(SourceMountCleanup&& other) noexcept
    : dismounted_roots(std::move(other.dismounted_roots)),
      record_path(std::exchange(other.record_path, std::nullopt)),
      record_files(std::move(other.record_files)),
      dismount_performed(other.dismount_performed),
      tool_(std::move(other.tool_)),
      env_(other.env_) {
  other.dismounted_roots.clear();
}

// The guard being overwritten may still hold dismounted volumes, so these are restored before its
// fields are replaced; otherwise nothing in this run would remember them. A failure of that
// restore is dropped here, as in the destructor, so callers that need the error must call
// restore_source_mounts themselves first.
SourceMountCleanup& SourceMountCleanup::operator=(SourceMountCleanup&& other) noexcept {
  if (this != &other) {
    (void)restore_source_mounts(*this);
    dismounted_roots = std::move(other.dismounted_roots);
    other.dismounted_roots.clear();
    record_path = std::exchange(other.record_path, std::nullopt);
    record_files = std::move(other.record_files);
    other.record_files.clear();
    dismount_performed = other.dismount_performed;
    tool_ = std::move(other.tool_);
    env_ = other.env_;
  }
  return *this;
}

// Safety net for early returns. After a complete restore there are no roots and no record path
// left, so this second call does nothing; after a partial one it tries the remaining roots once
// more.
SourceMountCleanup::~SourceMountCleanup() { (void)restore_source_mounts(*this); }

// Looks only at the first two characters and drops the rest: "e:\data" gives "E:", and "/mnt"
// gives none.
std::optional<std::string> drive_letter_root(std::string_view mount_path) {
  if (mount_path.size() < 2 || !is_ascii_letter(mount_path[0]) || mount_path[1] != ':') return std::nullopt;
  return ascii_upper(mount_path.substr(0, 2));
}

// Returns the roots in the order they must be unmounted: normalised to upper case, one per letter,
// innermost mount point first. Entries that are not exact drive roots are left out. The same
// function feeds the restore record and the dismount loop, so both work on the same list in the
// same order.
std::vector<SourceRoot> collect_drive_letter_roots(const std::vector<SourceRoot>& roots) {
  std::vector<SourceRoot> out;
  for (const SourceRoot& r : roots) {
    if (!is_exact_drive_root(r.root)) continue;
    SourceRoot root = r;
    root.root = *drive_letter_root(r.root) + "\\";
    out.push_back(std::move(root));
  }
  // The sort brings equal letters together for unique, and being stable it keeps the first listed
  // volume of a letter: of "e:\" and "E:\" the earlier entry wins.
  std::stable_sort(out.begin(), out.end(), [](const SourceRoot& a, const SourceRoot& b) { return a.root < b.root; });
  out.erase(std::unique(out.begin(), out.end(), [](const SourceRoot& a, const SourceRoot& b) { return a.root == b.root; }),
            out.end());
  // A mount point inside another of the source's goes first: the outer one
  // cannot be unmounted while it is busy with the inner.
  auto depth = [&](const SourceRoot& r) {
    return std::count_if(out.begin(), out.end(), [&](const SourceRoot& other) {
      return strictly_inside(r.volume.mount_point, other.volume.mount_point);
    });
  };
  std::vector<std::pair<long, SourceRoot>> keyed;
  for (const SourceRoot& r : out) keyed.emplace_back(depth(r), r);
  // Stable, so that roots of equal depth stay in letter order and the result does not depend on
  // the order of the listing.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  out.clear();
  for (auto& [d, r] : keyed) out.push_back(std::move(r));
  return out;
}

// Root and volume are pushed in step, so entry n of one list belongs to entry n of the other.
// standing_dismount relies on this pairing and refuses lists of different length.
Result<DurableRestoreRecord, StorageError> build_source_restore_record(std::string_view backing_device_id,
                                                                       const std::optional<std::string>& media_identity,
                                                                       std::optional<std::uint64_t> media_capacity,
                                                                       const std::vector<SourceRoot>& roots) {
  std::vector<std::string> reconnect;
  std::vector<MountedVolume> volumes;
  for (const SourceRoot& r : collect_drive_letter_roots(roots)) {
    reconnect.push_back(r.root);
    volumes.push_back(r.volume);
  }
  return build_durable_restore_record(backing_device_id, media_identity, media_capacity, std::move(reconnect),
                                      std::move(volumes));
}

// Unmounts in the order of collect_drive_letter_roots, stopping at the first failure, after which
// everything already taken offline is mounted again. Any record is on disk before the first
// unmount, so a crash between the two leaves a record of volumes that are still mounted, not
// unmounted volumes without a record. With startup set, or without drive roots, no record is
// written and nothing is unmounted.
Result<SourceMountCleanup, StorageError> dismount_source_volumes(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                 bool startup, const std::vector<SourceRoot>& roots,
                                                                 std::optional<RecordToPersist> record) {
  SourceMountCleanup cleanup(tool, &env);
  if (startup) return cleanup;
  // Set before the empty check: a source without drive roots counts as dismounted, while a startup
  // source returns above with the flag unset.
  cleanup.dismount_performed = true;
  std::vector<SourceRoot> collected = collect_drive_letter_roots(roots);
  if (collected.empty()) return cleanup;
  if (record) {
    RecordFile marker;
    if (record->marker) {
      marker = *record->marker;
    } else {
      HOLVEN_TRY_ASSIGN(marker, hold_record_file(env, record->path));
      marker.path = record->path;
    }
    if (record->facts) {
      // The facts first: a marker without them restores nothing.
      HOLVEN_TRY(persist_durable_restore_record(env, *record->facts, record->record));
      // The marker gets a copy without the volumes; the full pairing stays in the facts file.
      // standing_dismount would refuse such a copy, because, for example, two reconnect roots do
      // not match zero volumes.
      DurableRestoreRecord shown = record->record;
      shown.mounted_volumes.clear();
      // Without the marker the dismount does not go ahead, so the facts just written are taken
      // away again, as far as that works, and the write error is the one reported.
      if (auto written = persist_durable_restore_record(env, marker, shown); !written.ok()) {
        (void)remove_durable_restore_record(env, *record->facts);
        return Err(written.error());
      }
      // Facts come before the marker because restore_source_mounts removes the files from the
      // front: if removal stops halfway, what remains is the marker, which by itself restores
      // nothing.
      cleanup.record_files = {*record->facts, marker};
    } else {
      HOLVEN_TRY(persist_durable_restore_record(env, marker, record->record));
      cleanup.record_files = {marker};
    }
    // Set only after every file was written. On an earlier failure the guard has no path, so its
    // destructor leaves the record files alone.
    cleanup.record_path = record->path;
  }
  for (const SourceRoot& root : collected) {
    auto ran = tool->dismount(root.volume);
    std::optional<StorageError> failure;
    if (!ran.ok()) {
      failure = StorageError::general(ran.error());
    } else if (ran.value().exit_code != 0) {
      std::string decoded = json::to_valid_utf8(ran.value().standard_error);
      std::string detail = redact_device_references(trim_white_space(decoded));
      failure = StorageError::general(detail.empty() ? std::string(kDismountRefused)
                                                     : std::string(kDismountRefused) + ": " + detail);
    }
    // A failure reported after the volume already went offline still leaves
    // a volume to bring back.
    if (!failure || tool->left_mount_point(root.volume)) cleanup.dismounted_roots.push_back(root);
    if (failure) {
      // Called explicitly, not left to the destructor, so that a failed restore can be told to the
      // caller. What still could not be restored stays in cleanup, whose destructor then makes one
      // more attempt when this function returns.
      auto restored = restore_source_mounts(cleanup);
      return Err(combine_restore_failure(std::move(*failure), restored));
    }
  }
  return cleanup;
}

// Mounts the held roots again and, when none is left, removes the record files. It can be called
// repeatedly: roots that fail go back into the guard, and the record stays on disk as long as one
// of them is missing. Failures are counted by reason, since a volume that is absent or found on
// several nodes calls for another message than a mount that was refused.
Result<void, StorageError> restore_source_mounts(SourceMountCleanup& cleanup) {
  std::vector<SourceRoot> roots = std::move(cleanup.dismounted_roots);
  cleanup.dismounted_roots.clear();
  std::vector<SourceRoot> left;
  std::size_t failed = 0;
  std::size_t absent = 0;
  std::size_t shared = 0;
  // Backwards, because the dismount went from the innermost mount to the outermost: the outer
  // volume has to be back before the directory of an inner mount point exists again.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    // A copy, because place_recorded_volume may replace the device path with the node found now. A
    // root that fails is put back from *it, with its recorded path untouched for the next attempt.
    SourceRoot root = *it;
    const VolumePlace place = cleanup.tool_ ? place_recorded_volume(*cleanup.tool_, root.volume) : VolumePlace::Found;
    if (place != VolumePlace::Found) {
      ++(place == VolumePlace::Absent ? absent : shared);
      // Inserting at the front undoes the backward walk. If C and A of [A, B, C] fail, left
      // becomes [C] and then [A, C], which is the dismount order the next call expects.
      left.insert(left.begin(), *it);
    } else if (!cleanup.tool_ || !cleanup.tool_->restore(root.volume)) {
      ++failed;
      left.insert(left.begin(), *it);
    }
  }
  if (!left.empty()) {
    cleanup.dismounted_roots = std::move(left);
    std::string message;
    if (failed > 0) {
      message = "The operating system could not restore " + std::to_string(failed) +
                " original source mount point(s). Reconnect or remount the source before using it again";
    }
    if (absent > 0) {
      if (!message.empty()) message += ". ";
      message += std::to_string(absent) + std::string(kRecordedVolumeAbsent);
    }
    if (shared > 0) {
      if (!message.empty()) message += ". ";
      message += std::to_string(shared) + std::string(kRecordedVolumeShared);
    }
    return Err(StorageError::general(std::move(message)));
  }
  // Reached only with every root restored. The path is taken out first, so that a later call finds
  // nothing to do, and is put back below if a file could not be removed.
  std::optional<std::string> path = std::exchange(cleanup.record_path, std::nullopt);
  if (!path) return {};
  auto remove_all = [&]() -> Result<void, std::string> {
    if (!cleanup.env_) return Err(std::string("no file system"));
    // A guard that knows only the record's path has to hold the file before it can remove it.
    if (cleanup.record_files.empty()) {
      auto held = hold_record_file(*cleanup.env_, *path);
      if (!held.ok()) return Err(held.error().message);
      cleanup.record_files.push_back(std::move(held).value());
    }
    // Each file is dropped from the list only after its removal succeeded, so a retry continues
    // with the file that failed and does not ask again for one already gone.
    while (!cleanup.record_files.empty()) {
      HOLVEN_TRY(remove_durable_restore_record(*cleanup.env_, cleanup.record_files.front()));
      cleanup.record_files.erase(cleanup.record_files.begin());
    }
    return {};
  };
  if (auto removed = remove_all(); !removed.ok()) {
    cleanup.record_path = std::move(path);
    return Err(StorageError::general(std::string(kMountsRestoredRecordKept) + removed.error()));
  }
  return {};
}

void clear_mounts_to_restore(SourceMountCleanup& cleanup) {
  std::erase_if(cleanup.dismounted_roots, [](const SourceRoot& r) { return r.volume.volume_uuid.empty(); });
}

void follow_source_disk(SourceMountCleanup& cleanup, const std::string& disk_node) {
  if (cleanup.tool_) cleanup.tool_->follow_disk(disk_node);
}

// Builds a guard for volumes that an earlier run left offline, without unmounting anything. The
// platform, the equal length of both lists and the exact form of every root are checked before the
// guard exists, because a guard built from bad data would act on it in its destructor. The first
// file's path becomes the record path; all given files are removed after a full restore.
Result<SourceMountCleanup, StorageError> standing_dismount(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                           const DurableRestoreRecord& record,
                                                           std::vector<RecordFile> files) {
  if (record.platform != "windows" || record.mounted_volumes.size() != record.reconnect_roots.size()) {
    return Err(StorageError::general("The durable mount cleanup record does not match Windows"));
  }
  for (const std::string& root : record.reconnect_roots) {
    if (!is_exact_drive_root(root)) {
      return Err(StorageError::general("The mount cleanup record contains an unsafe Windows volume root"));
    }
  }
  SourceMountCleanup cleanup(std::move(tool), &env);
  for (std::size_t i = 0; i < record.reconnect_roots.size(); ++i) {
    cleanup.dismounted_roots.push_back({record.reconnect_roots[i], record.mounted_volumes[i]});
  }
  if (!files.empty()) cleanup.record_path = files.front().path;
  cleanup.record_files = std::move(files);
  cleanup.dismount_performed = true;
  return cleanup;
}

// Wraps the record in a temporary guard and runs the normal restore on it, so the record file is
// removed exactly when all of its volumes are back. The caller must already have checked that the
// record belongs to the connected medium.
Result<void, StorageError> verify_restore_record_mounts(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                        const DurableRestoreRecord& record, const RecordFile& file) {
  HOLVEN_TRY_ASSIGN(SourceMountCleanup cleanup, standing_dismount(std::move(tool), env, record, {file}));
  auto restored = restore_source_mounts(cleanup);
  // What could not be restored stays recorded on disk; the guard must not
  // try again on its way out.
  clear_mounts_to_restore(cleanup);
  cleanup.record_path.reset();
  return restored;
}

// Both facts have to be present and equal. A medium without a known identity or capacity therefore
// matches no record.
bool record_of_medium(const DurableRestoreRecord& record, const std::optional<std::string>& media_identity,
                      std::optional<std::uint64_t> media_capacity) {
  return media_identity && *media_identity == record.media_identity && media_capacity &&
         *media_capacity == record.media_capacity_bytes;
}

// Decides which node to mount when a UUID was found on several or none. A single hit is taken even
// if its name changed, such as /dev/sdb1 now being /dev/sdc1. With several hits only the recorded
// node is accepted; if /dev/sdb1 and /dev/sdb2 carry the UUID and /dev/sdc1 was recorded, the
// answer is Shared, because choosing one would be a guess.
VolumeNode choose_volume_node(const std::vector<std::string>& nodes, const std::string& recorded_node) {
  if (nodes.empty()) return {VolumePlace::Absent, {}};
  if (nodes.size() == 1) return {VolumePlace::Found, nodes.front()};
  if (std::find(nodes.begin(), nodes.end(), recorded_node) != nodes.end()) return {VolumePlace::Found, recorded_node};
  return {VolumePlace::Shared, {}};
}

// Updates volume.device_path in place when the volume is found under another name. Without a
// recorded UUID there is nothing to search for, so the recorded path is used as it is.
VolumePlace place_recorded_volume(MountTool& tool, MountedVolume& volume) {
  if (volume.volume_uuid.empty()) return VolumePlace::Found;
  VolumeNode chosen = choose_volume_node(tool.nodes_of_volume(volume.volume_uuid), volume.device_path);
  if (chosen.place == VolumePlace::Found) volume.device_path = std::move(chosen.node);
  return chosen.place;
}

// No record means nothing to recover and counts as success. A record of another medium is refused
// before any mount is tried, and its file is left in place.
Result<void, StorageError> recover_interrupted_restore_record(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                              const RecordFile& facts,
                                                              const std::optional<std::string>& media_identity,
                                                              std::optional<std::uint64_t> media_capacity) {
  HOLVEN_TRY_ASSIGN(std::optional<DurableRestoreRecord> record, read_durable_restore_record(env, facts));
  if (!record) return {};
  if (!record_of_medium(*record, media_identity, media_capacity)) {
    return Err(StorageError::general("The interrupted mount cleanup record belongs to different physical media"));
  }
  return verify_restore_record_mounts(std::move(tool), env, *record, facts);
}

namespace {

// Acts on mount points through held directory descriptors and judges the results by the mount
// table, read afresh for each question. Device lookups go by the kernel name, the last part of the
// node path. source_disk_ limits which disk's partitions may be searched for a UUID or mounted.
class LinuxMountTool final : public MountTool {
 public:
  LinuxMountTool(platform::Env& env, std::string source_disk, std::string sysfs_dir, std::string mountinfo_path)
      : env_(env),
        source_disk_(platform::file_name(source_disk)),
        sysfs_dir_(std::move(sysfs_dir)),
        mountinfo_path_(std::move(mountinfo_path)) {}

  Result<HiddenCommandOutput, std::string> dismount(const MountedVolume& volume) override {
    // Forgets an earlier attempt at this mount point. If one of the checks below refuses,
    // left_mount_point then answers false and the caller does not try to bring back a volume that
    // was never unmounted.
    attempted_.erase(volume.mount_point);
    // Refusals take the shape of a failed command, so dismount_source_volumes handles them like a
    // failed unmount and appends the text to its message.
    auto refused = [](std::string detail) { return HiddenCommandOutput{1, "", std::move(detail)}; };
    auto device = block_device(volume.device_path);
    if (!device) return refused("the source volume's device is gone");
    auto parent = hold_parent(volume.mount_point);
    if (!parent.ok()) return refused("the mount point could not be opened");
    const std::string name = platform::file_name(volume.mount_point);
    std::optional<std::uint64_t> id;
    {
      // Held only for the check: a descriptor inside the mount keeps it busy.
      platform::OpenOptions options;
      options.path_only = true;
      auto root = env_.open_at(parent.value(), name, options);
      if (!root.ok()) return refused("the mount point could not be opened");
      auto placed = env_.mount_placement(root.value());
      // The opened entry must itself be the root of a mount. If the volume is already gone, the
      // name leads to the plain directory below it, and unmounting by that name would not concern
      // the source.
      if (!placed.ok() || !placed.value().mount_root) return refused("the mount point no longer holds the source volume");
      auto entry = mount_with_id(placed.value().mount_id);
      // The mount id ties the opened directory to one line of the mount table. That line must name
      // both the expected mount point and the expected device; another file system mounted over
      // the source at the same path has another id and fails here.
      if (!entry.ok() || !entry.value() || entry.value()->mount_point != volume.mount_point ||
          !is_device(*entry.value(), *device, volume.device_path)) {
        return refused("the mount point no longer holds the source volume");
      }
      id = placed.value().mount_id;
    }
    // Whatever the outcome, left_mount_point asks about this very mount.
    attempted_[volume.mount_point] = *id;
    auto detached = env_.unmount_at(parent.value(), name);
    if (!detached.ok()) return HiddenCommandOutput{32, "", detached.error().message};
    // The unmount call's success is not taken on its word: the dismount counts only once the
    // recorded mount id has left the table.
    if (!left_mount_point(volume)) return refused("the source volume is still mounted");
    return HiddenCommandOutput{0, "", ""};
  }

  // Asks about the mount id and not the path, so something else mounted at the same place
  // meanwhile does not hide that the source went offline. If the table cannot be read, the answer
  // is false, as nothing is then known.
  bool left_mount_point(const MountedVolume& volume) override {
    auto it = attempted_.find(volume.mount_point);
    if (it == attempted_.end()) return false;  // never touched
    auto entry = mount_with_id(it->second);
    return entry.ok() && !entry.value();
  }

  // True only if the source's device is the topmost mount at the recorded place afterwards. If it
  // is there already, nothing is mounted and that counts as success, which makes repeated restores
  // harmless.
  bool restore(const MountedVolume& volume) override {
    auto device = block_device(volume.device_path);
    if (!device) return false;
    auto top = topmost_mount(volume.mount_point);
    if (!top.ok()) return false;
    if (top.value()) return is_device(*top.value(), *device, volume.device_path);  // never mount over another
    // Only a device of the source's own disk is ever mounted, by its own
    // node, on the recorded directory itself: held, reached without any
    // link, not a mount root, and handed to mount as that descriptor.
    if (device->disk != source_disk_ || volume.device_path != "/dev/" + device->name) return false;
    auto parent = hold_parent(volume.mount_point);
    if (!parent.ok()) return false;
    platform::OpenOptions options;
    options.directory = true;
    auto target = env_.open_at(parent.value(), platform::file_name(volume.mount_point), options);
    if (!target.ok()) return false;
    auto where = env_.final_path(target.value());
    auto placed = env_.mount_placement(target.value());
    // The directory must still resolve to the recorded path, which a link or a moved folder would
    // change, and must not carry a mount, in case one appeared since the table was read.
    if (!where.ok() || where.value() != volume.mount_point || !placed.ok() || placed.value().mount_root) return false;
    // The mount table shows "fuseblk" for NTFS volumes mounted through ntfs-3g, but mount needs
    // the name of the helper to mount them again.
    std::string type = volume.file_system == "fuseblk" ? "ntfs-3g" : volume.file_system;
    // The two restrictions come last because later mount options override earlier ones: "rw,suid"
    // becomes "rw,suid,nosuid,nodev", so the volume comes back with set-user-ID programs and
    // device files disabled whatever was recorded.
    std::string options_text = volume.options.empty() ? "nosuid,nodev" : volume.options + ",nosuid,nodev";
    // Names the held directory by this process's id, since /proc/self inside the mount command
    // would mean that command. --no-canonicalize keeps mount from turning it back into an ordinary
    // path that would be looked up anew.
    const std::string held_path =
        "/proc/" + std::to_string(env_.process_id()) + "/fd/" + std::to_string(target.value().get());
    auto ran = run_hidden_command(
        {"mount", {"--no-canonicalize", "-t", type, "-o", options_text, volume.device_path, held_path}},
        "restore the source volume");
    if (!ran.ok()) return false;
    auto after = topmost_mount(volume.mount_point);
    return after.ok() && after.value() && is_device(*after.value(), *device, volume.device_path);
  }

  // Returns an empty text when the node could not be probed or has no usable id.
  // place_recorded_volume then relies on the recorded device path alone.
  std::string volume_uuid(const MountedVolume& volume) override {
    auto probed = probe({volume.device_path});
    auto it = probed.find(volume.device_path);
    if (it == probed.end()) return {};
    return volume_uuid_from_ids(it->second.uuid, it->second.part_uuid).value_or("");
  }

  void follow_disk(const std::string& disk_node) override { source_disk_ = platform::file_name(disk_node); }

  // Finds the nodes of the source's own disk that carry this UUID. A cloned volume on another disk
  // is not considered, because only nodes whose disk is source_disk_ are probed. An unreadable
  // device list gives no nodes, which choose_volume_node reports as Absent.
  std::vector<std::string> nodes_of_volume(const std::string& uuid) override {
    auto devices = read_block_devices(env_, sysfs_dir_);
    if (!devices.ok() || uuid.empty()) return {};
    std::vector<std::string> nodes;
    for (const BlockDevice& d : devices.value()) {
      if (d.disk == source_disk_) nodes.push_back("/dev/" + d.name);
    }
    std::vector<std::string> found;
    for (const auto& [node, fs] : probe(nodes)) {
      if (volume_uuid_from_ids(fs.uuid, fs.part_uuid) == uuid) found.push_back(node);
    }
    return found;
  }

 private:
  // What blkid -p reads of each node, bounded as the inventory's probe.
  static std::map<std::string, ProbedFileSystem> probe(const std::vector<std::string>& nodes) {
    const std::string blkid = system_inventory_tools().blkid;
    if (blkid.empty() || nodes.empty()) return {};
    return probe_file_systems(nodes, [&](const std::vector<std::string>& paths) {
      std::vector<std::string> arguments = {"-p", "-o", "export"};
      arguments.insert(arguments.end(), paths.begin(), paths.end());
      return platform::run_command({blkid, std::move(arguments)}, kProbeDeadline);
    });
  }

  // Matches by the last path component, so "/dev/sdb1" looks for "sdb1". An unreadable device list
  // and an unknown device both give none, and the callers refuse in either case.
  std::optional<BlockDevice> block_device(const std::string& device_path) {
    auto devices = read_block_devices(env_, sysfs_dir_);
    if (!devices.ok()) return std::nullopt;
    std::string name = platform::file_name(device_path);
    for (BlockDevice& d : devices.value()) {
      if (d.name == name) return std::move(d);
    }
    return std::nullopt;
  }

  // The last entry at exactly `path` is what a lookup there reaches.
  Result<std::optional<MountEntry>, platform::IoError> topmost_mount(const std::string& path) {
    HOLVEN_TRY_ASSIGN(std::string text, read_small_file(env_, mountinfo_path_));
    std::optional<MountEntry> top;
    for (MountEntry& e : parse_mountinfo(text)) {
      if (e.mount_point == path) top = std::move(e);
    }
    return top;
  }

  // An unreadable table is an error, while an id that is not listed is a good result holding none.
  // left_mount_point depends on the difference: only the second proves that the mount is gone.
  Result<std::optional<MountEntry>, platform::IoError> mount_with_id(std::uint64_t id) {
    HOLVEN_TRY_ASSIGN(std::string text, read_small_file(env_, mountinfo_path_));
    for (MountEntry& e : parse_mountinfo(text)) {
      if (e.mount_id == id) return std::optional<MountEntry>(std::move(e));
    }
    return std::optional<MountEntry>();
  }

  // The folder holding a mount point, held: resolved once, so the checks
  // and the call that follows act in the same directory.
  Result<platform::Fd, platform::IoError> hold_parent(const std::string& mount_point) {
    if (mount_point.empty() || mount_point.front() != '/' || platform::path_components(mount_point).empty()) {
      return Err(platform::IoError::of(platform::IoErrorKind::InvalidInput, "not an absolute mount point"));
    }
    platform::OpenOptions options;
    options.path_only = true;
    return env_.open(platform::parent_directory(mount_point), options);
  }

  // Compares device numbers where they exist, as the source text in the table may name the same
  // device by another path, such as a link under /dev/disk. Only for major 0 does the text decide.
  static bool is_device(const MountEntry& entry, const BlockDevice& device, const std::string& device_path) {
    if (entry.major == 0) return entry.source == device_path;  // an anonymous device number names nothing
    return entry.major == device.major && entry.minor == device.minor;
  }

  platform::Env& env_;
  std::string source_disk_;
  std::string sysfs_dir_;
  std::string mountinfo_path_;
  std::map<std::string, std::uint64_t> attempted_;  // mount point -> id of the mount dismounted there
};

}  // namespace

std::shared_ptr<MountTool> linux_mount_tool(platform::Env& env, std::string source_disk, std::string sysfs_block_dir,
                                            std::string mountinfo_path) {
  return std::make_shared<LinuxMountTool>(env, std::move(source_disk), std::move(sysfs_block_dir),
                                          std::move(mountinfo_path));
}

namespace {

// The volume UUID is not set here; record_and_dismount_roots fills it in. Dismounts that keep no
// record go without it and are restored by device path.
MountedVolume mounted_volume(const VolumePlatformNames& names) {
  return MountedVolume{names.device_path, names.mount_path, names.mount_file_system, names.mount_options};
}

StorageError unusable(const ListedDisk& disk) {
  return StorageError::general(disk.label + " is unavailable for physical-device recovery: " + disk.availability_detail);
}

}  // namespace

// The tool needs the whole disk's node even when the source is a single volume, because its
// searches and its mount check compare the disk a partition belongs to.
std::shared_ptr<MountTool> mount_tool_for(platform::Env& env, const ResolvedSource& source) {
  if (const ListedDisk* disk = source.disk()) return linux_mount_tool(env, disk->platform.device_path);
  return linux_mount_tool(env, source.volume()->disk_device_path);
}

// Pairs each mount path with the first volume listed at it. A path that no volume claims is
// dropped.
std::vector<SourceRoot> source_roots(const ListedDisk& disk) {
  std::vector<SourceRoot> out;
  for (const std::string& path : disk.mount_paths) {
    for (const ListedVolume& v : disk.volumes) {
      if (v.page.mount_point == path) {
        out.push_back({path, mounted_volume(v.platform)});
        break;
      }
    }
  }
  return out;
}

// Pairs the roots of the volume's disk with its volumes by rank, since a volume's listing does not
// state the pairs. For roots "F:\" and "E:\" with mount paths /media/b and /media/a, sorting both
// gives "E:\" for /media/a and "F:\" for /media/b. The one known pair, the volume's own, then
// serves as a check on the whole.
Result<std::vector<SourceRoot>, StorageError> source_roots(const ListedVolume& volume) {
  // The disk's roots are lettered in the byte order of their mount paths, so
  // the n-th exact root is the n-th volume by mount path.
  std::vector<std::string> roots;
  for (const std::string& path : volume.mount_paths) {
    if (is_exact_drive_root(path)) roots.push_back(ascii_upper(path));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<VolumePlatformNames> names = volume.disk_volumes;
  std::stable_sort(names.begin(), names.end(), [](const VolumePlatformNames& a, const VolumePlatformNames& b) {
    return a.mount_path < b.mount_path;
  });
  std::vector<SourceRoot> out;
  // With unequal counts the ranks mean nothing, so out stays empty and the check at the end
  // refuses if there were any roots.
  if (roots.size() == names.size()) {
    for (std::size_t i = 0; i < roots.size(); ++i) out.push_back({roots[i], mounted_volume(names[i])});
  }
  // The volume's own pairing is known for certain; anything else means the
  // listing does not line up and nothing is dismounted.
  std::string own = volume.page.mount_point ? ascii_upper(*volume.page.mount_point) : std::string();
  bool consistent = std::any_of(out.begin(), out.end(), [&](const SourceRoot& r) {
    return r.root == own && r.volume.mount_point == volume.platform.mount_path;
  });
  if (!out.empty() && !consistent) return Err(StorageError::general(std::string(kDismountRefused)));
  if (out.empty() && !roots.empty()) return Err(StorageError::general(std::string(kDismountRefused)));
  return out;
}

// Keeps no record, so only the returned guard knows what to mount again. A system disk is passed
// on as startup and stays mounted.
Result<SourceMountCleanup, StorageError> dismount_physical_source_volumes(std::shared_ptr<MountTool> tool,
                                                                          platform::Env& env, const ListedDisk& disk) {
  if (!disk.usable_for_recovery) return Err(unusable(disk));
  return dismount_source_volumes(std::move(tool), env, disk.system_disk, source_roots(disk), std::nullopt);
}

Result<SourceMountCleanup, StorageError> dismount_recovery_source_mounts(std::shared_ptr<MountTool> tool,
                                                                         platform::Env& env,
                                                                         const ResolvedSource& source) {
  if (const ListedDisk* disk = source.disk()) return dismount_physical_source_volumes(std::move(tool), env, *disk);
  const ListedVolume& volume = *source.volume();
  // Leaves the system volume mounted and returns before source_roots, so a listing that does not
  // line up cannot fail a source that is not going to be unmounted.
  if (volume.page.system_volume) return dismount_source_volumes(std::move(tool), env, true, {}, std::nullopt);
  HOLVEN_TRY_ASSIGN(std::vector<SourceRoot> roots, source_roots(volume));
  return dismount_source_volumes(std::move(tool), env, false, roots, std::nullopt);
}

Result<SourceMountCleanup, StorageError> record_and_dismount_source(std::shared_ptr<MountTool> tool,
                                                                    platform::Env& env, const ListedDisk& disk,
                                                                    const RecordTarget& target) {
  return record_and_dismount_roots(std::move(tool), env, disk, source_roots(disk), target);
}

Result<SourceMountCleanup, StorageError> record_and_dismount_roots(std::shared_ptr<MountTool> tool,
                                                                   platform::Env& env, const ListedDisk& disk,
                                                                   const std::vector<SourceRoot>& roots,
                                                                   const RecordTarget& target) {
  if (!disk.usable_for_recovery) return Err(unusable(disk));
  // Each volume is told by its file system's UUID, in the record and in the
  // run's own cleanup alike: both mount it again only where it is found.
  std::vector<SourceRoot> told = roots;
  // Has to happen before the dismount, because the record with these UUIDs is written ahead of it.
  // The same list goes into the record and the guard, so both look for the same volumes.
  for (SourceRoot& root : told) root.volume.volume_uuid = tool->volume_uuid(root.volume);
  HOLVEN_TRY_ASSIGN(DurableRestoreRecord record, build_source_restore_record(disk.backing_device_id,
                                                                             disk.media_identity,
                                                                             disk.media_capacity_bytes, told));
  return dismount_source_volumes(std::move(tool), env, disk.system_disk, told,
                                 RecordToPersist{target.path, std::move(record), target.marker, target.facts});
}

// Builds the record only to learn whether the volume's identity and capacity make a valid one,
// then drops it. The returned guard is empty: the volume stays mounted and no file is written.
Result<SourceMountCleanup, StorageError> build_mount_cleanup_record(const ListedVolume& volume) {
  HOLVEN_TRY(build_durable_restore_record(volume.backing_device_id, volume.media_identity,
                                          volume.media_capacity_bytes, {}, {}));
  return SourceMountCleanup();
}

// Only a whole-disk source is taken offline here. For a volume source the tool, the environment
// and the target are not used.
Result<SourceMountCleanup, StorageError> quiesce_privileged_source(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                   const ResolvedSource& source,
                                                                   const RecordTarget& target) {
  if (const ListedDisk* disk = source.disk()) return record_and_dismount_source(std::move(tool), env, *disk, target);
  return build_mount_cleanup_record(*source.volume());
}

Result<void, StorageError> restore_interrupted_mounts_for_source(std::shared_ptr<MountTool> tool, platform::Env& env,
                                                                 const ResolvedSource& source,
                                                                 const RecordFile& facts) {
  if (const ListedDisk* disk = source.disk()) {
    return recover_interrupted_restore_record(std::move(tool), env, facts, disk->media_identity,
                                              disk->media_capacity_bytes);
  }
  const ListedVolume& volume = *source.volume();
  return recover_interrupted_restore_record(std::move(tool), env, facts, volume.media_identity,
                                            volume.media_capacity_bytes);
}

// Clears up after earlier runs before a job starts on this medium. Records of other jobs are
// restored first, and the first one that fails stops the job. The job's own record is not restored
// but returned as a standing guard, so a resumed job goes on with its volumes still offline and
// mounts them when it ends. None means that there is no dismount to take over.
Result<std::optional<SourceMountCleanup>, StorageError> restore_earlier_dismounts(
    std::shared_ptr<MountTool> tool, platform::Env& env, const ResolvedSource& source, const RestoreFactStore& store,
    std::string_view job_id, const RecordFile& marker) {
  const std::optional<std::string>& media = source.disk() ? source.disk()->media_identity : source.volume()->media_identity;
  if (!media) return Err(StorageError::general("The source media identity is unavailable"));
  const RecordFile own = store.file_for(*media, job_id);
  HOLVEN_TRY_ASSIGN(std::vector<RecordFile> recorded, store.files_of_medium(env, *media));
  for (const RecordFile& facts : recorded) {
    // Restoring the own record here would mount the volumes that the resumed job still needs
    // offline.
    if (facts.name == own.name) continue;
    HOLVEN_TRY(restore_interrupted_mounts_for_source(tool, env, source, facts));
  }
  HOLVEN_TRY_ASSIGN(std::optional<DurableRestoreRecord> record, read_durable_restore_record(env, own));
  if (!record) {
    // Without its facts a marker cannot restore anything, so it is removed as stale; if that
    // fails, the job does not start.
    if (auto removed = remove_durable_restore_record(env, marker); !removed.ok()) {
      return Err(StorageError::general("The stale mount cleanup record could not be removed: " + removed.error()));
    }
    return std::optional<SourceMountCleanup>();
  }
  const std::optional<std::uint64_t>& capacity =
      source.disk() ? source.disk()->media_capacity_bytes : source.volume()->media_capacity_bytes;
  if (!record_of_medium(*record, media, capacity)) {
    return Err(StorageError::general("The interrupted mount cleanup record belongs to different physical media"));
  }
  // Facts first, then the marker, the same removal order that a fresh dismount sets up.
  HOLVEN_TRY_ASSIGN(SourceMountCleanup standing, standing_dismount(std::move(tool), env, *record, {own, marker}));
  return std::optional<SourceMountCleanup>(std::move(standing));
}

}  // namespace holven::storage

namespace holven::storage {

// Lists the mounts of one disk in the order of the mount table. A partition mounted at several
// places appears once for each. An unreadable device list or table is an error and not an empty
// list, which would look like a disk without mounts.
Result<std::vector<MountedVolume>, StorageError> mounted_volumes_on_disk(const StorageAccess& access,
                                                                         const std::string& disk_node) {
  platform::Env& env = access.env ? *access.env : platform::Env::real();
  auto unreadable = [](const platform::IoError& e) {
    return StorageError::general("The source disk's mounts could not be read: " + platform::os_error_text(e));
  };
  auto devices = read_block_devices(env, access.sysfs_block_dir);
  if (!devices.ok()) return Err(unreadable(devices.error()));
  auto text = read_small_file(env, access.mountinfo_path);
  if (!text.ok()) return Err(unreadable(text.error()));
  const std::string disk = platform::file_name(disk_node);
  std::vector<MountedVolume> out;
  for (const MountEntry& e : parse_mountinfo(text.value())) {
    for (const BlockDevice& d : devices.value()) {
      if (d.disk != disk) continue;
      const std::string node = "/dev/" + d.name;
      // The same rule as LinuxMountTool::is_device: numbers decide, except for major 0, where the
      // source text has to equal the node.
      const bool same = e.major == 0 ? e.source == node : (e.major == d.major && e.minor == d.minor);
      if (!same) continue;
      std::string options = e.options;
      // The table keeps the options of the mount and those of the file system apart; joined,
      // "rw,nosuid" and "ro" give "rw,nosuid,ro".
      if (!e.super_options.empty()) options += "," + e.super_options;
      out.push_back(MountedVolume{node, e.mount_point, e.fs_type, std::move(options)});
      // One table entry stands for one mount, so it is reported for the first matching device
      // only.
      break;
    }
  }
  return out;
}

}  // namespace holven::storage
