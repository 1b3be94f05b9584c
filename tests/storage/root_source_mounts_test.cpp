// Dismount and restore on real loop devices: a USB disk described by hand
// whose names point at a loop device with an ext4 partition (kernel mount)
// and an NTFS one (ntfs-3g). Every mount and loop device is undone by its
// owner's destructor, also when an assertion ends the test early.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/storage/destination_checks.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/mountinfo.h"
#include "app/storage/source_mounts.h"
#include "platform/command_runner.h"
#include "tests/support/loop_mount.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using holven::testing::read_file;
using holven::testing::TempDir;

// True needs a program that ran to its end and returned 0; any other kind of outcome is false. The
// error text is filled only when the program exited, so after another outcome *error keeps its
// earlier content.
bool ran(const std::string& program, std::vector<std::string> args, std::string* error = nullptr) {
  platform::CommandOutcome outcome = platform::run_command({program, std::move(args)}, 60s);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (error && exited) *error = exited->standard_error;
  return exited != nullptr && exited->exit_code == 0;
}

// An unreadable mount table counts as "not mounted". That lets the cleanup loop below end instead
// of trying umount on a state it cannot see.
bool is_mounted(const std::string& mount_point) {
  auto table = read_mountinfo(platform::Env::real());
  if (!table.ok()) return false;
  for (const MountEntry& e : table.value()) {
    if (e.mount_point == mount_point) return true;
  }
  return false;
}

// Unmounts, in reverse order, everything still mounted at the given paths:
// the code under test mounts them again, and a failing test may leave
// another file system stacked on top. Declared after the loop device, so it
// runs before the device is detached.
class MountPoints {
 public:
  ~MountPoints() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
      // Repeats because mounts can be stacked and one umount takes off just the topmost: a tmpfs
      // over ext4 needs two rounds. A busy mount is detached lazily with -l, and if that fails
      // too, the break prevents an endless loop.
      while (is_mounted(*it)) {
        if (!ran("umount", {*it}) && !ran("umount", {"-l", *it})) break;
      }
    }
  }
  // A path may be tracked before anything is mounted there, since the destructor asks the mount
  // table first.
  void track(const std::string& path) { paths_.push_back(path); }

 private:
  std::vector<std::string> paths_;
};

// The topmost mount at `path`, if any.
std::optional<MountEntry> mounted_at(const std::string& path) {
  std::optional<MountEntry> top;
  auto table = read_mountinfo(platform::Env::real());
  if (!table.ok()) {
    // Recorded as a failure because callers also use an empty answer as proof that nothing is
    // mounted; an unreadable table must not pass for that.
    ADD_FAILURE() << "mountinfo unreadable";
    return top;
  }
  for (const MountEntry& e : table.value()) {
    // Later matches replace earlier ones, as a mount stacked on another comes after it in the
    // table.
    if (e.mount_point == path) top = e;
  }
  return top;
}

// The volume records of the real producer for the loop's partitions: their
// mount type and options exactly as a listing would carry them.
VolumePlatformNames names_of(const std::string& device) {
  auto facts = gather_linux_storage_facts(platform::Env::real(), 30s);
  EXPECT_TRUE(facts.ok());
  if (!facts.ok()) return {};
  // The range binds to a member of the temporary inventory, which keeps that inventory alive for
  // the loop. The names are returned by value, so they outlive it.
  for (const WindowsVolumeRecord& v : map_linux_storage(facts.value()).volumes) {
    if (v.platform.device_path == device) return v.platform;
  }
  ADD_FAILURE() << "no volume record for " << device;
  return {};
}

// The one media identity that the hand-made records here carry: the fixture's disk and the cached
// volume in the last test.
constexpr const char* kMountsMedia = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// The order of the members is the order of the work: make the image, partition and format it,
// attach it, then allow mounts. Destruction runs backwards, so mounts go before the loop device
// and the folder goes last. Moving a member breaks one of the two.
struct UsbDiskFixture {
  TempDir dir;
  std::string image = holven::testing::make_image(dir.file("usb.img"), 64);
  // The initialiser cannot assert, so the outcome is kept for set_up() to check. Type 83 gets 28
  // MiB and type 7 the rest of the 64 MiB; formatting is tried only if sfdisk succeeded.
  bool partitioned = ran("sh", {"-c", "printf 'label: dos\\n,28MiB,83\\n,,7\\n' | sfdisk -q '" + image + "'"}) &&
                     formatted(image);
  holven::testing::LoopDevice loop{image, true};
  MountPoints mounts;
  std::string ext4_dir = dir.mkdir("media/usb-ext4");
  std::string ntfs_dir = dir.mkdir("media/usb-ntfs");
  ListedDisk disk;

  // Both file systems, made in the image file before it is attached.
  static bool formatted(const std::string& image) {
    holven::testing::format_partition(image, 1, "mkfs.ext4", {"-q", "-F"});
    holven::testing::format_partition(image, 2, "mkntfs", {"-q", "-F", "-f"});
    // Success is read from the failure state of the running test, so an earlier failure in the
    // same test also gives false here.
    return !::testing::Test::HasFailure();
  }

  // Mounts both partitions with a file each and describes the disk.
  void set_up() {
    // These assertions leave set_up() alone, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(partitioned);
    ASSERT_FALSE(loop.path().empty());
    ASSERT_TRUE(fs::exists(loop.partition(2))) << "partx made no partitions";
    // Tracked before mounting, so that the ext4 mount is still undone when the NTFS one fails.
    mounts.track(ext4_dir);
    mounts.track(ntfs_dir);
    std::string error;
    ASSERT_TRUE(ran("mount", {loop.partition(1), ext4_dir}, &error)) << error;
    ASSERT_TRUE(ran("ntfs-3g", {loop.partition(2), ntfs_dir}, &error)) << error;
    // The temporary streams close at the end of their statements, so both files are written out
    // before the sync. The tests read them back to show that the same file systems returned.
    std::ofstream(ext4_dir + "/photo.jpg") << "ext4 bytes";
    std::ofstream(ntfs_dir + "/notes.txt") << "ntfs bytes";
    ::sync();

    disk.label = "USB stick";
    disk.usable_for_recovery = true;
    disk.removable = true;
    disk.backing_device_id = "windows:physicaldrive1792";
    disk.media_identity = kMountsMedia;
    disk.media_capacity_bytes = 64u << 20;
    disk.platform.device_path = loop.path();
    disk.mount_paths = {"D:\\", "E:\\"};
    for (auto [root, device] : {std::pair{"D:\\", loop.partition(1)}, std::pair{"E:\\", loop.partition(2)}}) {
      ListedVolume v;
      v.page.mount_point = root;
      v.mount_paths = {root};
      v.platform = names_of(device);
      v.backing_device_id = disk.backing_device_id;
      disk.volumes.push_back(v);
    }
    ASSERT_EQ(disk.volumes[0].platform.mount_path, ext4_dir);
    ASSERT_EQ(disk.volumes[1].platform.mount_file_system, "fuseblk");
  }

  // Built from disk at the moment of the call, so it describes the stick only after set_up() has
  // filled it in.
  ResolvedSource source() const { return ResolvedSource{disk}; }
  // Dismounts without a record file, for tests that keep the cleanup object in hand; the tests of
  // the durable record call quiesce_privileged_source instead.
  Result<SourceMountCleanup, StorageError> dismount() const {
    return dismount_recovery_source_mounts(mount_tool_for(platform::Env::real(), source()), platform::Env::real(),
                                           source());
  }
};

// Splits at commas into a set, so two option strings compare equal whatever their order:
// "rw,relatime" and "relatime,rw" both give {relatime, rw}. An empty string gives an empty set.
std::set<std::string> option_set(const std::string& options) {
  std::set<std::string> out;
  std::stringstream in(options);
  for (std::string word; std::getline(in, word, ',');) out.insert(word);
  return out;
}

// The options expected after a restore: "rw,relatime" becomes {nodev, nosuid, relatime, rw}. A
// volume that already had one of the two is unchanged by that insert.
std::set<std::string> with_nosuid_nodev(const std::string& options) {
  std::set<std::string> out = option_set(options);
  out.insert("nosuid");
  out.insert("nodev");
  return out;
}

TEST(RootSourceMounts, BothVolumesLeaveAndReturnOnTheSameDeviceWithTheirOptions) {
  HOLVEN_REQUIRE_ROOT();
  UsbDiskFixture usb;
  ASSERT_NO_FATAL_FAILURE(usb.set_up());
  auto& env = platform::Env::real();
  // Taken before the dismount, as the device numbers and options to compare with are gone from the
  // mount table afterwards. The dereference relies on set_up() having mounted both.
  MountEntry ext4_before = *mounted_at(usb.ext4_dir);
  MountEntry ntfs_before = *mounted_at(usb.ntfs_dir);
  std::string record_path = usb.dir.file(".Holvenmarsh Restore job-7.json");

  {
    // cleanup lives only in this block, so the mounts examined after it are those left once it has
    // been destroyed.
    auto cleanup = quiesce_privileged_source(mount_tool_for(env, usb.source()), env, usb.source(), record_path);
    ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
    EXPECT_TRUE(cleanup.value().dismount_performed);
    auto record = read_durable_restore_record(env, record_path);
    // Reading can succeed and still yield no record, so both are asserted. The record has to be
    // there while the volumes are away, for that is when a later run would need it.
    ASSERT_TRUE(record.ok() && record.value());
    EXPECT_EQ(record.value()->reconnect_roots, (std::vector<std::string>{"D:\\", "E:\\"}));
    EXPECT_EQ(record.value()->mounted_volumes[0].device_path, usb.loop.partition(1));
    EXPECT_FALSE(mounted_at(usb.ext4_dir));
    EXPECT_FALSE(mounted_at(usb.ntfs_dir));

    auto restored = restore_source_mounts(cleanup.value());
    ASSERT_TRUE(restored.ok()) << restored.error().message;
  }
  auto ext4_after = mounted_at(usb.ext4_dir);
  auto ntfs_after = mounted_at(usb.ntfs_dir);
  ASSERT_TRUE(ext4_after && ntfs_after);
  EXPECT_EQ(ext4_after->major, ext4_before.major);
  EXPECT_EQ(ext4_after->minor, ext4_before.minor);
  // Back with their own options, never with set-uid programs or devices.
  EXPECT_EQ(option_set(ext4_after->options), with_nosuid_nodev(ext4_before.options));
  EXPECT_EQ(ntfs_after->source, usb.loop.partition(2));
  EXPECT_EQ(ntfs_after->fs_type, "fuseblk");
  EXPECT_EQ(option_set(ntfs_after->options), with_nosuid_nodev(ntfs_before.options));
  // The super options are compared as one exact string, since nosuid and nodev are added to the
  // per-mount options and not to these.
  EXPECT_EQ(ntfs_after->super_options, ntfs_before.super_options);
  EXPECT_EQ(read_file(usb.ext4_dir + "/photo.jpg"), "ext4 bytes");
  EXPECT_EQ(read_file(usb.ntfs_dir + "/notes.txt"), "ntfs bytes");
  EXPECT_FALSE(fs::exists(record_path));
}

TEST(RootSourceMounts, AnOccupiedMountPointIsNeverMountedOver) {
  HOLVEN_REQUIRE_ROOT();
  UsbDiskFixture usb;
  ASSERT_NO_FATAL_FAILURE(usb.set_up());
  auto cleanup = usb.dismount();
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
  // Something else now sits at the ext4 volume's mount point.
  ASSERT_TRUE(ran("mount", {"-t", "tmpfs", "tmpfs", usb.ext4_dir}));
  // One refused mount point does not stop the others: ext4 is refused, NTFS still comes back, and
  // the message counts 1.
  auto failed = restore_source_mounts(cleanup.value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "The operating system could not restore 1 original source mount point(s). Reconnect or remount the source "
            "before using it again");
  EXPECT_EQ(mounted_at(usb.ext4_dir)->fs_type, "tmpfs");
  EXPECT_EQ(mounted_at(usb.ntfs_dir)->source, usb.loop.partition(2));
  ASSERT_TRUE(ran("umount", {usb.ext4_dir}));
  // The same cleanup can be used again once the place is free. NTFS is already back by then, and
  // that does not make the second call fail.
  EXPECT_TRUE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_EQ(mounted_at(usb.ext4_dir)->fs_type, "ext4");
}

TEST(RootSourceMounts, AKilledRunIsCompletedByTheNextRunThroughItsRecord) {
  HOLVEN_REQUIRE_ROOT();
  UsbDiskFixture usb;
  ASSERT_NO_FATAL_FAILURE(usb.set_up());
  auto& env = platform::Env::real();
  std::string record_path = usb.dir.file(".Holvenmarsh Restore job-9.json");
  ResolvedSource source = usb.source();

  // The child shares the mount namespace, so what it unmounts is gone for the parent too. What it
  // knows about the mounts reaches the parent through the record file alone.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto cleanup = quiesce_privileged_source(mount_tool_for(env, source), env, source, record_path);
    // SIGKILL cannot be caught, so no destructor restores anything. The _exit below likewise skips
    // the child's copy of the fixture, whose destructors would otherwise undo the parent's mounts
    // and loop device.
    if (cleanup.ok() && cleanup.value().dismounted_roots.size() == 2) ::kill(::getpid(), SIGKILL);
    ::_exit(3);  // the dismount did not happen as planned
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Tells the planned death by signal from exit code 3, which means that the two volumes were not
  // both dismounted.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_TRUE(fs::exists(record_path));
  EXPECT_FALSE(mounted_at(usb.ext4_dir));
  EXPECT_FALSE(mounted_at(usb.ntfs_dir));

  auto recovered = restore_interrupted_mounts_for_source(mount_tool_for(env, source), env, source,
                                                         hold_record_file(env, record_path).value());
  ASSERT_TRUE(recovered.ok()) << recovered.error().message;
  EXPECT_EQ(read_file(usb.ext4_dir + "/photo.jpg"), "ext4 bytes");
  EXPECT_EQ(read_file(usb.ntfs_dir + "/notes.txt"), "ntfs bytes");
  EXPECT_FALSE(fs::exists(record_path));
}

TEST(RootSourceMounts, OnlyDevicesOfTheSourceDiskAreMounted) {
  HOLVEN_REQUIRE_ROOT();
  UsbDiskFixture usb;
  ASSERT_NO_FATAL_FAILURE(usb.set_up());
  auto cleanup = usb.dismount();
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
  // Index 0 is taken to be the ext4 partition, and the next line checks it; the cases below are
  // variations of this volume.
  const MountedVolume ext4 = cleanup.value().dismounted_roots[0].volume;
  ASSERT_EQ(ext4.mount_point, usb.ext4_dir);
  auto& env = platform::Env::real();
  auto tool = mount_tool_for(env, usb.source());

  // The same partition reached through another node, a mount point reached
  // through a link, a file as mount point, and a tool of another disk.
  std::string other_nodes = usb.dir.mkdir("nodes");
  // The link keeps the node's file name, so a check of the name alone would take it for the right
  // partition; just the directory differs.
  fs::create_symlink(usb.loop.partition(1), other_nodes + "/" + fs::path(usb.loop.partition(1)).filename().string());
  fs::create_directory_symlink(usb.ext4_dir, usb.dir.file("link-to-mount"));
  std::string file_target = usb.dir.write("not-a-dir", "x");
  // Each case changes one thing against a restore that would work: the tool's disk, the device
  // path or the mount point. The file system and options stay those of the real volume.
  struct Case {
    const char* what;
    std::shared_ptr<MountTool> tool;
    MountedVolume volume;
  } cases[] = {
      {"other disk", linux_mount_tool(env, "/dev/vda"), ext4},
      {"other node", tool, {other_nodes + "/" + fs::path(usb.loop.partition(1)).filename().string(), ext4.mount_point,
                            ext4.file_system, ext4.options}},
      {"linked mount point", tool, {ext4.device_path, usb.dir.file("link-to-mount"), ext4.file_system, ext4.options}},
      {"file mount point", tool, {ext4.device_path, file_target, ext4.file_system, ext4.options}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.tool->restore(c.volume)) << c.what;
    // Both places are checked because a mount through the link would show up at the real
    // directory, not under the link's name.
    EXPECT_FALSE(mounted_at(usb.ext4_dir)) << c.what;
    EXPECT_FALSE(mounted_at(c.volume.mount_point)) << c.what;
  }
  // The unchanged volume still mounts, so the refusals came from the altered values and not from a
  // broken setup.
  EXPECT_TRUE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_TRUE(mounted_at(usb.ext4_dir));
}

TEST(RootDestinationSpace, SmallExt4DestinationGivesTheRealLowSpaceText) {
  HOLVEN_REQUIRE_ROOT();
  TempDir dir;
  std::string image = holven::testing::make_image(dir.file("dest.img"), 80);
  ASSERT_TRUE(ran("mkfs.ext4", {"-q", "-F", image}));
  holven::testing::LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  holven::testing::Mount mount(loop.path(), dir.file("dest"));
  ASSERT_TRUE(mount.mounted());
  const std::string& mount_point = mount.dir();
  auto space = platform::Env::real().free_space(mount_point).value();
  ASSERT_LT(space.free_bytes, 80u << 20);
  // Measured: an 80 MiB ext4 leaves 66,956,288 bytes, less than the reserve,
  // so even a flush (0 bytes) is refused there.
  for (std::uint64_t required : {std::uint64_t{0}, std::uint64_t{16} << 20}) {
    // Worked through: for 0 bytes the reserve alone, 67,108,864, exceeds the measured 66,956,288
    // by 152,576. For 16 MiB the need is 16,777,216 + 67,108,864 = 83,886,080, more than the whole
    // image holds.
    auto low = ensure_destination_free_space(platform::Env::real(), mount_point, required);
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error(), "The recovery destination is low on space (" + std::to_string(space.free_bytes) +
                               " bytes available; " + std::to_string(required) +
                               " bytes plus a 67108864 byte safety reserve required)");
  }
}

TEST(RootPreselectedDestination, AFileSystemMountedBetweenTheVolumeAndTheFolderHoldsIt) {
  HOLVEN_REQUIRE_ROOT();
  TempDir dir;
  // Links are resolved because the mount table gives resolved paths, and the cached mount path
  // must be comparable with them.
  std::string root = fs::canonical(dir.path()).string();
  std::string scratch = dir.mkdir("scratch");
  MountPoints mounts;
  mounts.track(scratch);
  ASSERT_TRUE(ran("mount", {"-t", "tmpfs", "tmpfs", scratch}));
  // Made after the tmpfs is mounted, so this folder is on the tmpfs while "photos" is on the file
  // system below. Both paths start with the volume's root, so a comparison of prefixes would
  // accept both.
  std::string inside = dir.mkdir("scratch/photos");
  std::string beside = dir.mkdir("photos");

  ListedVolume cached;
  cached.page.mount_point = "E:\\";
  cached.page.capacity_bytes = 1'000'000;
  cached.platform.mount_path = root;
  cached.volume_uuid = "0e3f5a2c-1111-4222-8333-444455556666";
  cached.media_identity = kMountsMedia;
  cached.media_capacity_bytes = 2'000'000;
  PoisonableMutex<SourceCache> cache;
  cache.lock().value()->replace_volumes({cached});

  auto held = verify_preselected_destination(platform::Env::real(), cache, beside);
  ASSERT_TRUE(held.ok() && held.value());
  auto covered = verify_preselected_destination(platform::Env::real(), cache, inside);
  ASSERT_TRUE(covered.ok());
  // A covered folder is not an error: the call succeeds and its answer is empty, which is why ok()
  // and the value are checked apart.
  EXPECT_FALSE(covered.value());
}

}  // namespace
}  // namespace holven::storage
