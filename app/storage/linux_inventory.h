// The Linux inventory producer: the machine's disks and mounted volumes as
// WindowsDeviceRecord and WindowsVolumeRecord, built from sysfs, mountinfo,
// /proc/swaps, statvfs, udev's facts (lsblk) where present and the probed
// file-system facts (blkid -p).
//
// Gathering the facts touches the system; mapping them onto records is a
// pure function, so the mapping rules are tested on made-up machines:
//   - disks: whole block devices except zram, ram and unattached loops;
//     DiskNumber is the folded device number, the same in every process;
//   - volumes: a partition, or a disk without partitions, whose file-system
//     root is mounted; letters C for "/", then D... by mount path byte order,
//     none after Z; a mount is matched to its device by major:minor, and a
//     btrfs mount (an anonymous 0:NN) by its source, when that device holds
//     btrfs and is the only one with that file system's UUID;
//   - a disk holding "/", /boot or /boot/efi (through dm/md members too) is
//     the system and boot disk;
//   - a member in use beside its one lettered mount (another mount, a bind
//     mount, active swap, an open dm/md device above it) makes the disk's
//     mounts unsupported;
//   - a member's file-system facts are udev's (lsblk) completed by blkid -p,
//     and a UUID still missing is asked of the mounted file system itself;
//   - crypto_LUKS and BitLocker members are encrypted, and locked while no
//     device is open above them; a member whose type could not be probed
//     leaves the lock and encryption inventory incomplete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/inventory_records.h"
#include "app/storage/mountinfo.h"
#include "app/storage/sysfs_block.h"
#include "base/result.h"
#include "platform/command_runner.h"
#include "platform/env.h"

namespace holven::storage {

// What blkid -p says of one device. `readable` is false when the probe
// failed (permission, I/O); a readable device without a file system has an
// empty type.
struct ProbedFileSystem {
  bool readable = false;
  std::string type;
  std::string uuid;
  std::string label;
  std::string part_uuid;

  bool operator==(const ProbedFileSystem&) const = default;
};

// What udev knows of one device (lsblk's non-null columns).
struct UdevFacts {
  std::string transport;
  std::string serial;
  std::string model;
  std::string wwn;
  std::string fs_type;
  std::string uuid;
  std::string label;
  std::string part_uuid;

  bool operator==(const UdevFacts&) const = default;
};

struct LinuxStorageFacts {
  std::vector<BlockDevice> devices;
  std::vector<MountEntry> mounts;
  std::vector<std::string> active_swaps;               // device paths of /proc/swaps
  std::map<std::string, ProbedFileSystem> probes;      // by kernel name
  std::map<std::string, UdevFacts> udev;               // by kernel name
  std::map<std::string, std::uint64_t> mount_capacity; // statvfs total by mount path
  // The UUID a mounted file system reports itself (else "fsid:<hex>" of an
  // ext file system, folded from its UUID), by mount path: asked only where
  // neither udev nor the probe gave the member's UUID.
  std::map<std::string, std::string> mount_uuid;
  // The kernel name of the device a btrfs mount's source names, by source,
  // where the source is a link (/dev/mapper/x, /dev/disk/by-uuid/...).
  std::map<std::string, std::string> mount_sources;
};

// Whether the file system of `m` gives its files an anonymous device number
// (btrfs: 0:NN in mountinfo), so that its device is found by the mount's
// source instead.
bool mounted_by_source(const MountEntry& m);
// The kernel name of the device a mount's source names ("/dev/sdb1" gives
// "sdb1"; a link as `facts` resolved it), or "" for a source that names no
// device node.
std::string mount_source_device(const LinuxStorageFacts& facts, const MountEntry& m);

// Parses `blkid -p -o export` output (KEY=value lines).
ProbedFileSystem parse_blkid_export(std::string_view output);
// Parses the output of one `blkid -p -o export` run over several devices:
// one block per reported device, each opened by its DEVNAME line.
std::map<std::string, ProbedFileSystem> parse_blkid_export_by_device(std::string_view output);

// Runs `blkid -p -o export` over the given device paths, in that order.
using BlkidRun = std::function<platform::CommandOutcome(const std::vector<std::string>& paths)>;

// What blkid -p says of each of `paths` (nodes this process could open), by
// path, in as few runs as it allows: one run reports the devices in order
// and stops at the first it cannot report, which is judged alone as a run of
// its own would be (2 with nothing said: readable, nothing there; anything
// else: not readable); the next run starts after it. A run that does not
// end by itself (a device that hangs) leaves the devices it did not report
// to one run each, in parallel.
std::map<std::string, ProbedFileSystem> probe_file_systems(const std::vector<std::string>& paths,
                                                           const BlkidRun& run);
// Parses `lsblk -J -b` output (any columns) into facts by kernel name; null
// columns stay empty.
std::map<std::string, UdevFacts> parse_lsblk_json(std::string_view output);
// The device paths listed in /proc/swaps.
std::vector<std::string> parse_proc_swaps(std::string_view text);

// A 36-character UUID stays (lower-cased); other ids (FAT and NTFS serials,
// MBR partition ids) become a name-based UUID, 8-4-4-4-12, from a SHA-256 of
// our label and the ids. Nothing when there is no id.
std::optional<std::string> volume_uuid_from_ids(std::string_view uuid, std::string_view part_uuid);

// The bus word of a disk: udev's transport ("fc" becomes "Fibre Channel"),
// else "usb" for a disk on a USB device, "File Backed Virtual" for loops, "RAID" for dm/md, "Virtual" for virtio.
std::string bus_type_of(const BlockDevice& disk, std::string_view transport);

// The disk's `UniqueId`, standing for the storage stack's persistent device id
// (on Windows it carries a USB device's serial). The first of these that
// passes the hardware identifier rule on its own: udev's WWN, else the SCSI
// "naa." id from sysfs as "0x<hex>"; else, for a disk on USB, the USB
// device's ids as USB\VID_xxxx&PID_xxxx\<serial> (a card reader gives the
// reader's); else an MMC/SD card's cid, then its serial; else an NVMe
// namespace's wwid, eui, nguid. Empty when none passes: such a removable disk
// has no media identity.
std::string linux_unique_id(const BlockDevice& disk, std::string_view udev_wwn);

StorageInventory map_linux_storage(const LinuxStorageFacts& facts);

// The helper programs the producer runs; empty: not on this machine.
struct InventoryTools {
  std::string lsblk;
  std::string blkid;
};
// lsblk and blkid from the system folders (platform::system_tool).
InventoryTools system_inventory_tools();

// Which members blkid is asked about: every one (the disks' records need
// them all), or only those mounted (all the volume records read).
enum class ProbeScope { EveryMember, MountedMembers };

// Reads sysfs, mountinfo, /proc/swaps and statvfs through `env`, runs lsblk
// (when present), then blkid only for the members whose file-system type udev
// did not give and that this process can open (probe_file_systems), each run
// bounded by `deadline`. A refused probe leaves udev's facts and the rest of
// the record as they are.
Result<LinuxStorageFacts, std::string> gather_linux_storage_facts(
    platform::Env& env, std::chrono::milliseconds deadline, const InventoryTools& tools = system_inventory_tools(),
    ProbeScope scope = ProbeScope::EveryMember);

}  // namespace holven::storage
