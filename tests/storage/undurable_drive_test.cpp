// A drive whose FUSE driver never writes to the disk when asked (fusefat)
// keeps nothing a run saves there through a pulled drive or a power cut: it
// is refused when a folder on it is bound, in words of its own, before the
// volume's facts are judged (fusefat reports no capacity on a small volume)
// and before anything is written. The driver is known from the mount's type
// in mountinfo, found by the held folder's mount id. ntfs-3g and exfat-fuse
// (also FUSE, also "fuseblk") do reach the disk when asked and go on to the
// other checks. A volume without a file-system UUID is refused for good, in
// the words of the folder's use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/records/command_error.h"
#include "app/storage/destination_checks.h"
#include "platform/forwarding_env.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace undurable_drive_tests {

using holven::testing::TempDir;
using testing::FakeVolumes;

constexpr std::uint64_t kHeldMountId = 4242;

std::string text_of(const auto& result) { return result.ok() ? std::string("<ok>") : std::string(result.error()); }

// The machine as a FUSE mount of the test's choosing holds every folder:
// mountinfo is the given table, and the held folder's mount id kHeldMountId.
class MountTableEnv final : public platform::ForwardingEnv {
 public:
  explicit MountTableEnv(std::string table) : ForwardingEnv(platform::Env::real()), table_(std::move(table)) {}

  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    if (path == "/proc/self/mountinfo") {
      ++mountinfo_reads;
      return base_.open(table_, options);
    }
    return base_.open(path, options);
  }
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    if (fuse) return platform::kFuseFilesystemMagic;
    return base_.filesystem_type(fd);
  }
  Result<platform::MountPlacement, platform::IoError> mount_placement(const platform::Fd&) override {
    return platform::MountPlacement{kHeldMountId, true};
  }

  bool fuse = true;
  int mountinfo_reads = 0;

 private:
  std::string table_;
};

// A mountinfo line of the held mount at `at`.
std::string held_mount(const std::string& at, const std::string& type, const std::string& source) {
  return std::to_string(kHeldMountId) + " 27 0:40 / " + at + " rw,nosuid,nodev,relatime - " + type + " " + source +
         " rw,user_id=0,group_id=0\n";
}

constexpr std::string_view kFusefatDestination =
    "The recovery destination's drive is mounted through fusefat, which does not write its data to the disk when "
    "asked, so nothing saved there would survive the drive being pulled or a power cut. Mount it with the "
    "kernel's FAT driver, or choose another drive";
constexpr std::string_view kFusefatWorkspace =
    "The image workspace's drive is mounted through fusefat, which does not write its data to the disk when "
    "asked, so nothing saved there would survive the drive being pulled or a power cut. Mount it with the "
    "kernel's FAT driver, or choose another drive";

TEST(UndurableDrive, KnownByTheMountsTypeInMountinfo) {
  struct Case {
    const char* line;
    bool undurable;
  } cases[] = {
      {"45 27 0:40 / /media/stick rw,nosuid,nodev,relatime - fuse.fusefat fusefat rw,user_id=0,group_id=0", true},
      {"46 27 0:41 / /media/stick rw - fuseblk.fusefat /dev/sdb1 rw,user_id=0,group_id=0", true},
      {"47 27 0:42 / /media/stick rw - fuse fusefat rw,user_id=0,group_id=0", true},
      // ntfs-3g and exfat-fuse: both "fuseblk" over their device.
      {"48 27 0:43 / /media/stick rw - fuseblk /dev/sdb1 rw,user_id=0,group_id=0,allow_other,blksize=4096", false},
      {"49 27 0:44 / /media/stick rw - fuse.sshfs host:/home rw,user_id=0,group_id=0", false},
      {"50 27 0:45 / /media/stick rw - fuse.fusefatx fusefatx rw", false},
      {"51 27 8:17 / /media/stick rw - vfat /dev/sdb1 rw,fmask=0022", false},
  };
  for (const Case& c : cases) {
    std::vector<MountEntry> parsed = parse_mountinfo(c.line);
    ASSERT_EQ(parsed.size(), 1u) << c.line;
    std::optional<UndurableDriver> driver = undurable_mount_driver(parsed[0]);
    EXPECT_EQ(driver.has_value(), c.undurable) << c.line;
    if (driver) {
      EXPECT_EQ(driver->name, "fusefat");
    }
  }
}

TEST(UndurableDrive, RefusedForEachUseBeforeItsVolumeFactsAndWithNothingWritten) {
  struct Case {
    const char* what;
    const char* type;
    const char* source;
    SpaceHolder holder;
    std::string expected;
  } cases[] = {
      {"fusefat destination", "fuse.fusefat", "fusefat", SpaceHolder::kRecoveryDestination,
       std::string(kFusefatDestination)},
      {"fusefat workspace", "fuse.fusefat", "fusefat", SpaceHolder::kImageWorkspace, std::string(kFusefatWorkspace)},
      {"fusefat named by its source", "fuse", "fusefat", SpaceHolder::kRecoveryDestination,
       std::string(kFusefatDestination)},
      // Accepted here: the zero capacity is then judged in its own words.
      {"exfat-fuse or ntfs-3g", "fuseblk", "/dev/loop7", SpaceHolder::kRecoveryDestination,
       "The recovery destination's logical-volume capacity could not be verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string folder = std::filesystem::canonical(dir.mkdir("folder")).string();
    const std::string table = dir.write("mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" +
                                                         held_mount(folder, c.type, c.source));
    MountTableEnv env(table);
    FakeVolumes volumes;
    volumes.facts.capacity_bytes = 0;  // as fusefat reports a small volume
    EXPECT_EQ(text_of(capture_destination_identity(volumes.access(env), folder, c.holder)), c.expected);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

TEST(UndurableDrive, OnlyAFuseFolderReadsTheMountTableAndAFolderOnAnotherMountPasses) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.mkdir("folder")).string();
  // A fusefat mount elsewhere, and the held one of the kernel's own kind.
  const std::string table = dir.write(
      "mountinfo", "77 27 0:50 / " + folder + " rw - fuse.fusefat fusefat rw\n" + held_mount(folder, "fuseblk", "/dev/loop3"));
  MountTableEnv env(table);
  FakeVolumes volumes;
  EXPECT_EQ(text_of(check_drive_keeps_data(env, folder, SpaceHolder::kRecoveryDestination)), "<ok>");
  EXPECT_EQ(env.mountinfo_reads, 1);
  env.fuse = false;
  EXPECT_TRUE(capture_destination_identity(volumes.access(env), folder).ok());
  EXPECT_EQ(env.mountinfo_reads, 1);
}

TEST(UndurableDrive, APreselectedFusefatDestinationIsRefusedBeforeItsCachedFacts) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.mkdir("stick")).string();
  const std::string table = dir.write("mountinfo", held_mount(folder, "fuse.fusefat", "fusefat"));
  MountTableEnv env(table);
  ListedVolume volume;
  volume.page.id = "windows:volume:5";
  volume.page.mount_point = "F:\\";
  volume.page.capacity_bytes = 0;
  volume.platform.mount_path = folder;
  volume.volume_uuid = "0e3f5a2c-1111-4222-8333-444455556666";
  volume.media_identity = std::string(64, 'e');
  volume.media_capacity_bytes = 2'000'000;
  PoisonableMutex<SourceCache> cache;
  cache.lock().value()->replace_volumes({volume});
  EXPECT_EQ(text_of(verify_preselected_destination(env, cache, folder)), kFusefatDestination);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Nothing later tells a volume without a UUID from another, so the words
// say so, for the folder's use, and the page is told not to try again.
TEST(VolumeWithoutUuid, RefusedForGoodInTheWordsOfItsUse) {
  TempDir dir;
  const std::string folder = dir.mkdir("folder");
  struct Case {
    SpaceHolder holder;
    std::string expected;
  } cases[] = {
      {SpaceHolder::kRecoveryDestination,
       "The recovery destination's volume has no file-system UUID, so Holvenmarsh has no identity to keep for it "
       "and could not tell it from another volume later: a volume without one is unsupported as a recovery "
       "destination. Give the volume a file system that has a UUID, or choose a folder on another drive"},
      {SpaceHolder::kImageWorkspace,
       "The image workspace's volume has no file-system UUID, so Holvenmarsh has no identity to keep for it and "
       "could not tell it from another volume later: a volume without one is unsupported as an image workspace. "
       "Give the volume a file system that has a UUID, or choose a folder on another drive"},
  };
  for (const Case& c : cases) {
    testing::DestinationEnv env;
    FakeVolumes volumes;
    volumes.facts.volume_uuid.reset();
    auto captured = capture_destination_identity(volumes.access(env), folder, c.holder);
    EXPECT_EQ(text_of(captured), c.expected);
    records::CommandError classified = records::classify_error_message_str(c.expected);
    EXPECT_FALSE(classified.retryable) << c.expected;
  }
}

}  // namespace undurable_drive_tests
}  // namespace holven::storage
