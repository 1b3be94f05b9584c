/*
 * Checks three text helpers: one pulls a volume GUID out of surrounding text, one replaces raw
 * device references in messages, and one turns system errors into words. The first two tests walk
 * a table of input and expected output, so a new rule is added as a new row.
 */
#include "app/storage/storage_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace holven::storage {
namespace {

// A match is 36 characters with hyphens in their places, returned in lower case once blanks,
// braces and the \\?\Volume prefix are gone. Braces need not pair up. The row with 0 for its first
// hyphen still has 36 characters, so length alone cannot turn it down.
TEST(ParseVolumeGuid, CanonicalFormOrNothing) {
  struct Case {
    std::optional<std::string_view> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"\\\\?\\Volume{1B2C3D4E-AAAA-BBBB-CCCC-0123456789AB}\\", "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab"},
      {"{1b2c3d4e-aaaa-bbbb-cccc-0123456789ab}", "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab"},
      {"  1b2c3d4e-aaaa-bbbb-cccc-0123456789ab \n", "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab"},
      {"{{1b2c3d4e-aaaa-bbbb-cccc-0123456789ab", "1b2c3d4e-aaaa-bbbb-cccc-0123456789ab"},  // no closing brace
      {"{1b2c3d4e-aaaa-bbbb-cccc-0123456789a}", std::nullopt},                             // 35 characters
      {"{1b2c3d4e-aaaa-bbbb-cccc-0123456789abc}", std::nullopt},                           // 37 characters
      {"{1b2c3d4e0aaaa-bbbb-cccc-0123456789ab}", std::nullopt},                            // hyphen missing
      {"{1b2c3d4g-aaaa-bbbb-cccc-0123456789ab}", std::nullopt},                            // letter g
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // An absent input has nothing to dereference, so the failure message needs its own word for
    // it.
    EXPECT_EQ(parse_volume_guid(c.in), c.out) << (c.in ? *c.in : "(none)");
  }
}

// A colon right after a reference goes with it, while a comma stays. Words such as "Disk 2" and
// "diskpart" stay because no digit follows "disk" directly, whereas a bare "disk7" is replaced
// even without a /dev/ prefix.
TEST(RedactDeviceReferences, HidesEveryRawReference) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"Access to \\\\.\\PhysicalDrive12: denied", "Access to [physical device] denied"},
      {"volume \\\\.\\E: is busy", "volume [physical device] is busy"},
      {"Disk 2 and diskpart stay", "Disk 2 and diskpart stay"},
      {"ends with PhysicalDrive", "ends with PhysicalDrive"},
      {"/dev/disk3s1 and /dev/rdisk4", "[physical device] and [physical device]"},
      {"//./physicaldrive0 then disk7", "[physical device] then [physical device]"},
      {"twice /dev/disk1 /dev/disk1", "twice [physical device] [physical device]"},
      // Linux device names, as mount and blkid print them.
      {"bad superblock on /dev/loop1, missing codepage", "bad superblock on [physical device], missing codepage"},
      {"/dev/sdb1: Operation not permitted", "[physical device] Operation not permitted"},
      {"probe /dev/nvme0n1p2 failed", "probe [physical device] failed"},
      {"/dev/disk/by-id/usb-Some_Disk_1.0-part1 gone", "[physical device] gone"},
      {"/dev/mapper/vg0-home.x open", "[physical device] open"},
      {"just /dev/ and /dev/0x", "just /dev/ and /dev/0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_device_references(c.in), c.out) << c.in;
  }
}

// The "open x" context given with EACCES does not appear in the text. An error that carries no
// system code yields its message alone, without an "(os error N)" ending.
TEST(SystemErrorText, StrerrorThenCode) {
  EXPECT_EQ(platform::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::os_error_text(platform::IoError::from_errno(EACCES, "open x")), "Permission denied (os error 13)");
  EXPECT_EQ(platform::os_error_text(platform::IoError::of(platform::IoErrorKind::InvalidData, "changed while read")),
            "changed while read");
}

}  // namespace
}  // namespace holven::storage
