// Made-up machines for the source-list tests: inventory records written to
// devices.json and volumes.json in a temporary folder and read back through
// the inventory reader at every listing; device nodes that are plain files
// (present: the raw-read probe opens them), mount paths that are plain
// folders, a sysfs folder whose <name>/size files the tests write, and an Env
// whose elevation answer, refused opens and free-space failures a test sets.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/inventory_reader.h"
#include "app/storage/storage_access.h"
#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::storage::fixture {

class MachineEnv final : public platform::ForwardingEnv {
 public:
  MachineEnv() : ForwardingEnv(platform::Env::real()) {}

  bool elevated = false;
  int elevation_queries = 0;
  std::map<std::string, int> refused_opens;  // path -> errno
  bool free_space_fails = false;
  std::optional<std::uint8_t> random_fill;  // every random byte, when set

  Result<void, platform::IoError> random_bytes(void* buffer, std::size_t len) override {
    if (!random_fill) return base_.random_bytes(buffer, len);
    std::memset(buffer, *random_fill, len);
    return {};
  }

  bool process_is_elevated() override {
    ++elevation_queries;
    return elevated;
  }
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    auto it = refused_opens.find(path);
    if (it != refused_opens.end()) return Err(platform::IoError::from_errno(it->second, "open " + path));
    return base_.open(path, options);
  }
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    if (free_space_fails) return Err(platform::IoError::from_errno(EIO, "statvfs " + path));
    return base_.free_space(path);
  }
};

// Identifiers the fixtures use: a fixed disk's serial and a removable disk's
// unique id, both accepted as media keys.
inline constexpr const char* kStartupSerial = "S4EVNX0N123456";
inline constexpr const char* kUsbUniqueId = "USBSTOR\\DISK&VEN_SANDISK&PROD_ULTRA\\4C530001";
inline constexpr std::uint64_t kStartupSize = 512'110'190'592;
inline constexpr std::uint64_t kUsbSize = 32'017'047'552;

class Machine {
 public:
  Machine() : sysfs_(dir_.mkdir("sys")) {}

  StorageInventory inventory;
  MachineEnv env;

  const holven::testing::TempDir& dir() const { return dir_; }
  const std::string& sysfs() const { return sysfs_; }

  // A present device node: a plain readable file named `name` under dev/.
  std::string node(const std::string& name) { return dir_.write("dev/" + name, "node"); }
  // A node path that does not exist.
  std::string missing_node(const std::string& name) const { return dir_.file("dev/" + name); }
  // A plain folder standing for a mount path.
  std::string mount(const std::string& relative) { return dir_.mkdir("mnt/" + relative); }
  // <sysfs>/<name>/size holding `bytes` / 512.
  void set_size(const std::string& name, std::uint64_t bytes) { dir_.write("sys/" + name + "/size", std::to_string(bytes / 512) + "\n"); }

  // Writes the inventory and returns an access that reads it back at every listing.
  StorageAccess access() {
    save();
    StorageAccess a;
    a.env = &env;
    a.sysfs_block_dir = sysfs_;
    std::string devices = dir_.file("devices.json");
    std::string volumes = dir_.file("volumes.json");
    a.load_inventory = [devices, volumes]() -> Result<StorageInventory, std::string> {
      StorageInventory out;
      HOLVEN_TRY_ASSIGN(out.devices, read_inventory_json<WindowsDeviceRecord>(holven::testing::read_file(devices),
                                                                              kDeviceMetadataPrefix));
      HOLVEN_TRY_ASSIGN(out.volumes, read_inventory_json<WindowsVolumeRecord>(holven::testing::read_file(volumes),
                                                                              kVolumeMetadataPrefix));
      return out;
    };
    return a;
  }
  void save() {
    dir_.write("devices.json", write_device_records(inventory.devices));
    dir_.write("volumes.json", write_volume_records(inventory.volumes));
  }

  // A healthy fixed NVMe startup disk, with C: (system) and D: on it.
  WindowsDeviceRecord& add_startup_disk(std::uint32_t number = 0) {
    WindowsDeviceRecord d;
    d.disk_number = number;
    d.friendly_name = "Samsung SSD 970 EVO";
    d.size_bytes = kStartupSize;
    d.serial_number = kStartupSerial;
    d.is_boot = d.is_system = true;
    d.lock_inventory_complete = true;
    d.contains_encrypted_volume = false;
    d.has_partitions = true;
    d.mount_roots = {"D:\\", "C:\\"};
    d.mount_inventory_complete = true;
    d.bus_type = "NVMe";
    d.media_type = "SSD";
    d.operational_status = "Online";
    d.health_status = "Healthy";
    d.platform.device_path = node("nvme0n1");
    inventory.devices.push_back(d);
    return inventory.devices.back();
  }
  WindowsVolumeRecord& add_startup_volume(char letter, bool system, std::uint32_t number = 0) {
    WindowsVolumeRecord v = volume_on(inventory.devices.back(), letter);
    v.disk_number = number;
    v.is_boot = v.is_system = system;
    v.drive_type = "Fixed";
    inventory.volumes.push_back(v);
    return inventory.volumes.back();
  }

  // A healthy removable USB stick with one exFAT volume.
  WindowsDeviceRecord& add_usb_disk(std::uint32_t number, const std::string& name = "SanDisk Ultra") {
    WindowsDeviceRecord d;
    d.disk_number = number;
    d.friendly_name = name;
    d.size_bytes = kUsbSize;
    d.unique_id = kUsbUniqueId + std::to_string(number);
    d.lock_inventory_complete = true;
    d.contains_encrypted_volume = false;
    d.has_partitions = true;
    d.mount_inventory_complete = true;
    d.bus_type = "USB";
    d.media_type = "Unspecified";
    d.operational_status = "Online";
    d.health_status = "Healthy";
    d.platform.device_path = node("sd" + std::string(1, static_cast<char>('a' + number)));
    inventory.devices.push_back(d);
    return inventory.devices.back();
  }
  WindowsVolumeRecord& add_usb_volume(char letter) {
    WindowsVolumeRecord v = volume_on(inventory.devices.back(), letter);
    v.drive_type = "Removable";
    v.file_system = "exFAT";
    inventory.volumes.push_back(v);
    inventory.devices.back().mount_roots.push_back(std::string(1, letter) + ":\\");
    return inventory.volumes.back();
  }

  // Gives `v` the size of the file system under its mount folder, as the
  // producer would: a volume the product re-checks against the machine
  // (statvfs of a destination, every few seconds during a deep scan, an
  // analysis or an undelete) must be listed with what the machine answers
  // there, or the first re-check reads another volume. Its device length
  // keeps the 1 MiB the made-up records add, in sysfs too.
  void measure(WindowsVolumeRecord& v) {
    auto space = platform::Env::real().free_space(v.platform.mount_path);
    ASSERT_TRUE(space.ok()) << v.platform.mount_path;
    v.capacity_bytes = space.value().total_bytes;
    v.platform.device_bytes = *v.capacity_bytes + 1'048'576;
    set_size(v.platform.device_path.substr(v.platform.device_path.rfind('/') + 1), *v.platform.device_bytes);
  }

  // A volume record that copies its disk's facts, as the producer writes it.
  WindowsVolumeRecord volume_on(const WindowsDeviceRecord& d, char letter) {
    WindowsVolumeRecord v;
    v.disk_number = d.disk_number;
    v.drive_letter = std::string(1, letter);
    v.label = std::string("Volume ") + letter;
    v.file_system = "NTFS";
    v.capacity_bytes = d.size_bytes ? std::optional<std::uint64_t>(*d.size_bytes / 2) : std::nullopt;
    v.disk_size_bytes = d.size_bytes;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(letter));
    v.volume_uuid = "\\\\?\\Volume{1b2c3d4e-0000-4000-8000-0000000000" + std::string(hex) + "}\\";
    v.bus_type = d.bus_type;
    v.media_type = d.media_type;
    v.disk_unique_id = d.unique_id;
    v.disk_serial_number = d.serial_number;
    v.encrypted = false;
    std::string lower(1, static_cast<char>(letter - 'A' + 'a'));
    v.platform.mount_path = mount(lower);
    v.platform.device_path = node(d.platform.device_path.substr(d.platform.device_path.rfind('/') + 1) + "p" + lower);
    v.platform.device_bytes = v.capacity_bytes ? std::optional<std::uint64_t>(*v.capacity_bytes + 1'048'576) : std::nullopt;
    v.platform.mount_file_system = "fuseblk";
    v.platform.mount_options = "rw,relatime";
    return v;
  }

 private:
  holven::testing::TempDir dir_;
  std::string sysfs_;
};

}  // namespace holven::storage::fixture
