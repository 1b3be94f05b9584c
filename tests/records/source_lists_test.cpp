/*
 * Pins down, byte for byte, the JSON text that the source list serializers write. Fixture
 * functions build records with fields filled or left unset, and each fixture's expected text
 * stands beside it as a constant. The tests serialize a fixture and compare the whole text, so key
 * order, spelling, null against a missing key, and the absence of spaces all count; only the
 * availability test searches for a fragment. The volume constants are reused inside the disk and
 * resolution replies, so a change to a volume's form must be made in them once and then holds for
 * every reply that nests one.
 */
#include "app/records/source_lists.h"

#include <gtest/gtest.h>

#include <string>

namespace holven::records {
namespace {

// A volume on which every optional field holds a value.
SourceVolume full_volume() {
  // The flags are set to differ where it helps: removable is true and internal false, so a
  // serializer that swapped the two would change the text.
  SourceVolume v;
  v.id = "windows:volume:0123456789abcdef0123456789abcdef";
  v.physical_device_id = "windows:device:fedcba9876543210fedcba9876543210";
  v.selection_token = "9f86d081884c7d65";
  v.label = "Data – D:";
  v.mount_point = "D:\\";
  v.mount_points = {"D:\\", "E:\\"};
  v.filesystem = "NTFS";
  // Larger than 32 bits can hold: cut to 32 bits it would come out as 1891655680.
  v.capacity_bytes = 500107862016;
  v.removable = true;
  v.internal = false;
  v.solid_state = true;
  v.system_volume = false;
  v.read_only = true;
  v.encrypted = false;
  v.failing_media = true;
  v.acquisition_supported = true;
  v.raw_scan_supported = false;
  v.deleted_space_scan_supported = true;
  v.can_read_raw_device = false;
  v.requires_elevation = true;
  v.permission_detail = "Needs approval";
  v.trim_risk = TrimRisk::Likely;
  v.scan_scope_description = "Free space only";
  v.safety_detail = "Say \"no\" to writes";
  return v;
}

// In these raw literals a backslash is a real character of the output. The mount point is three
// characters in memory, D, colon and one backslash, and the JSON doubles the backslash. The pieces
// join with nothing between them, and a value may not contain a closing parenthesis followed by a
// quote, which would end its literal early.
const std::string kFullVolumeJson =
    R"({"id":"windows:volume:0123456789abcdef0123456789abcdef",)"
    R"("physicalDeviceId":"windows:device:fedcba9876543210fedcba9876543210",)"
    R"("selectionToken":"9f86d081884c7d65","label":"Data – D:","mountPoint":"D:\\",)"
    R"("mountPoints":["D:\\","E:\\"],"filesystem":"NTFS","capacityBytes":500107862016,)"
    R"("removable":true,"internal":false,"solidState":true,"systemVolume":false,"readOnly":true,)"
    R"("encrypted":false,"failingMedia":true,"acquisitionSupported":true,"rawScanSupported":false,)"
    R"("deletedSpaceScanSupported":true,"canReadRawDevice":false,"requiresElevation":true,)"
    R"("permissionDetail":"Needs approval","trimRisk":"likely","scanScopeDescription":"Free space only",)"
    R"("safetyDetail":"Say \"no\" to writes"})";

// A volume whose optional fields are all absent or unknown.
SourceVolume sparse_volume() {
  // What is not set here tests the defaults of the type. Unset internal, solid_state and encrypted
  // come out as null, while unset removable and read_only come out as false.
  SourceVolume v;
  v.id = "windows:volume:00000000000000000000000000000001";
  v.physical_device_id = "windows:device:00000000000000000000000000000002";
  v.label = "Volume";
  v.system_volume = true;
  v.permission_detail = "";
  // Unknown is written as the word "unknown", unlike the unset fields, which become null.
  v.trim_risk = TrimRisk::Unknown;
  v.scan_scope_description = "Whole volume";
  v.safety_detail = "Startup volume";
  return v;
}

// With no mount point the single value is null, but the list is still an array, [].
const std::string kSparseVolumeJson =
    R"({"id":"windows:volume:00000000000000000000000000000001",)"
    R"("physicalDeviceId":"windows:device:00000000000000000000000000000002",)"
    R"("selectionToken":null,"label":"Volume","mountPoint":null,"mountPoints":[],"filesystem":null,)"
    R"("capacityBytes":null,"removable":false,"internal":null,"solidState":null,"systemVolume":true,)"
    R"("readOnly":false,"encrypted":null,"failingMedia":false,"acquisitionSupported":false,)"
    R"("rawScanSupported":false,"deletedSpaceScanSupported":false,"canReadRawDevice":false,)"
    R"("requiresElevation":false,"permissionDetail":"","trimRisk":"unknown",)"
    R"("scanScopeDescription":"Whole volume","safetyDetail":"Startup volume"})";

RecoverySource full_disk() {
  RecoverySource s;
  s.id = "windows:device:fedcba9876543210fedcba9876543210";
  s.selection_token = "tok";
  s.label = "Samsung SSD";
  s.model = "MZ-V8V1T0";
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out digit for digit: a signed type
  // would print -1, and a double would round it up to ...616.
  s.capacity_bytes = 18446744073709551615u;
  s.removable = false;
  s.internal = true;
  s.solid_state = true;
  s.system_disk = true;
  s.read_only = false;
  s.contains_encrypted_volume = true;
  s.encryption_inventory_complete = false;
  s.encryption_detail = "BitLocker";
  s.failing_media = false;
  s.acquisition_supported = false;
  s.unknown_encryption_carve_eligible = true;
  s.connection = "NVMe";
  s.availability = SourceAvailability::UnsupportedComposite;
  s.availability_detail = "Composite";
  s.analysis_supported = false;
  s.whole_device_carve_supported = true;
  s.can_read_raw_device = true;
  s.requires_elevation = false;
  s.permission_detail = "Readable";
  s.mount_points = {"C:\\"};
  // The full volume comes first, although its id sorts after the sparse one's, so the nested list
  // has to keep the order given.
  s.volumes = {full_volume(), sparse_volume()};
  return s;
}

// Stops after the comma that follows mountPoints, with the object still open. The test adds the
// volumes array and the closing brace, which makes volumes the last key.
const std::string kFullDiskHead =
    R"({"id":"windows:device:fedcba9876543210fedcba9876543210","selectionToken":"tok",)"
    R"("label":"Samsung SSD","model":"MZ-V8V1T0","capacityBytes":18446744073709551615,)"
    R"("removable":false,"internal":true,"solidState":true,"systemDisk":true,"readOnly":false,)"
    R"("containsEncryptedVolume":true,"encryptionInventoryComplete":false,"encryptionDetail":"BitLocker",)"
    R"("failingMedia":false,"acquisitionSupported":false,"unknownEncryptionCarveEligible":true,)"
    R"("connection":"NVMe","availability":"unsupportedComposite","availabilityDetail":"Composite",)"
    R"("analysisSupported":false,"wholeDeviceCarveSupported":true,"canReadRawDevice":true,)"
    R"("requiresElevation":false,"permissionDetail":"Readable","mountPoints":["C:\\"],)";

// A disk about which little is known and that has no listed volume.
RecoverySource bare_disk() {
  RecoverySource s;
  s.id = "windows:device:0";
  s.selection_token = "t";
  s.label = "Physical disk";
  s.availability = SourceAvailability::NoMedia;
  return s;
}

const std::string kBareDiskJson =
    R"({"id":"windows:device:0","selectionToken":"t","label":"Physical disk","model":null,)"
    R"("capacityBytes":null,"removable":false,"internal":null,"solidState":null,"systemDisk":false,)"
    R"("readOnly":false,"containsEncryptedVolume":false,"encryptionInventoryComplete":false,)"
    R"("encryptionDetail":null,"failingMedia":false,"acquisitionSupported":false,)"
    R"("unknownEncryptionCarveEligible":false,"connection":null,"availability":"noMedia",)"
    R"("availabilityDetail":null,"analysisSupported":false,"wholeDeviceCarveSupported":false,)"
    R"("canReadRawDevice":false,"requiresElevation":false,"permissionDetail":null,)"
    R"("mountPoints":[],"volumes":[]})";

TEST(SourceVolumeJson, WritesEveryKeyInOrderWithNullForTheAbsent) {
  struct Case {
    const char* name;
    SourceVolume volume;
    const std::string& expected;
  };
  const Case cases[] = {
      {"all values present", full_volume(), kFullVolumeJson},
      {"unknown and absent values", sparse_volume(), kSparseVolumeJson},
  };
  for (const auto& c : cases) {
    json::Writer out;
    serialize_source_volume(c.volume, out);
    EXPECT_EQ(out.text(), c.expected) << c.name;
  }
}

TEST(SourceVolumeJson, ListReplyIsAnArrayInListOrder) {
  EXPECT_EQ(serialize_source_volumes({}), "[]");
  // The order here is the reverse of the one in full_disk().
  EXPECT_EQ(serialize_source_volumes({sparse_volume(), full_volume()}),
            "[" + kSparseVolumeJson + "," + kFullVolumeJson + "]");
}

TEST(RecoverySourceJson, NestedVolumesHaveTheSameFormAsTheVolumeList) {
  json::Writer out;
  serialize_recovery_source(full_disk(), out);
  EXPECT_EQ(out.text(), kFullDiskHead + R"("volumes":[)" + kFullVolumeJson + "," + kSparseVolumeJson + "]}");
}

TEST(RecoverySourceJson, UnknownModelAndSizeAreNullAndEmptyListsAreArrays) {
  json::Writer out;
  serialize_recovery_source(bare_disk(), out);
  EXPECT_EQ(out.text(), kBareDiskJson);
}

TEST(RecoverySourceJson, EveryAvailabilityHasItsWord) {
  // The loop covers only what is listed, so a value added to the enum needs its own row.
  const std::pair<SourceAvailability, const char*> cases[] = {
      {SourceAvailability::Ready, "ready"},
      {SourceAvailability::NoMedia, "noMedia"},
      {SourceAvailability::Offline, "offline"},
      {SourceAvailability::Locked, "locked"},
      {SourceAvailability::UnsupportedComposite, "unsupportedComposite"},
      {SourceAvailability::Unreadable, "unreadable"},
      {SourceAvailability::Unsupported, "unsupported"},
  };
  for (const auto& [availability, expected] : cases) {
    RecoverySource disk = bare_disk();
    disk.availability = availability;
    std::string text = serialize_recovery_sources({disk});
    // The closing quote and comma are part of the search: without them "unsupported" would also
    // match "unsupportedComposite".
    EXPECT_NE(text.find(std::string(R"("availability":")") + expected + R"(",)"), std::string::npos) << expected;
  }
}

TEST(RecoverySourceJson, ListReplyIsAnArrayInListOrder) {
  EXPECT_EQ(serialize_recovery_sources({}), "[]");
  // The same disk twice gives two entries; equal ids are not merged.
  EXPECT_EQ(serialize_recovery_sources({bare_disk(), bare_disk()}), "[" + kBareDiskJson + "," + kBareDiskJson + "]");
}

TEST(SourceVolumeResolutionJson, WritesTheVolumeAsANestedObject) {
  SourceVolumeResolution r;
  // The path in memory has six backslashes, two of them at the start, and the JSON has twelve.
  r.selected_path = "\\\\?\\C:\\Users\\ana\\Pictures";
  r.folder_hint = r.selected_path;
  r.path_filter_available = false;
  r.available_bytes = 1073741824;
  r.volume = full_volume();
  EXPECT_EQ(serialize_resolved_source_volume(r),
            R"({"selectedPath":"\\\\?\\C:\\Users\\ana\\Pictures","folderHint":"\\\\?\\C:\\Users\\ana\\Pictures",)"
            R"("pathFilterAvailable":false,"availableBytes":1073741824,"volume":)" +
                kFullVolumeJson + "}");
}

TEST(SourceVolumeResolutionJson, UnknownFreeSpaceAndHintAreNull) {
  // folder_hint and available_bytes stay unset and must appear as null, so unknown free space
  // cannot be read as 0 bytes.
  SourceVolumeResolution r;
  // Forward slashes are written as they are, though JSON would also allow them escaped.
  r.selected_path = "/mnt/data";
  r.path_filter_available = true;
  r.volume = sparse_volume();
  EXPECT_EQ(serialize_resolved_source_volume(r),
            R"({"selectedPath":"/mnt/data","folderHint":null,"pathFilterAvailable":true,"availableBytes":null,"volume":)" +
                kSparseVolumeJson + "}");
}

}  // namespace
}  // namespace holven::records
