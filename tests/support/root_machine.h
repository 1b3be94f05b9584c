// A real machine for the root broker tests: two loop devices that the
// fixture inventory describes as USB disks with serials, an ext4 source
// mounted read-only and an ext4 workspace on the other disk; and, on the
// desktop side, the image workspace and the acquire request the broker runs.
// Every mount and loop device is undone by its owner, also on failure.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/acquisition/workspace.h"
#include "app/privileged/client/session.h"
#include "app/storage/source_facts.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/loop_mount.h"
#include "tests/support/source_fixture.h"

namespace holven::broker_testing {

inline constexpr const char* kRootJobId = "scan-1765500000000-42-7";

// The FUSE helper serving one file with a delay per read; unmounted (lazily,
// so a loop device still holding the file cannot keep it) and reaped on the
// way out. The helper is started directly rather than through the imaging
// tests' support class.
class SlowFile {
 public:
  SlowFile(const std::string& backing, const std::string& mountpoint, int delay_ms, const std::string& bad_range);
  ~SlowFile();
  SlowFile(const SlowFile&) = delete;
  SlowFile& operator=(const SlowFile&) = delete;
  bool ok() const { return mounted_; }
  std::string file() const { return mountpoint_ + "/disk.img"; }

 private:
  std::string mountpoint_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

class RootMachine {
 public:
  // The source is mounted read-only by the machine itself (at mnt/src).
  // With `read_delay_ms`, the source's loop device reads the image through the
  // FUSE helper, which sleeps that long on every read (a slow disk).
  // With `bad_range` ("offset:length"), reads there fail with EIO.
  // With `content`, that file is copied into the source's file system first.
  // With `whole_disk`, the source is the disk itself: one partition holds
  // the ext4 volume, which the broker dismounts while it images the disk.
  // With `destination_mib`, a third USB disk holds an ext4 recovery
  // destination volume (G:, at mnt/dest) with the folder destination_dir().
  // With `ntfs_partition_mib` on a whole disk, partition 2 is an NTFS volume
  // of that size holding two deleted files (sub/a.bin, photo.bin) whose
  // contents stay in deleted_original().
  // With `ntfs_source` (not a whole disk), the source is an NTFS volume,
  // mounted read-only with ntfs-3g, holding the folder photos with the same
  // two files deleted.
  // With `lost_fat_mib` on a whole disk, the disk's last that many MiB hold a
  // FAT32 volume labelled LOSTPART that no partition entry names (a deleted
  // partition), which only a deep search finds.
  explicit RootMachine(unsigned source_mib = 64, unsigned workspace_mib = 512, int read_delay_ms = 0,
                       const std::string& bad_range = "", const std::string& content = "", bool whole_disk = false,
                       unsigned destination_mib = 0, unsigned ntfs_partition_mib = 0, bool ntfs_source = false,
                       unsigned lost_fat_mib = 0);
  ~RootMachine();

  storage::fixture::Machine machine;
  std::string source_image;
  std::string workspace_image;
  std::unique_ptr<SlowFile> slow_file;
  std::unique_ptr<holven::testing::LoopDevice> source_loop;
  std::unique_ptr<holven::testing::LoopDevice> workspace_loop;
  std::unique_ptr<holven::testing::Mount> workspace_mount;
  std::string destination_image;
  std::unique_ptr<holven::testing::LoopDevice> destination_loop;
  std::unique_ptr<holven::testing::Mount> destination_mount;
  BrokerEnv env;
  std::uint64_t source_bytes = 0;
  std::uint64_t workspace_bytes = 0;
  bool whole_disk = false;
  bool ntfs_source = false;
  // The content of a deleted NTFS file ("a.bin" or "photo.bin").
  std::string deleted_original(const std::string& name) const { return machine.dir().file("deleted." + name); }
  // The node the source volume is mounted from (the partition for a whole disk).
  std::string volume_node() const { return whole_disk ? source_loop->partition(1) : source_loop->path(); }
  std::string source_mount_dir() { return machine.dir().file("mnt/src"); }
  bool ready = false;

  // The disk numbers the inventory gives the source and workspace disks
  // (their media identities stay those of the first numbers).
  std::uint32_t source_disk_number = 3;
  std::uint32_t workspace_disk_number = 4;
  // Writes the inventory fixture for the devices as they are now.
  void describe();
  // Detaches the source disk (or the workspace disk, its volume unmounted
  // and mounted again at its place afterwards) and attaches it again under
  // another loop number, its old one held by a placeholder, as a drive
  // plugged in after another took its node; the inventory then lists it
  // under `number`. False when the machine could not be rebuilt so.
  bool reattach_source_elsewhere(std::uint32_t number);
  bool reattach_workspace_elsewhere(std::uint32_t number);
  // A whole disk whose volume is away: its loop device detached and, at that
  // very node, another stick attached: the same serial and capacity (one
  // medium to the inventory, as two sticks sharing a factory serial), its
  // own partition table and ext4 volume (another UUID), never mounted; its
  // image at `other_stick_image`. False when the node could not be taken.
  bool swap_source_for_another_stick();
  std::string other_stick_image;
  // A reset of the source disk while a broker reads it: its loop device let
  // go (it goes once its last reader closes it) and the same disk attached
  // again under another node, which the inventory lists under `number`.
  bool reattach_source_mid_run(std::uint32_t number);
  // Unmounts the workspace volume (its loop device stays) and mounts in its
  // place another ext4 volume, of its own UUID on another loop device,
  // holding at job `job_id`'s names a copy of its journal and, with the
  // image's inode number, owner, mode, length and times, a file of a
  // person's: another stick in the workspace's place, as a fresh file
  // system hands out the same first numbers. That file's path, or "" when
  // the other volume could not be made so.
  std::string swap_workspace_for_another_volume(const std::string& job_id = kRootJobId);
  // Unmounts that other volume and brings the workspace's own back at its
  // place under another loop number (reattach_workspace_elsewhere).
  bool bring_workspace_back_elsewhere(std::uint32_t number);
  // Makes another ext4 volume on a loop device of its own, mounted beside
  // the workspace, holding a person's file with the image's inode number,
  // owner, mode, length and times, and bind-mounts that file over job
  // `job_id`'s image name: the workspace folder stays where it is. That
  // file's path, or "" when it could not be made so.
  std::string bind_another_volumes_file_over_image(const std::string& job_id = kRootJobId);
  // Undoes that bind mount (the other volume stays mounted until the end).
  bool unbind_image();
  storage::StorageAccess storage();
  storage::DestinationAccess destinations();
  storage::ResolvedSource source();
  // The image and journal, the request with its snapshots, the session.
  // `job_id` other than kRootJobId: another job's image in the same workspace.
  protocol::BrokerOperation acquire_operation(bool resume = false, const std::string& job_id = kRootJobId);
  client::BrokerSession open_session(protocol::BrokerOperation& op);
  // A folder on the workspace disk (not its mount point, so that a test can
  // replace it by another folder at the same path).
  std::string workspace_dir() const { return workspace_mount->dir() + "/ws"; }
  std::string destination_dir() const { return destination_mount->dir() + "/dest"; }
  std::string image_path() const;
  std::string restore_record_path() const;
  // The root-held store of mount facts the broker uses while the machine
  // exists (HOLVEN_RESTORE_STORE), so parallel runs never share one.
  std::string restore_store() const { return machine.dir().file("restore-store"); }
  // The bindings of the image created by the first acquire_operation, reused by a resume.
  std::string artifact_identity;
  std::string source_fingerprint;

 private:
  // Detaches `loop` and attaches `file` again under a number other than
  // the one it had.
  bool reattach(std::unique_ptr<holven::testing::LoopDevice>& loop, const std::string& file, bool partitions);
  std::vector<std::unique_ptr<holven::testing::LoopDevice>> placeholders_;
  // The other volume of swap_workspace_for_another_volume while it stands
  // in the workspace's place (then `workspace_loop`), or the workspace's own
  // loop device meanwhile (here).
  std::unique_ptr<holven::testing::LoopDevice> set_aside_loop_;
  // The volume of bind_another_volumes_file_over_image and the bind mount.
  std::unique_ptr<holven::testing::LoopDevice> bound_other_loop_;
  std::unique_ptr<holven::testing::Mount> bound_other_mount_;
  std::unique_ptr<holven::testing::Mount> bind_over_image_;
  // Writes sub/a.bin and photo.bin with ntfs-3g into the NTFS volume in
  // `file`, keeps their contents, and deletes them.
  bool add_deleted_ntfs_files(const std::string& file);
  std::optional<std::string> saved_fixture_variable_;
  std::optional<std::string> saved_store_variable_;
};

// A local user made for one test and removed with it (also on failure).
class TestUser {
 public:
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;
  bool ok() const { return uid != 0; }
  std::string name;
  uid_t uid = 0;
};

std::string sha256_of(const std::string& path);

// Runs the real broker for `session` to its end, expecting it to refuse the
// run with a failure result (exit 1); the failure it wrote, or none.
std::optional<protocol::BrokerErrorDto> broker_refusal(RootMachine& m, const client::BrokerSession& session);
bool mounted_at(const std::string& dir);
// Expects the source disk's volume mounted at its place and root's store of
// restore records empty.
void expect_volume_back_and_no_record(RootMachine& m);
// The id of the topmost mount at `dir` (mountinfo's first field), or empty:
// a volume dismounted and mounted again comes back under a new id.
std::string mount_id_at(const std::string& dir);
// The session's request as the desktop wrote it, and the request written
// over with `envelope` as a tamperer would (no encoder checks: an expired
// request is written as it is).
protocol::BrokerRequestEnvelope read_request(const client::BrokerSession& session);
void rewrite_request(const std::string& request_path, const protocol::BrokerRequestEnvelope& envelope);
// The mount points at or below `dir`.
std::vector<std::string> mounts_below(const std::string& dir);

}  // namespace holven::broker_testing
