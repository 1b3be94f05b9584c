// A real ext4 loop device described by the fixture as a USB stick with a
// serial: listed, probed while mounted, resolved with its real free space,
// then probed again after it is unmounted and detached; and listed by an
// unprivileged user, who cannot open it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/sources/source_commands.h"
#include "app/storage/destination_checks.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/source_identity.h"
#include "platform/file_system_uuid.h"
#include "tests/support/loop_mount.h"
#include "tests/support/root_guard.h"
#include "tests/support/source_fixture.h"

namespace holven::storage {
namespace {

using fixture::Machine;
using holven::testing::LoopDevice;
using holven::testing::Mount;

// An odd length no other program's image is likely to have: once the stick is
// detached, its loop node may at once hold another program's image, and the
// presence probe (which knows a device by its node and length) must still
// find the stick gone.
constexpr std::uint64_t kDeviceBytes = (64ull << 20) + (36ull << 10);

std::string source_trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The stick as the producer would describe it, with the names of the real node and mount.
void describe_stick(Machine& m, const LoopDevice& loop, const Mount& mount) {
  WindowsDeviceRecord& disk = m.add_usb_disk(3, "Holven Test Stick");
  disk.size_bytes = kDeviceBytes;
  disk.serial_number = "HOLVEN0001";
  disk.platform.device_path = loop.path();
  WindowsVolumeRecord& volume = m.add_usb_volume('E');
  volume.file_system = "ext4";
  volume.disk_size_bytes = kDeviceBytes;
  auto space = platform::Env::real().free_space(mount.dir());
  EXPECT_TRUE(space.ok());
  volume.capacity_bytes = space.ok() ? space.value().total_bytes : 0;
  std::string uuid = source_trimmed(holven::testing::run_or_fail("blkid", {"-p", "-s", "UUID", "-o", "value", loop.path()}));
  volume.volume_uuid = volume_uuid_from_ids(uuid, "");
  volume.platform.device_path = loop.path();
  volume.platform.device_bytes = kDeviceBytes;
  volume.platform.mount_path = mount.dir();
  volume.platform.mount_file_system = "ext4";
}

// A 64 MiB ext4 image on a loop device, mounted in the machine's folder; all
// undone by the members' destructors.
struct MountedStick {
  explicit MountedStick(Machine& m, const std::string& label = "")
      : image(formatted(m, label)), loop(image), mount(loop.path(), m.dir().file("mnt/stick")) {}

  static std::string formatted(Machine& m, const std::string& label) {
    std::string path = holven::testing::make_image(m.dir().file("stick.img"), 64);
    std::filesystem::resize_file(path, kDeviceBytes);
    std::vector<std::string> args{"-q", "-F"};
    if (!label.empty()) args.insert(args.end(), {"-L", label});
    args.push_back(path);
    holven::testing::run_or_fail("mkfs.ext4", args);
    return path;
  }

  bool ready() const { return !loop.path().empty() && mount.mounted(); }

  std::string image;
  LoopDevice loop;
  Mount mount;
};

StorageAccess real_machine(Machine& m) {
  StorageAccess access = m.access();
  access.sysfs_block_dir = "/sys/class/block";
  access.mountinfo_path = "/proc/self/mountinfo";
  return access;
}

TEST(RootSourcePresence, MountedLoopStickListsProbesAndGoes) {
  HOLVEN_REQUIRE_ROOT();
  Machine m;
  MountedStick stick(m, "HOLVENSTICK");
  LoopDevice& loop = stick.loop;
  Mount& mount = stick.mount;
  ASSERT_FALSE(loop.path().empty());
  ASSERT_TRUE(mount.mounted());
  std::string folder = mount.dir() + "/photos";
  std::filesystem::create_directory(folder);
  describe_stick(m, loop, mount);
  m.env.elevated = true;
  StorageAccess access = real_machine(m);

  auto volumes = collect_source_volumes(access);
  ASSERT_TRUE(volumes.ok()) << volumes.error().text();
  ListedVolume volume = volumes.value()[0];
  EXPECT_TRUE(volume.page.can_read_raw_device);
  EXPECT_TRUE(volume.page.raw_scan_supported);
  EXPECT_EQ(volume.page.permission_detail, "Ready for a raw recovery scan that does not request source writes");
  SelectionKey key{};
  SourceVolume page = present_source_volume(volume, key, m.env);
  EXPECT_TRUE(page.can_read_raw_device);
  EXPECT_FALSE(page.requires_elevation);
  auto disks = collect_recovery_sources(access);
  ASSERT_TRUE(disks.ok());
  ListedDisk disk = disks.value()[0];
  EXPECT_EQ(disk.availability, DeviceAvailabilityKind::Ready);
  EXPECT_TRUE(disk.can_read_raw_device);
  EXPECT_TRUE(check_volume_raw_read_access(access, volume).ok());
  EXPECT_TRUE(check_device_raw_read_access(access, disk).ok());

  EXPECT_EQ(probe_source_presence(access, ResolvedSource{volume}), SourcePresence::Unchanged);
  EXPECT_EQ(probe_source_presence(access, ResolvedSource{disk}), SourcePresence::Unchanged);

  shell::AppState state;
  state.sources = std::make_shared<PoisonableMutex<SourceCache>>();
  state.selection_key = std::make_shared<const shell::SelectionKey>(key);
  auto resolved = resolve_source_volume(access, state, {folder});
  auto space = platform::Env::real().free_space(folder);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  ASSERT_TRUE(space.ok());
  EXPECT_EQ(resolved.value().available_bytes, space.value().free_bytes);
  EXPECT_EQ(resolved.value().volume.mount_point, "E:\\");
  EXPECT_EQ(resolved.value().selected_path, folder);

  // Another file system mounted over the same path is another volume.
  std::string other_image = holven::testing::make_image(m.dir().file("other.img"), 16);
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", other_image});
  {
    LoopDevice other(other_image);
    Mount over(other.path(), mount.dir());
    ASSERT_TRUE(over.mounted());
    EXPECT_EQ(probe_logical_volume_identity(access, volume), SourcePresence::ChangedOrGone);
  }
  EXPECT_EQ(probe_logical_volume_identity(access, volume), SourcePresence::Unchanged);

  mount.unmount();
  // The device is still there, but nothing is mounted where the volume was.
  EXPECT_EQ(probe_logical_volume_identity(access, volume), SourcePresence::Unknown);
  loop.detach();
  EXPECT_EQ(probe_source_presence(access, ResolvedSource{volume}), SourcePresence::ChangedOrGone);
  EXPECT_EQ(probe_source_presence(access, ResolvedSource{disk}), SourcePresence::ChangedOrGone);
}

TEST(RootSourcePresence, AnUnprivilegedUserCannotReadTheStick) {
  HOLVEN_REQUIRE_ROOT();
  Machine m;
  MountedStick stick(m);
  ASSERT_TRUE(stick.ready());
  describe_stick(m, stick.loop, stick.mount);
  StorageAccess access = real_machine(m);
  auto inventory = access.load_inventory();
  ASSERT_TRUE(inventory.ok());

  // The child reports the first expectation that failed by its exit code.
  const char* const failures[] = {"passed",
                                  "could not become nobody",
                                  "listing failed",
                                  "the listed probe opened the node",
                                  "the page says the device is readable",
                                  "the page does not ask for elevation",
                                  "the page lost the approval text",
                                  "the access check did not ask for elevation"};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    StorageAccess as_nobody = access;
    as_nobody.env = &platform::Env::real();
    as_nobody.load_inventory = [snapshot = inventory.value()]() -> Result<StorageInventory, std::string> {
      return snapshot;
    };
    auto listed = collect_source_volumes(as_nobody);
    if (!listed.ok() || listed.value().empty()) ::_exit(2);
    const ListedVolume& v = listed.value()[0];
    if (v.page.can_read_raw_device) ::_exit(3);
    SourceVolume page = present_source_volume(v, SelectionKey{}, platform::Env::real());
    if (page.can_read_raw_device) ::_exit(4);
    if (!page.requires_elevation) ::_exit(5);
    if (page.permission_detail !=
        "Holvenmarsh will ask Windows for administrator approval to create a read-only source image") {
      ::_exit(6);
    }
    auto check = check_volume_raw_read_access(as_nobody, v);
    if (check.ok() || check.error().kind != StorageErrorKind::NeedsElevation) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  ASSERT_LT(code, static_cast<int>(std::size(failures)));
  EXPECT_EQ(code, 0) << failures[code];
}

// A stick as a machine without udev shows it: no WWN, no serial from udev,
// only the USB device's own ids in sysfs; its volume's UUID told by the mounted
// file system (no probe of the device).
TEST(RootUsbStick, KnownOnlyByItsUsbSerialItIsAFolderSourceAndADestination) {
  HOLVEN_REQUIRE_ROOT();
  Machine m;
  MountedStick stick(m);
  ASSERT_TRUE(stick.ready());
  describe_stick(m, stick.loop, stick.mount);
  std::optional<std::string> own_uuid = platform::mounted_file_system_uuid(stick.mount.dir());
  ASSERT_TRUE(own_uuid.has_value()) << "this kernel does not tell a mounted file system's UUID";
  EXPECT_EQ(m.inventory.volumes.back().volume_uuid, volume_uuid_from_ids(*own_uuid, ""));  // blkid's, unprobed

  BlockDevice as_sysfs_shows_it;
  as_sysfs_shows_it.usb = UsbDeviceIds{"0781", "5567", "HOLVEN0001"};
  const std::string unique_id = linux_unique_id(as_sysfs_shows_it, "");
  for (WindowsDeviceRecord& d : m.inventory.devices) {
    d.unique_id = unique_id;
    d.serial_number.clear();
  }
  for (WindowsVolumeRecord& v : m.inventory.volumes) {
    v.disk_unique_id = unique_id;
    v.disk_serial_number.clear();
    v.volume_uuid = volume_uuid_from_ids(*own_uuid, "");
  }
  StorageAccess access = real_machine(m);
  std::string folder = stick.mount.dir() + "/photos";
  std::filesystem::create_directory(folder);

  // A quick scan of the folder needs its volume's four facts.
  auto resolved = resolve_folder_volume(access, folder);
  ASSERT_TRUE(resolved.ok()) << resolved.error().text();
  const ListedVolume& volume = resolved.value().volume;
  ASSERT_TRUE(volume.media_identity.has_value());
  EXPECT_EQ(volume.media_identity, physical_media_identity(kDeviceBytes, "USB\\VID_0781&PID_5567\\HOLVEN0001", "", true));
  EXPECT_EQ(volume.media_capacity_bytes, kDeviceBytes);
  EXPECT_TRUE(volume.volume_uuid.has_value());
  EXPECT_GT(volume.page.capacity_bytes.value_or(0), 0u);

  // The destination of another medium's recovery, never of its own.
  DestinationAccess destination = destination_access(access);
  auto bound = capture_destination_identity(destination, folder);
  ASSERT_TRUE(bound.ok()) << bound.error();
  SourceMediaBinding other{std::string(64, 'a'), kDeviceBytes};
  EXPECT_TRUE(verify_recovery_destination(destination, bound.value(), other).ok());
  SourceMediaBinding itself{*volume.media_identity, kDeviceBytes};
  auto refused = verify_recovery_destination(destination, bound.value(), itself);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Choose a recovery destination on a different physical drive from the source");
}

}  // namespace
}  // namespace holven::storage
