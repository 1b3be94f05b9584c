/*
 * Reads sysfs attributes from a temporary folder laid out like a block device's, then checks how
 * device numbers map to a folder and to a presence answer.
 */
#include "platform/sysfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace holven::platform {
namespace {

using holven::testing::TempDir;

TEST(SysfsAttribute, ReadsAFixtureFolderThroughTheEnv) {
  TempDir dir;
  const std::string device = dir.mkdir("sdb");
  dir.write("sdb/size", "2048\n");
  dir.write("sdb/loop/backing_file", "/images/disk img.raw\n");
  dir.write("sdb/device/model", "Ultra   \n\n");
  // One byte over the limit must give InvalidData, while the page file below, exactly at the
  // limit, must come back whole.
  dir.write("sdb/huge", std::string(kMaxSysfsAttributeBytes + 1, '1'));
  dir.write("sdb/page", std::string(kMaxSysfsAttributeBytes, '1'));
  // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("sdb/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(dir.file("sdb/size").c_str(), dir.file("sdb/linked").c_str()), 0);

  Env& env = Env::real();
  EXPECT_EQ(read_sysfs_attribute(env, device, "size").value(), "2048");
  EXPECT_EQ(read_sysfs_attribute(env, device, "loop/backing_file").value(), "/images/disk img.raw");
  // Both trailing line feeds are removed, but the three spaces before them stay part of the value.
  EXPECT_EQ(read_sysfs_attribute(env, device, "device/model").value(), "Ultra   ") << "only line feeds go";
  EXPECT_EQ(read_sysfs_attribute(env, device, "page").value().size(), kMaxSysfsAttributeBytes);
  EXPECT_EQ(read_sysfs_attribute(env, device, "huge").error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(read_sysfs_attribute(env, device, "missing").error().kind, IoErrorKind::NotFound);
  EXPECT_FALSE(read_sysfs_attribute(env, device, "linked").ok()) << "a final link is not followed";
  EXPECT_EQ(read_sysfs_attribute(env, device, "fifo").value(), "") << "a FIFO never blocks the read";
}

TEST(SysfsAttribute, DeviceNumbersNameTheirFolder) {
  EXPECT_EQ(block_device_directory(8, 16), "/sys/dev/block/8:16");
  EXPECT_EQ(block_device_presence(0, 0), DevicePresence::Gone) << "no device 0:0";
}

}  // namespace
}  // namespace holven::platform
