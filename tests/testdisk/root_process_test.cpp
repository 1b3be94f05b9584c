/*
 * Runs TestDisk where root is needed: undeleting from a bare NTFS image, and reading a disk image
 * through a read-only loop device. The loop device is attached with losetup through a shell and
 * detached when its guard goes out of scope. Two tests launch the real engine and check the
 * finished result; the last stops at prepare_testdisk_job and checks the refusals that keep job
 * output off the source disk.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>

#include "src/engines/testdisk/process.h"
#include "tests/support/fake_engine.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testdisk_images.h"

namespace holven::engines {
namespace {

using platform::Env;

// The output of a shell command, trailing line feeds removed.
std::string shell_output(const std::string& command) {
  // The deleter is pclose, which also waits for the command to end. Its exit status is dropped, so
  // callers see a failed command just by its missing output.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  // fgets stores at most 255 characters at a time, and appending the pieces joins a longer line
  // again.
  std::array<char, 256> buffer;
  while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A read-only loop device over an image, detached on every path.
class ReadOnlyLoop {
 public:
  // losetup picks a free device, attaches the image read-only and prints the device's name. Its
  // errors are discarded, so an empty name is the sign of failure and a test must check for it
  // before using the device.
  explicit ReadOnlyLoop(const std::string& image)
      : device_(shell_output("losetup -r -f --show '" + image + "' 2>/dev/null")) {}
  ~ReadOnlyLoop() {
    if (!device_.empty()) std::system(("losetup -d '" + device_ + "'").c_str());
  }
  // A copy would detach the same device a second time, or while the other object still used it.
  ReadOnlyLoop(const ReadOnlyLoop&) = delete;
  ReadOnlyLoop& operator=(const ReadOnlyLoop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

TEST(RootTestDiskUndelete, BareNtfsFilesComeBackWhole) {
  HOLVEN_REQUIRE_ROOT();
  testing::TempDir images;
  // The build also leaves the original PNG files beside the image. They are read for comparison at
  // the end, so this directory must outlive the run.
  ASSERT_TRUE(testing::build_testdisk_images_with_ntfs(images.path()));
  testing::TempDir work;
  TestDiskJobRequest r;
  r.source = images.file("bare-ntfs.img");
  r.job_directory = work.file("job");
  r.recovery_destination = work.file("out");
  // The image is one filesystem with no partition table around it, so the table is given as None
  // below and the filesystem is addressed as partition 1.
  r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 1});
  r.partition_table = TestDiskPartitionTable::None;
  auto process = launch_testdisk(Env::real(), testing::testdisk_executable(), r);
  ASSERT_TRUE(process.ok()) << process.error().text();
  // Its status line, polled as the undelete polls it: the engine's screen
  // shows only its disk line ("Disk /proc/self/fd/N - ..."), which is never
  // said; its log's count of files is.
  std::set<std::string> said;
  // Kept apart from the set, which sorts its lines and so can't tell which was said last.
  std::optional<std::string> last;
  ASSERT_TRUE(testing::eventually([&] {
    auto p = process->poll();
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return true;
    if (p->latest_line) said.insert(*p->latest_line);
    last = p->latest_line;
    return p->state != TestDiskPollState::Running;
  }));
  for (const std::string& line : said) {
    // A quick run may pass the first message between two polls, so neither line is required here;
    // the final one is checked after the loop.
    EXPECT_TRUE(line == "Looking for deleted files…" || line == "Undeleting 2 files…") << line;
  }
  EXPECT_EQ(last, "Undeleting 2 files…");
  auto result = std::move(*process).wait();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::None);
  // The recovered file must match byte for byte and keep its subdirectory under the destination.
  EXPECT_EQ(testing::read_file(work.file("out/sub/a.png")), testing::read_file(images.file("bare-ntfs.a.png")));
  EXPECT_EQ(testing::read_file(work.file("out/photo.png")), testing::read_file(images.file("bare-ntfs.photo.png")));
  // The bare filesystem, converted with the disk line's geometry.
  ASSERT_EQ(result->candidates.size(), 1u);
  EXPECT_EQ(result->candidates[0].id, "testdisk:0:65536");
  EXPECT_EQ(result->candidates[0].found_by, TestDiskPass::Undelete);
}

TEST(RootTestDiskDevice, ReadOnlyLoopDeviceListsItsPartitions) {
  HOLVEN_REQUIRE_ROOT();
  // Declared before the process, so it is destroyed after it and the device stays attached for the
  // whole run.
  ReadOnlyLoop loop(testing::testdisk_images() + "/mbr.img");
  ASSERT_FALSE(loop.device().empty()) << "losetup -r failed";

  auto identity = read_source_device_identity(Env::real(), loop.device());
  ASSERT_TRUE(identity.ok()) << identity.error().text();
  EXPECT_EQ(identity->size(), 4096u);
  // Bytes 510 and 511 are the boot signature that closes an MBR sector, which shows that the
  // identity starts at the first byte of the device.
  EXPECT_EQ((*identity)[510], 0x55);
  EXPECT_EQ((*identity)[511], 0xAA);

  testing::TempDir work;
  TestDiskJobRequest r;
  r.source = loop.device();
  r.raw_device = true;
  r.job_directory = work.file("job");
  r.plan = TestDiskPlan::partition_list();
  auto process = launch_testdisk(Env::real(), testing::testdisk_executable(), r);
  ASSERT_TRUE(process.ok()) << process.error().text();
  auto result = std::move(*process).wait();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
  EXPECT_EQ(result->sector_size, 512u);
  ASSERT_EQ(result->candidates.size(), 2u);
  // The ids are the ones the same image gives when it is read as a plain file, so going through a
  // device must not shift or rescale the sectors.
  EXPECT_EQ(result->candidates[0].id, "testdisk:2048:131072");
  EXPECT_EQ(result->candidates[0].filesystem, TestDiskFilesystem::Fat32);
  EXPECT_EQ(result->candidates[1].id, "testdisk:133120:129024");
  EXPECT_EQ(result->candidates[1].filesystem, TestDiskFilesystem::Ntfs);
}

TEST(RootTestDiskDevice, SourceVolumeRootRules) {
  HOLVEN_REQUIRE_ROOT();
  ReadOnlyLoop loop(testing::testdisk_images() + "/mbr.img");
  ASSERT_FALSE(loop.device().empty()) << "losetup -r failed";
  testing::TempDir volume;  // stands for a mounted volume of the disk
  testing::TempDir elsewhere;
  std::string file = elsewhere.write("file", "x");
  const std::string on_source =
      "\": directory is on the live source device; choose storage on another physical disk";
  struct Case {
    // The first case gives one directory twice, the second time with a trailing slash. The repeat
    // must not be an error itself, so the message is about the job directory.
    std::vector<std::string> roots;
    std::string job_directory;
    std::optional<std::string> destination;
    std::string text;
  } cases[] = {
      {{volume.path(), volume.path() + "/"}, volume.file("job"), std::nullopt,
       "invalid job directory \"" + volume.file("job") + on_source},
      {{volume.path()}, elsewhere.file("job"), volume.file("out"),
       "invalid recovery destination \"" + volume.file("out") + on_source},
      {{"relative"}, elsewhere.file("job"), std::nullopt,
       "invalid source volume root \"relative\": path must be absolute"},
      {{file}, elsewhere.file("job"), std::nullopt, "invalid source volume root \"" + file + "\": path is not a directory"},
  };
  for (const Case& c : cases) {
    TestDiskJobRequest r;
    r.source = loop.device();
    r.raw_device = true;
    r.source_volume_roots = c.roots;
    r.job_directory = c.job_directory;
    r.recovery_destination = c.destination;
    // A recovery destination goes with an undelete plan; the cases without one use an analysis.
    r.plan = c.destination ? TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2}) : TestDiskPlan::analyze();
    auto job = prepare_testdisk_job(Env::real(), r, true);
    ASSERT_FALSE(job.ok()) << c.text;
    EXPECT_EQ(job.error().text(), c.text);
    // In the second case the job directory itself is acceptable and just the destination is
    // refused, yet the job directory must not exist either: the checks come before anything is
    // created.
    EXPECT_FALSE(Env::real().stat_no_follow(c.job_directory).ok()) << c.text;
  }
}

}  // namespace
}  // namespace holven::engines
