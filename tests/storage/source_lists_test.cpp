// The two source lists over made-up machines: every disk state a volume or a
// disk can be in, the startup disk, the sorting, the page forms and their
// elevation requirement.
#include <gtest/gtest.h>

#include <functional>

#include "app/records/source_lists.h"
#include "app/storage/recovery_sources.h"
#include "app/storage/source_volumes.h"
#include "tests/support/source_fixture.h"

namespace holven::storage {
namespace {

using fixture::Machine;

// These texts are compared in full, so a change of wording in the lists has to be made here as
// well.
constexpr const char* kReadyRaw = "Ready for a raw recovery scan that does not request source writes";
// Belongs to the listing stage, for a disk whose node could not be read. The page forms replace it
// with the image wording below.
constexpr const char* kAskRaw = "Holvenmarsh will ask Windows for administrator approval when raw recovery starts";
constexpr const char* kAskImage =
    "Holvenmarsh will ask Windows for administrator approval to create a read-only source image";
constexpr const char* kStartupRefusal = "Attach the startup disk to another computer before creating a recovery image";
// The volume list puts this in front of the disk's own reason, while the disk list shows the same
// reason without it.
constexpr const char* kDisabledPrefix =
    "Deep raw recovery is unavailable because the containing physical device is not a safe single-media source: ";
constexpr const char* kDisabledScope =
    "Existing files remain available through normal folder browsing, but deep deleted-file recovery is disabled "
    "for this physical-device state";
constexpr const char* kFreeSpaceScope =
    "Deep recovery scans unallocated space across the entire containing volume. The selected folder is only a "
    "source hint because carved deleted files usually no longer retain a reliable folder path";
constexpr const char* kImageFirstScope =
    "Holven first creates a fault-tolerant resumable image on another physical drive, then scans that image "
    "without keeping recovery engines elevated";
constexpr const char* kFailingText =
    "Windows reports that this media is failing, critical, degraded, or at predictive-failure risk. Do not run a "
    "direct full-device scan; create a fault-tolerant resumable image first";
constexpr const char* kOfflineText =
    "Windows reports this disk as offline. Bring it online outside Holvenmarsh, then refresh";
constexpr const char* kNoMediaText = "The reader is present, but Windows reports no media in it";
constexpr const char* kRemoteText =
    "This is a virtual or remotely presented disk, not one directly attached physical recovery source";
constexpr const char* kCompositeText =
    "This disk is presented by a RAID, Storage Spaces, or clustered composite device. Select one physical member "
    "outside the composite set";
constexpr const char* kVirtualNameText =
    "Windows identifies this as virtual storage, not one directly attached physical recovery source";
constexpr const char* kLockedText = "At least one volume on this disk is locked. Unlock it in Windows, then refresh";
constexpr const char* kNoIdentityText =
    "Windows did not expose a stable media identifier. Recovery is disabled so a replaced disk cannot be mistaken "
    "for the selected source";
constexpr const char* kUnsupportedMountsText =
    "This disk has mounted volumes without a drive letter. Holvenmarsh cannot safely quiesce and restore those "
    "mount points";
constexpr const char* kMountInventoryText =
    "Windows could not completely inspect this disk's partitions and mount points, so it cannot be quiesced safely";
// Also expected when an encrypted volume is known but the lock inventory is incomplete: an
// incomplete inventory outranks a partial answer.
constexpr const char* kEncryptionUnknown =
    "Windows could not determine whether this disk contains encrypted volumes. Read-only partition analysis "
    "remains available; when no logical partition is visible, an explicit-consent whole-media signature scan can "
    "still be attempted";
constexpr const char* kEncrypted =
    "This disk contains BitLocker-encrypted storage. Whole-device carving would read encrypted physical blocks, so "
    "use an unlocked logical volume for file carving; read-only partition analysis remains available";
constexpr const char* kNotEncrypted = "Windows reports no BitLocker-encrypted volumes on this disk";

using DiskEdit = std::function<void(WindowsDeviceRecord&, WindowsVolumeRecord&, Machine&)>;

// Applies `edit` to every copy a machine holds of one disk and its volume.
void apply(Machine& m, const DiskEdit& edit) { edit(m.inventory.devices.back(), m.inventory.volumes.back(), m); }

// Finds a volume by its mount point, so 'E' matches "E:\". The result refers into the given list,
// which must outlive it. On a miss the test is marked failed but goes on with an empty static
// volume, so callers need no null check.
const ListedVolume& only_volume_of(const std::vector<ListedVolume>& list, char letter) {
  for (const ListedVolume& v : list) {
    if (v.page.mount_point == std::string(1, letter) + ":\\") return v;
  }
  ADD_FAILURE() << "no volume " << letter;
  static ListedVolume none;
  return none;
}

// Any fixed key would serve here: the one token comparison in these tests derives both sides from
// this key.
SelectionKey lists_test_key() {
  SelectionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// One state of the containing disk: the edit that produces it, then the values expected on the
// listed volume. The raw field is checked against both the raw scan and the deleted space flag,
// which must agree.
struct VolumeRow {
  const char* name;
  DiskEdit edit;
  bool failing;
  bool acquisition;
  bool raw;
  bool can_read;
  bool requires_elevation;
  std::string permission;
  std::string scope;
};

// A volume takes its raw recovery support from the disk under it. Rows that write to both d and v
// keep the two copies of one disk fact in step, so they test that state and not a mismatch; the
// changed identity row edits d alone to make the copies disagree.
TEST(SourceVolumeList, EachContainingDiskStateDecidesRawWork) {
  auto disabled = [](const char* reason) { return std::string(kDisabledPrefix) + reason; };
  auto nothing = [](WindowsDeviceRecord&, WindowsVolumeRecord&, Machine&) {};
  // The spaces around the word are deliberate: a padded status must still count as failing.
  auto failing_health = [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.health_status = " Warning "; };
  // Three outcomes appear in the rows. A healthy disk allows both imaging and raw scanning, a
  // failing one allows imaging but no direct scan, and every other state turns both off and gives
  // its reason after the common prefix.
  const std::vector<VolumeRow> rows = {
      {"healthy removable USB", nothing, false, true, true, true, false, kReadyRaw, kFreeSpaceScope},
      {"failing health \" Warning \"", failing_health, true, true, false, true, false,
       "Ready to create a fault-tolerant resumable image before recovery", kImageFirstScope},
      {"failing status \"OK,Error\"",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.operational_status = "OK,Error"; }, true, true,
       false, true, false, "Ready to create a fault-tolerant resumable image before recovery", kImageFirstScope},
      {"failing and the node refuses reading",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine& m) {
         // Joins two conditions: failing media still permits an image, but the unreadable node
         // means approval is needed first, so the permission text is the approval request followed
         // by the image sentence.
         d.health_status = "Warning";
         v.platform.device_path = m.missing_node("gone");
       },
       true, true, false, false, true,
       std::string(kAskRaw) + " Holven will create a fault-tolerant resumable image before recovery.",
       kImageFirstScope},
      {"offline",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.is_offline = v.is_offline = true; }, false,
       false, false, false, false, disabled(kOfflineText), kDisabledScope},
      {"no media",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.size_bytes = v.disk_size_bytes = 0; }, false,
       false, false, false, false, disabled(kNoMediaText), kDisabledScope},
      {"iSCSI", [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.bus_type = v.bus_type = "iSCSI"; },
       false, false, false, false, false, disabled(kRemoteText), kDisabledScope},
      {"clustered",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.is_clustered = v.is_clustered = true; }, false,
       false, false, false, false, disabled(kCompositeText), kDisabledScope},
      {"Storage Spaces",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.bus_type = v.bus_type = "Spaces"; }, false,
       false, false, false, false, disabled(kCompositeText), kDisabledScope},
      {"QEMU HARDDISK",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) {
         // The bus is set to plain SATA in both records, so the friendly name is what has to give
         // the virtual disk away.
         d.friendly_name = "QEMU HARDDISK";
         d.bus_type = v.bus_type = "SATA";
       },
       false, false, false, false, false, disabled(kVirtualNameText), kDisabledScope},
      {"locked",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) {
         // Locking is reported for the disk as a whole, so one locked volume disables raw work on
         // its neighbours too.
         d.has_locked_volume = v.has_locked_volume = true;
       },
       false, false, false, false, false, disabled(kLockedText), kDisabledScope},
      {"no stable identity",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord& v, Machine&) { d.unique_id = v.disk_unique_id = "0000000000"; },
       false, false, false, false, false, disabled(kNoIdentityText), kDisabledScope},
      {"unsupported mounts",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.has_unsupported_mounts = true; }, false, false,
       false, false, false, disabled(kUnsupportedMountsText), kDisabledScope},
      {"incomplete mount inventory",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.mount_inventory_complete = false; }, false,
       false, false, false, false, disabled(kMountInventoryText), kDisabledScope},
      {"changed identity",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.unique_id = "USBSTOR\\OTHER\\99887766"; },
       false, false, false, false, false,
       disabled("The containing physical media changed while Windows inventory was being refreshed"),
       kDisabledScope},
      {"missing disk record",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.disk_number = 77; }, false, false, false, false,
       false, disabled("Windows could not authoritatively inspect the containing physical device"), kDisabledScope},
  };
  for (const VolumeRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new machine for each row keeps one edit from leaking into the next.
    Machine m;
    m.add_usb_disk(3);
    m.add_usb_volume('E');
    // Must come after the disk and the volume are added, since apply edits the last record of each
    // list and back() on an empty list is undefined.
    apply(m, row.edit);
    auto listed = collect_source_volumes(m.access());
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    const SourceVolume& v = only_volume_of(listed.value(), 'E').page;
    EXPECT_EQ(v.failing_media, row.failing);
    EXPECT_EQ(v.acquisition_supported, row.acquisition);
    EXPECT_EQ(v.raw_scan_supported, row.raw);
    // Shares the raw column: searching deleted space is offered exactly when a raw scan is.
    EXPECT_EQ(v.deleted_space_scan_supported, row.raw);
    // Readability is kept apart from support. A failing disk can be read and still has no raw
    // scan, as the second row shows.
    EXPECT_EQ(v.can_read_raw_device, row.can_read);
    EXPECT_EQ(v.requires_elevation, row.requires_elevation);
    EXPECT_EQ(v.permission_detail, row.permission);
    EXPECT_EQ(v.scan_scope_description, row.scope);
    EXPECT_FALSE(v.system_volume);
  }
}

TEST(SourceVolumeList, StartupDiskVolumesShareRootsAndTheStartupText) {
  const std::string shares =
      "This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to "
      "that disk, so recoverable deleted blocks can change even though the selected recovery workflow does not "
      "request source writes. For the safest recovery, scan it from another computer or an offline startup "
      "environment";
  const std::string on_startup =
      "This volume shares the live startup disk. The operating system and Holvenmarsh catalog continue writing to "
      "that disk, so recoverable deleted blocks can change even though normal file browsing remains available. For "
      "the safest recovery, scan it from another computer or an offline startup environment";
  // There are two ways to recognise the startup disk: flags on the disk record, or a single system
  // volume lying on it. Either one must mark both C and D; only the safety wording differs.
  for (bool disk_is_boot : {true, false}) {
    SCOPED_TRACE(disk_is_boot ? "disk record is the boot disk" : "only C is a system volume");
    Machine m;
    WindowsDeviceRecord& disk = m.add_startup_disk();
    disk.is_boot = disk.is_system = disk_is_boot;
    // D is added before C on purpose, because the mount points are expected in sorted order and
    // not in the order of the records.
    m.add_startup_volume('D', false);
    m.add_startup_volume('C', true);
    auto listed = collect_source_volumes(m.access());
    ASSERT_TRUE(listed.ok());
    for (char letter : {'C', 'D'}) {
      const ListedVolume& v = only_volume_of(listed.value(), letter);
      EXPECT_TRUE(v.page.system_volume);
      EXPECT_EQ(v.page.mount_points, (std::vector<std::string>{"C:\\", "D:\\"}));
      EXPECT_EQ(v.page.safety_detail, disk_is_boot ? on_startup : shares);
      // Each listed volume carries the volumes of its whole disk, itself included, so C and D both
      // hold two.
      EXPECT_EQ(v.disk_volumes.size(), 2u);

      // The same listed volume is presented twice, without and with elevation, to show that
      // administrator rights do not lift the startup disk refusal.
      SourceVolume item = present_source_volume(v, lists_test_key(), m.env);
      m.env.elevated = true;
      SourceVolume elevated = present_source_volume(v, lists_test_key(), m.env);
      // Put back before the next letter, otherwise D's first page would be made with elevation and
      // the plain case would go untested.
      m.env.elevated = false;
      for (const SourceVolume& page : {item, elevated}) {
        EXPECT_FALSE(page.acquisition_supported);
        EXPECT_FALSE(page.requires_elevation);
        EXPECT_FALSE(page.raw_scan_supported);
        EXPECT_EQ(page.permission_detail, kStartupRefusal);
      }
    }
  }
}

// Feeds untidy records to the list: four go in and two come out. A blank letter or a digit drops
// the record, while " e" is trimmed and raised to E.
TEST(SourceVolumeList, RecordsAreReadAsTheProducerWroteThem) {
  Machine m;
  m.add_usb_disk(2);
  // The records are built from the disk but not added to the machine, so they can be spoiled first
  // and then put in place together.
  WindowsVolumeRecord blank = m.volume_on(m.inventory.devices.back(), 'F');
  blank.drive_letter = "  ";
  WindowsVolumeRecord digit = m.volume_on(m.inventory.devices.back(), 'G');
  digit.drive_letter = "4";
  WindowsVolumeRecord lower = m.volume_on(m.inventory.devices.back(), 'E');
  lower.drive_letter = " e";
  lower.label = "";
  lower.file_system = " ";
  // With no capacity of its own, the volume falls back to the disk size below, so 500 is expected
  // both as its capacity and as that of the medium.
  lower.capacity_bytes.reset();
  lower.disk_size_bytes = 500;
  WindowsVolumeRecord spaced = m.volume_on(m.inventory.devices.back(), 'H');
  // A label with text in it is shown exactly as written, spaces included; the empty label above is
  // replaced by "Drive E:".
  spaced.label = "  Backup  ";
  m.inventory.volumes = {blank, digit, lower, spaced};
  auto listed = collect_source_volumes(m.access());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  const ListedVolume& e = only_volume_of(listed.value(), 'E');
  EXPECT_EQ(e.page.label, "Drive E:");
  // The key uses the lower case letter while the mount point and device path use the capital. The
  // id is a hash of the key, so a change of case here would change every such id.
  EXPECT_EQ(e.volume_key, "physicaldrive2:e");
  EXPECT_EQ(e.page.id, logical_volume_attachment_id("windows", "physicaldrive2:e"));
  EXPECT_EQ(e.page.physical_device_id, physical_attachment_id("windows", "windows:physicaldrive2"));
  EXPECT_EQ(e.volume_device_path, "\\\\.\\E:");
  EXPECT_EQ(e.raw_device_path, "\\\\.\\PhysicalDrive2");
  EXPECT_EQ(e.page.filesystem, std::nullopt);
  EXPECT_EQ(e.page.capacity_bytes, 500u);
  EXPECT_EQ(e.media_capacity_bytes, 500u);
  // F and G are missing because their records were dropped, and the two that remain are both named
  // on E.
  EXPECT_EQ(e.page.mount_points, (std::vector<std::string>{"E:\\", "H:\\"}));
  EXPECT_EQ(only_volume_of(listed.value(), 'H').page.label, "  Backup  ");
  EXPECT_EQ(only_volume_of(listed.value(), 'H').volume_uuid, "1b2c3d4e-0000-4000-8000-000000000048");

  // With just the unusable records left the call fails with a message; it does not return an empty
  // list. The disk list does the opposite and treats an empty machine as success.
  m.inventory.volumes = {blank, digit};
  auto none = collect_source_volumes(m.access());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No mounted local recovery volumes were found");
}

// Looks at a volume straight after it is built from its record, before the list has matched it
// with a disk record.
TEST(SourceVolumeList, BuiltVolumeBeforeItsDiskIsAssessed) {
  struct Row {
    const char* bus;
    const char* media;
    const char* drive;
    bool removable;
    TrimRisk trim;
    bool raw;
  };
  // TRIM risk follows the bus and the medium together: an SSD on NVMe is Likely, a SATA hard disk
  // Unlikely, but an SSD behind USB or a SATA disk of unspecified type stays Unknown.
  const Row rows[] = {
      {"NVMe", "SSD", "Fixed", false, TrimRisk::Likely, true},
      {"SATA", "HDD", "Fixed", false, TrimRisk::Unlikely, true},
      {"USB", "SSD", "Removable", true, TrimRisk::Unknown, true},
      {"SATA", "Unspecified", "Fixed", false, TrimRisk::Unknown, true},
      // A known identity does not make a remote disk a raw source.
      {"iSCSI", "SSD", "Fixed", false, TrimRisk::Likely, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bus + std::string("/") + row.media);
    Machine m;
    // Stays a local value outside the machine's inventory, so whatever the built volume knows of
    // its disk was copied into the volume record.
    WindowsDeviceRecord disk;
    disk.disk_number = 1;
    disk.size_bytes = 1'000'000'000;
    disk.serial_number = "WD-WCC4E1234567";
    disk.unique_id = "5000C500A1B2C3D4";
    disk.bus_type = row.bus;
    disk.media_type = row.media;
    WindowsVolumeRecord record = m.volume_on(disk, 'E');
    record.drive_type = row.drive;
    auto built = build_source_volume(m.access(), record);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->page.removable, row.removable);
    EXPECT_EQ(built->page.trim_risk, row.trim);
    EXPECT_EQ(built->page.raw_scan_supported, row.raw);
    // Holds for the iSCSI row as well, which shows that the refusal there comes from the kind of
    // disk and not from a missing identity.
    EXPECT_TRUE(built->media_identity.has_value());
    // The refusal is still the general one at this stage. The exact reason, such as the remote
    // disk text, appears once the list has assessed the disk.
    EXPECT_EQ(built->page.permission_detail,
              row.raw ? std::string(kReadyRaw)
                      : "Raw recovery is disabled because Windows could not establish a safe, stable single-media "
                        "source identity");
  }
}

// A disk with no encrypted volume settles the question for every volume on it. A disk with one
// does not say which volume that is, so the volume's answer stays open.
TEST(SourceVolumeList, UnknownEncryptionLearnsOnlyAnUnencryptedDisk) {
  struct Row {
    std::optional<bool> volume;
    std::optional<bool> disk;
    bool same_medium;
    std::optional<bool> encrypted;
    std::optional<bool> device_encryption;
  };
  // In the fourth row the volume says encrypted and the disk says not: the volume's own answer is
  // kept, and the disk's is reported beside it unchanged.
  const Row rows[] = {
      {std::nullopt, false, true, false, false},
      {std::nullopt, true, true, std::nullopt, true},
      {std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {true, false, true, true, false},
      // The disk's answer belongs to another medium: only the plain inference stays.
      {std::nullopt, false, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    Machine m;
    WindowsDeviceRecord& d = m.add_usb_disk(3);
    d.contains_encrypted_volume = row.disk;
    WindowsVolumeRecord& v = m.add_usb_volume('E');
    v.encrypted = row.volume;
    // Altered on the volume alone, so both records still carry disk number 3 but no longer
    // describe the same medium.
    if (!row.same_medium) v.disk_unique_id = "USBSTOR\\OTHER\\1234";
    auto listed = collect_source_volumes(m.access());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.value()[0].page.encrypted, row.encrypted);
    EXPECT_EQ(listed.value()[0].device_encryption, row.device_encryption);
  }
}

TEST(SourceVolumeList, FileSystemsThatExposeFreeSpace) {
  // Names match whole, ignoring case and outer spaces: " vfat " is accepted while "vfat2" is not,
  // so a prefix test would be wrong. An absent name and an empty one both mean no.
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, false}, {"NTFS", true},   {"exFAT", true},  {" vfat ", true}, {"FAT", true},
      {"FAT32", true},       {"ext4", true},   {"EXT3", true},   {"ext2", true},   {"MS-DOS", true},
      {"vfat2", false},      {"btrfs", false}, {"ReFS", false},  {"xfs", false},   {"", false},
  };
  for (const auto& [fs, expected] : rows) EXPECT_EQ(filesystem_exposes_free_space(fs), expected) << fs.value_or("none");
}

// Z leads because its disk is removable. The rest follow by byte value, where capitals precede
// small letters: A is 65, B is 66 and b is 98, so "B-data" comes before "b-system".
TEST(SourceVolumeList, RemovableFirstThenLabelsInByteOrder) {
  Machine m;
  m.add_startup_disk(0);
  m.add_startup_volume('C', true).label = "b-system";
  m.add_startup_volume('D', false).label = "B-data";
  m.add_startup_volume('F', false).label = "A";
  m.add_usb_disk(3);
  m.add_usb_volume('E').label = "Z";
  auto listed = collect_source_volumes(m.access());
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> labels;
  for (const ListedVolume& v : listed.value()) labels.push_back(v.page.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Z", "A", "B-data", "b-system"}));
}

// The first four fields are what goes in and the other four are what must come out; the letters
// over the table name the inputs in that order.
struct ElevationRow {
  bool listed_can_read, raw, acquisition, elevated;
  bool asked;
  bool can_read;
  bool approval_text;
  bool requires_elevation;
};

// The process is asked about elevation only if the listing could read the device, and the page can
// read it only if both hold. Approval text appears when it cannot read and a scan or an image was
// on offer; approval is required when it cannot read and an image was on offer. With R=1, S=1,
// A=0, E=0 the text changes but nothing is required.
TEST(ElevationRequirement, TableOfListedAccessAndProcessElevation) {
  const ElevationRow rows[] = {
      // R      S      A      E      asked  canRead approval requires
      {true, true, true, true, true, true, false, false},
      {true, true, false, true, true, true, false, false},
      {true, true, true, false, true, false, true, true},
      {true, true, false, false, true, false, true, false},
      {true, false, false, true, true, true, false, false},
      {true, false, false, false, true, false, false, false},
      {true, false, true, true, true, true, false, false},
      {true, false, true, false, true, false, true, true},
      {false, true, true, true, false, false, true, true},
      {false, true, false, true, false, false, true, false},
      {false, false, true, false, false, false, true, true},
      {false, false, false, true, false, false, false, false},
  };
  for (const ElevationRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << "R=" << row.listed_can_read << " S=" << row.raw << " A=" << row.acquisition
                                      << " E=" << row.elevated);
    // Made anew for each row so that the query counter starts from nothing.
    fixture::MachineEnv env;
    env.elevated = row.elevated;
    SourceVolume item;
    item.can_read_raw_device = row.listed_can_read;
    item.raw_scan_supported = row.raw;
    // Set in every row so that the check below proves the page clears it, and does not merely find
    // it unset.
    item.deleted_space_scan_supported = true;
    item.acquisition_supported = row.acquisition;
    item.permission_detail = "listed text";
    SourceVolume out = apply_elevation_requirement(item, env);
    // Has to be read before the second call further down, which may query the same environment
    // again.
    EXPECT_EQ(env.elevation_queries, row.asked ? 1 : 0);
    EXPECT_EQ(out.can_read_raw_device, row.can_read);
    EXPECT_EQ(out.permission_detail, row.approval_text ? std::string(kAskImage) : "listed text");
    // Cleared even where the listing allowed it: the page offers an image first and no direct scan
    // of the source.
    EXPECT_FALSE(out.raw_scan_supported);
    EXPECT_FALSE(out.deleted_space_scan_supported);
    EXPECT_EQ(out.acquisition_supported, row.acquisition);
    EXPECT_EQ(out.requires_elevation, row.requires_elevation);

    // Overrides all twelve rows: on a system volume neither the access found nor the elevation
    // matters, and the row's own text gives way to the refusal.
    item.system_volume = true;
    SourceVolume system = apply_elevation_requirement(item, env);
    EXPECT_FALSE(system.acquisition_supported);
    EXPECT_FALSE(system.requires_elevation);
    EXPECT_EQ(system.permission_detail, kStartupRefusal);
  }
}

// Expected values for one disk state. The usable field is checked on the listed disk and the
// others on the page made from it, so a row covers both stages.
struct DiskRow {
  const char* name;
  DiskEdit edit;
  SourceAvailability availability;
  std::string availability_detail;
  bool usable;
  bool analysis;
  bool acquisition;  // page
  bool requires_elevation;  // page
  bool system_disk;
  std::string permission;  // page
};

TEST(RecoverySourceList, EachDiskStateReachesThePage) {
  auto nothing = [](WindowsDeviceRecord&, WindowsVolumeRecord&, Machine&) {};
  const std::string ready = "Ready for read-only whole-device recovery and partition analysis";
  using A = SourceAvailability;
  // In these rows elevation is required exactly where the disk is usable, and an image is offered
  // where it is usable and not the startup disk. A failing disk is therefore Unsupported yet
  // usable, with imaging but no analysis. An offline startup disk keeps its offline detail while
  // its permission text is the startup refusal.
  const std::vector<DiskRow> rows = {
      {"healthy removable USB", nothing, A::Ready, ready, true, true, true, true, false, kAskImage},
      {"failing \" Warning \"",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.physical_health_status = " Warning "; },
       A::Unsupported, kFailingText, true, false, true, true, false, kAskImage},
      {"failing \"OK,Error\"",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.physical_operational_status = "OK,Error"; },
       A::Unsupported, kFailingText, true, false, true, true, false, kAskImage},
      {"offline", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.is_offline = true; }, A::Offline,
       kOfflineText, false, false, false, false, false, kOfflineText},
      {"no media", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.size_bytes = 0; },
       A::NoMedia, kNoMediaText, false, false, false, false, false, kNoMediaText},
      {"iSCSI", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.bus_type = "iSCSI"; }, A::Unsupported,
       kRemoteText, false, false, false, false, false, kRemoteText},
      {"clustered", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.is_clustered = true; },
       A::UnsupportedComposite, kCompositeText, false, false, false, false, false, kCompositeText},
      {"Storage Spaces", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.bus_type = "Storage Spaces"; },
       A::UnsupportedComposite, kCompositeText, false, false, false, false, false, kCompositeText},
      {"QEMU HARDDISK",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.friendly_name = "QEMU HARDDISK"; },
       A::Unsupported, kVirtualNameText, false, false, false, false, false, kVirtualNameText},
      {"locked", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.has_locked_volume = true; }, A::Locked,
       kLockedText, false, false, false, false, false, kLockedText},
      {"no stable identity",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.unique_id = "To be filled by O.E.M."; },
       A::Unreadable, kNoIdentityText, false, false, false, false, false, kNoIdentityText},
      {"unsupported mounts",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.has_unsupported_mounts = true; },
       A::Unsupported, kUnsupportedMountsText, false, false, false, false, false, kUnsupportedMountsText},
      {"startup disk", [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.is_boot = true; }, A::Ready,
       ready, true, true, false, true, true, kStartupRefusal},
      {"offline startup disk",
       [](WindowsDeviceRecord& d, WindowsVolumeRecord&, Machine&) { d.is_system = d.is_offline = true; }, A::Offline,
       kOfflineText, false, false, false, false, true, kStartupRefusal},
      {"only its volume is a system volume",
       [](WindowsDeviceRecord&, WindowsVolumeRecord& v, Machine&) { v.is_system = true; }, A::Ready, ready, true,
       true, false, true, true, kStartupRefusal},
  };
  for (const DiskRow& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m;
    m.add_usb_disk(3);
    m.add_usb_volume('E');
    apply(m, row.edit);
    auto listed = collect_recovery_sources(m.access());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed.value().size(), 1u);
    // Refers into the listed result, so that result must stay alive until the page has been
    // checked.
    const ListedDisk& disk = listed.value()[0];
    EXPECT_EQ(disk.usable_for_recovery, row.usable);
    RecoverySource page = present_recovery_source(disk, lists_test_key(), m.env);
    EXPECT_EQ(page.availability, row.availability);
    EXPECT_EQ(page.availability_detail, row.availability_detail);
    EXPECT_EQ(page.analysis_supported, row.analysis);
    EXPECT_EQ(page.acquisition_supported, row.acquisition);
    EXPECT_EQ(page.requires_elevation, row.requires_elevation);
    EXPECT_EQ(page.system_disk, row.system_disk);
    EXPECT_EQ(page.permission_detail, row.permission);
    EXPECT_FALSE(page.whole_device_carve_supported);
    // False even for the healthy disk, in line with the elevation rule: without elevation the page
    // cannot read the device.
    EXPECT_FALSE(page.can_read_raw_device);
    EXPECT_EQ(page.model, std::nullopt);
    EXPECT_EQ(page.connection, std::nullopt);
  }
}

// The inventory is complete only when the lock check is done and the encryption answer is known. A
// whole-device carve needs a complete inventory with nothing encrypted; the page's consent path
// opens where the answer is unknown. An encrypted disk with an unfinished lock check gets neither.
TEST(RecoverySourceList, EncryptionInventory) {
  struct Row {
    const char* name;
    bool lock_complete;
    std::optional<bool> contains;
    bool complete;
    bool contains_encrypted;
    const char* detail;
    bool whole_carve;  // listed
    bool unknown_carve;  // page
  };
  const Row rows[] = {
      {"complete, none encrypted", true, false, true, false, kNotEncrypted, true, false},
      {"complete, encrypted", true, true, true, true, kEncrypted, false, false},
      {"lock inventory done, encryption unknown", true, std::nullopt, false, false, kEncryptionUnknown, false, true},
      {"encrypted, lock inventory incomplete", false, true, false, true, kEncryptionUnknown, false, false},
      {"nothing known", false, std::nullopt, false, false, kEncryptionUnknown, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m;
    WindowsDeviceRecord& d = m.add_usb_disk(3);
    d.lock_inventory_complete = row.lock_complete;
    d.contains_encrypted_volume = row.contains;
    auto listed = collect_recovery_sources(m.access());
    ASSERT_TRUE(listed.ok());
    const ListedDisk& disk = listed.value()[0];
    EXPECT_EQ(disk.encryption_inventory_complete, row.complete);
    EXPECT_EQ(disk.contains_encrypted_volume, row.contains_encrypted);
    EXPECT_EQ(disk.encryption_detail, row.detail);
    EXPECT_EQ(disk.whole_device_carve_supported, row.whole_carve);
    // When carving is not offered, the encryption detail doubles as the permission text, so the
    // user sees the reason in both places.
    EXPECT_EQ(disk.permission_detail, row.whole_carve ? std::string(kReadyRaw) : std::string(row.detail));
    RecoverySource page = present_recovery_source(disk, lists_test_key(), m.env);
    EXPECT_EQ(page.unknown_encryption_carve_eligible, row.unknown_carve);
    EXPECT_EQ(page.encryption_detail, row.detail);
  }
}

TEST(RecoverySourceList, ListedRawAccessAndMountTexts) {
  const std::string mounted =
      "Mounted volumes on this device will be temporarily dismounted during recovery and restored afterward. Save "
      "recovered files to a different physical device";
  const std::string partitions =
      "This device has partitions, but none is mounted. No filesystem needs to be disconnected; save recovered "
      "files to a different physical device";
  const std::string nothing =
      "No mounted filesystem needs to be disconnected. Keep this source attached and save recovered files to a "
      "different physical device";
  Machine m;
  // Each returned reference is used only before the next disk is added, so it does not matter
  // whether adding one moves the earlier records.
  WindowsDeviceRecord& usb = m.add_usb_disk(3);
  // Two drives, each spelled with and without the backslash. One entry per drive is kept, in its
  // first spelling, and then sorted, which gives "E:\" and "F:".
  usb.mount_roots = {"F:", "E:\\", "E:", "F:\\"};
  WindowsDeviceRecord& bare = m.add_usb_disk(4);
  // A node that does not exist cannot be opened, which makes the listing ask for approval instead
  // of declaring the disk ready.
  bare.platform.device_path = m.missing_node("unplugged");
  bare.has_partitions = false;
  // Has partitions but no mount roots of its own here, the middle case between a mounted disk and
  // a bare one.
  m.add_usb_disk(5).has_partitions = true;
  auto listed = collect_recovery_sources(m.access());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 3u);
  const ListedDisk& first = listed.value()[0];
  EXPECT_EQ(first.mount_points, (std::vector<std::string>{"E:\\", "F:"}));
  EXPECT_EQ(first.dismount_detail, mounted);
  EXPECT_TRUE(first.can_read_raw_device);
  // This is the listing's view, where a readable node needs no approval. The page made from the
  // same kind of disk does require it, because it offers an image.
  EXPECT_FALSE(first.requires_elevation);
  EXPECT_EQ(first.permission_detail, kReadyRaw);
  const ListedDisk& unreadable = listed.value()[1];
  EXPECT_EQ(unreadable.dismount_detail, nothing);
  EXPECT_FALSE(unreadable.can_read_raw_device);
  EXPECT_TRUE(unreadable.requires_elevation);
  EXPECT_EQ(unreadable.permission_detail, kAskRaw);
  EXPECT_EQ(listed.value()[2].dismount_detail, partitions);
}

// Disk number and identity must both agree before a volume is placed on a disk. Where the disk has
// no identity to compare, the number alone decides, which is why G still lands on disk 4.
TEST(RecoverySourceList, VolumesJoinTheirDiskByKeyAndIdentity) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_volume('E');
  // A volume whose disk facts no longer match the disk record stays off it.
  m.add_usb_volume('F').disk_unique_id = "USBSTOR\\ELSEWHERE\\11223344";
  WindowsDeviceRecord& anonymous = m.add_usb_disk(4);
  anonymous.unique_id = "";
  m.add_usb_volume('G').disk_unique_id = "USBSTOR\\WHATEVER\\55667788";
  auto listed = collect_recovery_sources(m.access());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  // Dereferences the mount point without a check, relying on each listed volume having a drive
  // letter.
  auto letters = [](const ListedDisk& d) {
    std::vector<std::string> out;
    for (const ListedVolume& v : d.volumes) out.push_back(*v.page.mount_point);
    return out;
  };
  // Picks the disks by number because usable disks sort ahead of unusable ones, so the position
  // depends on the very state under test.
  const ListedDisk& with_identity = listed.value()[0].disk_number == "3" ? listed.value()[0] : listed.value()[1];
  const ListedDisk& without = listed.value()[0].disk_number == "3" ? listed.value()[1] : listed.value()[0];
  EXPECT_EQ(letters(with_identity), (std::vector<std::string>{"E:\\"}));
  EXPECT_EQ(letters(without), (std::vector<std::string>{"G:\\"}));
  EXPECT_EQ(without.availability, DeviceAvailabilityKind::NoStableIdentity);

  // A nested volume's token is keyed with its disk's facts, and its id names the disk it lies on.
  RecoverySource page = present_recovery_source(with_identity, lists_test_key(), m.env);
  // Fatal, because the lines below index the first volume.
  ASSERT_EQ(page.volumes.size(), 1u);
  const ListedVolume& e = with_identity.volumes[0];
  // Derives the token again from the listed volume, so the page must have used the same inputs and
  // key and not values it had already rewritten for display.
  EXPECT_EQ(page.volumes[0].selection_token, derive_selection_token(lists_test_key(), volume_token_inputs(e)));
  EXPECT_EQ(page.volumes[0].physical_device_id, page.id);
  EXPECT_FALSE(page.volumes[0].raw_scan_supported);
  EXPECT_EQ(page.volumes[0].permission_detail, kAskImage);
}

// Disks 4, 2 and 1 are removable and come first. Of these 4 and 2 are usable, and "Kingston" sorts
// before "Physical disk"; 1 is offline and goes last. The fixed disks follow the same rule, with 0
// before the offline 5.
TEST(RecoverySourceList, RemovableFirstThenUsableThenLabel) {
  Machine m;
  // A name of spaces counts as no name, just like the empty ones below, and is shown as "Physical
  // disk".
  m.add_startup_disk(0).friendly_name = "  ";
  WindowsDeviceRecord& offline = m.add_usb_disk(1, "");
  offline.is_offline = true;
  m.add_usb_disk(2, "");
  m.add_usb_disk(4, "Kingston");
  WindowsDeviceRecord& fixed_offline = m.add_startup_disk(5);
  fixed_offline.friendly_name = "";
  fixed_offline.is_offline = true;
  // Clears the startup flags so that disk 5 differs from disk 0 by being offline and not by being
  // a second startup disk.
  fixed_offline.is_boot = fixed_offline.is_system = false;
  auto listed = collect_recovery_sources(m.access());
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> order;
  // The number is joined to the label because four of the five disks end up with the same label.
  for (const ListedDisk& d : listed.value()) order.push_back(d.disk_number + ":" + d.label);
  EXPECT_EQ(order, (std::vector<std::string>{"4:Kingston", "2:Physical disk", "1:Physical disk", "0:Physical disk",
                                             "5:Physical disk"}));

  // Both lists are emptied, so no volume is left pointing to a disk that is gone. No disks is a
  // valid answer here and gives an empty list, not an error.
  m.inventory.devices.clear();
  m.inventory.volumes.clear();
  auto empty = collect_recovery_sources(m.access());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

}  // namespace
}  // namespace holven::storage
