// The kernel's block devices as /sys/class/block shows them: whole disks and
// their partitions, with the attributes the inventory maps onto its records.
// Every read goes through the Env; a missing attribute reads as empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace holven::storage {

// The USB device a disk sits on: the nearest sysfs ancestor with idVendor.
struct UsbDeviceIds {
  std::string vendor;   // idVendor, four hexadecimal digits
  std::string product;  // idProduct
  std::string serial;   // its serial string, empty when it has none

  bool operator==(const UsbDeviceIds&) const = default;
};

struct BlockDevice {
  std::string name;             // kernel name: "vda", "loop0p1", "dm-0"
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  bool is_partition = false;
  std::string disk;             // the holding disk's name (its own name for a disk)
  std::uint64_t size_bytes = 0; // sysfs size x 512
  bool removable = false;
  bool read_only = false;
  std::optional<bool> rotational;  // disks only
  std::string serial;           // sysfs serial, else device/serial (trimmed)
  std::string model;            // device/model (trimmed)
  std::string subsystem;        // last component of device/subsystem ("virtio", "scsi"), or empty
  std::string loop_backing_file;  // loop devices: loop/backing_file, empty when unattached
  std::vector<std::string> holders;  // dm/md devices built on this one
  std::vector<std::string> slaves;   // devices this dm/md device is built on
  // Hardware ids of a disk (partitions leave them empty), the stand-ins for the
  // storage stack's persistent device id.
  std::string scsi_wwid;             // device/wwid: "naa.5000c500a1b2c3d4", "t10.ATA ..."
  std::optional<UsbDeviceIds> usb;   // set when the disk sits on a USB device
  std::string mmc_cid;               // an MMC/SD card's device/cid
  std::string mmc_serial;            // and its device/serial
  std::vector<std::string> nvme_ids;  // an NVMe namespace's wwid, eui, nguid, those present, in that order

  bool operator==(const BlockDevice&) const = default;
};

// The device number as the kernel's st_dev holds it.
std::uint64_t device_number(std::uint32_t major, std::uint32_t minor);
std::uint64_t block_device_number(const BlockDevice& device);

// Every entry of `sysfs_block_dir` (normally "/sys/class/block"), in name order.
Result<std::vector<BlockDevice>, platform::IoError> read_block_devices(
    platform::Env& env, const std::string& sysfs_block_dir = "/sys/class/block");

}  // namespace holven::storage
