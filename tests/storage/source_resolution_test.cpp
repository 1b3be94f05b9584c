// Finding listed sources again: by id, by folder, by durable identities;
// the presence probes over a made-up sysfs; the raw-read access checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/storage/mountinfo.h"
#include "app/storage/source_resolution.h"
#include "tests/support/source_fixture.h"

namespace holven::storage {
namespace {

using fixture::Machine;

// The exact text is compared, so a change of wording in the resolver has to be made here too. It
// stands for every folder that exists but that no listed volume holds.
constexpr const char* kUnsupported =
    "The selected folder is not on a local Windows volume that supports deleted-file scanning";

// The access of `m`, counting the listings it makes.
StorageAccess counting(Machine& m, int& listings) {
  StorageAccess access = m.access();
  // The init capture copies the machine's own loader before the member is replaced, so the wrapper
  // calls that one and not itself. The counter is held by reference and has to outlive every use
  // of the returned access.
  access.load_inventory = [inner = access.load_inventory, &listings] {
    ++listings;
    return inner();
  };
  return access;
}

// A mount table with the root file system and `extra` lines.
std::string mount_table(Machine& m, const std::string& extra = "") {
  // A line reads: mount id, parent id, device number, root, mount point, options, a lone dash,
  // then type, source and super options. Lines passed in extra need their own newline and can name
  // 28, the root file system, as parent.
  return m.dir().write("mountinfo",
                       "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                       "22 28 0:22 / /proc rw,relatime - proc proc rw\n" +
                           extra);
}

// Two nested volumes for the folder tests: E at media/usb and G at media/usb/inner. A folder below
// inner lies under both mount paths, so a resolver that takes the first match instead of the
// deepest one gives E where G is expected.
struct FolderMachine {
  Machine m;
  std::string usb;

  FolderMachine() {
    m.add_usb_disk(3);
    // E is filled in completely before G is added, because this is a reference into the machine's
    // list of volumes and a further add may move the records.
    WindowsVolumeRecord& e = m.add_usb_volume('E');
    usb = m.mount("media/usb");
    e.platform.mount_path = usb;
    WindowsVolumeRecord& g = m.add_usb_volume('G');
    g.platform.mount_path = m.mount("media/usb/inner");
  }
  StorageAccess access(const std::string& extra_mounts = "") {
    StorageAccess a = m.access();
    // The table holds the root, /proc and whatever the test adds. The mount points of E and G are
    // not in it, so they are known only from platform.mount_path in the records.
    a.mountinfo_path = mount_table(m, extra_mounts);
    return a;
  }
};

TEST(FolderResolution, DeepestMountHoldsTheFolderByWholeComponents) {
  FolderMachine f;
  std::string inside = f.m.dir().mkdir("mnt/media/usb/photos/2024");
  std::string deeper = f.m.dir().mkdir("mnt/media/usb/inner/docs");
  std::string sibling = f.m.dir().mkdir("mnt/media/usb2/photos");
  // The link itself lies outside both volumes and only its target is on E, so the row that uses it
  // passes only if links are resolved before mount paths are compared.
  std::filesystem::create_directory_symlink(inside, f.m.dir().file("shortcut"));

  struct Row {
    std::string folder;
    std::optional<char> letter;
  };
  // An empty letter means the folder must be refused. The rows cover a folder below the mount, the
  // mount point itself, a trailing slash, the nested volume, a sibling whose name merely starts
  // the same, and the link.
  const Row rows[] = {
      {inside, 'E'},
      {f.usb, 'E'},
      {inside + "/", 'E'},
      {deeper, 'G'},
      {sibling, std::nullopt},  // "/media/usb" is no prefix of "/media/usb2"
      {f.m.dir().file("shortcut"), 'E'},
  };
  StorageAccess access = f.access();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    auto found = resolve_folder_volume(access, row.folder);
    if (!row.letter) {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), (StorageError{kUnsupported, StorageErrorKind::UnsupportedVolume}));
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(found.value().volume.page.mount_point, std::string(1, *row.letter) + ":\\");
    // The path handed back is the resolved one, not the one asked for: for the shortcut row it has
    // to be the photos folder on E.
    EXPECT_EQ(found.value().canonical_path, std::filesystem::canonical(row.folder).string());
  }
}

// With two volumes at one place depth cannot decide, so the order of the list does: F is added
// after E, and its label B is the one expected.
TEST(FolderResolution, EqualMountPathsGoToTheLaterListedVolume) {
  Machine m;
  m.add_usb_disk(3);
  std::string shared = m.mount("shared");
  WindowsVolumeRecord& a = m.add_usb_volume('E');
  a.label = "A";
  a.platform.mount_path = shared;
  WindowsVolumeRecord& b = m.add_usb_volume('F');
  b.label = "B";
  // This names the same folder as E's path, and the slash at the end must not keep it from
  // matching.
  b.platform.mount_path = shared + "/";
  StorageAccess access = m.access();
  access.mountinfo_path = mount_table(m);
  auto found = resolve_folder_volume(access, shared);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().volume.page.label, "B");
}

// A volume holds a folder only if no other mount lies deeper on the way to it. Here E is mounted
// at usb and a tmpfs at usb/ram, so usb/ram/cache belongs to the tmpfs and is refused, while
// usb/kept still belongs to E.
TEST(FolderResolution, AMountBetweenVolumeAndFolderTakesTheFolder) {
  FolderMachine f;
  std::string ram = f.m.dir().mkdir("mnt/media/usb/ram/cache");
  std::string beside = f.m.dir().mkdir("mnt/media/usb/kept");
  std::string line = "50 28 0:55 / " + f.usb + "/ram rw - tmpfs tmpfs rw\n";
  StorageAccess access = f.access(line);
  auto on_tmpfs = resolve_folder_volume(access, ram);
  ASSERT_FALSE(on_tmpfs.ok());
  EXPECT_EQ(on_tmpfs.error().kind, StorageErrorKind::UnsupportedVolume);
  // The mount point counts as part of the file system mounted on it, so usb/ram is refused just
  // like the folders below it.
  auto mount_point_itself = resolve_folder_volume(access, f.usb + "/ram");
  ASSERT_FALSE(mount_point_itself.ok());
  EXPECT_EQ(mount_point_itself.error().kind, StorageErrorKind::UnsupportedVolume);
  auto on_volume = resolve_folder_volume(access, beside);
  ASSERT_TRUE(on_volume.ok());
  EXPECT_EQ(on_volume.value().volume.page.mount_point, "E:\\");

  // The volume's own mount line is no mount between it and the folder.
  access = f.access("51 28 8:1 / " + f.usb + " rw - ext4 /dev/sdb1 rw\n");
  EXPECT_TRUE(resolve_folder_volume(access, beside).ok());
}

TEST(FolderResolution, RootDoesNotClaimAFolderOnDevShm) {
  // This test needs a real mount at /dev/shm, so it looks at the running machine's own table first
  // and is skipped where there is none.
  auto table = read_mountinfo(platform::Env::real());
  ASSERT_TRUE(table.ok());
  bool shm_mounted = std::any_of(table.value().begin(), table.value().end(),
                                 [](const MountEntry& e) { return e.mount_point == "/dev/shm"; });
  if (!shm_mounted) GTEST_SKIP() << "/dev/shm is not a mount point on this machine";
  Machine m;
  m.add_startup_disk(0);
  // A volume mounted at / is a prefix of every absolute path, so by prefix alone it would claim
  // the folder on /dev/shm. Only the deeper mount in between can rule it out.
  m.add_startup_volume('C', true).platform.mount_path = "/";
  StorageAccess access = m.access();
  // The process id in the name keeps test processes that run at the same time from removing each
  // other's folder.
  std::string folder = "/dev/shm/holven-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  auto found = resolve_folder_volume(access, folder);
  // The folder is removed before the assertions, since a failing ASSERT returns from the test at
  // once and would leave it behind in /dev/shm.
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), (StorageError{kUnsupported, StorageErrorKind::UnsupportedVolume}));
}

TEST(FolderResolution, BadInputIsRefusedWithItsText) {
  FolderMachine f;
  std::string file = f.m.dir().write("mnt/media/usb/notes.txt", "x");
  StorageAccess access = f.access();
  struct Row {
    std::string path;
    std::string text;
    // Whether the inventory is listed before the refusal. Relative, empty, missing and non-folder
    // paths are turned down without a listing; /proc is an existing folder, so it takes one
    // listing to learn that no volume holds it.
    bool lists;
  };
  const Row rows[] = {
      {"media/usb", "The selected source path must be absolute", false},
      {"", "The selected source path must be absolute", false},
      {file, "Select a mounted folder to resolve its recovery volume", false},
      {f.usb + "/missing", "The selected source is unavailable or unreadable: No such file or directory (os error 2)",
       false},
      {"/proc", kUnsupported, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    int listings = 0;
    StorageAccess counted = counting(f.m, listings);
    // The counting access is built from the bare machine, not from FolderMachine::access, so the
    // made-up mount table has to be put in by hand.
    counted.mountinfo_path = access.mountinfo_path;
    auto found = resolve_folder_volume(counted, row.path);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().text(), row.text);
    EXPECT_EQ(listings, row.lists ? 1 : 0);
  }
  // An empty list of volumes has its own message, even for a folder that resolved to E while the
  // volumes were listed.
  f.m.inventory.volumes.clear();
  auto none = resolve_folder_volume(f.access(), f.usb);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No mounted local recovery volumes were found");
}

// Without an expected id any current id passes. With one, the two must be equal and also have the
// form of an attachment id: "not-an-id" is refused even against itself, and so is a valid id in
// upper case.
TEST(FolderBinding, ExpectedIdMustBeOpaqueAndEqual) {
  const std::string id = logical_volume_attachment_id("windows", "physicaldrive3:e");
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string moved = "The selected folder now maps to a different volume. Reselect it before scanning";
  struct Row {
    std::optional<std::string> expected;
    std::string current;
    bool ok;
  };
  const Row rows[] = {
      {std::nullopt, "anything", true},
      {id, id, true},
      {id, logical_volume_attachment_id("windows", "physicaldrive3:f"), false},
      {"not-an-id", "not-an-id", false},
      {upper, upper, false},
  };
  for (const Row& row : rows) {
    auto bound = check_folder_volume_binding(row.expected, row.current);
    EXPECT_EQ(bound.ok(), row.ok) << row.expected.value_or("none");
    if (!bound.ok()) {
      EXPECT_EQ(bound.error().text(), moved);
    }
  }
}

TEST(SourceLookup, IdsAreCheckedBeforeListingAndFoundInAFreshList) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_volume('E');
  int listings = 0;
  StorageAccess access = counting(m, listings);
  std::string volume_id = logical_volume_attachment_id("windows", "physicaldrive3:e");
  std::string device_id = physical_attachment_id("windows", "windows:physicaldrive3");
  std::string upper = volume_id;
  upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())));
  // A last character that is a digit has no upper case, so the id would still be valid. An id
  // ending in "a" becomes one ending in "A", and one ending in "7" becomes one ending in "G"; both
  // are malformed.
  if (upper == volume_id) upper.back() = 'G';

  for (const std::string& bad : {upper, std::string("linux:volume:0123456789abcdef0123456789abcdef"), std::string()}) {
    auto v = find_source_volume_by_id(access, bad);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().text(), "The recovery volume identifier is invalid");
    auto d = lookup_recovery_source(access, bad);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), "The physical-device identifier is invalid");
  }
  // Six lookups have failed by now, three bad ids in each of two functions, and none of them may
  // have reached the inventory.
  EXPECT_EQ(listings, 0);

  auto volume = lookup_source_volume(access, volume_id);
  ASSERT_TRUE(volume.ok());
  EXPECT_EQ(volume.value().id(), volume_id);
  auto disk = lookup_recovery_source(access, device_id);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk.value().disk()->label, "SanDisk Ultra");

  // A volume id has a valid form, so the device lookup accepts it, lists, and finds no disk under
  // it. That is why the answer is "no longer available" and not "invalid".
  auto crossed = lookup_recovery_source(access, volume_id);
  ASSERT_FALSE(crossed.ok());
  EXPECT_EQ(crossed.error(), "That physical device is no longer available. Refresh the device list and try again");
  m.inventory.volumes.clear();
  // Another volume of the same disk takes E's place. The id is made from the drive and the letter,
  // so the one for physicaldrive3:e must not find F.
  m.add_usb_volume('F');
  auto ejected = lookup_source_volume(m.access(), volume_id);
  ASSERT_FALSE(ejected.ok());
  EXPECT_EQ(ejected.error(), "That recovery volume is no longer mounted. Refresh the drive list and try again");
}

TEST(SourceLookup, OnlyVolumeAndDeviceReferencesAreLiveSources) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_volume('E');
  int listings = 0;
  StorageAccess access = counting(m, listings);
  using Ref = records::RecoverySourceRef;
  std::string volume_id = logical_volume_attachment_id("windows", "physicaldrive3:e");
  std::string device_id = physical_attachment_id("windows", "windows:physicaldrive3");
  // The folder reference carries the id of a volume that is connected, and is still refused: the
  // kind of reference decides, before anything is listed.
  for (const Ref& ref : {Ref{Ref::Folder{"/media/usb", volume_id, std::nullopt}}, Ref{Ref::DiskImage{"/tmp/disk.img"}}}) {
    auto resolved = resolve_live_storage_source(access, ref);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error(), "The selected source is not a live storage device");
  }
  EXPECT_EQ(listings, 0);
  // The second field has an arbitrary text here and in the device reference below; the id alone
  // finds the source.
  auto volume = resolve_live_storage_source(access, Ref{Ref::LogicalVolume{volume_id, "whatever"}});
  ASSERT_TRUE(volume.ok());
  EXPECT_NE(volume.value().volume(), nullptr);
  auto disk = resolve_live_storage_source(access, Ref{Ref::PhysicalDevice{device_id, "whatever"}});
  ASSERT_TRUE(disk.ok());
  EXPECT_NE(disk.value().disk(), nullptr);
}

TEST(SelectionTokens, ListedTokensVerifyAgainstTheSourceFoundAgainInTheSameRunOnly) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_volume('E');
  StorageAccess access = m.access();
  // The two keys stand for two runs of the program. They differ only in their fill byte, which is
  // enough to make a token from one run fail in the other.
  SelectionKey run{};
  run.fill(7);
  SelectionKey next_run{};
  next_run.fill(8);

  auto volumes = collect_source_volumes(access);
  auto disks = collect_recovery_sources(access);
  ASSERT_TRUE(volumes.ok() && disks.ok());
  std::string volume_token = *present_source_volume(volumes.value()[0], run, m.env).selection_token;
  std::string disk_token = present_recovery_source(disks.value()[0], run, m.env).selection_token;

  // The sources are looked up again instead of reusing the listed objects, so the check also shows
  // that token_inputs comes out the same from a second listing.
  auto volume = lookup_source_volume(access, volumes.value()[0].page.id);
  auto disk = lookup_recovery_source(access, disks.value()[0].id);
  ASSERT_TRUE(volume.ok() && disk.ok());
  const std::string refusal =
      "The selected source contains replacement media or changed since it was selected. Refresh the device list and "
      "explicitly reselect it";
  for (const auto& [source, token] : {std::pair{volume.value(), volume_token}, std::pair{disk.value(), disk_token}}) {
    EXPECT_TRUE(verify_selection_token(run, source.token_inputs(), token).ok());
    std::string upper = token;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The token has to match exactly: other case, a trailing space and an empty string are all
    // refused, with the same text as a token from another run.
    for (const std::string& wrong : {upper, token + " ", std::string()}) {
      auto refused = verify_selection_token(run, source.token_inputs(), wrong);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error(), refusal);
    }
    auto other_run = verify_selection_token(next_run, source.token_inputs(), token);
    ASSERT_FALSE(other_run.ok());
    EXPECT_EQ(other_run.error(), refusal);
  }

  // A replaced medium in the same slot lists under the same id with another token.
  m.inventory.devices[0].unique_id = m.inventory.volumes[0].disk_unique_id = "USBSTOR\\REPLACEMENT\\0042";
  auto replaced = lookup_recovery_source(m.access(), disks.value()[0].id);
  ASSERT_TRUE(replaced.ok());
  // The id comes from the drive number and so survives the swap. The token is what tells the two
  // media apart, because its inputs changed with the unique id.
  EXPECT_FALSE(verify_selection_token(run, replaced.value().token_inputs(), disk_token).ok());
}

TEST(PresenceProbe, DeviceLengthFromSysfs) {
  Machine m;
  std::string node = m.node("loop7");
  m.set_size("loop7", 67'108'864);
  m.set_size("loop8", 0);
  // A size that is not a number, and below it a size that is a directory, cannot be read as a
  // length. Neither proves that the device has gone, so both must give Unknown.
  m.dir().write("sys/loop9/size", "sixty-four\n");
  m.dir().mkdir("sys/loop10/size");
  StorageAccess access = m.access();
  using P = SourcePresence;
  struct Row {
    std::string path;
    std::optional<std::uint64_t> expected;
    // ChangedOrGone needs evidence: a length that was read and differs, or a missing sysfs entry.
    // A missing or zero expected length, an unreadable size or an unusable path gives Unknown,
    // even where both lengths are 0, as for loop8.
    P presence;
  };
  // The last path is given an explicit length of 12: ten characters of /dev/loop7, a zero byte and
  // an x. Cut off at the zero byte it would name loop7 and wrongly come out as Unchanged.
  const Row rows[] = {
      {node, 67'108'864, P::Unchanged},
      {"/dev/loop7", 67'108'864, P::Unchanged},  // only the kernel name counts
      {node, 57'381'888, P::ChangedOrGone},
      {"/dev/loop8", 67'108'864, P::ChangedOrGone},  // a detached loop device reads 0
      {"/dev/loop42", 67'108'864, P::ChangedOrGone},  // no sysfs entry: unplugged
      {node, std::nullopt, P::Unknown},
      {node, 0, P::Unknown},
      {"/dev/loop8", 0, P::Unknown},
      {"/dev/loop9", 67'108'864, P::Unknown},
      {"/dev/loop10", 67'108'864, P::Unknown},
      {"", 67'108'864, P::Unknown},
      {"/dev/..", 67'108'864, P::Unknown},
      {std::string("/dev/loop7\0x", 12), 67'108'864, P::Unknown},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(probe_raw_device_capacity(access, row.path, row.expected), row.presence) << row.path;
  }
}

TEST(PresenceProbe, VolumeLengthIsTheDeviceLengthNotTheFileSystemSize) {
  Machine m;
  m.add_usb_disk(3);
  WindowsVolumeRecord& record = m.add_usb_volume('E');
  record.capacity_bytes = 57'381'888;         // what statvfs says of the ext4 file system
  record.platform.device_bytes = 67'108'864;  // the partition itself
  record.platform.device_path = m.node("sdd1");
  StorageAccess access = m.access();
  access.mountinfo_path = mount_table(m);
  auto volumes = collect_source_volumes(access);
  ASSERT_TRUE(volumes.ok());
  ListedVolume volume = volumes.value()[0];

  using P = SourcePresence;
  // The partition has its full length again as far as sysfs tells, so the length check passes and
  // the result depends on the volume's name.
  m.set_size("sdd1", 67'108'864);
  // The length matches; the mount path has nothing mounted now, so the volume name cannot be told.
  EXPECT_EQ(probe_logical_volume_identity(access, volume), P::Unknown);
  EXPECT_EQ(probe_source_presence(access, ResolvedSource{volume}), P::Unknown);
  // Now sysfs reports exactly the file system's size. A probe that compared capacity_bytes would
  // find a match here; compared with device_bytes, 57,381,888 against 67,108,864, it is a change.
  m.set_size("sdd1", 57'381'888);
  EXPECT_EQ(probe_logical_volume_identity(access, volume), P::ChangedOrGone);
  std::filesystem::remove_all(m.sysfs() + "/sdd1");
  EXPECT_EQ(probe_logical_volume_identity(access, volume), P::ChangedOrGone);

  // The entry was removed just above, so the matching length is put back first. Otherwise the
  // cases below would end as ChangedOrGone before the name mattered.
  m.set_size("sdd1", 67'108'864);
  ListedVolume without_uuid = volume;
  without_uuid.volume_uuid.reset();
  EXPECT_EQ(probe_logical_volume_identity(access, without_uuid), P::Unknown);
  // Something that is no block device mounted at the path: no name to compare.
  ListedVolume on_proc = volume;
  on_proc.platform.mount_path = "/proc";
  EXPECT_EQ(probe_logical_volume_identity(access, on_proc), P::Unknown);
}

TEST(PresenceProbe, DiskWithoutMediaIdentityIsUnknown) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_disk(4).unique_id = "";
  StorageAccess access = m.access();
  // Disk 3 is sdd and disk 4 is sde. Both sizes match what was listed, so only the empty unique id
  // of disk 4, which leaves it without a media identity, can make the results differ.
  m.set_size("sdd", fixture::kUsbSize);
  m.set_size("sde", fixture::kUsbSize);
  auto disks = collect_recovery_sources(access);
  ASSERT_TRUE(disks.ok());
  for (const ListedDisk& d : disks.value()) {
    SourcePresence expected = d.media_identity ? SourcePresence::Unchanged : SourcePresence::Unknown;
    EXPECT_EQ(probe_source_presence(access, ResolvedSource{d}), expected) << d.disk_number;
  }
}

TEST(RawReadAccess, VolumeAndDiskChecks) {
  Machine m;
  m.add_usb_disk(3);
  m.add_usb_volume('E');
  StorageAccess access = m.access();
  auto volumes = collect_source_volumes(access);
  auto disks = collect_recovery_sources(access);
  ASSERT_TRUE(volumes.ok() && disks.ok());
  const ListedVolume& volume = volumes.value()[0];
  const ListedDisk& disk = disks.value()[0];
  EXPECT_TRUE(check_volume_raw_read_access(access, volume).ok());
  EXPECT_TRUE(check_device_raw_read_access(access, disk).ok());

  struct Row {
    int errno_code;
    StorageError volume_error;
    StorageError disk_error;
  };
  // EACCES and EPERM both mean that a retry with elevation may help, and are marked
  // NeedsElevation. EIO stands for the other failures, which are general errors and carry the
  // system's own text.
  const Row rows[] = {
      {EACCES,
       {"Windows denied read-only access to deleted sectors from Volume E. Retry the recovery operation and approve "
        "the UAC prompt",
        StorageErrorKind::NeedsElevation},
       {"Windows denied read-only access to SanDisk Ultra. Retry the recovery operation and approve the UAC prompt",
        StorageErrorKind::NeedsElevation}},
      {EPERM,
       {"Windows denied read-only access to deleted sectors from Volume E. Retry the recovery operation and approve "
        "the UAC prompt",
        StorageErrorKind::NeedsElevation},
       {"Windows denied read-only access to SanDisk Ultra. Retry the recovery operation and approve the UAC prompt",
        StorageErrorKind::NeedsElevation}},
      {EIO,
       StorageError::general("Could not open Volume E for read-only recovery: Input/output error (os error 5)"),
       StorageError::general(
           "Could not open SanDisk Ultra for read-only physical-device recovery: Input/output error (os error 5)")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errno_code);
    // The whole list is replaced for each row. The access was made before the loop, so it has to
    // see the machine's environment as it is now and not as it was then.
    m.env.refused_opens = {{volume.platform.device_path, row.errno_code}, {disk.platform.device_path, row.errno_code}};
    auto v = check_volume_raw_read_access(access, volume);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), row.volume_error);
    auto d = check_device_raw_read_access(access, disk);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), row.disk_error);
  }

  // The EIO refusals of the last row are still in force. That this text comes back and not the one
  // about opening shows that the flag is checked before the device is opened.
  ListedVolume no_raw = volume;
  no_raw.page.raw_scan_supported = false;
  auto refused = check_volume_raw_read_access(access, no_raw);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StorageError::general("Raw deleted-file scanning is unavailable for Volume E"));
  ListedDisk offline = disk;
  offline.usable_for_recovery = false;
  // The detail is appended to the disk's label in the refusal, so the user reads the reason found
  // when the disks were listed.
  offline.availability_detail = "Windows reports this disk as offline. Bring it online outside Holvenmarsh, then refresh";
  auto unusable = check_device_raw_read_access(access, offline);
  ASSERT_FALSE(unusable.ok());
  EXPECT_EQ(unusable.error().text(),
            "SanDisk Ultra is unavailable for physical-device recovery: Windows reports this disk as offline. Bring it "
            "online outside Holvenmarsh, then refresh");
  ListedDisk encrypted_failing = disk;
  encrypted_failing.whole_device_carve_supported = encrypted_failing.analysis_supported = false;
  EXPECT_FALSE(check_device_raw_read_access(access, encrypted_failing).ok());
}

// Two removable disks with one identity, as a cloned pair of sticks reports it.
void add_twin(Machine& m, std::uint32_t number, const std::string& unique_id) {
  m.add_usb_disk(number).unique_id = unique_id;
  // The volume gets the same unique id as its disk, so that both lead to one media identity. The
  // letter follows the number: disk 1 gets F and disk 2 gets G.
  m.add_usb_volume(static_cast<char>('E' + number)).disk_unique_id = unique_id;
}

TEST(DurableSourceLookup, AnalysisSourceByMediaIdentity) {
  const std::string twin = "USBSTOR\\CLONE\\0001";
  Machine single;
  add_twin(single, 1, twin);
  // A second volume on the same disk. Two volumes on one medium are no duplicate, unlike the two
  // disks of the other machine, which share an identity.
  WindowsVolumeRecord second = single.volume_on(single.inventory.devices.back(), 'K');
  second.drive_type = "Removable";
  single.inventory.volumes.push_back(second);
  Machine pair;
  add_twin(pair, 1, twin);
  add_twin(pair, 2, twin);

  auto volumes = collect_source_volumes(single.access());
  ASSERT_TRUE(volumes.ok());
  const std::string identity = *volumes.value()[0].media_identity;
  // Of several volumes on the matching disk the one with the smaller id is expected, which makes
  // the choice independent of the order in which they are listed.
  const std::string smaller_id = std::min(volumes.value()[0].page.id, volumes.value()[1].page.id);
  const std::string duplicate = "More than one connected device matches this analysis; disconnect duplicates and refresh";

  using K = AnalysisSourceKind;
  auto disk = resolve_analysis_source(single.access(), K::PhysicalDevice, identity, fixture::kUsbSize);
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(disk.value().disk()->disk_number, "1");
  auto volume = resolve_analysis_source(single.access(), K::LogicalVolume, identity, fixture::kUsbSize);
  ASSERT_TRUE(volume.ok());
  EXPECT_EQ(volume.value().id(), smaller_id);

  struct Row {
    Machine* machine;
    K kind;
    std::string identity;
    std::uint64_t capacity;
    std::string error;
  };
  // The identity was read from the single machine but also fits both disks of the pair, as all
  // have the same unique id. A capacity that is off by 512 bytes is enough for no match.
  const Row rows[] = {
      {&single, K::PhysicalDevice, identity, fixture::kUsbSize + 512,
       "The physical medium from this analysis is not connected"},
      {&single, K::PhysicalDevice, std::string(64, 'f'), fixture::kUsbSize,
       "The physical medium from this analysis is not connected"},
      {&single, K::LogicalVolume, std::string(64, 'f'), fixture::kUsbSize,
       "The physical medium from this analysis is not connected or has no visible logical volume"},
      {&pair, K::PhysicalDevice, identity, fixture::kUsbSize, duplicate},
      {&pair, K::LogicalVolume, identity, fixture::kUsbSize, duplicate},
  };
  for (const Row& row : rows) {
    auto found = resolve_analysis_source(row.machine->access(), row.kind, row.identity, row.capacity);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), row.error);
  }
}

TEST(DurableSourceLookup, PausedAcquisitionSourceByScopeBinding) {
  const std::string twin = "USBSTOR\\CLONE\\0001";
  Machine single;
  add_twin(single, 1, twin);
  Machine pair;
  add_twin(pair, 1, twin);
  add_twin(pair, 2, twin);
  auto volumes = collect_source_volumes(single.access());
  ASSERT_TRUE(volumes.ok());
  const ListedVolume& v = volumes.value()[0];
  const std::string identity = *v.media_identity;
  const std::uint64_t media = fixture::kUsbSize;
  const std::uint64_t size = *v.platform.device_bytes;  // the length an image of the volume has
  // Guards a row below: if the partition and its file system had the same size, the row bound to
  // the file system's size would describe a valid source and prove nothing.
  ASSERT_NE(size, *v.page.capacity_bytes);
  const std::optional<std::string> uuid = v.volume_uuid;

  const std::string gone = "The exact medium and volume for this paused acquisition are not connected";
  const std::string scope = "The paused acquisition has an invalid source scope binding";
  struct Row {
    const char* name;
    Machine* machine;
    std::string scope;
    std::uint64_t source_capacity;
    std::optional<std::string> uuid;
    std::optional<std::string> found_id;  // else the error below
    std::string error;
  };
  // A volume scope needs a uuid and the partition's length. A disk scope must have no uuid, and
  // its source size must equal the media size. Each failing row breaks one of these rules, names
  // an unknown scope or has twin disks connected.
  const std::vector<Row> rows = {
      {"volume", &single, "logical_volume", size, uuid, v.page.id, ""},
      {"volume without uuid", &single, "logical_volume", size, std::nullopt, std::nullopt,
       "The paused logical-volume acquisition has no durable volume UUID"},
      {"volume of another size", &single, "logical_volume", size + 4096, uuid, std::nullopt, gone},
      {"volume bound to its file system's size", &single, "logical_volume", *v.page.capacity_bytes, uuid,
       std::nullopt, gone},
      {"volume with another uuid", &single, "logical_volume", size, "00000000-0000-4000-8000-000000000000",
       std::nullopt, gone},
      {"disk", &single, "physical_device", media, std::nullopt, physical_attachment_id("windows", "windows:physicaldrive1"),
       ""},
      {"disk whose source size is not its media size", &single, "physical_device", size, std::nullopt, std::nullopt,
       gone},
      {"disk with a volume uuid", &single, "physical_device", media, uuid, std::nullopt, scope},
      {"unknown scope", &single, "disk", media, std::nullopt, std::nullopt, scope},
      {"twin disks", &pair, "physical_device", media, std::nullopt, std::nullopt,
       "More than one connected source matches this paused acquisition; disconnect duplicates and refresh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto found =
        resolve_paused_acquisition_source(row.machine->access(), row.scope, identity, media, row.source_capacity, row.uuid);
    if (row.found_id) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found.value().id(), *row.found_id);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace holven::storage
