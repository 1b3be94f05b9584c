// The producer on real loop devices: an ext4 image, an NTFS image, and an MBR
// image with ext4, NTFS and FAT32 partitions (FAT32 is never mounted: this
// kernel has no vfat). Every mount and loop device is undone by its owner's
// destructor, also when an assertion ends the test early.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "app/storage/classification.h"
#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"
#include "app/storage/linux_inventory.h"
#include "app/storage/mountinfo.h"
#include "app/storage/source_resolution.h"
#include "app/storage/storage_inventory.h"
#include "platform/command_runner.h"
#include "platform/file_info.h"
#include "src/json/document.h"
#include "tests/support/loop_mount.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;
using holven::testing::LoopDevice;
using holven::testing::Mount;
using holven::testing::run_or_fail;

// Strips line ends and spaces from the back, so that a command's printed value compares equal to a
// record's field. The empty check must come first because back() on an empty string is undefined;
// a string of nothing but blanks comes back empty.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// With -p blkid probes the device itself and passes by its cache, which matters because loop nodes
// are reused from one image to the next. -o value prints the bare value without its key, leaving
// the line end for trimmed() to take off.
std::string blkid_value(const std::string& device, const std::string& key) {
  return trimmed(run_or_fail("blkid", {"-p", "-s", key, "-o", "value", device}));
}

// Uses st_rdev, the number of the device the node stands for; st_dev would be that of the file
// system holding the node. If stat fails, the zeroed struct gives the fold of 0 and the failure is
// already recorded.
std::uint32_t disk_number_of(const std::string& device) {
  struct stat st {};
  EXPECT_EQ(::stat(device.c_str(), &st), 0);
  return platform::fold_device_serial(st.st_rdev);
}

// A function that returns a value cannot use ASSERT, so a failed query is recorded by EXPECT and
// answered with 0 instead of calling value() on an error.
std::uint64_t statvfs_total(const std::string& dir) {
  auto space = platform::Env::real().free_space(dir);
  EXPECT_TRUE(space.ok());
  return space.ok() ? space.value().total_bytes : 0;
}

// Every object of a producer output carries exactly the record's keys and its platform names.
void expect_keys(const std::string& output, std::size_t record_keys, const std::set<std::string>& platform_keys) {
  auto doc = json::parse_value(output);
  // ASSERT leaves this helper but not the test that called it, so the caller still goes on to its
  // own parsing checks.
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  ASSERT_TRUE(doc.value().is_array());
  // An empty array passes this loop untested; the null checks on the records looked up later catch
  // that case.
  for (const json::Value& object : doc.value().as_array()) {
    ASSERT_TRUE(object.is_object());
    std::size_t platform = 0;
    // Counts how many of the platform names are present. With the total size below this pins the
    // key set: a lost platform name fails the first check, and one record key too many or too few
    // fails the second.
    for (const auto& [key, value] : object.as_object()) platform += platform_keys.count(key);
    EXPECT_EQ(platform, platform_keys.size());
    EXPECT_EQ(object.as_object().size(), record_keys + platform_keys.size());
  }
}

// The result points into inv.volumes, so it is valid while inv lives and its vector is unchanged.
// A null answer is a finding too: the test uses it to show that the unmounted partition has no
// volume.
const WindowsVolumeRecord* volume_on(const StorageInventory& inv, const std::string& device) {
  for (const auto& v : inv.volumes) {
    if (v.platform.device_path == device) return &v;
  }
  return nullptr;
}

// Matches on the path of the whole disk. For an image without a partition table the same path also
// finds a volume through volume_on(), since the file system sits directly on the disk.
const WindowsDeviceRecord* disk_at(const StorageInventory& inv, const std::string& device) {
  for (const auto& d : inv.devices) {
    if (d.platform.device_path == device) return &d;
  }
  return nullptr;
}

TEST(RootStorageInventory, ProducerDescribesLoopDisksAndTheirVolumes) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;

  std::string ext4_image = holven::testing::make_image(dir.file("ext4.img"), 16);
  run_or_fail("mkfs.ext4", {"-q", "-F", "-L", "holvenext", ext4_image});
  std::string ntfs_image = holven::testing::make_image(dir.file("ntfs.img"), 16);
  run_or_fail("mkntfs", {"-q", "-F", "-f", "-L", "holvenntfs", ntfs_image});
  std::string mbr_image = holven::testing::make_image(dir.file("mbr.img"), 96);
  // Each line after the label is start, size, type. An empty start takes the next free place and
  // an empty size takes the rest, so the third partition gets what 20 + 20 MiB leave of the 96.
  std::string layout = dir.write("layout", "label: dos\n,20MiB,83\n,20MiB,7\n,,c\n");
  // The shell is there for the redirection, as sfdisk reads its layout from standard input. The
  // single quotes keep a path with spaces in one piece.
  platform::run_command({"sh", {"-c", "sfdisk -q '" + mbr_image + "' < '" + layout + "'"}}, 60s);
  holven::testing::format_partition(mbr_image, 1, "mkfs.ext4", {"-q", "-F"});
  holven::testing::format_partition(mbr_image, 2, "mkntfs", {"-q", "-F", "-f"});
  // For mkfs.vfat, -F takes the FAT width, here 32; it is not the "force" switch that -F is for
  // mkfs.ext4 above.
  holven::testing::format_partition(mbr_image, 3, "mkfs.vfat", {"-F", "32"});

  // Must come before the mounts below, so that they are made inside the new namespace. Child
  // processes such as the producer inherit it and therefore see the same mounts.
  const std::string unshared = holven::testing::own_mount_namespace();
  ASSERT_EQ(unshared, "") << "a mount namespace of the test's own";
  // The loop devices are declared before the mounts and after the folder. Destructors run in
  // reverse, so file systems are unmounted first, then the devices are detached, and the images
  // are deleted last.
  LoopDevice ext4_loop(ext4_image);
  LoopDevice ntfs_loop(ntfs_image);
  LoopDevice mbr_loop(mbr_image, true);
  ASSERT_FALSE(ext4_loop.path().empty() || ntfs_loop.path().empty() || mbr_loop.path().empty());
  ASSERT_TRUE(std::filesystem::exists(mbr_loop.partition(3))) << "partx made no partition nodes";

  Mount ext4_mount(ext4_loop.path(), dir.file("mnt ext4"), false);  // a space, escaped in mountinfo
  Mount ntfs_mount(ntfs_loop.path(), dir.file("mnt-ntfs"), true);
  Mount p1_mount(mbr_loop.partition(1), dir.file("mnt-p1"), false);
  Mount p2_mount(mbr_loop.partition(2), dir.file("mnt-p2"), true);

  // The two runs are two snapshots, as two queries are: letters follow the
  // byte order of every mount path the process sees, so another program's
  // mount made or gone between them would move them. In a mount namespace
  // of its own, the test sees no other program's mounts come and go.
  const std::string producer = find_inventory_producer(platform::Env::real());
  const Result<std::string, std::string> devices_out =
      run_powershell_script(producer, kDeviceScript, kDevicePurpose, 60s);
  const Result<std::string, std::string> volumes_out =
      run_powershell_script(producer, kVolumeScript, kVolumePurpose, 60s);
  ASSERT_TRUE(devices_out.ok()) << devices_out.error();
  ASSERT_TRUE(volumes_out.ok()) << volumes_out.error();
  // A device object has 23 + 1 = 24 keys and a volume object 19 + 5 = 24. A field added to a
  // record or to the platform names has to be counted here as well.
  expect_keys(devices_out.value(), 23, {"DevicePath"});
  expect_keys(volumes_out.value(), 19, {"MountPath", "DevicePath", "DeviceBytes", "MountFileSystem", "MountOptions"});

  StorageInventory inv;
  auto devices = read_inventory_json<WindowsDeviceRecord>(devices_out.value(), kDeviceMetadataPrefix);
  auto volumes = read_inventory_json<WindowsVolumeRecord>(volumes_out.value(), kVolumeMetadataPrefix);
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_TRUE(volumes.ok()) << volumes.error();
  inv.devices = devices.value();
  inv.volumes = volumes.value();

  // ext4 on a whole loop disk: its UUID kept, capacity from statvfs.
  const WindowsDeviceRecord* ext4_disk = disk_at(inv, ext4_loop.path());
  // Disk and volume are looked up by the same path, because this image has no partition table.
  const WindowsVolumeRecord* ext4 = volume_on(inv, ext4_loop.path());
  ASSERT_NE(ext4_disk, nullptr);
  ASSERT_NE(ext4, nullptr);
  EXPECT_EQ(ext4_disk->disk_number, disk_number_of(ext4_loop.path()));
  EXPECT_EQ(ext4_disk->bus_type, "File Backed Virtual");
  EXPECT_EQ(assess_device_availability(*ext4_disk, std::nullopt).kind, DeviceAvailabilityKind::RemoteOrVirtual);
  // 16u << 20 is 16,777,216 bytes, the full length of the image file.
  EXPECT_EQ(ext4_disk->size_bytes, 16u << 20);
  EXPECT_EQ(ext4_disk->contains_encrypted_volume, false);
  EXPECT_TRUE(ext4_disk->lock_inventory_complete);
  EXPECT_FALSE(ext4_disk->has_unsupported_mounts);
  EXPECT_EQ(ext4->disk_number, ext4_disk->disk_number);
  EXPECT_EQ(ext4->file_system, "ext4");
  EXPECT_EQ(ext4->label, "holvenext");
  EXPECT_EQ(ext4->volume_uuid, blkid_value(ext4_loop.path(), "UUID"));
  // Capacity is what the mounted file system reports, while device_bytes below is the length of
  // the device. ext4 leaves its own metadata out of its total, so the two must not be swapped.
  EXPECT_EQ(ext4->capacity_bytes, statvfs_total(ext4_mount.dir()));
  EXPECT_EQ(ext4->platform.mount_path, ext4_mount.dir());
  EXPECT_EQ(ext4->platform.device_bytes, 16u << 20);
  EXPECT_EQ(ext4->drive_letter.size(), 1u);
  EXPECT_EQ(ext4_disk->mount_roots, std::vector<std::string>{ext4->drive_letter + ":\\"});

  // NTFS through ntfs-3g: the probed type, a derived UUID.
  const WindowsVolumeRecord* ntfs = volume_on(inv, ntfs_loop.path());
  ASSERT_NE(ntfs, nullptr);
  // The two type fields have different origins: file_system is the type found on the device,
  // mount_file_system is the name in the mount table, where ntfs-3g appears as fuseblk.
  EXPECT_EQ(ntfs->file_system, "ntfs");
  EXPECT_EQ(ntfs->platform.mount_file_system, "fuseblk");
  EXPECT_EQ(ntfs->label, "holvenntfs");
  // An NTFS volume has a 64-bit serial number and no real UUID, so the expected value is derived
  // from blkid's answer by the same function. Its usual text form has 32 hex digits and 4 hyphens,
  // the 36 characters checked below.
  EXPECT_EQ(ntfs->volume_uuid, volume_uuid_from_ids(blkid_value(ntfs_loop.path(), "UUID"), ""));
  EXPECT_EQ(ntfs->volume_uuid->size(), 36u);
  EXPECT_EQ(ntfs->capacity_bytes, statvfs_total(ntfs_mount.dir()));

  // The MBR disk: two mounted partitions are volumes, the FAT32 one is not.
  const WindowsDeviceRecord* mbr = disk_at(inv, mbr_loop.path());
  ASSERT_NE(mbr, nullptr);
  EXPECT_TRUE(mbr->has_partitions);
  EXPECT_EQ(mbr->contains_encrypted_volume, false);
  // The disk gathers the roots of its mounted partitions, here one for ext4 and one for NTFS.
  EXPECT_EQ(mbr->mount_roots.size(), 2u);
  const WindowsVolumeRecord* p1 = volume_on(inv, mbr_loop.partition(1));
  const WindowsVolumeRecord* p2 = volume_on(inv, mbr_loop.partition(2));
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);
  EXPECT_EQ(volume_on(inv, mbr_loop.partition(3)), nullptr);
  EXPECT_EQ(p1->disk_number, mbr->disk_number);
  // The two sizes must stay apart: disk_size_bytes is the parent disk with 96 MiB, device_bytes
  // the partition alone with 20 MiB.
  EXPECT_EQ(p1->disk_size_bytes, 96u << 20);
  EXPECT_EQ(p1->platform.device_bytes, 20u << 20);
  EXPECT_EQ(p1->volume_uuid, blkid_value(mbr_loop.partition(1), "UUID"));
  // For a partition the derivation also takes the partition's own id, unlike the whole-disk NTFS
  // volume above.
  EXPECT_EQ(p2->volume_uuid, volume_uuid_from_ids(blkid_value(mbr_loop.partition(2), "UUID"),
                                                  blkid_value(mbr_loop.partition(2), "PART_ENTRY_UUID")));
  EXPECT_NE(p1->drive_letter, p2->drive_letter);

  // The process-wide inventory finds the same producer and the same disks.
  auto loaded = load_storage_inventory();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_NE(disk_at(loaded.value(), mbr_loop.path()), nullptr);
  // The disk number can be compared between two separate loads because it follows from the device
  // number of the loop node, which stays attached throughout.
  EXPECT_EQ(disk_at(loaded.value(), mbr_loop.path())->disk_number, mbr->disk_number);
}

TEST(RootStorageInventory, SecondMountMakesTheDiskUnsupported) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  std::string image = holven::testing::make_image(dir.file("ext4.img"), 16);
  run_or_fail("mkfs.ext4", {"-q", "-F", image});
  LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  Mount first(loop.path(), dir.file("a"), false);
  Mount second(loop.path(), dir.file("b"), false);

  // This test gathers and maps the facts in its own process, without the producer's JSON in
  // between.
  auto facts = gather_linux_storage_facts(platform::Env::real(), 30s);
  ASSERT_TRUE(facts.ok()) << facts.error();
  StorageInventory inv = map_linux_storage(facts.value());
  const WindowsDeviceRecord* disk = disk_at(inv, loop.path());
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->has_unsupported_mounts);
  const WindowsVolumeRecord* volume = volume_on(inv, loop.path());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->platform.mount_path, first.dir());
  // The first mount becomes the volume and gets the letter. The second has no letter, so it is
  // listed by its plain Linux path, ahead of the letter root.
  EXPECT_EQ(disk->mount_roots, (std::vector<std::string>{second.dir(), volume->drive_letter + ":\\"}));
}

// btrfs on real loop devices, plain and compressed, small and roomy: each
// is listed like ext4, through the mount table (its files carry an
// anonymous device number), with the file system's own UUID, and a folder
// on it resolves to that volume.
TEST(RootStorageInventory, BtrfsVolumesAreListedWithTheirUuid) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  struct Row {
    holven::testing::DriveKind kind;
    unsigned mib;
  };
  const Row rows[] = {{holven::testing::DriveKind::Btrfs, 128},
                      {holven::testing::DriveKind::Btrfs, 1024},
                      {holven::testing::DriveKind::BtrfsCompressed, 128},
                      {holven::testing::DriveKind::BtrfsCompressed, 1024}};
  int n = 0;
  for (const Row& row : rows) {
    // The counter gives each row a folder of its own, drive-1 to drive-4.
    const std::string at = dir.mkdir("drive-" + std::to_string(++n));
    SCOPED_TRACE(std::string(holven::testing::drive_kind_name(row.kind)) + " " + std::to_string(row.mib) + " MiB");
    // The drive lives for one pass of the loop, so it is gone before the next row makes its own.
    holven::testing::MountedDrive drive(row.kind, at, row.mib);
    ASSERT_TRUE(drive.ok()) << drive.error();
    const std::string folder = drive.mount_point() + "/Recovered";
    std::filesystem::create_directory(folder);

    auto facts = gather_linux_storage_facts(platform::Env::real(), 30s);
    ASSERT_TRUE(facts.ok()) << facts.error();
    StorageInventory inv = map_linux_storage(facts.value());
    const WindowsVolumeRecord* volume = volume_on(inv, drive.device());
    ASSERT_NE(volume, nullptr) << "the btrfs volume is not listed";
    EXPECT_EQ(volume->file_system, "btrfs");
    EXPECT_EQ(volume->platform.mount_path, drive.mount_point());
    EXPECT_EQ(volume->volume_uuid, blkid_value(drive.device(), "UUID"));
    EXPECT_EQ(volume->capacity_bytes, statvfs_total(drive.mount_point()));
    EXPECT_EQ(volume->disk_number, disk_number_of(drive.device()));

    // The folder is resolved through a separate StorageAccess and not through inv, so the two ways
    // of finding the volume are checked against each other.
    StorageAccess access = with_fresh_listings(StorageAccess::process(platform::Env::real()));
    auto resolved = resolve_folder_volume(access, folder);
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(resolved.value().volume.volume_uuid, volume->volume_uuid);
    EXPECT_EQ(resolved.value().volume.platform.mount_path, drive.mount_point());
  }
}

}  // namespace
}  // namespace holven::storage
