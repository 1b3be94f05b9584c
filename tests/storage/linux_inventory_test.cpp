/*
 * Checks the path from Linux's own storage reports to the inventory of disks and volumes. Text
 * from blkid, lsblk and the swap table is parsed first; then a made-up machine's facts are mapped
 * to records with letters, UUIDs and lock state; last, facts are gathered from the running machine
 * with small scripts standing in for lsblk and blkid. The mapping tests change a fresh Machine
 * before calling map(), so no case sees another's changes. The gathering tests depend on what the
 * host has mounted, and two of them skip when it offers nothing to check.
 */
#include "app/storage/linux_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/file_info.h"
#include "platform/forwarding_env.h"
#include "platform/sha256.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

TEST(ProbeOutputs, BlkidLsblkAndSwaps) {
  // The expected values stand in the order readable, type, UUID, label, partition UUID, which
  // differs from the order of the lines in the text.
  EXPECT_EQ(parse_blkid_export("DEVNAME=/dev/loop0p2\nUUID=1C3A3B5F2FA0F297\nTYPE=ntfs\nLABEL=My Data\n"
                               "PART_ENTRY_UUID=129088b5-02\n"),
            (ProbedFileSystem{true, "ntfs", "1C3A3B5F2FA0F297", "My Data", "129088b5-02"}));
  // The nested partition must come out as an entry of its own beside its disk, both keyed by
  // kname, and a JSON null must become an empty string.
  auto udev = parse_lsblk_json(
      R"({"blockdevices":[{"kname":"sda","tran":"usb","serial":"S1","model":"Stick","wwn":null,)"
      R"("children":[{"kname":"sda1","fstype":"vfat","uuid":"FCD2-6FA4","label":null,"partuuid":"129088b5-01"}]}]})");
  ASSERT_EQ(udev.size(), 2u);
  EXPECT_EQ(udev["sda"].transport, "usb");
  EXPECT_EQ(udev["sda"].wwn, "");
  EXPECT_EQ(udev["sda1"].part_uuid, "129088b5-01");
  EXPECT_TRUE(parse_lsblk_json("not json").empty());
  // A blank line ends one device's block, and DEVNAME becomes the key. The second block has no
  // UUID, which must stay empty and not be carried over from the first.
  auto several = parse_blkid_export_by_device(
      "DEVNAME=/dev/loop0\nUUID=21b6caab-51f6-45cc-b737-cc2a34e30c10\nTYPE=ext4\n\n"
      "DEVNAME=/dev/loop2\nTYPE=ntfs\nLABEL=Two\n");
  ASSERT_EQ(several.size(), 2u);
  EXPECT_EQ(several["/dev/loop0"], (ProbedFileSystem{true, "ext4", "21b6caab-51f6-45cc-b737-cc2a34e30c10", "", ""}));
  EXPECT_EQ(several["/dev/loop2"], (ProbedFileSystem{true, "ntfs", "", "Two", ""}));
  EXPECT_TRUE(parse_blkid_export_by_device("").empty());
  // The heading line is not a swap area, and \040 is the octal escape for a space (octal 40 is
  // 32), so the second path reads "/swap file".
  EXPECT_EQ(parse_proc_swaps("Filename\tType\tSize\tUsed\tPriority\n/dev/loop4  partition\t1020\t0\t-2\n"
                             "/swap\\040file file 10 0 -3\n"),
            (std::vector<std::string>{"/dev/loop4", "/swap file"}));
}

// Works out the expected derived UUID independently of the code under test: SHA-256 over a fixed
// label and the ids that are present, in order, cut to the shape of a UUID. A change to the label,
// the separator or the order would give existing volumes new UUIDs.
std::string derived(std::string_view a, std::string_view b) {
  platform::Sha256 h;
  h.update("Holvenmarsh derived volume uuid v1");
  for (std::string_view id : {a, b}) {
    // An empty id adds neither a separator nor bytes.
    if (id.empty()) continue;
    // The length is given because "\0" read as a C string would be empty and add no separator.
    h.update("\0", 1);
    h.update(id);
  }
  std::string x = h.finish_hex();
  // The first 32 of the 64 hex digits are used, in groups of 8, 4, 4, 4 and 12.
  return x.substr(0, 8) + "-" + x.substr(8, 4) + "-" + x.substr(12, 4) + "-" + x.substr(16, 4) + "-" + x.substr(20, 12);
}

TEST(VolumeUuid, KeptOrDerived) {
  // A file system id that already is a UUID is kept, only lower-cased, and the partition's id
  // plays no part in it.
  EXPECT_EQ(volume_uuid_from_ids("0B7F44C5-98D2-4B7E-9E4A-6C1E0B2F6A11", "129088b5-01"),
            "0b7f44c5-98d2-4b7e-9e4a-6c1e0b2f6a11");
  // The short FAT and NTFS ids are not UUIDs, so they are hashed together with the partition's id
  // when there is one.
  EXPECT_EQ(volume_uuid_from_ids("FCD2-6FA4", "129088b5-01"), derived("FCD2-6FA4", "129088b5-01"));
  EXPECT_EQ(volume_uuid_from_ids("1C3A3B5F2FA0F297", ""), derived("1C3A3B5F2FA0F297", ""));
  EXPECT_EQ(volume_uuid_from_ids("", "129088b5-01"), derived("", "129088b5-01"));
  EXPECT_NE(volume_uuid_from_ids("FCD2-6FA4", ""), volume_uuid_from_ids("FCD2-6FA5", ""));
  // With no id at all there is nothing to derive from, and no UUID is made up.
  EXPECT_EQ(volume_uuid_from_ids("", ""), std::nullopt);
  // 36 characters that are not a UUID are an id like any other.
  EXPECT_EQ(volume_uuid_from_ids(std::string(36, 'z'), ""), derived(std::string(36, 'z'), ""));
}

// A made-up machine: a virtio system disk, a partitioned USB stick, a
// file-backed loop, a LUKS disk, an unattached loop and zram.
struct Machine {
  // Open to the tests, which change it before they call map().
  LinuxStorageFacts facts;

  // A whole disk names itself as its disk, which is how it differs from a partition. Its size is 1
  // GiB.
  static BlockDevice disk(std::string name, std::uint32_t major, std::uint32_t minor, std::string subsystem = "") {
    BlockDevice d;
    d.name = name;
    d.disk = name;
    d.major = major;
    d.minor = minor;
    d.size_bytes = 1ull << 30;
    d.rotational = false;
    d.subsystem = subsystem;
    return d;
  }
  // Starts as a whole disk and is then pointed at its parent. The size becomes 512 MiB, so that a
  // test can tell the partition's size from the disk's.
  static BlockDevice part(std::string name, std::string disk, std::uint32_t major, std::uint32_t minor) {
    BlockDevice d = Machine::disk(name, major, minor);
    d.is_partition = true;
    d.disk = disk;
    // The medium is a fact of the disk, so the partition is left without a value instead of a
    // copied "false".
    d.rotational.reset();
    d.size_bytes = 1ull << 29;
    return d;
  }
  // Capacity is kept by mount path and not by device, so each path needs its own entry even when
  // two show the same file system.
  void mount(std::uint32_t major, std::uint32_t minor, std::string root, std::string at, std::string type,
             std::uint64_t capacity) {
    facts.mounts.push_back({major, minor, root, at, "rw,relatime", type, "src"});
    facts.mount_capacity[at] = capacity;
  }

  Machine() {
    BlockDevice vda = disk("vda", 254, 0, "virtio");
    vda.serial = "96663166825124";
    vda.rotational = true;
    BlockDevice sdb = disk("sdb", 8, 16, "scsi");
    sdb.removable = true;
    BlockDevice loop0 = disk("loop0", 7, 0);
    loop0.loop_backing_file = "/tmp/x.img";
    // With no backing file this loop device must not show up among the disks.
    BlockDevice loop1 = disk("loop1", 7, 1);  // unattached
    BlockDevice vdc = disk("vdc", 254, 32, "virtio");
    BlockDevice zram = disk("zram0", 253, 0);
    // Tests change devices by position: index 3 is sdb1 and index 7 is vdc. Inserting a device
    // before them would silently shift those changes to another one.
    facts.devices = {vda, part("vda1", "vda", 254, 1), sdb, part("sdb1", "sdb", 8, 17), part("sdb2", "sdb", 8, 18),
                     loop0, loop1, vdc, zram};
    // The order is transport, serial, model, wwn, then type, UUID, label and partition UUID. The
    // usb here competes with the scsi subsystem set above.
    facts.udev["sdb"] = {"usb", "USB123456", "Cruzer", "", "", "", "", ""};
    facts.probes["vda1"] = ProbedFileSystem{};  // not readable
    facts.probes["sdb1"] = {true, "vfat", "FCD2-6FA4", "STICK", "129088b5-01"};
    facts.probes["sdb2"] = {true, "ntfs", "1C3A3B5F2FA0F297", "Data", "129088b5-02"};
    facts.probes["loop0"] = {true, "ext4", "0b7f44c5-98d2-4b7e-9e4a-6c1e0b2f6a11", "", ""};
    facts.probes["vdc"] = {true, "crypto_LUKS", "", "", ""};
    // The root mount has to stay first, since a later test replaces mounts[0] to move "/" to
    // another device.
    mount(254, 1, "/", "/", "ext4", 1000);
    mount(8, 18, "/", "/media/data", "fuseblk", 2000);
    // /mnt/b is listed before /mnt/a on purpose: the letter must follow the byte order of the
    // paths, not the order of the mount table.
    mount(7, 0, "/", "/mnt/b", "ext4", 3000);
    mount(7, 0, "/", "/mnt/a", "ext4", 3000);  // the same file system twice
  }

  StorageInventory map() const { return map_linux_storage(facts); }
};

// The reference points into the inventory passed in, so it may be used only while that inventory
// lives. A missing path is recorded as a failure and the first device is returned to let the test
// go on, which relies on at least one device being listed.
const WindowsDeviceRecord& device_named(const StorageInventory& inv, std::string_view path) {
  for (const auto& d : inv.devices) {
    if (d.platform.device_path == path) return d;
  }
  ADD_FAILURE() << "no device " << path;
  return inv.devices.front();
}

TEST(LinuxInventoryMapping, DisksAndTheirFacts) {
  Machine m;
  StorageInventory inv = m.map();
  std::vector<std::string> paths;
  for (const auto& d : inv.devices) paths.push_back(d.platform.device_path);
  // Only whole disks in use are listed, in the order of the facts: partitions, the unattached
  // loop1 and zram0 are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/vda", "/dev/sdb", "/dev/loop0", "/dev/vdc"}));

  const auto& vda = device_named(inv, "/dev/vda");
  // The disk number is computed from the major and minor numbers, here 254 and 0, not from the
  // position in the list.
  EXPECT_EQ(vda.disk_number, platform::fold_device_serial(device_number(254, 0)));
  EXPECT_EQ(vda.serial_number, "96663166825124");
  EXPECT_EQ(vda.bus_type, "Virtual");
  EXPECT_EQ(vda.media_type, "HDD");
  // "/" is mounted from vda1, and that makes its parent disk the system disk.
  EXPECT_TRUE(vda.is_system && vda.is_boot);
  EXPECT_FALSE(vda.lock_inventory_complete);  // its partition's type could not be probed
  // Unknown is kept apart from false: while one partition's type is unread, encryption can be
  // neither confirmed nor ruled out.
  EXPECT_EQ(vda.contains_encrypted_volume, std::nullopt);
  EXPECT_EQ(vda.mount_roots, (std::vector<std::string>{"C:\\"}));

  const auto& sdb = device_named(inv, "/dev/sdb");
  // The transport told by udev wins over the scsi subsystem.
  EXPECT_EQ(sdb.bus_type, "usb");
  EXPECT_EQ(sdb.friendly_name, "Cruzer");
  EXPECT_EQ(sdb.serial_number, "USB123456");
  EXPECT_FALSE(sdb.is_system);
  EXPECT_TRUE(sdb.has_partitions);
  EXPECT_TRUE(sdb.lock_inventory_complete);
  EXPECT_EQ(sdb.contains_encrypted_volume, false);
  EXPECT_FALSE(sdb.has_unsupported_mounts);

  const auto& loop0 = device_named(inv, "/dev/loop0");
  EXPECT_EQ(loop0.bus_type, "File Backed Virtual");
  EXPECT_TRUE(loop0.has_unsupported_mounts);  // mounted a second time
  // Both mounts are shown in mount table order. Only /mnt/a carries the letter, so /mnt/b appears
  // as its plain path.
  EXPECT_EQ(loop0.mount_roots, (std::vector<std::string>{"/mnt/b", "E:\\"}));

  const auto& vdc = device_named(inv, "/dev/vdc");
  EXPECT_EQ(vdc.contains_encrypted_volume, true);
  // A LUKS disk that no other device is built on counts as locked. A later test opens it through
  // dm-0 and expects the opposite.
  EXPECT_TRUE(vdc.has_locked_volume);
}

TEST(LinuxInventoryMapping, VolumesLettersAndNames) {
  Machine m;
  StorageInventory inv = m.map();
  // Four mounts give three volumes, because the two mounts of loop0 show one file system.
  ASSERT_EQ(inv.volumes.size(), 3u);
  const auto& c = inv.volumes[0];
  // C is kept for the file system mounted at "/".
  EXPECT_EQ(c.drive_letter, "C");
  EXPECT_EQ(c.platform.mount_path, "/");
  EXPECT_EQ(c.file_system, "ext4");  // mountinfo's type where the probe failed
  EXPECT_TRUE(c.is_system);
  EXPECT_EQ(c.encrypted, std::nullopt);

  // D, E by byte order of mount paths: "/media/data" before "/mnt/a".
  const auto& d = inv.volumes[1];
  EXPECT_EQ(d.drive_letter, "D");
  EXPECT_EQ(d.file_system, "ntfs");  // never "fuseblk"
  EXPECT_EQ(d.platform.mount_file_system, "fuseblk");
  EXPECT_EQ(d.label, "Data");
  EXPECT_EQ(d.volume_uuid, volume_uuid_from_ids("1C3A3B5F2FA0F297", "129088b5-02"));
  EXPECT_EQ(d.disk_number, device_named(inv, "/dev/sdb").disk_number);
  EXPECT_EQ(d.drive_type, "Removable");
  EXPECT_EQ(d.bus_type, "usb");
  EXPECT_EQ(d.disk_serial_number, "USB123456");
  EXPECT_EQ(d.encrypted, false);
  // Three sizes that must not be mixed up: 2000 is the mounted file system's capacity, 1 GiB the
  // size of the whole disk and 512 MiB that of the partition.
  EXPECT_EQ(d.capacity_bytes, 2000u);
  EXPECT_EQ(d.disk_size_bytes, 1ull << 30);
  EXPECT_EQ(d.platform.device_bytes, 1ull << 29);
  EXPECT_EQ(d.platform.device_path, "/dev/sdb2");

  const auto& e = inv.volumes[2];
  EXPECT_EQ(e.drive_letter, "E");
  EXPECT_EQ(e.platform.mount_path, "/mnt/a");  // the first of its two mounts
  EXPECT_EQ(e.volume_uuid, "0b7f44c5-98d2-4b7e-9e4a-6c1e0b2f6a11");
  EXPECT_EQ(e.capacity_bytes, 3000u);
  EXPECT_EQ(e.platform.device_bytes, 1ull << 30);
  EXPECT_EQ(e.drive_type, "Fixed");
}

TEST(LinuxInventoryMapping, UsesBesideTheLetteredMountAreUnsupported) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Machine&);
    bool unsupported;
  };
  // What counts against sdb is a use its letters do not cover: a folder of the file system mounted
  // elsewhere, swap, or membership in another device. A second partition mounted whole at one
  // place, as sdb1 is in the third case, does not.
  const Case cases[] = {
      {"only its lettered mount", [](Machine&) {}, false},
      {"bind mount of a folder", [](Machine& m) { m.mount(8, 18, "/photos", "/srv/photos", "fuseblk", 2000); }, true},
      {"mounted without a letter", [](Machine& m) { m.mount(8, 17, "/", "/media/stick", "vfat", 100); }, false},
      {"active swap", [](Machine& m) { m.facts.active_swaps = {"/dev/sdb1"}; }, true},
      {"member of an open device", [](Machine& m) { m.facts.devices[3].holders = {"md0"}; }, true},
  };
  for (const Case& c : cases) {
    Machine m;
    c.change(m);
    // The temporary inventory lives until the end of this statement, so reading the flag through
    // the returned reference is valid here but the reference must not be kept.
    EXPECT_EQ(device_named(m.map(), "/dev/sdb").has_unsupported_mounts, c.unsupported) << c.name;
  }
}

TEST(LinuxInventoryMapping, SystemDiskFollowedThroughDeviceMapperAndLettersStopAtZ) {
  Machine m;
  // "/" on dm-0, built on vdc: vdc is the system disk, and an open LUKS disk is not locked.
  BlockDevice dm = Machine::disk("dm-0", 252, 0);
  // The link is set from both ends: the slaves of dm-0 lead from "/" down to vdc, and the holders
  // of vdc show that its LUKS container is open.
  dm.slaves = {"vdc"};
  m.facts.devices.push_back(dm);
  m.facts.devices[7].holders = {"dm-0"};
  // Replaces the mount of vda1, so vda must stop being the system disk, as checked below.
  m.facts.mounts[0] = {252, 0, "/", "/", "rw", "ext4", "/dev/mapper/root"};
  // The three-digit names /x/100 to /x/129 sort the same by bytes as by number. With "/",
  // /media/data and /mnt/a there are 33 file systems for the 24 letters from C to Z.
  for (int i = 0; i < 30; ++i) {
    BlockDevice loop = Machine::disk("loop" + std::to_string(10 + i), 7, static_cast<std::uint32_t>(10 + i));
    loop.loop_backing_file = "/tmp/l";
    m.facts.devices.push_back(loop);
    m.mount(7, static_cast<std::uint32_t>(10 + i), "/", "/x/" + std::to_string(100 + i), "ext4", 1);
  }
  StorageInventory inv = m.map();
  const auto& vdc = device_named(inv, "/dev/vdc");
  EXPECT_TRUE(vdc.is_system);
  EXPECT_FALSE(vdc.has_locked_volume);
  EXPECT_FALSE(device_named(inv, "/dev/vda").is_system);
  EXPECT_TRUE(device_named(inv, "/dev/dm-0").is_system);
  EXPECT_EQ(device_named(inv, "/dev/dm-0").bus_type, "RAID");
  std::string letters;
  for (const auto& v : inv.volumes) letters += v.drive_letter;
  // Comparing the joined letters checks order, absence of repeats and the end at Z in one go. The
  // nine file systems beyond Z add no letter.
  EXPECT_EQ(letters, "CDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(LinuxInventoryMapping, ARefusedProbeLeavesUdevFactsAndTheMountsOwnUuid) {
  Machine m;
  // vda1's probe was refused (the Machine's default): udev's facts stand, its
  // type counts as read.
  m.facts.udev["vda"] = {"", "VIRTIO-ROOT-01", "", "", "", "", "", ""};
  // The type, UUID and label udev knows fill in for the refused probe, so encryption can be
  // answered with false instead of unknown.
  m.facts.udev["vda1"] = {"", "", "", "", "ext4", "6f1c3c1e-4a43-4b5e-9a7e-2d1f0c9b8a77", "root", "d4c3b2a1-01"};
  StorageInventory inv = m.map();
  const auto& vda = device_named(inv, "/dev/vda");
  EXPECT_TRUE(vda.lock_inventory_complete);
  EXPECT_EQ(vda.contains_encrypted_volume, false);
  EXPECT_EQ(vda.serial_number, "VIRTIO-ROOT-01");  // udev's serial before sysfs's
  const auto& c = inv.volumes[0];
  EXPECT_EQ(c.volume_uuid, "6f1c3c1e-4a43-4b5e-9a7e-2d1f0c9b8a77");
  EXPECT_EQ(c.label, "root");
  EXPECT_EQ(c.encrypted, false);
  EXPECT_EQ(c.disk_serial_number, "VIRTIO-ROOT-01");

  // Neither udev nor the probe: the UUID the mounted file system tells.
  Machine bare;
  // The text after "fsid:" does not have the form of a UUID, so the volume's UUID is derived from
  // the whole string, prefix included. No partition id is known for vda1, hence the empty second
  // argument.
  bare.facts.mount_uuid["/"] = "fsid:a14c7bf642d7815b";
  bare.facts.mount_uuid["/media/data"] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";  // the probe's own comes first
  StorageInventory bare_inv = bare.map();
  EXPECT_EQ(bare_inv.volumes[0].volume_uuid, volume_uuid_from_ids("fsid:a14c7bf642d7815b", ""));
  EXPECT_EQ(bare_inv.volumes[1].volume_uuid, volume_uuid_from_ids("1C3A3B5F2FA0F297", "129088b5-02"));
}

// btrfs gives its files an anonymous device number (0:NN in mountinfo): its
// mount is matched to the device its source names, when that device holds
// btrfs and alone carries that file system's UUID, and keeps every identity
// rule (the volume's UUID is the file system's).
TEST(LinuxInventoryMapping, BtrfsMountsAreFoundThroughTheirSource) {
  // Being constexpr, it can be used in the lambdas below without a capture; with a capture they
  // would no longer convert to function pointers.
  constexpr const char* kUuid = "5d0e4f8a-2c1b-4e7d-9a36-1f2e3d4c5b6a";
  struct Case {
    const char* name;
    void (*change)(Machine&);
    bool listed;
    bool unsupported_mounts;
  };
  // The device number 0:45 belongs to none of the machine's block devices, so a match by number
  // must fail and only the source is left to go by.
  auto btrfs_mount = [](Machine& m, std::string root, std::string at, std::string source, std::string options) {
    m.facts.mounts.push_back({0, 45, root, at, "rw,relatime", "btrfs", source, options});
    m.facts.mount_capacity[at] = 4000;
  };
  // A case may be neither listed nor unsupported: when the mount cannot be tied to sdc1 with
  // certainty, sdc is not charged with it. A subvolume alone is tied to sdc1 but is not the whole
  // file system, so it gets no volume and counts as an unsupported use.
  const Case cases[] = {
      {"plain", [](Machine&) {}, true, false},
      {"compressed", [](Machine& m) { m.facts.mounts.back().super_options = "rw,compress-force=zstd:3,subvol=/"; },
       true, false},
      {"its source a link",
       [](Machine& m) {
         m.facts.mounts.back().source = "/dev/disk/by-label/Backup";
         m.facts.mount_sources["/dev/disk/by-label/Backup"] = "sdc1";
       },
       true, false},
      {"a subvolume mounted beside it",
       [](Machine& m) {
         m.facts.mounts.push_back({0, 45, "/photos", "/srv/photos", "rw", "btrfs", "/dev/sdc1", "subvol=/photos"});
       },
       true, true},
      {"only a subvolume mounted", [](Machine& m) { m.facts.mounts.back().root = "/@"; }, false, true},
      {"spread over two devices",
       [](Machine& m) { m.facts.probes["sdb1"] = {true, "btrfs", kUuid, "", ""}; }, false, false},
      {"the source holds another file system",
       [](Machine& m) { m.facts.probes["sdc1"] = {true, "ext4", kUuid, "", ""}; }, false, false},
      {"a source that names no device", [](Machine& m) { m.facts.mounts.back().source = "backup"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    BlockDevice sdc = Machine::disk("sdc", 8, 32, "scsi");
    sdc.removable = true;
    m.facts.devices.push_back(sdc);
    m.facts.devices.push_back(Machine::part("sdc1", "sdc", 8, 33));
    m.facts.probes["sdc1"] = {true, "btrfs", kUuid, "Backup", "3e1f-01"};
    // Must be the last mount added before the change runs, since the cases alter it through
    // mounts.back().
    btrfs_mount(m, "/", "/media/backup", "/dev/sdc1", "rw,space_cache=v2,subvolid=5,subvol=/");
    c.change(m);
    StorageInventory inv = m.map();
    // Points into inv.volumes and stays null when no volume has the path, which is the expected
    // result for the unlisted cases.
    const WindowsVolumeRecord* found = nullptr;
    for (const auto& v : inv.volumes) {
      if (v.platform.mount_path == "/media/backup") found = &v;
    }
    // Checked before the early exit below, so that unlisted cases are held to it too.
    EXPECT_EQ(device_named(inv, "/dev/sdc").has_unsupported_mounts, c.unsupported_mounts);
    if (!c.listed) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->platform.device_path, "/dev/sdc1");
    EXPECT_EQ(found->file_system, "btrfs");
    EXPECT_EQ(found->volume_uuid, kUuid);
    EXPECT_EQ(found->label, "Backup");
    EXPECT_EQ(found->capacity_bytes, 4000u);
    EXPECT_EQ(found->disk_number, device_named(inv, "/dev/sdc").disk_number);
    EXPECT_EQ(found->drive_type, "Removable");
  }
}

// The real machine's sysfs and mount table, with lsblk telling udev's facts
// of every mounted member and blkid refused as for a user without read access.
TEST(LinuxInventoryGathering, UdevFactsFirstAndNoProbeWhereTheyAreComplete) {
  platform::Env& env = platform::Env::real();
  auto devices = read_block_devices(env);
  auto mounts = read_mountinfo(env);
  ASSERT_TRUE(devices.ok() && mounts.ok());
  std::vector<std::string> mounted;
  std::set<std::string> disks;
  for (const MountEntry& mount : mounts.value()) {
    for (const BlockDevice& d : devices.value()) {
      // Only mounts of a whole file system count here; a bind mount of a folder or a subvolume has
      // another root.
      if (d.major == mount.major && d.minor == mount.minor && mount.root == "/") {
        mounted.push_back(d.name);
        disks.insert(d.disk);
      }
    }
  }
  // Besides skipping a test without subject, this guarantees that the list built below has at
  // least one mounted member.
  if (mounted.empty()) GTEST_SKIP() << "no file system of this machine is mounted from a block device";

  holven::testing::TempDir dir;
  std::string udev_json = R"({"blockdevices":[)";
  for (const std::string& disk : disks) {
    // A disk mounted without partitions gets its entry from the next loop, and must not be named
    // twice.
    if (std::find(mounted.begin(), mounted.end(), disk) != mounted.end()) continue;
    // The trailing comma is valid JSON only because at least one mounted member follows.
    udev_json += R"({"kname":")" + disk + R"(","serial":"UDEV-SERIAL-)" + disk + R"("},)";
  }
  for (std::size_t i = 0; i < mounted.size(); ++i) {
    // The UUID's fixed part has 34 characters, and 10 + i adds two digits for the first 90
    // members, which makes a well-formed 36. A well-formed UUID is kept as it is, so it can be
    // recognised in the result.
    udev_json += std::string(i == 0 ? "" : ",") + R"({"kname":")" + mounted[i] +
                 R"(","fstype":"ext4","uuid":"6f1c3c1e-4a43-4b5e-9a7e-2d1f0c9b8a)" + std::to_string(10 + i) +
                 R"(","serial":"UDEV-SERIAL-)" + mounted[i] + R"(","label":null})";
  }
  udev_json += "]}";
  dir.write("lsblk.json", udev_json);
  const std::string blkid_log = dir.file("blkid.log");
  // The first script prints the prepared JSON. The second drops its first three arguments, logs
  // the rest one to a line as the devices asked about, and fails as blkid does for a user without
  // access.
  InventoryTools tools{
      holven::testing::write_script(dir, "bin/lsblk", "cat '" + dir.file("lsblk.json") + "'"),
      holven::testing::write_script(dir, "bin/blkid",
                                    "shift 3\nprintf '%s\\n' \"$@\" >> '" + blkid_log +
                                        "'\necho 'blkid: Permission denied' >&2\nexit 2")};

  using namespace std::chrono_literals;
  auto facts = gather_linux_storage_facts(env, 10s, tools);
  ASSERT_TRUE(facts.ok()) << facts.error();
  StorageInventory inv = map_linux_storage(facts.value());
  std::ifstream log(blkid_log);
  // If blkid was not run at all there is no log, and the text is simply empty, which passes the
  // check below.
  std::string probed((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  for (std::size_t i = 0; i < mounted.size(); ++i) {
    // The newline in the search keeps /dev/sda from being found inside /dev/sda1.
    EXPECT_EQ(probed.find("/dev/" + mounted[i] + "\n"), std::string::npos) << mounted[i] << " was probed";
  }
  // Only the members named to lsblk: other tests may mount devices meanwhile.
  std::size_t checked = 0;
  for (const WindowsVolumeRecord& v : inv.volumes) {
    // substr(5) cuts off "/dev/" to compare with the bare kernel names.
    if (std::find(mounted.begin(), mounted.end(), v.platform.device_path.substr(5)) == mounted.end()) continue;
    ++checked;
    SCOPED_TRACE(v.platform.device_path);
    ASSERT_TRUE(v.volume_uuid.has_value());
    EXPECT_EQ(v.volume_uuid->substr(0, 34), "6f1c3c1e-4a43-4b5e-9a7e-2d1f0c9b8a");
    EXPECT_EQ(v.file_system, "ext4");
    EXPECT_EQ(v.encrypted, false);
    EXPECT_EQ(v.disk_serial_number.substr(0, 12), "UDEV-SERIAL-");  // the disk's identity keeps udev's serial
  }
  // Without this the test would pass even if none of the mounted members reached the inventory.
  EXPECT_GT(checked, 0u);
}

// blkid -p over several devices reports them in order and stops at the first
// it cannot report (nothing there, refused, ambivalent), with that device's
// status; a device that hangs keeps the run from ending at all.
TEST(BlkidProbes, OneRunForAllAndEachStopJudgedAsItsOwnRun) {
  enum class Does { Found, Blank, Refused, Ambivalent, Hangs };
  struct Case {
    const char* name;
    std::vector<Does> devices;
    std::vector<bool> readable;
    std::vector<std::string> types;
    // How often blkid must be started. For "blank between" the first run stops at the second
    // device and another takes the third, which makes 2. For "one hangs" the killed run is
    // followed by one run for each of the three devices, which makes 4.
    std::size_t runs;
  };
  using D = Does;
  const std::vector<Case> cases = {
      {"all found", {D::Found, D::Found, D::Found}, {true, true, true}, {"ext4", "ext4", "ext4"}, 1},
      {"blank between", {D::Found, D::Blank, D::Found}, {true, true, true}, {"ext4", "", "ext4"}, 2},
      {"refused first", {D::Refused, D::Found, D::Found}, {false, true, true}, {"", "ext4", "ext4"}, 2},
      {"ambivalent last", {D::Found, D::Found, D::Ambivalent}, {true, true, false}, {"ext4", "ext4", ""}, 1},
      {"every one refused", {D::Refused, D::Refused}, {false, false}, {"", ""}, 2},
      // The run is killed: each device left gets a run of its own.
      {"one hangs", {D::Found, D::Hangs, D::Blank}, {true, false, true}, {"ext4", "", ""}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    std::map<std::string, Does> behaviour;
    for (std::size_t i = 0; i < c.devices.size(); ++i) {
      paths.push_back("/dev/loop" + std::to_string(i));
      behaviour[paths.back()] = c.devices[i];
    }
    // Atomic, so the count holds even if the callback is called from several threads. The
    // behaviour map is only read there.
    std::atomic<std::size_t> runs{0};
    auto fake_blkid = [&](const std::vector<std::string>& args) -> platform::CommandOutcome {
      ++runs;
      platform::CommandExited exited;
      for (const std::string& path : args) {
        // at() throws for anything that is not one of the paths, so the arguments must be device
        // paths alone, without options.
        switch (behaviour.at(path)) {
          case D::Found:
            exited.standard_output += "DEVNAME=" + path + "\nTYPE=ext4\n\n";
            // Goes on with the next path: inside a switch, continue belongs to the enclosing loop.
            continue;
          case D::Blank:
            // The same exit code as for a refusal; only the empty error text tells that the device
            // was read and holds nothing known. It therefore counts as readable with an empty
            // type.
            exited.exit_code = 2;
            return exited;
          case D::Refused:
            exited.exit_code = 2;
            exited.standard_error = "blkid: error: " + path + ": Permission denied\n";
            // Output gathered for the devices before the stop is returned along with the failing
            // status, and their results must be used.
            return exited;
          case D::Ambivalent:
            exited.exit_code = 8;
            exited.standard_error = "blkid: " + path + ": ambivalent result\n";
            return exited;
          case D::Hangs:
            // Nothing found before the hang is reported, so the devices ahead of it have to be
            // asked again.
            return platform::CommandTimedOut{};
        }
      }
      return exited;
    };
    std::map<std::string, ProbedFileSystem> probes = probe_file_systems(paths, fake_blkid);
    // Checked first because operator[] below would add an empty entry for a missing path instead
    // of showing the gap.
    ASSERT_EQ(probes.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(probes[paths[i]].readable, c.readable[i]) << paths[i];
      EXPECT_EQ(probes[paths[i]].type, c.types[i]) << paths[i];
    }
    EXPECT_EQ(runs.load(), c.runs);
  }
}

// A member this process cannot open is not probed at all (blkid would be
// refused alike), and its probe counts as refused.
TEST(LinuxInventoryGathering, AMemberThisProcessCannotOpenIsNotProbed) {
  class NoDevices final : public platform::ForwardingEnv {
   public:
    NoDevices() : ForwardingEnv(platform::Env::real()) {}
    // Refuses every path under /dev/ and passes the other questions on to the real environment.
    bool may_read(const std::string& path) override { return path.rfind("/dev/", 0) != 0 && base_.may_read(path); }
  } env;
  holven::testing::TempDir dir;
  const std::string blkid_log = dir.file("blkid.log");
  // An empty lsblk answer leaves no udev facts that could make a probe unnecessary. The blkid
  // script writes its log on any call, so the mere existence of the file shows that it was run.
  InventoryTools tools{holven::testing::write_script(dir, "bin/lsblk", "echo '{\"blockdevices\":[]}'"),
                       holven::testing::write_script(dir, "bin/blkid", "echo \"$@\" >> '" + blkid_log + "'\nexit 2")};
  using namespace std::chrono_literals;
  auto facts = gather_linux_storage_facts(env, 10s, tools);
  ASSERT_TRUE(facts.ok()) << facts.error();
  if (facts.value().probes.empty()) GTEST_SKIP() << "no member of this machine needs a probe";
  EXPECT_FALSE(std::filesystem::exists(blkid_log)) << holven::testing::read_file(blkid_log);
  for (const auto& [name, probe] : facts.value().probes) EXPECT_FALSE(probe.readable) << name;
}

// The volume run asks blkid about mounted members only; the device run about
// every member. Other programs may mount, unmount, attach and detach at any
// moment, even between two reads of the mount table: the volume run is judged
// against the devices and mounts it read itself.
TEST(LinuxInventoryGathering, TheVolumeRunProbesMountedMembersOnly) {
  platform::Env& env = platform::Env::real();
  // Matches by device number within one set of facts, so devices and mounts come from the same
  // gathering and not from a later look at the machine.
  auto mounted_in = [](const LinuxStorageFacts& facts) {
    std::set<std::string> mounted;
    for (const MountEntry& m : facts.mounts) {
      for (const BlockDevice& d : facts.devices) {
        if (d.major == m.major && d.minor == m.minor) mounted.insert("/dev/" + d.name);
      }
    }
    return mounted;
  };
  holven::testing::TempDir dir;
  const std::string log = dir.file("blkid.log");
  InventoryTools tools{holven::testing::write_script(dir, "bin/lsblk", "echo '{\"blockdevices\":[]}'"),
                       holven::testing::write_script(dir, "bin/blkid",
                                                     "shift 3\nprintf '%s\\n' \"$@\" >> '" + log + "'\nexit 2")};
  // What the run asked blkid about, and what it saw mounted.
  auto probed_with = [&](ProbeScope scope) {
    // Each run must be judged by its own log, and the script only appends.
    std::filesystem::remove(log);
    using namespace std::chrono_literals;
    auto facts = gather_linux_storage_facts(env, 10s, tools, scope);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns one.
    EXPECT_TRUE(facts.ok());
    std::set<std::string> asked;
    std::ifstream in(log);
    // A set, because a path can be logged repeatedly: the script exits with 2 and no output, as
    // for a blank first device, so the remaining ones are asked about again.
    for (std::string line; std::getline(in, line);) asked.insert(line);
    return std::pair{asked, facts.ok() ? mounted_in(facts.value()) : std::set<std::string>{}};
  };
  const std::set<std::string> every = probed_with(ProbeScope::EveryMember).first;
  const auto [volumes, mounted] = probed_with(ProbeScope::MountedMembers);
  // One direction: nothing outside the mounted members was probed. The loop after it checks the
  // other, that no mounted member was left out.
  for (const std::string& path : volumes) EXPECT_TRUE(mounted.count(path) != 0) << path << " is not mounted";
  // A member the device run asked about is asked about by the volume run
  // when that run saw it mounted.
  for (const std::string& path : every) {
    // A device unmounted between the two runs is rightly missing from the second and is passed
    // over.
    if (mounted.count(path) == 0) continue;
    EXPECT_EQ(volumes.count(path), 1u) << path;
  }
}

}  // namespace
}  // namespace holven::storage
