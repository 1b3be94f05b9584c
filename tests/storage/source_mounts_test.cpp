/*
 * Tests how the volumes of a source disk are dismounted and later put back, using a scripted mount
 * tool and real record files in temporary directories. The usual path builds roots, writes a
 * durable restore record, dismounts in order and restores in reverse, by an explicit call or when
 * the returned guard is dropped; the record goes once nothing is left to restore. Tests of an
 * interrupted run disarm the guard, keep the record and settle it through the recovery calls.
 * Earlier tests pass hand-built roots, later ones start from disk and volume listings. Most
 * assertions read the tool's call log, its offline set and the record file.
 */
#include "app/storage/source_mounts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

namespace fs = std::filesystem;
using holven::testing::read_file;
using holven::testing::TempDir;

// Used both for the records built by hand and for the listings further down, so the two match
// unless a test swaps in another identity, such as 64 repeated characters.
const std::string kMountedMedia = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Records every call by mount point; fails on demand.
class FakeMountTool : public MountTool {
 public:
  // The call is logged before its outcome is chosen, so failed attempts appear in `calls` too. A
  // runner failure comes back as an Err, a refusal as a finished command with exit code 32 and
  // text on standard error; in both cases the mount point stays out of `offline`.
  Result<HiddenCommandOutput, std::string> dismount(const MountedVolume& v) override {
    calls.push_back("dismount " + v.mount_point);
    if (runner_fails.count(v.mount_point)) return Err(std::string("Could not temporarily dismount the source volume: boom"));
    if (auto it = refuse.find(v.mount_point); it != refuse.end()) return HiddenCommandOutput{32, "", it->second};
    offline.insert(v.mount_point);
    return HiddenCommandOutput{0, "", ""};
  }
  // Tells whether the volume is gone, independently of what dismount returned. A mount point in
  // went_offline_anyway is marked offline at this query, which models an unmount that took effect
  // although the command reported failure.
  bool left_mount_point(const MountedVolume& v) override {
    if (went_offline_anyway.count(v.mount_point)) offline.insert(v.mount_point);
    return offline.count(v.mount_point) > 0;
  }
  // Logs the mount point and the device path before it can fail, so a test also sees unsuccessful
  // attempts and the device picked for them. The mount point leaves `offline` on success alone.
  bool restore(const MountedVolume& v) override {
    calls.push_back("restore " + v.mount_point);
    restored_from.push_back(v.device_path);
    if (restore_fails.count(v.mount_point)) return false;
    offline.erase(v.mount_point);
    return true;
  }
  // Looked up by device path. An unknown device gives an empty string, which is how a test sets up
  // a volume without a known UUID.
  std::string volume_uuid(const MountedVolume& v) override {
    auto it = uuid_of.find(v.device_path);
    return it == uuid_of.end() ? std::string() : it->second;
  }
  // An empty list says that no device of the disk holds this file system. Tests fill node_of after
  // the dismount to move a volume to another node or to place one UUID on two devices.
  std::vector<std::string> nodes_of_volume(const std::string& uuid) override {
    auto it = node_of.find(uuid);
    if (it == node_of.end()) return {};
    return it->second;
  }
  void follow_disk(const std::string& disk_node) override { followed = disk_node; }

  std::vector<std::string> calls;
  std::set<std::string> offline;
  std::set<std::string> runner_fails;
  std::map<std::string, std::string> refuse;  // mount point -> standard error
  std::set<std::string> went_offline_anyway;
  std::set<std::string> restore_fails;
  std::vector<std::string> restored_from;         // device paths given to restore
  std::map<std::string, std::string> uuid_of;     // device path -> file system uuid, as probed
  std::map<std::string, std::vector<std::string>> node_of;  // uuid -> the source disk's nodes holding it now
  std::string followed;                           // the disk follow_disk named last
};

// The device number is the length of the mount point, so "/m/e" gives /dev/sdz4 and "/m/a/b" gives
// /dev/sdz6. Mount points of equal length therefore share a device path, and tests using this
// helper tell volumes apart by mount point.
SourceRoot root(std::string text, std::string mount_point) {
  return {std::move(text), {"/dev/sdz" + std::to_string(mount_point.size()), mount_point, "ext4", "rw"}};
}

// Lists the roots the guard still has to restore, in its stored order, so a test can see which
// ones a restore or a clear has dropped.
std::vector<std::string> root_texts(const SourceMountCleanup& c) {
  std::vector<std::string> out;
  for (const SourceRoot& r : c.dismounted_roots) out.push_back(r.root);
  return out;
}

using Calls = std::vector<std::string>;

// A letter followed by a colon is enough, and the letter is upper-cased: "d:\Data" gives "D:".
// "1:\" fails on the first byte, "relative\" on the second, and "x" is too short to hold both.
TEST(DriveLetterRoots, OnlyTheFirstTwoBytesCount) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
  } cases[] = {{"d:\\Data", "D:"}, {"E:\\", "E:"}, {"\\\\?\\Volume{1}\\", std::nullopt}, {"x", std::nullopt},
               {"1:\\", std::nullopt}, {"relative\\", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(drive_letter_root(c.path), c.root) << c.path;
}

TEST(DismountSourceVolumes, ExactRootsSortedOnceEachAndRestoredInReverse) {
  auto tool = std::make_shared<FakeMountTool>();
  TempDir dir;
  std::vector<SourceRoot> roots = {root("E:\\", "/m/e"), root("d:\\", "/m/d"), root("E:\\Photos\\", "/m/other"),
                                   root("\\\\?\\Volume{0e3f5a2c-1111-4222-8333-444455556666}\\", "/m/g")};
  auto cleanup = dismount_source_volumes(tool, platform::Env::real(), false, roots, std::nullopt);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e"}));
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"D:\\", "E:\\"}));
  EXPECT_TRUE(cleanup.value().dismount_performed);
  ASSERT_TRUE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e", "restore /m/e", "restore /m/d"}));
  // A successful restore empties the guard, so dropping it later has nothing left to mount.
  EXPECT_TRUE(cleanup.value().dismounted_roots.empty());
  EXPECT_TRUE(tool->offline.empty());
}

// A volume mounted inside another has to go first, since the outer one is busy while the inner one
// is mounted, and has to come back last, since its mount point lies in the outer file system.
// /m/ab is not inside /m/a; a plain string-prefix comparison would wrongly put it ahead of /m/a.
TEST(DismountSourceVolumes, NestedMountPointsGoDeepestFirst) {
  auto tool = std::make_shared<FakeMountTool>();
  {
    auto cleanup = dismount_source_volumes(
        tool, platform::Env::real(), false,
        {root("D:\\", "/m/a"), root("E:\\", "/m/a/b"), root("F:\\", "/m/ab"), root("G:\\", "/m/a/b/c")}, std::nullopt);
    ASSERT_TRUE(cleanup.ok());
  }  // dropping the guard restores
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/a/b/c", "dismount /m/a/b", "dismount /m/a", "dismount /m/ab",
                                "restore /m/ab", "restore /m/a", "restore /m/a/b", "restore /m/a/b/c"}));
}

// Two cases that dismount nothing but report differently. For the startup disk dismount_performed
// is false; for a source without a drive-letter root it is true, because there was simply nothing
// to take away. Neither creates the record file, even though a record was passed in.
TEST(DismountSourceVolumes, StartupDiskAndRootlessSources) {
  TempDir dir;
  auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, {root("D:\\", "/m/d")}).value();
  auto tool = std::make_shared<FakeMountTool>();
  auto startup = dismount_source_volumes(tool, platform::Env::real(), true, {root("D:\\", "/m/d")},
                                         RecordToPersist{dir.file("r.json"), record});
  ASSERT_TRUE(startup.ok());
  EXPECT_FALSE(startup.value().dismount_performed);
  EXPECT_TRUE(startup.value().dismounted_roots.empty());

  auto rootless = dismount_source_volumes(tool, platform::Env::real(), false, {root("\\\\?\\Volume{1}\\", "/m/v")},
                                          RecordToPersist{dir.file("r.json"), record});
  ASSERT_TRUE(rootless.ok());
  EXPECT_TRUE(rootless.value().dismount_performed);
  EXPECT_TRUE(tool->calls.empty());
  EXPECT_FALSE(fs::exists(dir.file("r.json")));
}

// The record must be on disk before the first volume goes away, so that a process dying in between
// leaves enough behind to mount the volumes again. The refusal in the second half shows the order:
// when the record can't be created, no dismount is logged.
TEST(DismountSourceVolumes, RecordWrittenBeforeTheFirstDismountAndRemovedAfterRestore) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  std::vector<SourceRoot> roots = {root("E:\\", "/m/e"), root("D:\\", "/m/d"), root("D:\\Sub\\", "/m/x")};
  auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value();
  EXPECT_EQ(record.reconnect_roots, (Calls{"D:\\", "E:\\"}));  // folder mounts never reach the record
  // mounted_volumes runs parallel to reconnect_roots, so index 0 of both is D: even though E: was
  // passed first.
  ASSERT_EQ(record.mounted_volumes.size(), 2u);
  EXPECT_EQ(record.mounted_volumes[0].mount_point, "/m/d");

  std::string path = dir.file(".Holvenmarsh Restore j.json");
  auto cleanup = dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{path, record});
  ASSERT_TRUE(cleanup.ok());
  EXPECT_EQ(cleanup.value().record_path, path);
  EXPECT_EQ(read_durable_restore_record(platform::Env::real(), path).value(), record);
  ASSERT_TRUE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_FALSE(fs::exists(path));
  // The path is reset once the file has been removed, so the guard no longer claims a record.
  EXPECT_FALSE(cleanup.value().record_path);

  // A record already there: refused before anything is dismounted.
  dir.write(".Holvenmarsh Restore j.json", "other");
  tool->calls.clear();
  auto refused = dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{path, record});
  ASSERT_FALSE(refused.ok());
  // Creation is exclusive: error 17 is EEXIST, and the content already in the file stays
  // untouched. Overwriting it could lose the restore state of an earlier run.
  EXPECT_EQ(refused.error().message, "Could not create the durable mount cleanup record: File exists (os error 17)");
  EXPECT_TRUE(tool->calls.empty());
  EXPECT_EQ(read_file(path), "other");
}

// D: is dismounted, E: fails and F: is not attempted. The failing call itself puts D: back before
// it returns; E: is not restored because the tool reports it as still mounted. Whether the record
// survives depends on that rollback, not on the dismount error.
TEST(DismountSourceVolumes, SecondOfThreeFailsWithAndWithoutAFailingRestore) {
  const std::string refused =
      "Could not temporarily dismount the source. Close files and apps using it, then try again";
  struct Case {
    const char* what;
    std::string stderr_text;
    bool runner_fails;
    bool first_restore_fails;
    std::string expected;
    bool record_kept;
  } cases[] = {
      {"refused, restored", "umount: /dev/sdz5 busy\n", false, false, refused + ": umount: [physical device] busy",
       false},
      {"refused silently, restored", "  \n", false, false, refused, false},
      {"runner failed, restored", "", true, false, "Could not temporarily dismount the source volume: boom", false},
      {"refused, restore fails", "busy", false, true,
       refused + ": busy. Holvenmarsh also could not restore the original source mount state: The operating system "
                 "could not restore 1 original source mount point(s). Reconnect or remount the source before using it "
                 "again",
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto tool = std::make_shared<FakeMountTool>();
    if (c.runner_fails) {
      tool->runner_fails.insert("/m/e");
    } else {
      tool->refuse["/m/e"] = c.stderr_text;
    }
    if (c.first_restore_fails) tool->restore_fails.insert("/m/d");
    std::vector<SourceRoot> roots = {root("D:\\", "/m/d"), root("E:\\", "/m/e"), root("F:\\", "/m/f")};
    auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value();
    std::string path = dir.file("r.json");
    auto result = dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{path, record});
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().message, c.expected) << c.what;
    // A restore that failed is tried once more when the guard goes away.
    Calls expected_calls = {"dismount /m/d", "dismount /m/e", "restore /m/d"};
    if (c.first_restore_fails) expected_calls.push_back("restore /m/d");
    EXPECT_EQ(tool->calls, expected_calls) << c.what;
    EXPECT_EQ(fs::exists(path), c.record_kept) << c.what;
  }
}

// An error from the dismount command does not prove that the volume is still mounted. The code
// asks left_mount_point after the failure, finds /m/e gone and adds it to the rollback, where it
// comes first as the last volume to leave. With both volumes back, the record is removed.
TEST(DismountSourceVolumes, ADismountThatFailedAfterUnmountingIsStillRestored) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  tool->runner_fails.insert("/m/e");
  tool->went_offline_anyway.insert("/m/e");
  std::vector<SourceRoot> roots = {root("D:\\", "/m/d"), root("E:\\", "/m/e")};
  auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value();
  auto result =
      dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{dir.file("r.json"), record});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e", "restore /m/e", "restore /m/d"}));
  EXPECT_TRUE(tool->offline.empty());
  EXPECT_FALSE(fs::exists(dir.file("r.json")));
}

// A restore does not stop at the first failure: both volumes are tried, and the message counts 2.
// Roots that came back are dropped and failed ones stay, so the call can be repeated and the
// record is deleted when the last root is back.
TEST(RestoreSourceMounts, PartialRestoreKeepsTheFailedRootsAndTheRecordForTheNextTry) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  std::vector<SourceRoot> roots = {root("D:\\", "/m/d"), root("E:\\", "/m/e")};
  auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value();
  std::string path = dir.file("r.json");
  auto cleanup = dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{path, record});
  ASSERT_TRUE(cleanup.ok());
  tool->restore_fails = {"/m/d", "/m/e"};
  auto failed = restore_source_mounts(cleanup.value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "The operating system could not restore 2 original source mount point(s). Reconnect or remount the source "
            "before using it again");
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"D:\\", "E:\\"}));
  EXPECT_TRUE(fs::exists(path));
  // E: now succeeds and leaves the guard, so the next attempt concerns D: alone.
  tool->restore_fails = {"/m/d"};
  EXPECT_FALSE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"D:\\"}));
  tool->restore_fails.clear();
  EXPECT_TRUE(restore_source_mounts(cleanup.value()).ok());
  EXPECT_FALSE(fs::exists(path));
}

// After a clear, restoring comes down to deleting the record file. A directory at that path is not
// deleted but reported, and the guard keeps record_path so that a later call can try again.
TEST(RestoreSourceMounts, ClearedRootsOnlyRemoveTheRecordAndAReplacedRecordIsReported) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  std::vector<SourceRoot> roots = {root("D:\\", "/m/d")};
  auto record = build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value();
  std::string path = dir.file("r.json");
  auto cleanup = dismount_source_volumes(tool, platform::Env::real(), false, roots, RecordToPersist{path, record});
  ASSERT_TRUE(cleanup.ok());
  clear_mounts_to_restore(cleanup.value());
  fs::remove(path);
  fs::create_directory(path);
  auto failed = restore_source_mounts(cleanup.value());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message,
            "The source mount state was restored, but its durable cleanup record could not be removed: mount cleanup "
            "record was replaced by a non-regular file");
  EXPECT_EQ(cleanup.value().record_path, path);
  fs::remove(path);
  EXPECT_TRUE(restore_source_mounts(cleanup.value()).ok());  // already gone is fine
  // The dismount is the sole entry: the cleared root was not mounted again by either restore call.
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d"}));
}

// The record at `path`, read as a trusted (root-held) record would be.
RecordFile held(const std::string& path) { return hold_record_file(platform::Env::real(), path).value(); }

// Recovery works from the record alone; this tool has dismounted nothing. Identity and capacity
// must both be known and equal, so an absent value is refused just like a different one, before
// any mount is attempted.
TEST(InterruptedRestoreRecord, RecoveredOnlyForTheSameMedium) {
  TempDir dir;
  auto& env = platform::Env::real();
  std::string path = dir.file("r.json");
  auto tool = std::make_shared<FakeMountTool>();
  // No file exists at the path yet. held() still yields a value, and recovery counts it as success
  // with nothing to do.
  EXPECT_TRUE(recover_interrupted_restore_record(tool, env, held(path), kMountedMedia, 100).ok());

  std::vector<SourceRoot> roots = {root("D:\\", "/m/d"), root("E:\\", "/m/e")};
  ASSERT_TRUE(persist_durable_restore_record(
                  env, path, build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, roots).value())
                  .ok());
  struct Other {
    std::optional<std::string> media;
    std::optional<std::uint64_t> capacity;
  } others[] = {{std::string(64, 'f'), 100}, {std::nullopt, 100}, {kMountedMedia, 101}, {kMountedMedia, std::nullopt}};
  for (const Other& o : others) {
    auto refused = recover_interrupted_restore_record(tool, env, held(path), o.media, o.capacity);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The interrupted mount cleanup record belongs to different physical media");
  }
  EXPECT_TRUE(tool->calls.empty());
  EXPECT_TRUE(fs::exists(path));

  // One failed volume is enough to keep the record. The next attempt starts from the file again
  // and so restores both volumes, in the reverse of the recorded order.
  tool->restore_fails = {"/m/d"};
  EXPECT_FALSE(recover_interrupted_restore_record(tool, env, held(path), kMountedMedia, 100).ok());
  EXPECT_TRUE(fs::exists(path));
  tool->restore_fails.clear();
  tool->calls.clear();
  EXPECT_TRUE(recover_interrupted_restore_record(tool, env, held(path), kMountedMedia, 100).ok());
  EXPECT_EQ(tool->calls, (Calls{"restore /m/e", "restore /m/d"}));
  EXPECT_FALSE(fs::exists(path));
}

// Persisting accepts these records; the checks run at recovery. Identity and capacity match in
// each case, so the refusal comes from the record's shape, and it happens before the tool is
// called.
TEST(InterruptedRestoreRecord, RecordsOfAnotherShapeAreRefusedAndLeftInPlace) {
  TempDir dir;
  auto& env = platform::Env::real();
  DurableRestoreRecord good =
      build_source_restore_record("windows:physicaldrive1", kMountedMedia, 100, {root("D:\\", "/m/d")}).value();
  const std::string mismatch = "The durable mount cleanup record does not match Windows";
  const std::string unsafe = "The mount cleanup record contains an unsafe Windows volume root";
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers and the case table
    // needs no std::function.
    void (*change)(DurableRestoreRecord&);
    std::string expected;
  } cases[] = {
      {"other platform", [](DurableRestoreRecord& r) { r.platform = "linux"; }, mismatch},
      {"volume missing", [](DurableRestoreRecord& r) { r.mounted_volumes.clear(); }, mismatch},
      {"folder root", [](DurableRestoreRecord& r) { r.reconnect_roots = {"C:\\Users\\"}; }, unsafe},
      {"bare letter", [](DurableRestoreRecord& r) { r.reconnect_roots = {"D:"}; }, unsafe},
  };
  for (const Case& c : cases) {
    DurableRestoreRecord record = good;
    c.change(record);
    std::string path = dir.file(std::string(c.what) + ".json");
    ASSERT_TRUE(persist_durable_restore_record(env, path, record).ok());
    auto tool = std::make_shared<FakeMountTool>();
    auto refused = recover_interrupted_restore_record(tool, env, held(path), kMountedMedia, 100);
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().message, c.expected) << c.what;
    EXPECT_TRUE(tool->calls.empty()) << c.what;
    EXPECT_TRUE(fs::exists(path)) << c.what;
  }
}

}  // namespace
}  // namespace holven::storage

namespace holven::storage {
namespace {

VolumePlatformNames names(std::string mount_path, std::string device) {
  return {std::move(mount_path), std::move(device), 1u << 20, "ext4", "rw,relatime"};
}

ListedVolume listed_volume(std::string root, VolumePlatformNames platform) {
  ListedVolume v;
  v.page.mount_point = root;
  v.mount_paths = {root};
  v.platform = std::move(platform);
  v.backing_device_id = "windows:physicaldrive1";
  v.media_identity = kMountedMedia;
  v.media_capacity_bytes = 100;
  return v;
}

// The volumes are listed E: first while mount_paths starts with D:. Code that paired the two lists
// by index would give D: the device of E:.
ListedDisk listed_disk() {
  ListedDisk d;
  d.label = "USB stick";
  d.availability_detail = "Ready";
  d.usable_for_recovery = true;
  d.mount_paths = {"D:\\", "E:\\"};
  d.volumes = {listed_volume("E:\\", names("/m/e", "/dev/sdz2")), listed_volume("D:\\", names("/m/d", "/dev/sdz1"))};
  d.backing_device_id = "windows:physicaldrive1";
  d.media_identity = kMountedMedia;
  d.media_capacity_bytes = 100;
  return d;
}

// Each listed volume carries its own root, so a disk's roots are matched by that path: D: gets
// /dev/sdz1 although its volume is second in the list.
TEST(DismountListedSource, DiskRootsPairWithTheirListedVolumes) {
  auto roots = source_roots(listed_disk());
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].root, "D:\\");
  EXPECT_EQ(roots[0].volume, (MountedVolume{"/dev/sdz1", "/m/d", "ext4", "rw,relatime"}));
  EXPECT_EQ(roots[1].volume.mount_point, "/m/e");

  auto tool = std::make_shared<FakeMountTool>();
  auto cleanup = dismount_recovery_source_mounts(tool, platform::Env::real(), ResolvedSource{listed_disk()});
  ASSERT_TRUE(cleanup.ok());
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e"}));
}

// An unusable disk is an error that carries the label and the availability detail, while the
// startup disk is a success with dismount_performed false. Callers therefore have to check that
// flag and not just ok(). Neither path writes a record or calls the tool.
TEST(DismountListedSource, UnusableAndStartupDisksAreNeverTouched) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  ListedDisk unusable = listed_disk();
  unusable.usable_for_recovery = false;
  unusable.availability_detail = "The disk is offline";
  const std::string expected = "USB stick is unavailable for physical-device recovery: The disk is offline";
  auto direct = dismount_physical_source_volumes(tool, platform::Env::real(), unusable);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message, expected);
  auto recorded = record_and_dismount_source(tool, platform::Env::real(), unusable, dir.file("r.json"));
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().message, expected);
  ListedDisk startup = listed_disk();
  startup.system_disk = true;
  auto kept = record_and_dismount_source(tool, platform::Env::real(), startup, dir.file("r.json"));
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept.value().dismount_performed);
  EXPECT_TRUE(tool->calls.empty());
  EXPECT_FALSE(fs::exists(dir.file("r.json")));
}

TEST(DismountListedSource, BrokerRunRecordsTheDiskThenDismounts) {
  TempDir dir;
  auto tool = std::make_shared<FakeMountTool>();
  std::string path = dir.file("r.json");
  ListedDisk no_media = listed_disk();
  // A record without a media identity could not be matched to a disk later, so the run is refused
  // while the volumes are still mounted.
  no_media.media_identity.reset();
  auto refused = quiesce_privileged_source(tool, platform::Env::real(), ResolvedSource{no_media}, path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The source media identity is unavailable");
  EXPECT_TRUE(tool->calls.empty());

  auto cleanup = quiesce_privileged_source(tool, platform::Env::real(), ResolvedSource{listed_disk()}, path);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
  auto record = read_durable_restore_record(platform::Env::real(), path).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reconnect_roots, (Calls{"D:\\", "E:\\"}));
  EXPECT_EQ(record->mounted_volumes[1].device_path, "/dev/sdz2");
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e"}));

  // The process dies here: the guard is never dropped, the record remains.
  clear_mounts_to_restore(cleanup.value());
  cleanup.value().record_path.reset();
  EXPECT_TRUE(restore_interrupted_mounts_for_source(tool, platform::Env::real(), ResolvedSource{listed_disk()}, held(path)).ok());
  EXPECT_TRUE(tool->offline.empty());
  EXPECT_FALSE(fs::exists(path));
}

// A broker killed while the volumes were away, the disk attached again
// under another number: the same medium (identity and capacity), so the
// record is settled, each volume mounted from the node that holds its file
// system now. Only identity and capacity tell media apart.
TEST(DismountListedSource, ADiskBackUnderAnotherNumberIsSettledOnItsVolumesAsTheyAreNow) {
  TempDir dir;
  auto& env = platform::Env::real();
  auto tool = std::make_shared<FakeMountTool>();
  // With these entries the UUIDs are probed by device path and stored in the record, which lets
  // recovery find the file systems under other nodes.
  tool->uuid_of = {{"/dev/sdz1", "uuid-d"}, {"/dev/sdz2", "uuid-e"}};
  std::string path = dir.file("r.json");
  auto cleanup = quiesce_privileged_source(tool, env, ResolvedSource{listed_disk()}, path);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;
  clear_mounts_to_restore(cleanup.value());
  cleanup.value().record_path.reset();
  auto record = read_durable_restore_record(env, path).value();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->mounted_volumes[0].volume_uuid, "uuid-d");
  EXPECT_EQ(record->mounted_volumes[1].volume_uuid, "uuid-e");

  ListedDisk renumbered = listed_disk();
  renumbered.backing_device_id = "windows:physicaldrive7";
  renumbered.volumes.clear();  // its volumes are away: nothing lists them
  tool->node_of = {{"uuid-d", {"/dev/sdy1"}}, {"uuid-e", {"/dev/sdy2"}}};
  tool->calls.clear();
  auto settled = restore_interrupted_mounts_for_source(tool, env, ResolvedSource{renumbered}, held(path));
  ASSERT_TRUE(settled.ok()) << settled.error().message;
  EXPECT_EQ(tool->calls, (Calls{"restore /m/e", "restore /m/d"}));
  // The recorded paths were sdz2 and sdz1; the nodes used are the ones node_of gives for the UUIDs
  // now, with E: first because restoring runs in reverse.
  EXPECT_EQ(tool->restored_from, (Calls{"/dev/sdy2", "/dev/sdy1"}));
  EXPECT_FALSE(fs::exists(path));

  // Another medium under the old number is not this record's.
  ASSERT_TRUE(persist_durable_restore_record(env, path, *record).ok());
  ListedDisk other = listed_disk();
  other.media_identity = std::string(64, 'e');
  auto refused = restore_interrupted_mounts_for_source(tool, env, ResolvedSource{other}, held(path));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The interrupted mount cleanup record belongs to different physical media");
  EXPECT_TRUE(fs::exists(path));
}

// Two sticks of one serial and capacity are one medium to the inventory;
// only their volumes' UUIDs tell them apart. A volume recorded with its UUID
// is mounted again only from the device of the disk that holds that file
// system now: the run's own restore and a later run's alike, on the disk
// followed to its new node after a reset. Found nowhere (the other stick at
// the node), nothing is mounted in its place; its root and the record stay,
// said in words, also through a clear (the medium changed). A volume with no
// recorded UUID keeps its node, and a clear forgets it.
TEST(RestoreSourceMounts, ARecordedVolumeIsMountedOnlyWhereItsFileSystemIsFound) {
  TempDir dir;
  auto& env = platform::Env::real();
  auto tool = std::make_shared<FakeMountTool>();
  tool->uuid_of = {{"/dev/sdz1", "uuid-d"}};  // E: (sdz2) tells no UUID
  std::string path = dir.file("r.json");
  auto cleanup = quiesce_privileged_source(tool, env, ResolvedSource{listed_disk()}, path);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;

  // The other stick at the node: uuid-d is on no device of the disk.
  tool->calls.clear();
  // E: goes back to its recorded node because it has no UUID to check. D: has one, and node_of is
  // empty, so restore is not even called for it and the message counts 1.
  auto refused = restore_source_mounts(cleanup.value());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "1" + std::string(kRecordedVolumeAbsent));
  EXPECT_EQ(tool->calls, (Calls{"restore /m/e"})) << "nothing mounted at D:'s place";
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"D:\\"}));
  EXPECT_TRUE(fs::exists(path)) << "the fact stays";

  clear_mounts_to_restore(cleanup.value());
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"D:\\"})) << "a volume told by its UUID survives a clear";

  // Its own stick back, under another node after a reset.
  follow_source_disk(cleanup.value(), "/dev/sdy");
  EXPECT_EQ(tool->followed, "/dev/sdy");
  tool->node_of = {{"uuid-d", {"/dev/sdy1"}}};
  tool->calls.clear();
  tool->restored_from.clear();
  ASSERT_TRUE(restore_source_mounts(cleanup.value()).ok());
  // E: does not appear again: it left the guard when the first restore succeeded, even though that
  // call as a whole returned an error.
  EXPECT_EQ(tool->calls, (Calls{"restore /m/d"}));
  EXPECT_EQ(tool->restored_from, (Calls{"/dev/sdy1"}));
  EXPECT_FALSE(fs::exists(path));

  // A volume with no UUID: a clear forgets it, and the record goes.
  auto unknown = quiesce_privileged_source(tool, env, ResolvedSource{listed_disk()}, dir.file("s.json"));
  ASSERT_TRUE(unknown.ok());
  // Emptying the probe table after the dismount shows that the clear goes by the UUID recorded
  // earlier and does not ask the device again.
  tool->uuid_of.clear();
  clear_mounts_to_restore(unknown.value());
  EXPECT_EQ(root_texts(unknown.value()), (Calls{"D:\\"})) << "D: was recorded with its UUID";
}

// Two devices of the source's disk may carry one file system UUID (a
// partition copied onto another): the one the volume was dismounted from is
// it; where it is neither, neither is mounted, and the words say why.
TEST(RestoreSourceMounts, OfTwoPartitionsWithOneUuidTheRecordedOneIsMounted) {
  struct Case {
    std::vector<std::string> nodes;
    std::string recorded;
    VolumePlace place;
    std::string node;
  } cases[] = {
      {{}, "/dev/sdz1", VolumePlace::Absent, ""},
      {{"/dev/sdy1"}, "/dev/sdz1", VolumePlace::Found, "/dev/sdy1"},
      {{"/dev/sdz1", "/dev/sdz3"}, "/dev/sdz1", VolumePlace::Found, "/dev/sdz1"},
      {{"/dev/sdz3", "/dev/sdz1"}, "/dev/sdz1", VolumePlace::Found, "/dev/sdz1"},
      {{"/dev/sdz2", "/dev/sdz3"}, "/dev/sdz1", VolumePlace::Shared, ""},
  };
  for (const Case& c : cases) {
    VolumeNode chosen = choose_volume_node(c.nodes, c.recorded);
    EXPECT_EQ(chosen.place, c.place) << ::testing::PrintToString(c.nodes);
    EXPECT_EQ(chosen.node, c.node) << ::testing::PrintToString(c.nodes);
  }

  TempDir dir;
  auto& env = platform::Env::real();
  auto tool = std::make_shared<FakeMountTool>();
  tool->uuid_of = {{"/dev/sdz1", "uuid-d"}, {"/dev/sdz2", "uuid-e"}};
  std::string path = dir.file("r.json");
  auto cleanup = quiesce_privileged_source(tool, env, ResolvedSource{listed_disk()}, path);
  ASSERT_TRUE(cleanup.ok()) << cleanup.error().message;

  // D: was dismounted from sdz1; a copy of it is on sdz3 now, and E:'s file
  // system is on two devices, neither of them sdz2.
  tool->node_of = {{"uuid-d", {"/dev/sdz1", "/dev/sdz3"}}, {"uuid-e", {"/dev/sdz4", "/dev/sdz5"}}};
  tool->calls.clear();
  // D: is found on its recorded sdz1 and mounted. E: was recorded on sdz2 but is now on sdz4 and
  // sdz5, so it is left alone and the message counts 1. Its root stays in the guard, and that
  // keeps the record as well.
  auto restored = restore_source_mounts(cleanup.value());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "1" + std::string(kRecordedVolumeShared));
  EXPECT_EQ(tool->calls, (Calls{"restore /m/d"}));
  EXPECT_EQ(tool->restored_from, (Calls{"/dev/sdz1"}));
  EXPECT_EQ(root_texts(cleanup.value()), (Calls{"E:\\"}));
  EXPECT_TRUE(fs::exists(path)) << "the fact stays";
}

// Here disk_volumes holds device names without drive letters, so pairing has to go by order: the
// roots D:, E: line up with the mount paths sorted as /m/d, /m/e. Taking the list as given would
// pair D: with /dev/sdz2.
TEST(DismountListedSource, VolumeSourcesPairTheirDiskRootsByMountPathOrder) {
  ListedVolume e = listed_volume("E:\\", names("/m/e", "/dev/sdz2"));
  e.mount_paths = {"D:\\", "E:\\"};
  e.disk_volumes = {names("/m/e", "/dev/sdz2"), names("/m/d", "/dev/sdz1")};
  auto roots = source_roots(e);
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots.value().size(), 2u);
  EXPECT_EQ(roots.value()[0].root, "D:\\");
  EXPECT_EQ(roots.value()[0].volume.device_path, "/dev/sdz1");

  auto tool = std::make_shared<FakeMountTool>();
  // The returned guard is a temporary that dies within this statement, so the log below already
  // contains the restores. Choosing the volume E: also took D: away, because both belong to the
  // same disk.
  ASSERT_TRUE(dismount_recovery_source_mounts(tool, platform::Env::real(), ResolvedSource{e}).ok());
  EXPECT_EQ(tool->calls, (Calls{"dismount /m/d", "dismount /m/e", "restore /m/e", "restore /m/d"}));

  // A listing whose roots do not line up with its mounts dismounts nothing.
  ListedVolume odd = e;
  // Two roots against one mount cannot be paired without guessing, so the source is refused with
  // the general dismount message.
  odd.disk_volumes = {names("/m/e", "/dev/sdz2")};
  tool->calls.clear();
  auto refused = dismount_recovery_source_mounts(tool, platform::Env::real(), ResolvedSource{odd});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Could not temporarily dismount the source. Close files and apps using it, then try again");
  EXPECT_TRUE(tool->calls.empty());

  ListedVolume system = e;
  system.page.system_volume = true;
  auto kept = dismount_recovery_source_mounts(tool, platform::Env::real(), ResolvedSource{system});
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept.value().dismount_performed);

  // The broker images a volume while it stays mounted.
  auto quiet = quiesce_privileged_source(tool, platform::Env::real(), ResolvedSource{e}, "/nonexistent/r.json");
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet.value().dismount_performed);
  EXPECT_TRUE(tool->calls.empty());
}

}  // namespace
}  // namespace holven::storage
