/*
 * Builds the storage inventory in two stages. gather_linux_storage_facts does the input: it reads
 * the block devices and the mount table, asks lsblk and then blkid, and fills one
 * LinuxStorageFacts. map_linux_storage then derives the records from those facts alone, disks
 * first and volumes second, because a volume copies values from its disk's record. Facts about
 * devices are keyed by kernel name and facts about mounts by mount point, and both stages must
 * agree on these keys. What could not be read is carried along as unknown and not as absent.
 */
#include "app/storage/linux_inventory.h"

#include <algorithm>
#include <future>
#include <set>
#include <system_error>

#include "app/storage/classification.h"
#include "app/storage/storage_error.h"
#include "platform/command_runner.h"
#include "platform/file_info.h"
#include "platform/file_system_uuid.h"
#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/core/white_space.h"
#include "src/json/document.h"

namespace holven::storage {
namespace {

// Hashed ahead of the ids in volume_uuid_from_ids, so changing a single character here changes
// every derived volume UUID.
constexpr std::string_view kDerivedUuidLabel = "Holvenmarsh derived volume uuid v1";

// substr stops at the end of a shorter text, which then compares unequal, so no length check is
// needed first.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Memory-backed devices are left out, and so are loop devices with no file attached. Device-mapper
// and md devices pass and get a device record of their own beside the disks they are built on.
bool listed_as_disk(const BlockDevice& d) {
  if (d.is_partition) return false;
  if (starts_with(d.name, "zram") || starts_with(d.name, "ram")) return false;
  if (starts_with(d.name, "loop") && d.loop_backing_file.empty()) return false;
  return true;
}

bool is_encrypted_type(std::string_view type) { return type == "crypto_LUKS" || type == "BitLocker"; }

// Also the form in which active swaps are compared and in which a volume finds its disk's record,
// so these places depend on one spelling.
std::string device_path(const BlockDevice& d) { return "/dev/" + d.name; }

// lsblk prints null for a column it has no value for; that and a missing key both become the empty
// string.
std::string string_column(const json::Value& device, std::string_view key) {
  const json::Value* v = device.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Walks the tree lsblk prints, where partitions and mapped devices hang under their parents, into
// one flat map. A device listed under two parents, such as a mirror over two disks, is simply
// stored twice under the same key.
void collect_lsblk(const json::Value& list, std::map<std::string, UdevFacts>& out) {
  if (!list.is_array()) return;
  for (const json::Value& device : list.as_array()) {
    if (!device.is_object()) continue;
    // The kernel name comes first because the other facts use it: a mapped volume has the kernel
    // name dm-0 but is shown under its mapper name.
    std::string name = string_column(device, "kname");
    if (name.empty()) name = string_column(device, "name");
    UdevFacts f;
    f.transport = string_column(device, "tran");
    f.serial = string_column(device, "serial");
    f.model = string_column(device, "model");
    f.wwn = string_column(device, "wwn");
    f.fs_type = string_column(device, "fstype");
    f.uuid = string_column(device, "uuid");
    f.label = string_column(device, "label");
    f.part_uuid = string_column(device, "partuuid");
    // A row without a name is dropped, yet its children are still visited below.
    if (!name.empty()) out[name] = f;
    if (const json::Value* children = device.find("children")) collect_lsblk(*children, out);
  }
}

// The disk of `name` and, for a dm/md device, the disks of its members.
void holding_disks(const std::map<std::string, const BlockDevice*>& by_name, const std::string& name,
                   std::set<std::string>& disks, int depth = 0) {
  // For dm-0 built on sda2 this adds the disk of dm-0 and then, one level down, the disk of sda2.
  // The depth limit ends the recursion should the member lists ever form a loop; an unknown name
  // adds nothing.
  auto it = by_name.find(name);
  if (it == by_name.end() || depth > 16) return;
  const BlockDevice& d = *it->second;
  disks.insert(d.disk);
  for (const std::string& slave : d.slaves) holding_disks(by_name, slave, disks, depth + 1);
}

template <class T>
const T* find_in(const std::map<std::string, T>& map, const std::string& key) {
  // The pointer leads into the map, so it must not outlive it. A null result tells a missing key
  // apart from an empty value.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// What is known of a member's file system: the probe's facts, completed by
// udev's. A type from udev counts as read: the device need not be opened.
ProbedFileSystem file_system_of(const LinuxStorageFacts& facts, const std::string& name) {
  // Works on a copy, so the gathered facts stay as they were. Each empty value is filled on its
  // own: a probe that found a type but no label keeps its type and takes udev's label. A device
  // neither source knows stays not readable.
  const ProbedFileSystem* probe = find_in(facts.probes, name);
  ProbedFileSystem fs = probe != nullptr ? *probe : ProbedFileSystem{};
  if (const UdevFacts* udev = find_in(facts.udev, name)) {
    if (fs.type.empty()) fs.type = udev->fs_type;
    if (fs.uuid.empty()) fs.uuid = udev->uuid;
    if (fs.label.empty()) fs.label = udev->label;
    if (fs.part_uuid.empty()) fs.part_uuid = udev->part_uuid;
    if (!udev->fs_type.empty()) fs.readable = true;
  }
  return fs;
}

// The device of mount `m`: the one of its major:minor, or, for btrfs, the
// one its source names, when that device holds btrfs (by its probed type)
// and no other device has that file system's UUID: a file system spread
// over several devices stands for no one disk.
const BlockDevice* device_of_mount(const LinuxStorageFacts& facts,
                                   const std::map<std::uint64_t, const BlockDevice*>& by_number,
                                   const std::map<std::string, const BlockDevice*>& by_name, const MountEntry& m) {
  // The usual case: the mount table gives the number of the device itself. A btrfs mount shows an
  // anonymous number with major 0, which belongs to no block device, so it takes the longer way
  // below.
  if (!mounted_by_source(m)) {
    auto it = by_number.find(device_number(m.major, m.minor));
    return it == by_number.end() ? nullptr : it->second;
  }
  auto it = by_name.find(mount_source_device(facts, m));
  if (it == by_name.end()) return nullptr;
  const ProbedFileSystem fs = file_system_of(facts, it->second->name);
  if (fs.type != "btrfs" || fs.uuid.empty()) return nullptr;
  // With sda1 and sdb1 both holding btrfs under one UUID, neither is returned, and the mount gets
  // no letter and no volume record.
  for (const BlockDevice& other : facts.devices) {
    if (other.name == it->second->name) continue;
    const ProbedFileSystem other_fs = file_system_of(facts, other.name);
    if (other_fs.type == "btrfs" && other_fs.uuid == fs.uuid) return nullptr;
  }
  return it->second;
}

// One mounted file-system root with a letter.
struct LetteredMount {
  // Both pointers lead into the facts being mapped and own nothing, so the facts have to outlive
  // this value.
  const BlockDevice* device;
  const MountEntry* mount;
  char letter;
};

}  // namespace

bool mounted_by_source(const MountEntry& m) { return m.major == 0 && m.fs_type == "btrfs"; }

// A link resolved while gathering wins. Otherwise only a plain node is accepted: "/dev/sda2" gives
// "sda2", while "/dev/mapper/home" gives an empty name because of the further slash, and so does a
// source outside /dev.
std::string mount_source_device(const LinuxStorageFacts& facts, const MountEntry& m) {
  if (const std::string* resolved = find_in(facts.mount_sources, m.source)) return *resolved;
  constexpr std::string_view kDev = "/dev/";
  if (!starts_with(m.source, kDev)) return {};
  std::string name = m.source.substr(kDev.size());
  return name.empty() || name.find('/') != std::string::npos ? std::string() : name;
}

// Marked readable even when no known key follows, since having a report at all means that the
// device could be read. A line is split at its first '=', so "LABEL=a=b" gives the label "a=b";
// lines without one are skipped.
ProbedFileSystem parse_blkid_export(std::string_view output) {
  ProbedFileSystem p;
  p.readable = true;
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (key == "TYPE") p.type = value;
    else if (key == "UUID") p.uuid = value;
    else if (key == "LABEL") p.label = value;
    else if (key == "PART_ENTRY_UUID") p.part_uuid = value;
  }
  return p;
}

// Cuts the report into blocks, each starting at a DEVNAME line, and parses each block as a report
// of one device.
std::map<std::string, ProbedFileSystem> parse_blkid_export_by_device(std::string_view output) {
  std::map<std::string, ProbedFileSystem> out;
  constexpr std::string_view kDevName = "DEVNAME=";
  std::string device;
  std::size_t block = 0;
  // Stores the block that is open, if there is one: text before the first DEVNAME line belongs to
  // no device and is dropped. It runs at each new DEVNAME line and once more after the loop,
  // without which the last device would be lost.
  auto close_block = [&](std::size_t end) {
    if (!device.empty()) out[device] = parse_blkid_export(output.substr(block, end - block));
  };
  std::size_t pos = 0;
  while (pos < output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    if (line.substr(0, kDevName.size()) == kDevName) {
      close_block(pos);
      device = std::string(line.substr(kDevName.size()));
      block = pos;
    }
    pos = end + 1;
  }
  close_block(output.size());
  return out;
}

namespace {

// How one device's own blkid run is judged: 0: found; 2 with nothing said:
// nothing there; anything else: not readable.
ProbedFileSystem judged_alone(const platform::CommandOutcome& outcome) {
  ProbedFileSystem result;
  const auto* exited = std::get_if<platform::CommandExited>(&outcome);
  if (exited != nullptr && exited->exit_code == 0) {
    result = parse_blkid_export(exited->standard_output);
  } else if (exited != nullptr && exited->exit_code == 2 && exited->standard_error.empty()) {
    result.readable = true;
  }
  return result;
}

}  // namespace

// Probes many devices with as few runs as possible, relying on a run that stops at the first
// device it has nothing to report for. With a, b, c, d and a report on a and b, the exit status is
// taken as the verdict on c, and the next run is given only d. Each round settles at least one
// path, so the loop ends. If a run does not exit by itself, the paths left are probed singly.
std::map<std::string, ProbedFileSystem> probe_file_systems(const std::vector<std::string>& paths,
                                                           const BlkidRun& run) {
  std::map<std::string, ProbedFileSystem> out;
  std::size_t next = 0;
  while (next < paths.size()) {
    std::vector<std::string> rest(paths.begin() + static_cast<std::ptrdiff_t>(next), paths.end());
    platform::CommandOutcome outcome = run(rest);
    const auto* exited = std::get_if<platform::CommandExited>(&outcome);
    if (exited == nullptr) {
      // Killed at its deadline, its buffered output lost: which device hung
      // cannot be told, so each left gets its own bounded run, a few at a time.
      constexpr std::size_t kParallelHelpers = 8;
      // Twenty paths left over make batches of 8, 8 and 4, and a batch is finished before the next
      // one starts.
      for (std::size_t start = 0; start < rest.size(); start += kParallelHelpers) {
        std::vector<std::future<platform::CommandOutcome>> running;
        std::size_t end = std::min(rest.size(), start + kParallelHelpers);
        try {
          for (std::size_t i = start; i < end; ++i) {
            // The path is copied into the task, while run is only referenced, which holds because
            // each future is collected before this function returns. run is therefore called from
            // several threads at once.
            running.push_back(std::async(std::launch::async, [&run, path = rest[i]] { return run({path}); }));
          }
        } catch (const std::system_error&) {
          // Without a thread the device stays unprobed (not readable).
        }
        // Tasks are started in order and a failure ends the starting, so running.size() divides
        // the batch: the paths before it have a result to wait for, those after it get the
        // default.
        for (std::size_t i = 0; i < running.size(); ++i) out[rest[start + i]] = judged_alone(running[i].get());
        for (std::size_t i = start + running.size(); i < end; ++i) out[rest[i]] = ProbedFileSystem{};
      }
      return out;
    }
    std::map<std::string, ProbedFileSystem> reported = parse_blkid_export_by_device(exited->standard_output);
    std::size_t stop = 0;
    // Only an unbroken lead of reported paths is taken, in the order asked, so that the first gap
    // is the device the exit status speaks of.
    while (stop < rest.size() && reported.count(rest[stop]) != 0) {
      out[rest[stop]] = reported[rest[stop]];
      ++stop;
    }
    if (stop == rest.size()) break;
    // The run stopped at this device: its status and words are its own.
    ProbedFileSystem& stopped = out[rest[stop]];
    stopped = ProbedFileSystem{};
    if (exited->exit_code == 2 && exited->standard_error.empty()) stopped.readable = true;
    next += stop + 1;
  }
  return out;
}

// Text that is not valid JSON gives an empty map, the same as having no udev facts; the devices
// are then left to the blkid probe.
std::map<std::string, UdevFacts> parse_lsblk_json(std::string_view output) {
  std::map<std::string, UdevFacts> out;
  auto document = json::parse_value(output);
  if (!document.ok()) return out;
  if (const json::Value* list = document.value().find("blockdevices")) collect_lsblk(*list, out);
  return out;
}

// Takes the first column of each line after the heading. The kernel writes a blank inside a name
// as an octal escape, so cutting at the first blank is right and the escapes are undone
// afterwards. With nothing but a heading the list is empty.
std::vector<std::string> parse_proc_swaps(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = text.find('\n');  // the heading line
  while (pos != std::string_view::npos && pos + 1 < text.size()) {
    std::size_t start = pos + 1;
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t gap = line.find_first_of(" \t");
    std::string_view name = line.substr(0, gap);
    if (!name.empty()) out.push_back(unescape_mount_text(name));
    pos = end;
  }
  return out;
}

// A full UUID of 36 characters is kept in canonical form. Shorter ids, such as the "1A2B-3C4D" of
// a FAT volume, are hashed together with the partition's id into a stable text of the same shape.
// With neither id there is no UUID, as a hash of nothing would be shared by all such volumes.
std::optional<std::string> volume_uuid_from_ids(std::string_view uuid, std::string_view part_uuid) {
  if (uuid.size() == 36) {
    if (auto canonical = parse_volume_guid(uuid)) return canonical;
  }
  if (uuid.empty() && part_uuid.empty()) return std::nullopt;
  platform::Sha256 hasher;
  hasher.update(kDerivedUuidLabel);
  for (std::string_view id : {uuid, part_uuid}) {
    if (id.empty()) continue;
    // The length is given because the literal is a zero byte, which would otherwise end it. The
    // byte keeps the ids apart: "ab" with "c" does not hash like "abc" alone.
    hasher.update("\0", 1);
    hasher.update(id);
  }
  // Uses the first 32 of the digest's 64 hex digits, grouped 8-4-4-4-12.
  std::string hex = hasher.finish_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

// Tries the sources in a fixed order: udev's WWN, the WWN from sysfs, the USB ids, the MMC ids,
// the NVMe ids. The first one accepted wins, and an empty result means no usable identity.
// Changing the order would give the same disk another identity.
std::string linux_unique_id(const BlockDevice& disk, std::string_view udev_wwn) {
  // udev writes a WWN as 0x<hex>, sysfs as naa.<hex>: the rule judges the
  // digits (a "0x" would make an all-zero WWN pass), the result has one form.
  std::string_view udev_digits = udev_wwn;
  if (starts_with(udev_digits, "0x")) udev_digits.remove_prefix(2);
  if (normalize_hardware_identifier(udev_digits)) return std::string(trim_white_space(udev_wwn));
  if (starts_with(disk.scsi_wwid, "naa.")) {
    if (auto wwn = normalize_hardware_identifier(disk.scsi_wwid.substr(4))) return "0x" + *wwn;
  }
  if (disk.usb) {
    // The serial must pass alone: a placeholder serial wrapped in the model's
    // ids would be one identity shared by every stick of that model.
    auto serial = normalize_hardware_identifier(disk.usb->serial);
    // Returns at once: a USB disk with an unusable serial ends without an identity and does not go
    // on to the sources below.
    if (!serial) return {};
    return "USB\\VID_" + ascii_upper(disk.usb->vendor) + "&PID_" + ascii_upper(disk.usb->product) + "\\" + *serial;
  }
  for (const std::string* id : {&disk.mmc_cid, &disk.mmc_serial}) {
    if (auto accepted = normalize_hardware_identifier(*id)) return *accepted;
  }
  for (const std::string& id : disk.nvme_ids) {
    if (auto accepted = normalize_hardware_identifier(id)) return *accepted;
  }
  return {};
}

// udev's transport comes first because it is the finer answer: a SATA disk sits in the kernel's
// scsi subsystem, so without udev it is reported as "scsi". The rest works from what the kernel
// alone tells, and an empty result means unknown.
std::string bus_type_of(const BlockDevice& disk, std::string_view transport) {
  if (transport == "fc") return "Fibre Channel";
  if (!transport.empty()) return std::string(transport);
  if (disk.usb) return "usb";
  if (starts_with(disk.name, "loop")) return "File Backed Virtual";
  if (starts_with(disk.name, "dm-") || starts_with(disk.name, "md")) return "RAID";
  if (disk.subsystem == "virtio") return "Virtual";
  if (disk.subsystem == "nvme" || disk.subsystem == "mmc" || disk.subsystem == "scsi") return disk.subsystem;
  return {};
}

// Does no input of its own, so equal facts give equal records. The order of the steps matters:
// mounts are tied to devices, letters are handed out, device records are built with those letters,
// and volume records are made last from the finished device records.
StorageInventory map_linux_storage(const LinuxStorageFacts& facts) {
  std::map<std::string, const BlockDevice*> by_name;
  std::map<std::uint64_t, const BlockDevice*> by_number;
  for (const BlockDevice& d : facts.devices) {
    by_name[d.name] = &d;
    by_number[block_device_number(d)] = &d;
  }
  auto device_of = [&](const MountEntry& m) { return device_of_mount(facts, by_number, by_name, m); };

  // The system disks: those holding "/", /boot or /boot/efi.
  std::set<std::string> system_disks;
  // holding_disks follows mapped devices down, so with "/" on dm-0 over nvme0n1p3 both dm-0's disk
  // and nvme0n1 count as system disks.
  for (const MountEntry& m : facts.mounts) {
    if (m.mount_point != "/" && m.mount_point != "/boot" && m.mount_point != "/boot/efi") continue;
    if (const BlockDevice* d = device_of(m)) holding_disks(by_name, d->name, system_disks);
  }

  // Each device's mounts; its lettered mount is the first whole-root mount in path order.
  std::map<std::string, std::vector<const MountEntry*>> mounts_of;
  for (const MountEntry& m : facts.mounts) {
    if (const BlockDevice* d = device_of(m)) mounts_of[d->name].push_back(&m);
  }
  std::vector<std::pair<const BlockDevice*, const MountEntry*>> roots;
  for (auto& [name, mounts] : mounts_of) {
    // Sorting first makes the choice independent of the order of mounting. Only a mount whose root
    // is "/" qualifies: a bind mount or a subvolume shows just a part of the file system, and a
    // device with nothing else mounted gets no letter.
    std::sort(mounts.begin(), mounts.end(),
              [](const MountEntry* a, const MountEntry* b) { return a->mount_point < b->mount_point; });
    for (const MountEntry* m : mounts) {
      if (m->root == "/") {
        roots.emplace_back(by_name[name], m);
        break;
      }
    }
  }
  std::sort(roots.begin(), roots.end(),
            [](const auto& a, const auto& b) { return a.second->mount_point < b.second->mount_point; });
  std::vector<LetteredMount> lettered;
  // C is kept for "/", the others follow in path order: "/", "/home" and "/mnt/data" become C, D
  // and E. A letter thus belongs to the present set of mounts and can move when one is added.
  // After Z no more are given, and such a mount counts as an unlettered one below.
  char next = 'D';
  for (const auto& [device, mount] : roots) {
    if (mount->mount_point == "/") {
      lettered.push_back({device, mount, 'C'});
    } else if (next <= 'Z') {
      lettered.push_back({device, mount, next++});
    }
  }
  auto letter_of = [&](const std::string& name) -> const LetteredMount* {
    for (const LetteredMount& l : lettered) {
      if (l.device->name == name) return &l;
    }
    return nullptr;
  };

  StorageInventory out;
  std::map<std::string, const WindowsDeviceRecord*> record_of_disk;
  out.devices.reserve(facts.devices.size());
  for (const BlockDevice& disk : facts.devices) {
    if (!listed_as_disk(disk)) continue;
    const UdevFacts* udev = find_in(facts.udev, disk.name);
    WindowsDeviceRecord r;
    // Derived from the kernel's device number, not from the position in the list. Volumes copy it
    // from this record, which is what ties the two lists together.
    r.disk_number = platform::fold_device_serial(block_device_number(disk));
    // udev's model is preferred, then the kernel's, then the device name, so there is something to
    // show even for a disk without a model.
    r.friendly_name = udev != nullptr && !udev->model.empty() ? udev->model : disk.model;
    if (r.friendly_name.empty()) r.friendly_name = disk.name;
    r.size_bytes = disk.size_bytes;
    r.unique_id = linux_unique_id(disk, udev != nullptr ? udev->wwn : std::string_view());
    r.serial_number = udev != nullptr && !udev->serial.empty() ? udev->serial : disk.serial;
    r.is_read_only = disk.read_only;
    r.is_system = r.is_boot = system_disks.count(disk.name) != 0;
    r.bus_type = bus_type_of(disk, udev != nullptr ? udev->transport : std::string_view());
    if (disk.rotational) r.media_type = *disk.rotational ? "HDD" : "SSD";
    // A size of 0 is what a card reader without a card reports.
    r.operational_status = disk.size_bytes == 0 ? "No Media" : "Online";
    r.mount_inventory_complete = true;

    // The members that carry file systems: the partitions, or the disk itself.
    std::vector<const BlockDevice*> members;
    for (const BlockDevice& d : facts.devices) {
      if (d.is_partition && d.disk == disk.name) members.push_back(&d);
    }
    // A disk without partitions stands in as its own member if it holds a file system, is mounted,
    // or could not be read. Only a disk that was read and found blank has no members, and so
    // has_partitions stays false for it alone.
    if (members.empty()) {
      ProbedFileSystem own = file_system_of(facts, disk.name);
      if (!own.readable || !own.type.empty() || mounts_of.count(disk.name) != 0) {
        members.push_back(&disk);
      }
    }
    r.has_partitions = !members.empty();
    r.lock_inventory_complete = true;
    // Together these give three answers. One encrypted member makes it true even if another could
    // not be read; all members read and none encrypted makes it false; otherwise, or with no
    // members, the value stays unset.
    bool encryption_known = !members.empty();
    bool encrypted = false;
    std::set<std::string> roots_of_disk;
    for (const BlockDevice* member : members) {
      ProbedFileSystem fs = file_system_of(facts, member->name);
      // A holder is a device built on top of this one. For an encrypted member it means that the
      // container is open, so the member is not counted as locked.
      bool in_use_above = !member->holders.empty();
      if (!fs.readable) {
        r.lock_inventory_complete = false;
        encryption_known = false;
      } else if (is_encrypted_type(fs.type)) {
        encrypted = true;
        if (!in_use_above) r.has_locked_volume = true;
      }
      const LetteredMount* letter = letter_of(member->name);
      // The set sorts the roots and removes duplicates; lettered mounts are written like "D:\",
      // the others by their mount path.
      if (letter != nullptr) roots_of_disk.insert(std::string(1, letter->letter) + ":\\");
      std::size_t other_mounts = 0;
      for (const MountEntry* m : mounts_of[member->name]) {
        // Compared by address, so a second mount of the same file system still counts as another
        // mount.
        if (letter != nullptr && m == letter->mount) continue;
        ++other_mounts;
        roots_of_disk.insert(m->mount_point);
      }
      bool swapping =
          std::find(facts.active_swaps.begin(), facts.active_swaps.end(), device_path(*member)) != facts.active_swaps.end();
      // A mount without a letter, active swap or a device on top all mean that the member is in
      // use in a way its letter does not show.
      if (other_mounts != 0 || swapping || in_use_above) r.has_unsupported_mounts = true;
    }
    if (encryption_known || encrypted) r.contains_encrypted_volume = encrypted;
    r.mount_roots.assign(roots_of_disk.begin(), roots_of_disk.end());
    r.platform.device_path = device_path(disk);
    out.devices.push_back(std::move(r));
  }

  // The mounts were sorted by path and "/" sorts first, so the volumes come out in the order of
  // their letters.
  for (const LetteredMount& l : lettered) {
    const BlockDevice& member = *l.device;
    auto disk_it = by_name.find(member.disk);
    // A mount on a device that is not listed, such as a formatted zram, has used up a letter but
    // gets no volume record.
    if (disk_it == by_name.end() || !listed_as_disk(*disk_it->second)) continue;
    const BlockDevice& disk = *disk_it->second;
    const WindowsDeviceRecord* disk_record = nullptr;
    for (const WindowsDeviceRecord& r : out.devices) {
      if (r.platform.device_path == device_path(disk)) disk_record = &r;
    }
    if (disk_record == nullptr) continue;
    ProbedFileSystem fs = file_system_of(facts, member.name);
    // The UUID asked of the mounted file system is only a stand-by for when neither blkid nor udev
    // gave one.
    if (fs.uuid.empty()) {
      if (const std::string* own = find_in(facts.mount_uuid, l.mount->mount_point)) fs.uuid = *own;
    }
    // mountinfo names an ntfs-3g mount "fuseblk": only a probed type is the file system's name.
    if (fs.type.empty() && l.mount->fs_type != "fuseblk") fs.type = l.mount->fs_type;

    WindowsVolumeRecord v;
    v.disk_number = disk_record->disk_number;
    v.drive_letter = std::string(1, l.letter);
    v.label = fs.label;
    v.file_system = fs.type;
    if (const std::uint64_t* total = find_in(facts.mount_capacity, l.mount->mount_point)) v.capacity_bytes = *total;
    v.disk_size_bytes = disk.size_bytes;
    v.volume_uuid = volume_uuid_from_ids(fs.uuid, fs.part_uuid);
    // Speaks of the disk, not of the mount: a file system mounted "ro" on a writable disk is not
    // read-only here and shows it only in mount_options.
    v.is_read_only = disk.read_only;
    v.is_boot = v.is_system = disk_record->is_system || l.mount->mount_point == "/" ||
                              l.mount->mount_point == "/boot" || l.mount->mount_point == "/boot/efi";
    v.bus_type = disk_record->bus_type;
    v.media_type = disk_record->media_type;
    v.drive_type = disk.removable ? "Removable" : "Fixed";
    v.disk_unique_id = disk_record->unique_id;
    v.disk_serial_number = disk_record->serial_number;
    // Left unset when nothing could read the member, as "not encrypted" would then be a guess.
    if (fs.readable) v.encrypted = is_encrypted_type(fs.type);
    v.platform.mount_path = l.mount->mount_point;
    v.platform.device_path = device_path(member);
    v.platform.device_bytes = member.size_bytes;
    v.platform.mount_file_system = l.mount->fs_type;
    v.platform.mount_options = l.mount->options;
    if (!l.mount->super_options.empty()) v.platform.mount_options += "," + l.mount->super_options;
    out.volumes.push_back(std::move(v));
  }
  return out;
}

// A tool that is not found becomes an empty path, which gather_linux_storage_facts takes as the
// sign to skip that step.
InventoryTools system_inventory_tools() {
  return InventoryTools{platform::system_tool("lsblk").value_or(""), platform::system_tool("blkid").value_or("")};
}

// Only the device list and the mount table are indispensable, and failing to read either ends the
// call. The other sources may fail, and their facts then stay empty. lsblk has to run before the
// probe list is made, since its answers decide which devices blkid is spared.
Result<LinuxStorageFacts, std::string> gather_linux_storage_facts(platform::Env& env,
                                                                  std::chrono::milliseconds deadline,
                                                                  const InventoryTools& tools, ProbeScope scope) {
  LinuxStorageFacts facts;
  auto devices = read_block_devices(env);
  if (!devices.ok()) return Err("Could not list block devices: " + platform::os_error_text(devices.error()));
  facts.devices = std::move(devices).value();
  auto mounts = read_mountinfo(env);
  if (!mounts.ok()) return Err("Could not read the mount table: " + platform::os_error_text(mounts.error()));
  facts.mounts = std::move(mounts).value();
  if (auto swaps = read_small_file(env, "/proc/swaps"); swaps.ok()) facts.active_swaps = parse_proc_swaps(swaps.value());
  // A btrfs mount names its device only by its source, which may be a link.
  for (const MountEntry& m : facts.mounts) {
    // Each source is resolved once. A link such as /dev/mapper/home becomes the kernel name it
    // leads to, dm-0 for example, under which the device is known elsewhere.
    if (!mounted_by_source(m) || !starts_with(m.source, "/dev/") || facts.mount_sources.count(m.source) != 0) continue;
    if (auto resolved = env.canonical_path(m.source); resolved.ok() && starts_with(resolved.value(), "/dev/")) {
      facts.mount_sources[m.source] = platform::file_name(resolved.value());
    }
  }
  auto mounted_on = [&](const MountEntry& m, const BlockDevice& d) {
    if (mounted_by_source(m)) return mount_source_device(facts, m) == d.name;
    return m.major == d.major && m.minor == d.minor;
  };

  // udev's facts first: lsblk reads them from udev's database without opening
  // a device. Without udev it leaves them empty. Only the columns read below:
  // every column (-O) costs lsblk several times as much on a machine with
  // many devices.
  if (!tools.lsblk.empty()) {
    platform::CommandOutcome lsblk = platform::run_command(
        {tools.lsblk, {"-J", "-b", "-o", "NAME,KNAME,TRAN,SERIAL,MODEL,WWN,FSTYPE,UUID,LABEL,PARTUUID"}}, deadline);
    // If lsblk fails or runs out of time the map stays empty, and more devices go to blkid below.
    if (auto* exited = std::get_if<platform::CommandExited>(&lsblk); exited != nullptr && exited->exit_code == 0) {
      facts.udev = parse_lsblk_json(exited->standard_output);
    }
  }

  // blkid -p (it needs read access to the device) only for the members whose
  // type udev did not give: every partition, and each listed disk without
  // partitions. A member this process cannot open would refuse the probe
  // alike, so it is not probed: for a user without access to the disks that
  // spares one refused blkid per device on every refresh.
  std::vector<std::string> probed;
  std::map<std::string, std::string> probed_names;  // kernel name by device path
  for (const BlockDevice& d : facts.devices) {
    bool member = d.is_partition;
    if (!d.is_partition && listed_as_disk(d)) {
      member = std::none_of(facts.devices.begin(), facts.devices.end(),
                            [&](const BlockDevice& p) { return p.is_partition && p.disk == d.name; });
    }
    const UdevFacts* udev = find_in(facts.udev, d.name);
    if (!member || (udev != nullptr && !udev->fs_type.empty())) continue;
    // A member skipped for this reason has no probe entry, so unless udev knows its type the
    // mapping treats it as not readable, not as blank.
    if (scope == ProbeScope::MountedMembers &&
        std::none_of(facts.mounts.begin(), facts.mounts.end(), [&](const MountEntry& m) { return mounted_on(m, d); })) {
      continue;
    }
    if (env.may_read(device_path(d))) {
      probed.push_back(device_path(d));
      // blkid reports by path while facts.probes is keyed by kernel name; this map leads back.
      probed_names[probed.back()] = d.name;
    } else {
      facts.probes[d.name] = ProbedFileSystem{};
    }
  }
  if (!probed.empty()) {
    std::map<std::string, ProbedFileSystem> found;
    if (!tools.blkid.empty()) {
      // A run that hangs is followed by one run of each device it left, so
      // each run gets half the helper's deadline: a device whose reads never
      // end costs one deadline in all, as a probe of it alone would.
      found = probe_file_systems(probed, [&](const std::vector<std::string>& paths) {
        std::vector<std::string> arguments = {"-p", "-o", "export"};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        return platform::run_command({tools.blkid, std::move(arguments)}, deadline / 2);
      });
    }
    // Looking up a path that has no result creates a default entry, so without a blkid tool each
    // device on the list is recorded as not readable.
    for (const std::string& path : probed) facts.probes[probed_names[path]] = found[path];
  }

  for (const MountEntry& m : facts.mounts) {
    // Capacity and UUID are gathered only for whole-root mounts, as only those can get a letter
    // and a volume record.
    if (m.root != "/") continue;
    auto device = std::find_if(facts.devices.begin(), facts.devices.end(),
                               [&](const BlockDevice& d) { return mounted_on(m, d); });
    if (device == facts.devices.end()) continue;
    if (auto space = env.free_space(m.mount_point); space.ok()) facts.mount_capacity[m.mount_point] = space.value().total_bytes;
    // Helps chiefly a user who may not open the device: the mounted file system can be asked
    // through its mount point without reading the disk.
    if (file_system_of(facts, device->name).uuid.empty()) {
      if (auto own = platform::mounted_file_system_uuid(m.mount_point)) {
        facts.mount_uuid[m.mount_point] = *own;
      } else if (m.fs_type == "ext2" || m.fs_type == "ext3" || m.fs_type == "ext4") {
        // Older kernels do not tell the UUID; ext's fsid is folded from it.
        if (auto fsid = platform::mounted_file_system_fsid(m.mount_point)) facts.mount_uuid[m.mount_point] = "fsid:" + *fsid;
      }
    }
  }
  return facts;
}

}  // namespace holven::storage
