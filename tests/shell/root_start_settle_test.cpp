// Neither the start nor an analysis's delete waits on a drive that does not
// answer: an undelete cut off earlier whose output folder lies on a mount
// whose daemon is stopped holds the settle's own thread, while the start
// registers its state and goes on, and the delete is refused in words; once
// the mount answers again that settle finishes by itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/jobs/cut_undeletes.h"
#include "app/shell/command_host.h"
#include "app/shell/setup.h"
#include "src/engines/testdisk/work_folder.h"
#include "tests/support/foreign_fuse.h"
#include "tests/support/patience.h"
#include "tests/support/root_guard.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/work_folder_record.h"

namespace holven::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FUSE drive whose daemon the row stops, holding the output folder of an
// undelete that was cut off.
class RootStartSettle : public ::testing::Test {
 protected:
  void SetUp() override {
    HOLVEN_REQUIRE_ROOT();
    const std::string backing = dir.mkdir("backing");
    fs::create_directories(backing + "/Holvenmarsh Recovery filesystem-recovery-1");
    drive.emplace(0, backing, dir.mkdir("drive"));
    if (drive->unavailable()) GTEST_SKIP() << *drive->unavailable();
    ASSERT_TRUE(drive->ok()) << drive->error();
  }
  // The row ends with the daemon answering again, whatever failed.
  void TearDown() override {
    if (drive) ::kill(drive->daemon_pid(), SIGCONT);
  }
  // Writes the record of the undelete in `capture`; returns its path.
  std::string plant_record(const std::string& capture) const {
    fs::create_directories(capture);
    const std::string record = capture + "/" + std::string(engines::kTestDiskWorkRecordName);
    dir.write(fs::relative(record, dir.path()).string(), holven::testing::work_folder_record(output));
    return record;
  }

  holven::testing::TempDir dir;
  std::optional<holven::testing::ForeignFuse> drive;
  const std::string output = dir.path() + "/drive/Holvenmarsh Recovery filesystem-recovery-1";
};

TEST_F(RootStartSettle, AStartWhoseCutUndeleteLiesOnAHungMountIsNotHeld) {

  // The settle's thread works through the application's env: it outlives
  // the thread, whenever the mount lets it end.
  static testing::TestEnv env;
  env.variables["XDG_DATA_HOME"] = dir.file("xdg");
  // An analysis whose undelete was cut off, its record naming that folder.
  const std::string record = plant_record(dir.path() + "/xdg/" + std::string(kAppIdentifier) + "/" +
                                          std::string(kJobsDirectoryName) + "/filesystem-1/filesystem-recovery-1/capture");

  ASSERT_EQ(::kill(drive->daemon_pid(), SIGSTOP), 0);
  auto app = testing::make_app(env);
  auto started = std::async(std::launch::async, [&] { return setup_app(app).ok(); });
  const bool returned = started.wait_for(holven::testing::patient(10s)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the start waited on the stopped mount";
  EXPECT_TRUE(fs::exists(record)) << "the record stays while its folder cannot be reached";
  // The Analysis screen says that analysis's settle waits on its drive.
  catalog::ScanJob job;
  job.id = "filesystem-1";
  job.source_kind = "filesystem";
  const std::string jobs_root = dir.path() + "/xdg/" + std::string(kAppIdentifier) + "/" + std::string(kJobsDirectoryName);
  std::vector<std::string> staying;
  for (const auto guard = std::chrono::steady_clock::now() + holven::testing::patient(10s);
       staying.empty() && std::chrono::steady_clock::now() < guard; std::this_thread::sleep_for(20ms)) {
    staying = jobs::analysis_cut_undelete_notes(env, job, jobs_root).staying;
  }
  ASSERT_EQ(staying.size(), 1u);
  EXPECT_TRUE(staying[0].starts_with("An undelete of this analysis that was cut off is still being brought out of "
                                     "its work folder: the drive it wrote to is slow or does not answer."))
      << staying[0];
  ::kill(drive->daemon_pid(), SIGCONT);
  ASSERT_TRUE(started.get());
  EXPECT_TRUE(app.state("list_scan_jobs").ok());
  // The mount answers: the settle that waited on it finds no work folder
  // there and lets the record go.
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  while (fs::exists(record) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(record));
}

// A host whose start left its settle waiting on a stopped mount goes away
// before the mount answers: the settle's thread goes on with the env the
// host made (it holds it), and finishes once the mount answers.
TEST_F(RootStartSettle, ASettleThatOutlivesItsHostKeepsTheHostsEnv) {
  const std::string data_home = dir.mkdir("home");
  const std::string record = plant_record(data_home + "/" + std::string(kAppIdentifier) + "/" +
                                          std::string(kJobsDirectoryName) + "/filesystem-1/filesystem-recovery-1/capture");
  ASSERT_EQ(::kill(drive->daemon_pid(), SIGSTOP), 0);
  {
    CommandHost::Options options;
    options.data_home = data_home;
    auto host = std::async(std::launch::async, [&] { return CommandHost::start(options); });
    ASSERT_EQ(host.wait_for(holven::testing::patient(10s)), std::future_status::ready)
        << "the start waited on the stopped mount";
    auto started = host.get();
    ASSERT_TRUE(started.ok()) << started.error();
  }
  ::kill(drive->daemon_pid(), SIGCONT);
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  while (fs::exists(record) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(record)) << "the settle finished with the host's env after the host went";
}

// The delete of an analysis settles its cut undeletes first: with the
// record's folder on a mount that does not answer, the delete is refused in
// words that say the drive does not answer and the files stay, within its
// bound; the record stays, and once the mount answers the settle that
// waited on it finishes by itself.
TEST_F(RootStartSettle, ADeleteWhoseCutUndeleteLiesOnAHungMountIsRefusedNotHeld) {
  const std::string jobs_root = dir.mkdir("jobs");
  const std::string record = plant_record(jobs_root + "/filesystem-1/filesystem-recovery-1/capture");
  catalog::ScanJob job;
  job.id = "filesystem-1";
  job.source_kind = "filesystem";

  ASSERT_EQ(::kill(drive->daemon_pid(), SIGSTOP), 0);
  // The env is the process's own: the settle's thread outlives the delete.
  auto refused = std::async(std::launch::async, [&] {
    return jobs::bring_out_cut_undeletes_before_delete(platform::Env::real(), nullptr, job, jobs_root, 1000ms);
  });
  const bool returned = refused.wait_for(holven::testing::patient(10s)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the delete waited on the stopped mount";
  if (returned) {
    auto said = refused.get();
    ASSERT_FALSE(said.ok());
    EXPECT_EQ(said.error(),
              "An undelete of this analysis was cut off, and the drive it wrote to does not answer: its files stay "
              "behind in the hidden work folder " +
                  std::string(engines::kTestDiskWorkFolderName) +
                  " of the folder it wrote to. The job is kept: the next start with that drive answering brings the "
                  "files out into their folder; then delete the job again");
  }
  EXPECT_TRUE(fs::exists(record)) << "the record stays while its folder does not answer";
  ::kill(drive->daemon_pid(), SIGCONT);
  if (!returned) refused.wait();
  // The mount answers: the settle that waited on it finds no work folder
  // there and lets the record go; the delete then goes through.
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  while (fs::exists(record) && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(
      jobs::bring_out_cut_undeletes_before_delete(platform::Env::real(), nullptr, job, jobs_root, 10000ms).ok());
}

}  // namespace
}  // namespace holven::shell
