// Disks as the kernel shows them (small sysfs trees shaped like the real
// ones), through the Linux inventory and the listing rules: which get a media
// identity, and the sentence of those refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <utility>

#include "app/storage/linux_inventory.h"
#include "app/storage/recovery_sources.h"
#include "app/storage/storage_access.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReady = "Ready for read-only whole-device recovery and partition analysis";
constexpr std::string_view kNoIdentity =
    "Windows did not expose a stable media identifier. Recovery is disabled so a replaced disk cannot be mistaken "
    "for the selected source";
constexpr std::string_view kVirtual =
    "This is a virtual or remotely presented disk, not one directly attached physical recovery source";

using Attributes = std::initializer_list<std::pair<const char*, const char*>>;

// One machine's /sys: `devices/...` holds the device tree, `class/block` the links into it.
class Sysfs {
 public:
  Sysfs() { root_.mkdir("class/block"); }

  // A device node with attributes; `subsystem` links it to bus/<subsystem>.
  std::string node(const std::string& path, Attributes attributes, const std::string& subsystem = "") {
    std::string dir = root_.mkdir("devices/" + path);
    for (const auto& [name, value] : attributes) root_.write("devices/" + path + "/" + name, std::string(value) + "\n");
    if (!subsystem.empty()) fs::create_symlink(root_.mkdir("bus/" + subsystem), dir + "/subsystem");
    return dir;
  }

  // The disk `name` of 1 GiB below the device node `parent` (empty: a virtual device).
  void disk(const std::string& parent, const std::string& name, const std::string& dev, Attributes attributes = {}) {
    std::string path = (parent.empty() ? std::string("virtual") : parent) + "/block/" + name;
    std::string dir = node(path, attributes);
    root_.write("devices/" + path + "/dev", dev + "\n");
    root_.write("devices/" + path + "/size", "2097152\n");
    if (!parent.empty()) fs::create_symlink(root_.file("devices/" + parent), dir + "/device");
    fs::create_symlink(dir, root_.file("class/block/" + name));
  }

  // The one disk of this machine: its record, and as the recovery-source list shows it.
  struct Disk {
    WindowsDeviceRecord record;
    ListedDisk listed;
  };
  std::optional<Disk> only_disk() const {
    platform::Env& env = platform::Env::real();
    auto devices = read_block_devices(env, root_.file("class/block"));
    EXPECT_TRUE(devices.ok());
    LinuxStorageFacts facts;
    if (devices.ok()) facts.devices = devices.value();
    StorageInventory inventory = map_linux_storage(facts);
    StorageAccess access;
    access.env = &env;
    std::vector<ListedDisk> listed = build_recovery_sources(access, inventory.devices, {});
    EXPECT_EQ(listed.size(), 1u);
    if (listed.size() != 1) return std::nullopt;
    return Disk{inventory.devices[0], listed[0]};
  }

 private:
  holven::testing::TempDir root_;
};

// A USB stick: the USB device, its mass-storage interface and SCSI device, the disk.
void usb_stick(Sysfs& sys, const std::string& port, const char* vendor, const char* product, const char* serial,
               const std::string& name = "sdb") {
  sys.node("pci0/usb1", {{"idVendor", "1d6b"}, {"idProduct", "0003"}, {"serial", "0000:00:14.0"}}, "usb");
  std::string device = "pci0/usb1/" + port;
  if (serial != nullptr) {
    sys.node(device, {{"idVendor", vendor}, {"idProduct", product}, {"serial", serial}}, "usb");
  } else {
    sys.node(device, {{"idVendor", vendor}, {"idProduct", product}}, "usb");
  }
  std::string scsi = device + "/" + port + ":1.0/host6/target6:0:0/6:0:0:0";
  sys.node(scsi, {{"model", "Cruzer Blade"}, {"wwid", "t10.SanDisk Cruzer Blade 4C53"}}, "scsi");
  sys.disk(scsi, name, "8:16", {{"removable", "1"}});
}

struct Case {
  const char* machine;
  void (*build)(Sysfs&);
  const char* unique_id;      // the record's UniqueId
  bool identity;              // a media identity
  std::string_view sentence;  // the availability sentence
};

TEST(LinuxMediaIdentity, EachKindOfDisk) {
  const Case cases[] = {
      {"USB stick with a serial and no WWN",
       [](Sysfs& s) { usb_stick(s, "1-2", "0781", "5567", "4C530001230715114492"); },
       "USB\\VID_0781&PID_5567\\4C530001230715114492", true, kReady},
      {"USB stick with an all-zero serial",
       [](Sysfs& s) { usb_stick(s, "1-2", "0781", "5567", "000000000000"); }, "", false, kNoIdentity},
      {"USB stick with a placeholder serial",
       [](Sysfs& s) { usb_stick(s, "1-2", "090c", "1000", "Default String"); }, "", false, kNoIdentity},
      {"USB stick without a serial under a hub that has one",
       [](Sysfs& s) { usb_stick(s, "1-2", "0781", "5567", nullptr); }, "", false, kNoIdentity},
      {"USB card reader: the reader's serial",
       [](Sysfs& s) { usb_stick(s, "1-4", "05e3", "0751", "000000001206"); }, "USB\\VID_05E3&PID_0751\\000000001206",
       true, kReady},
      {"SD card in a built-in reader",
       [](Sysfs& s) {
         s.node("pci0/mmc_host/mmc0/mmc0:aaaa",
                {{"cid", "035344534333324780a2b5c3d7012a00"}, {"serial", "0xa2b5c3d7"}, {"type", "SD"}}, "mmc");
         s.disk("pci0/mmc_host/mmc0/mmc0:aaaa", "mmcblk0", "179:0");
       },
       "035344534333324780a2b5c3d7012a00", true, kReady},
      {"NVMe disk with an EUI-64",
       [](Sysfs& s) {
         s.node("pci0/nvme/nvme0", {{"serial", "S4EWNX0R123456"}, {"model", "Samsung SSD 980"}}, "nvme");
         s.disk("pci0/nvme/nvme0", "nvme0n1", "259:0", {{"eui", "00 25 38 5b 71 b0 14 95"}});
       },
       "00 25 38 5b 71 b0 14 95", true, kReady},
      {"SATA disk with a WWN",
       [](Sysfs& s) {
         s.node("pci0/ata1/host0/target0:0:0/0:0:0:0", {{"model", "ST1000DM010"}, {"wwid", "naa.5000c500a1b2c3d4"}},
                "scsi");
         s.disk("pci0/ata1/host0/target0:0:0/0:0:0:0", "sda", "8:0");
       },
       "0x5000c500a1b2c3d4", true, kReady},
      {"virtio disk without a serial",
       [](Sysfs& s) {
         s.node("pci0/virtio1", {{"vendor", "0x1af4"}}, "virtio");
         s.disk("pci0/virtio1", "vdb", "254:16");
       },
       "", false, kVirtual},
      {"loop device",
       [](Sysfs& s) { s.disk("", "loop0", "7:0", {{"loop/backing_file", "/srv/disk.img"}}); }, "", false, kVirtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    Sysfs sys;
    c.build(sys);
    auto disk = sys.only_disk();
    ASSERT_TRUE(disk.has_value());
    EXPECT_EQ(disk->record.unique_id, c.unique_id);
    EXPECT_EQ(disk->listed.media_identity.has_value(), c.identity);
    EXPECT_EQ(disk->listed.availability_detail, c.sentence);
  }
}

TEST(LinuxMediaIdentity, StickKeepsItsIdentityOnAnotherPortAndTwinsDiffer) {
  auto identity_of = [](const std::string& port, const char* serial, const std::string& name) {
    Sysfs sys;
    usb_stick(sys, port, "0781", "5567", serial, name);
    auto disk = sys.only_disk();
    if (!disk) return std::optional<std::string>();
    EXPECT_EQ(disk->record.bus_type, "usb");  // from the USB ancestor where udev is absent
    return disk->listed.media_identity;
  };
  auto first = identity_of("1-2", "4C530001230715114492", "sdb");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(identity_of("1-7", "4C530001230715114492", "sdc"), first);  // another port, another node name
  EXPECT_NE(identity_of("1-2", "4C530001230715114493", "sdb"), first);  // another stick of the same model
}

TEST(LinuxMediaIdentity, UdevWwnComesFirstWhenItPassesTheRule) {
  BlockDevice stick;
  stick.usb = UsbDeviceIds{"0781", "5567", "4C530001230715114492"};
  EXPECT_EQ(linux_unique_id(stick, "0x50014ee2b5a1c3d4"), "0x50014ee2b5a1c3d4");
  // A bridge reporting a zero WWN does not hide the stick's own serial.
  EXPECT_EQ(linux_unique_id(stick, "0x0000000000000000"), "USB\\VID_0781&PID_5567\\4C530001230715114492");
}

}  // namespace
}  // namespace holven::storage
