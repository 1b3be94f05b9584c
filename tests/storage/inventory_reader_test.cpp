/*
 * Checks how JSON text listing disks and volumes is turned into records, and how refusals are
 * worded. Two thin wrappers reduce each reading to its disk numbers or its failure text, so that a
 * table of inputs can be compared in full. The last test goes the other way first: it writes
 * records out, reads them back and compares them with what it started from. The tests share no
 * mutable state and may run in any order.
 */
#include "app/storage/inventory_reader.h"

#include <gtest/gtest.h>

namespace holven::storage {
namespace {

// The prefix handed to the reader is expected at the front of each failure text, so the
// expectations are built from the same constants.
constexpr std::string_view kDev = kDeviceMetadataPrefix;
constexpr std::string_view kVol = kVolumeMetadataPrefix;

// Outcome of reading: the disk numbers read, or the failure text.
struct Outcome {
  std::vector<std::uint32_t> numbers;
  std::string error;
};

// The prefix is passed separately from the record type, so the two wrappers below keep each type
// paired with its own prefix.
template <class Record>
Outcome read(std::string_view output, std::string_view prefix) {
  auto r = read_inventory_json<Record>(output, prefix);
  Outcome o;
  if (!r.ok()) {
    o.error = r.error();
    return o;
  }
  for (const auto& record : r.value()) o.numbers.push_back(record.disk_number);
  return o;
}
Outcome devices(std::string_view output) { return read<WindowsDeviceRecord>(output, kDev); }
Outcome volumes(std::string_view output) { return read<WindowsVolumeRecord>(output, kVol); }

TEST(ReadInventoryJson, DeviceOutputs) {
  struct Case {
    std::string_view output;
    std::vector<std::uint32_t> numbers;
    std::string error;
  };
  const std::string dev(kDev);
  // Blank output, null and [] all mean no records, and a bare object counts as a list of one.
  // 4294967296 is 2^32, one past the largest u32. A fault in one element fails the whole reading,
  // so the good record before "x" is not returned.
  const Case cases[] = {
      {"", {}, ""},
      {" \r\n\t ", {}, ""},
      {"\f", {}, ""},
      {"null", {}, ""},
      {"{\"DiskNumber\":3}", {3}, ""},
      {"[{\"DiskNumber\":1},{\"DiskNumber\":0}]", {1, 0}, ""},
      {"[]", {}, ""},
      {"[null]", {}, dev + "invalid type: null, expected struct WindowsDeviceRecord"},
      {"[{\"DiskNumber\":1},\"x\"]", {}, dev + "invalid type: string \"x\", expected struct WindowsDeviceRecord"},
      {"7", {}, dev + "invalid type: integer `7`, expected struct WindowsDeviceRecord"},
      {"{\"FriendlyName\":\"a\"}", {}, dev + "missing field `DiskNumber`"},
      {"{\"DiskNumber\":4294967296}", {}, dev + "invalid value: integer `4294967296`, expected u32"},
      {"{\"DiskNumber\":1.0}", {}, dev + "invalid type: floating point `1.0`, expected u32"},
      {"{\"DiskNumber\":1,\"SizeBytes\":-1}", {}, dev + "invalid value: integer `-1`, expected u64"},
      {"{\"DiskNumber\":1,\"MountRoots\":null}", {}, dev + "invalid type: null, expected a sequence"},
      {"{\"DiskNumber\":1,\"MountRoots\":[\"C:\\\\\",2]}", {}, dev + "invalid type: integer `2`, expected a string"},
      {"{\"DiskNumber\":1,\"IsBoot\":null}", {}, dev + "invalid type: null, expected a boolean"},
      {"{\"DiskNumber\":1,\"FriendlyName\":null}", {}, dev + "invalid type: null, expected a string"},
      // A repeated key keeps its later value; an unknown key is ignored whatever it holds.
      {"{\"DiskNumber\":1,\"Whatever\":{\"x\":[null]},\"DiskNumber\":2}", {2}, ""},
      // Positional form: at least through SizeBytes, at most 23 values.
      {"[[5,\"disk\",null]]", {5}, ""},
      {"[[5,\"disk\"]]", {}, dev + "invalid length 2, expected struct WindowsDeviceRecord with 23 elements"},
      {"[[5,\"\",1,\"\",\"\",false,false,false,false,false,false,false,null,false,false,[],false,\"\",\"\",\"\",\"\",\"\","
       "\"\",0]]",
       {},
       dev + "invalid length 24, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    Outcome o = devices(c.output);
    // Both halves are compared in every case, so a failure must leave no numbers and a success no
    // error text.
    EXPECT_EQ(o.error, c.error) << c.output;
    EXPECT_EQ(o.numbers, c.numbers) << c.output;
  }
}

TEST(ReadInventoryJson, SyntaxErrorsCarryTheirPosition) {
  // A byte-order mark, or a form feed before the value, is not JSON white space.
  for (std::string_view output : {std::string_view("\xEF\xBB\xBF[]"), std::string_view("\f[]"),
                                  std::string_view("[{\"DiskNumber\":1}] x")}) {
    Outcome o = devices(output);
    // rfind from position 0 can match only at the start, so this asks that the text begin with the
    // prefix.
    EXPECT_EQ(o.error.rfind(std::string(kDev), 0), 0u) << o.error;
    EXPECT_NE(o.error.find(" at line 1 column "), std::string::npos) << o.error;
  }
}

TEST(ReadInventoryJson, VolumeOutputs) {
  const std::string vol(kVol);
  struct Case {
    std::string_view output;
    std::vector<std::uint32_t> numbers;
    std::string error;
  };
  // Volumes need DriveLetter as well as DiskNumber, and null does not count as a string. In
  // positional form six values are enough here, though the message for five names the full 19.
  const Case cases[] = {
      {"{\"DiskNumber\":2,\"DriveLetter\":\"E\"}", {2}, ""},
      {"{}", {}, vol + "missing field `DiskNumber`"},
      {"{\"DiskNumber\":2}", {}, vol + "missing field `DriveLetter`"},
      {"{\"DiskNumber\":2,\"DriveLetter\":null}", {}, vol + "invalid type: null, expected a string"},
      {"[[1,\"E\",\"\",\"\",null,null]]", {1}, ""},
      {"[[1,\"E\",\"\",\"\",null]]", {}, vol + "invalid length 5, expected struct WindowsVolumeRecord with 19 elements"},
  };
  for (const Case& c : cases) {
    Outcome o = volumes(c.output);
    EXPECT_EQ(o.error, c.error) << c.output;
    EXPECT_EQ(o.numbers, c.numbers) << c.output;
  }
}

TEST(ReadInventoryJson, FieldsPlatformNamesAndRoundTrip) {
  WindowsVolumeRecord v;
  v.disk_number = 1793;
  v.drive_letter = "E";
  v.label = "Fotos \xE2\x80\x94 2024";
  v.file_system = "ntfs";
  v.capacity_bytes = 1ull << 40;
  // The largest u64, 2^64 - 1, would be damaged if it passed through a signed integer or a double
  // on the way.
  v.disk_size_bytes = 18446744073709551615ull;
  v.volume_uuid = "3f0e...";
  v.is_boot = true;
  v.bus_type = "usb";
  v.media_type = "SSD";
  v.drive_type = "Removable";
  v.disk_serial_number = "AB12";
  v.encrypted = false;
  v.platform = {"/media/my disk", "/dev/loop3p1", 1048576, "fuseblk", "rw,relatime"};
  // Two copies show that the written text reads back as a list of two, not only as a single
  // object.
  auto r = read_inventory_json<WindowsVolumeRecord>(write_volume_records({v, v}), kVol);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0], v);

  WindowsDeviceRecord d;
  d.disk_number = 7;
  d.size_bytes = 0;
  d.contains_encrypted_volume = true;
  d.mount_roots = {"D:\\", "/mnt/x"};
  d.lock_inventory_complete = true;
  d.physical_health_status = "Warning";
  d.platform.device_path = "/dev/loop3";
  auto rd = read_inventory_json<WindowsDeviceRecord>(write_device_records({d}), kDev);
  ASSERT_TRUE(rd.ok()) << rd.error();
  EXPECT_EQ(rd.value(), std::vector<WindowsDeviceRecord>{d});

  // Platform names of the wrong kind are left empty, never a refusal.
  auto odd = read_inventory_json<WindowsVolumeRecord>(
      "{\"DiskNumber\":1,\"DriveLetter\":\"D\",\"MountPath\":5,\"DeviceBytes\":\"x\",\"DevicePath\":\"/dev/vdb\"}", kVol);
  // The number under MountPath and the text under DeviceBytes come back as an empty string and
  // nullopt, while DevicePath beside them is kept.
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd.value()[0].platform, (VolumePlatformNames{"", "/dev/vdb", std::nullopt, "", ""}));
}

}  // namespace
}  // namespace holven::storage
