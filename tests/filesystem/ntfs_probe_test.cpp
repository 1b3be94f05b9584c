// The boot-sector probe that stands in for TestDisk on a volume's image.
#include <gtest/gtest.h>

#include <cstring>

#include "app/analysis/analysis_workers.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis {
namespace {

// A 512-byte boot sector with the given OEM id, sector size and count.
std::string boot_sector(std::string_view oem, std::uint16_t bytes_per_sector, std::uint64_t sectors) {
  // Bytes not set below stay zero. The OEM id starts at byte 3, the sector size at byte 11 and the
  // 64-bit sector count at byte 40.
  std::string s(512, '\0');
  std::memcpy(s.data() + 3, oem.data(), std::min<std::size_t>(oem.size(), 8));
  // Low byte first: 4096 is 0x1000, so byte 11 gets 0x00 and byte 12 gets 0x10.
  s[11] = static_cast<char>(bytes_per_sector & 0xff);
  s[12] = static_cast<char>(bytes_per_sector >> 8);
  for (int i = 0; i < 8; ++i) s[40 + i] = static_cast<char>((sectors >> (8 * i)) & 0xff);
  return s;
}

TEST(NtfsVolumeProbe, MatchesOnlyAFittingNtfsGeometry) {
  holven::testing::TempDir dir;
  constexpr std::uint64_t kCapacity = 64ull * 1024 * 1024;
  struct Case {
    const char* name;
    std::string bytes;
    bool matches;
  };
  // The capacity is 67108864 bytes, or 131072 sectors of 512. The 520 and 8192 rows describe
  // volumes well within it, so just their sector size can rule them out. One sector more than
  // 131072 is already too many, and the overflowing row's byte size doesn't fit in 64 bits.
  const Case cases[] = {
      {"whole volume", boot_sector("NTFS    ", 512, kCapacity / 512), true},
      {"4096-byte sectors", boot_sector("NTFS    ", 4096, kCapacity / 4096), true},
      {"520-byte sectors", boot_sector("NTFS    ", 520, 1000), false},
      {"8192-byte sectors", boot_sector("NTFS    ", 8192, 1000), false},
      {"past the capacity", boot_sector("NTFS    ", 512, kCapacity / 512 + 1), false},
      {"zero sectors", boot_sector("NTFS    ", 512, 0), false},
      {"overflowing size", boot_sector("NTFS    ", 4096, UINT64_MAX / 2), false},
      {"other OEM id", boot_sector("MSDOS5.0", 512, 1000), false},
      {"short file", boot_sector("NTFS    ", 512, 1000).substr(0, 300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write(std::string(c.name) + ".img", c.bytes);
    auto found = probe_ntfs_volume_image(platform::Env::real(), path, kCapacity, std::string("  DATA \t"));
    ASSERT_EQ(found.has_value(), c.matches);
    if (!found) continue;
    // This holds because both matching rows fill the capacity: 4096-byte sectors give 16384 of
    // them, ending at sector 16383.
    std::uint64_t sectors = kCapacity / *found->sector_size;
    EXPECT_EQ(found->id, "testdisk:0:" + std::to_string(sectors));
    EXPECT_EQ(found->index, 1u);
    EXPECT_EQ(found->end_sector, sectors - 1);
    EXPECT_EQ(found->byte_length, kCapacity);
    // The spaces and the tab around the label passed in are trimmed.
    EXPECT_EQ(found->label, "DATA");
    EXPECT_EQ(found->found_by, engines::TestDiskPass::PartitionList);
  }
  EXPECT_FALSE(probe_ntfs_volume_image(platform::Env::real(), dir.file("absent.img"), kCapacity, std::nullopt));
  // Eight sectors are 4096 bytes, so a volume far smaller than the capacity still matches. A label
  // of nothing but spaces counts as no label.
  std::string blank = dir.write("blank-label.img", boot_sector("NTFS    ", 512, 8));
  EXPECT_EQ(probe_ntfs_volume_image(platform::Env::real(), blank, kCapacity, std::string("   "))->label, std::nullopt);
}

}  // namespace
}  // namespace holven::analysis
