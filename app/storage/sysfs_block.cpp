/*
 * Turns a sysfs directory of block devices into BlockDevice records, reading each attribute as
 * text through the Env. read_block_devices builds one record per entry with small helpers that
 * turn a failed read into an empty string, a zero or an empty list, so a single unreadable
 * attribute costs one field, while failing to list the directory itself is returned as an error.
 * Whole disks get lookups that partitions skip, among them the climb through the device tree to a
 * USB ancestor. Nothing is kept between calls.
 */
#include "app/storage/sysfs_block.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>

#include "src/core/white_space.h"
#include "platform/sysfs.h"

namespace holven::storage {
namespace {

// Callers cannot tell a failed read from an attribute that is blank. The trimming matters because
// sysfs values normally end in a newline, which would defeat comparisons such as == "1".
std::string attribute(platform::Env& env, const std::string& dir, const std::string& name) {
  auto text = platform::read_sysfs_attribute(env, dir, name);
  if (!text.ok()) return {};
  return std::string(trim_white_space(text.value()));
}

// Parsing stops at the first character that is not a digit. Text without leading digits, or a
// value too large for 64 bits, leaves the 0 set here.
std::uint64_t number(const std::string& text) {
  std::uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::vector<std::string> entries(platform::Env& env, const std::string& dir) {
  std::vector<std::string> out;
  auto list = env.list_directory(dir);
  if (!list.ok()) return out;
  for (const platform::DirEntry& e : list.value()) {
    if (e.name != "." && e.name != "..") out.push_back(e.name);
  }
  // Sorted so that comparing two BlockDevice values does not depend on the order in which the
  // directory was listed.
  std::sort(out.begin(), out.end());
  return out;
}

// The nearest ancestor of a disk's device node that is a USB device. It stops
// there: climbing on past a stick without a serial would reach its hub or the
// root hub, whose serial is the controller's, shared by every device below it.
std::optional<UsbDeviceIds> usb_device_of(platform::Env& env, const std::string& disk_dir) {
  // "device" is a symbolic link, so it is resolved first; taking parents of the unresolved path
  // would climb the wrong tree.
  auto node = env.canonical_path(platform::join_path(disk_dir, "device"));
  if (!node.ok()) return std::nullopt;
  std::string dir = node.value();
  for (int depth = 0; depth < 16 && dir.size() > 1; ++depth) {
    if (platform::file_name(dir) == "devices") break;  // the top of the device tree
    std::string vendor = attribute(env, dir, "idVendor");
    if (!vendor.empty()) return UsbDeviceIds{vendor, attribute(env, dir, "idProduct"), attribute(env, dir, "serial")};
    dir = platform::parent_directory(dir);
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t device_number(std::uint32_t major, std::uint32_t minor) { return makedev(major, minor); }
std::uint64_t block_device_number(const BlockDevice& device) { return device_number(device.major, device.minor); }

Result<std::vector<BlockDevice>, platform::IoError> read_block_devices(platform::Env& env,
                                                                        const std::string& sysfs_block_dir) {
  HOLVEN_TRY_ASSIGN(std::vector<platform::DirEntry> list, env.list_directory(sysfs_block_dir));
  std::vector<BlockDevice> out;
  for (const platform::DirEntry& entry : list) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string dir = platform::join_path(sysfs_block_dir, entry.name);
    BlockDevice d;
    d.name = entry.name;
    std::string dev = attribute(env, dir, "dev");
    std::size_t colon = dev.find(':');
    // Without a "major:minor" text the entry is left out of the result. "8:17" gives major 8 and
    // minor 17.
    if (colon == std::string::npos) continue;
    d.major = static_cast<std::uint32_t>(number(dev.substr(0, colon)));
    d.minor = static_cast<std::uint32_t>(number(dev.substr(colon + 1)));
    d.is_partition = env.stat_no_follow(platform::join_path(dir, "partition")).ok();
    d.disk = d.name;
    if (d.is_partition) {
      // /sys/class/block/loop0p1 resolves to .../block/loop0/loop0p1.
      auto real = env.canonical_path(dir);
      if (real.ok()) d.disk = platform::file_name(platform::parent_directory(real.value()));
    }
    // sysfs counts 512-byte sectors whatever the device's own block size is: 2048 becomes
    // 1,048,576 bytes.
    d.size_bytes = number(attribute(env, dir, "size")) * 512;
    d.removable = attribute(env, dir, "removable") == "1";
    d.read_only = attribute(env, dir, "ro") == "1";
    if (!d.is_partition) {
      std::string rotational = attribute(env, dir, "queue/rotational");
      // Left unset when the attribute is missing, so unknown stays distinct from a "0".
      if (!rotational.empty()) d.rotational = rotational == "1";
    }
    d.serial = attribute(env, dir, "serial");
    if (d.serial.empty()) d.serial = attribute(env, dir, "device/serial");
    d.model = attribute(env, dir, "device/model");
    auto subsystem = env.canonical_path(platform::join_path(dir, "device/subsystem"));
    if (subsystem.ok()) d.subsystem = platform::file_name(subsystem.value());
    d.loop_backing_file = attribute(env, dir, "loop/backing_file");
    if (!d.is_partition) {
      d.scsi_wwid = attribute(env, dir, "device/wwid");
      d.usb = usb_device_of(env, dir);
      d.mmc_cid = attribute(env, dir, "device/cid");
      if (!d.mmc_cid.empty() || d.subsystem == "mmc") d.mmc_serial = attribute(env, dir, "device/serial");
      for (const char* id : {"wwid", "eui", "nguid"}) {
        if (std::string value = attribute(env, dir, id); !value.empty()) d.nvme_ids.push_back(std::move(value));
      }
    }
    d.holders = entries(env, platform::join_path(dir, "holders"));
    d.slaves = entries(env, platform::join_path(dir, "slaves"));
    out.push_back(std::move(d));
  }
  // Names compare byte by byte, so "sda10" comes before "sda2".
  std::sort(out.begin(), out.end(), [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return out;
}

}  // namespace holven::storage
