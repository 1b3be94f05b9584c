/*
 * Builds a miniature sysfs tree in a temporary folder and checks what read_block_devices makes of
 * it. The tree holds a disk with one partition, a loop device and a device-mapper node, linked
 * from class/block as the kernel does it. Attributes are left out on purpose for some devices, so
 * the test also fixes what a missing one reads as.
 */
#include "app/storage/sysfs_block.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;

// A small copy of the sysfs shape: class entries are links into a device tree
// where partitions sit inside their disk's directory.
TEST(SysfsBlock, ReadsDisksPartitionsAndAttributes) {
  holven::testing::TempDir root;
  const std::string sda = root.mkdir("devices/pci0/host0/block/sda");
  root.write("devices/pci0/host0/block/sda/dev", "8:0\n");
  // sysfs counts sizes in 512-byte units whatever the device's own block size, so 2048 means
  // 1,048,576 bytes.
  root.write("devices/pci0/host0/block/sda/size", "2048\n");
  root.write("devices/pci0/host0/block/sda/removable", "1\n");
  root.write("devices/pci0/host0/block/sda/ro", "0\n");
  root.write("devices/pci0/host0/block/sda/queue/rotational", "1\n");
  // The padding here and around the serial must be trimmed from the results.
  root.write("devices/pci0/host0/model", "Cruzer Blade    \n");
  root.write("devices/pci0/host0/serial", " 4C530001 \n");
  root.mkdir("bus/scsi");
  // The subsystem's name is the last part of this link's target, here "scsi".
  fs::create_symlink(root.file("bus/scsi"), root.file("devices/pci0/host0/subsystem"));
  fs::create_symlink(root.file("devices/pci0/host0"), sda + "/device");
  root.mkdir("devices/pci0/host0/block/sda/holders");
  root.write("devices/pci0/host0/block/sda/sda1/dev", "8:1\n");
  root.write("devices/pci0/host0/block/sda/sda1/size", "1024\n");
  root.write("devices/pci0/host0/block/sda/sda1/partition", "1\n");
  root.write("devices/pci0/host0/block/sda/sda1/ro", "1\n");
  // Only the entry's name matters, so a plain directory can stand where sysfs has a link. It pairs
  // with slaves/sda1 under dm-0: the same relation seen from the other side.
  root.mkdir("devices/pci0/host0/block/sda/sda1/holders/dm-0");
  root.write("devices/virtual/block/loop3/dev", "7:3\n");
  root.write("devices/virtual/block/loop3/size", "0\n");
  // The blank in the path must survive; just the line end is dropped.
  root.write("devices/virtual/block/loop3/loop/backing_file", "/srv/disk image.img\n");
  root.write("devices/virtual/block/loop3/queue/rotational", "0\n");
  root.write("devices/virtual/block/dm-0/dev", "252:0\n");
  root.mkdir("devices/virtual/block/dm-0/slaves/sda1");
  const std::string cls = root.mkdir("class/block");
  fs::create_symlink(sda, cls + "/sda");
  fs::create_symlink(sda + "/sda1", cls + "/sda1");
  fs::create_symlink(root.file("devices/virtual/block/loop3"), cls + "/loop3");
  fs::create_symlink(root.file("devices/virtual/block/dm-0"), cls + "/dm-0");
  root.mkdir("class/block/stray");  // no dev attribute: not a block device

  auto devices = read_block_devices(platform::Env::real(), cls);
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  ASSERT_EQ(devices.value().size(), 4u);
  // The devices come in name order (dm-0, loop3, sda, sda1), not in the order the links were made,
  // which is what lets the test pick them by index.
  const BlockDevice& dm = devices.value()[0];
  const BlockDevice& loop = devices.value()[1];
  const BlockDevice& disk = devices.value()[2];
  const BlockDevice& part = devices.value()[3];

  EXPECT_EQ(disk.name, "sda");
  EXPECT_EQ(block_device_number(disk), device_number(8, 0));
  EXPECT_FALSE(disk.is_partition);
  EXPECT_EQ(disk.disk, "sda");
  EXPECT_EQ(disk.size_bytes, 2048u * 512);
  EXPECT_TRUE(disk.removable);
  EXPECT_FALSE(disk.read_only);
  EXPECT_EQ(disk.rotational, true);
  EXPECT_EQ(disk.model, "Cruzer Blade");
  EXPECT_EQ(disk.serial, "4C530001");  // from device/serial
  EXPECT_EQ(disk.subsystem, "scsi");
  EXPECT_TRUE(disk.holders.empty());

  EXPECT_EQ(part.name, "sda1");
  EXPECT_TRUE(part.is_partition);
  EXPECT_EQ(part.disk, "sda");
  EXPECT_EQ(part.size_bytes, 1024u * 512);
  EXPECT_TRUE(part.read_only);
  // Three states are kept apart: the disk says 1, the loop device says 0, and the partition has no
  // queue/rotational of its own, which must read as unknown and not as false.
  EXPECT_EQ(part.rotational, std::nullopt);
  EXPECT_EQ(part.holders, std::vector<std::string>{"dm-0"});

  EXPECT_EQ(loop.loop_backing_file, "/srv/disk image.img");
  EXPECT_EQ(loop.size_bytes, 0u);
  EXPECT_EQ(loop.rotational, false);
  EXPECT_EQ(dm.slaves, std::vector<std::string>{"sda1"});
  // dm-0 has no device link to follow, which gives an empty name and no error.
  EXPECT_EQ(dm.subsystem, "");
}

}  // namespace
}  // namespace holven::storage
