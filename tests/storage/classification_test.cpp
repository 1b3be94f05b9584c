/*
 * Pins the rules that turn the words and flags Windows reports about a disk into decisions:
 * whether it is failing, how it is attached, and whether it can be offered for recovery. Most
 * tests are tables of inputs and results, fed straight to pure functions without a machine or a
 * host. The availability tests start from one disk that passes and change it step by step, because
 * the order in which the rules are tried decides the answer. The rest covers identifiers and
 * paths, where different spellings have to compare equal.
 */
#include "app/storage/classification.h"

#include <gtest/gtest.h>

#include <functional>

namespace holven::storage {
namespace {

using K = DeviceAvailabilityKind;

// The two checks read the same words differently: "Warning" and "Unhealthy" count as failing
// health but not as a failing operational status, and "Degraded" is the other way round.
// Operational text may hold several states separated by commas, so "OK, Error" fails through its
// second piece, while "Errors" and "Error-prone" do not match "error".
TEST(StatusWords, FailingHealthAndOperationalStatus) {
  struct Case {
    std::string_view text;
    bool health;
    bool operational;
  };
  const Case cases[] = {
      {"  Warning ", true, false},
      {"Healthy", false, false},
      {"Unhealthy", true, false},
      {"OK, Error", false, true},  // one comma piece is exactly "error"
      {"Errors", false, false},
      {"Error-prone", false, false},
      {"Degraded", false, true},
      {"Predictive Failure", true, true},
      {"Non-Recoverable Error", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health_status_failing(c.text), c.health) << c.text;
    EXPECT_EQ(operational_status_failing(c.text), c.operational) << c.text;
  }
}

// An empty topology means that the bus is neither composite nor remote. The second argument
// overrides the bus name: with true, even "usb" is Composite, as for the clustered disk in the
// availability table.
TEST(BusAndMedia, TopologyDirectAttachmentAndMediaClass) {
  EXPECT_EQ(classify_bus_topology("usb", true), BusTopology::Composite);
  EXPECT_EQ(classify_bus_topology("Storage Spaces", false), BusTopology::Composite);
  EXPECT_EQ(classify_bus_topology("RAID", false), BusTopology::Composite);
  EXPECT_EQ(classify_bus_topology("iSCSI", false), BusTopology::RemoteOrVirtual);
  EXPECT_EQ(classify_bus_topology("File Backed Virtual", false), BusTopology::RemoteOrVirtual);
  EXPECT_EQ(classify_bus_topology("Fibre Channel", false), BusTopology::RemoteOrVirtual);
  EXPECT_EQ(classify_bus_topology("NVMe", false), std::nullopt);

  EXPECT_TRUE(is_directly_attached_bus(" SD "));
  EXPECT_TRUE(is_directly_attached_bus("1394"));
  // The bus is accepted as "1394" and not as "firewire", although the media table below does treat
  // "FireWire" as removable. The two functions keep separate lists.
  EXPECT_FALSE(is_directly_attached_bus("firewire"));
  EXPECT_FALSE(is_directly_attached_bus(""));

  struct Case {
    std::string_view bus, media;
    std::optional<std::string_view> drive_type;
    MediaClass expected;
  };
  // The expected values are removable, internal and solid state, with an empty value for what
  // cannot be told. The drive type can settle the first two: "removable" makes a sata disk
  // removable. An nvme bus without a media type leaves solid state open.
  const Case cases[] = {
      {"usb", "Unspecified", std::nullopt, {true, false, std::nullopt}},
      {"", "ssd", std::nullopt, {false, std::nullopt, true}},
      {"sata", "hdd", "removable", {true, false, false}},
      {"Unknown", "Solid State", std::nullopt, {false, std::nullopt, true}},
      {"nvme", "", "Fixed", {false, true, std::nullopt}},
      {"FireWire", "Hard Disk Drive", std::nullopt, {true, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_media_type(c.bus, c.media, c.drive_type), c.expected) << c.bus << "/" << c.media;
  }
}

// The baseline that passes each availability rule. `mount_inventory_complete` has to be set, since
// a disk whose mounts were not fully inspected is Unsupported.
WindowsDeviceRecord ready_disk() {
  WindowsDeviceRecord d;
  d.friendly_name = "Samsung SSD";
  d.size_bytes = 500'000'000'000;
  d.bus_type = "NVMe";
  d.operational_status = "Online";
  d.health_status = "Healthy";
  d.mount_inventory_complete = true;
  return d;
}

TEST(DeviceAvailability, FirstMatchingRuleWins) {
  const std::optional<std::string> id = std::string(64, 'a');
  struct Case {
    const char* name;
    std::function<void(WindowsDeviceRecord&)> change;
    std::optional<std::string> identity;
    K kind;
    std::string_view detail_start;
  };
  // Rows with two problems show which rule comes first: offline wins over failing, and failing
  // wins over locked. A size of 0 means no media, while an absent size means unknown capacity.
  const Case cases[] = {
      {"ready", [](auto&) {}, id, K::Ready, "Ready for read-only"},
      {"no identity", [](auto&) {}, std::nullopt, K::NoStableIdentity, "Windows did not expose"},
      {"no media by status", [](auto& d) { d.operational_status = "No Media"; }, id, K::NoMedia, "The reader"},
      {"no media by size", [](auto& d) { d.size_bytes = 0; d.operational_status = "OK"; }, id, K::NoMedia, "The reader"},
      {"capacity unknown", [](auto& d) { d.size_bytes.reset(); }, id, K::CapacityUnknown, "Windows could not determine"},
      {"offline and failing", [](auto& d) { d.is_offline = true; d.health_status = "Warning"; }, id, K::Offline,
       "Windows reports this disk as offline"},
      {"lost communication", [](auto& d) { d.operational_status = "Lost Communication"; }, id, K::Offline,
       "Windows reports this disk as offline"},
      {"failing and locked", [](auto& d) { d.physical_health_status = "Warning"; d.has_locked_volume = true; }, id,
       K::Unsupported, "Windows reports that this media is failing"},
      {"mounts not inspected", [](auto& d) { d.mount_inventory_complete = false; }, id, K::Unsupported,
       "Windows could not completely inspect"},
      {"locked", [](auto& d) { d.has_locked_volume = true; }, id, K::Locked, "At least one volume"},
      {"clustered usb", [](auto& d) { d.bus_type = "usb"; d.is_clustered = true; }, id, K::Composite,
       "This disk is presented by a RAID"},
      {"file backed", [](auto& d) { d.bus_type = "File Backed Virtual"; }, id, K::RemoteOrVirtual,
       "This is a virtual or remotely presented disk"},
      {"qemu name", [](auto& d) { d.friendly_name = "QEMU HARDDISK"; }, id, K::RemoteOrVirtual,
       "Windows identifies this as virtual storage"},
      {"unlisted bus", [](auto& d) { d.bus_type = "Thunderbolt"; }, id, K::Unsupported,
       "Windows could not confirm"},
      {"folder mounts", [](auto& d) { d.has_unsupported_mounts = true; }, id, K::Unsupported,
       "This disk has mounted volumes without a drive letter"},
  };
  for (const Case& c : cases) {
    // A fresh disk for each row, so one row's change cannot leak into the next.
    WindowsDeviceRecord d = ready_disk();
    c.change(d);
    DeviceAvailability a = assess_device_availability(d, c.identity);
    EXPECT_EQ(a.kind, c.kind) << c.name;
    // Four rows end in Unsupported for different reasons, so the kind alone would not show which
    // rule matched; the start of the detail text does.
    EXPECT_EQ(a.detail.substr(0, c.detail_start.size()), c.detail_start) << c.name;
  }
  // Two different kinds share the word "unreadable", so the page has to rely on the detail to tell
  // them apart.
  EXPECT_EQ(page_word(K::CapacityUnknown), "unreadable");
  EXPECT_EQ(page_word(K::NoStableIdentity), "unreadable");
  EXPECT_EQ(page_word(K::Composite), "unsupportedComposite");
}

TEST(DeviceAvailability, ReadyIgnoringHealthStillCountsSizeAndFlags) {
  const std::optional<std::string> id = std::string(64, 'a');
  WindowsDeviceRecord failing = ready_disk();
  failing.health_status = "Critical";
  // Even "No Media" is passed over here, as it is status text. An offline flag, a size of 0 or a
  // missing identity still refuses the disk, and each is tried on a disk that differs in that one
  // point.
  failing.operational_status = "Degraded, No Media";
  EXPECT_TRUE(device_ready_ignoring_health(failing, id));
  WindowsDeviceRecord offline = failing;
  offline.is_offline = true;
  EXPECT_FALSE(device_ready_ignoring_health(offline, id));
  WindowsDeviceRecord empty = failing;
  empty.size_bytes = 0;
  EXPECT_FALSE(device_ready_ignoring_health(empty, id));
  EXPECT_FALSE(device_ready_ignoring_health(failing, std::nullopt));
}

TEST(HardwareIdentifier, AcceptedTrimmedOrRefused) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Separators do not make an identifier: "0000-0000-0000" is still one repeated character and
  // "a-b-c" just three letters. Zeros ending in a 1 are accepted. Refusal is an empty optional, so
  // a filler text cannot pass as an identity shared by unrelated disks.
  const Case cases[] = {
      {"  WD-WCC4E1234567 ", "WD-WCC4E1234567"},
      {"00000000000000000000000000000001", "00000000000000000000000000000001"},
      {"0000-0000-0000", std::nullopt},
      {"FFFF_FFFF", std::nullopt},
      {"ab1", std::nullopt},
      {"a-b-c", std::nullopt},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"NOT AVAILABLE", std::nullopt},
      {"0123456789", std::nullopt},
      {"serial unknown here", std::nullopt},
      {"Placeholder1234", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_hardware_identifier(c.in), c.out) << c.in;
  }
  // Keys are trimmed and lowercased and blank ones dropped, unlike the single identifier above,
  // which keeps its case.
  EXPECT_EQ(normalize_identity_keys({" Serial:XYZ9 ", "  ", "unique:ABC"}),
            (std::vector<std::string>{"serial:xyz9", "unique:abc"}));
}

TEST(PathsAndRedaction, ComparisonFormsAndDedup) {
  // Slashes become backslashes, the `\\?\` prefix goes and the rest is lowercased, so both ways of
  // writing a volume path compare equal. The prefix alone leaves an empty string.
  EXPECT_EQ(normalize_volume_path("//?/Volume{ABC}/Photos"), "volume{abc}\\photos");
  EXPECT_EQ(normalize_volume_path("\\\\?\\"), "");
  EXPECT_EQ(normalize_volume_path("E:/DCIM"), "e:\\dcim");

  EXPECT_EQ(redact_device_path("\\\\.\\PhysicalDrive2 read \\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive2"),
            "[physical device] read [physical device]");
  std::vector<std::string> texts = {"a", "a", "b", "b", "c"};
  dedup_sorted_strings(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  // A trailing separator does not make a new path: "/mnt/a/" falls to "/mnt/a", and the first
  // spelling stays. "/mnt/ab" is kept, as sharing a beginning is not enough.
  std::vector<std::string> paths = {"/mnt/a", "/mnt/a/", "/mnt/ab", "D:\\", "D:\\\\"};
  dedup_sorted_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/mnt/a", "/mnt/ab", "D:\\"}));
}

}  // namespace
}  // namespace holven::storage
