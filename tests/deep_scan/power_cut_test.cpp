// What a power cut right after a deep scan said it was over keeps of the
// files PhotoRec carved, on a kernel file system and on a FUSE drive, in the
// crash model: PhotoRec's writes are nobody's flush until the scan's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "app/jobs/deep_scan.h"
#include "app/jobs/scan_jobs.h"
#include "platform/crash_env.h"
#include "tests/deep_scan/deep_scan_support.h"
#include "tests/support/fuse_drive_env.h"

namespace holven::jobs {
namespace {

using deep_scan_test::DeepScanHost;
using holven::testing::EngineOutputEnv;
using holven::testing::FuseDriveEnv;

// Each folder is filled aside and moved in whole, so that the run lists
// every file however its checks fall between the engine's writes.
constexpr const char* kCarving =
    "mkdir staging.1 staging.2\n"
    "yes 'a carved picture' | head -c 70000 > staging.1/f0000100.jpg\n"
    "yes 'a carved letter' | head -c 1500 > staging.1/f0000200.txt\n"
    "yes 'another picture' | head -c 9000 > staging.2/f0000300.jpg\n"
    "mv staging.1 recovered.1; mv staging.2 recovered.2\n"
    "exit 0";

// Every file a listed result names, with its bytes.
std::map<std::string, std::string> listed_files(const DeepScanHost& h) {
  std::map<std::string, std::string> out;
  for (const RecoveryItem& item : h.results()) out[item.source_path] = holven::testing::read_file(item.source_path);
  return out;
}

TEST(DeepScanPowerCut, EveryCarvedFileOfAScanSaidReadyIsWholeAfterACut) {
  for (bool fuse_drive : {false, true}) {
    SCOPED_TRACE(fuse_drive ? "FUSE drive" : "kernel file system");
    platform::CrashEnv crash(platform::Env::real());
    FuseDriveEnv fuse(crash);
    EngineOutputEnv engine(fuse_drive ? static_cast<platform::Env&>(fuse) : crash, crash);
    DeepScanHost h(engine);
    engine.watch(platform::parent_directory(h.out()), platform::file_name(h.out()));
    h.engine(kCarving);
    auto outcome = h.run();
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    auto job = finish_scan_job(h.state().catalog, h.job_id, *outcome);
    ASSERT_TRUE(job.ok()) << job.error();
    ASSERT_EQ(job->status, JobStatus::Ready);
    const std::map<std::string, std::string> before = listed_files(h);
    ASSERT_EQ(before.size(), 3u);

    ASSERT_TRUE(crash.crash().ok());
    for (const auto& [path, bytes] : before) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(std::filesystem::exists(path)) << "listed, and gone after the cut";
      EXPECT_EQ(holven::testing::read_file(path), bytes) << "listed, and not whole after the cut";
    }
    if (fuse_drive) {
      EXPECT_EQ(fuse.syncfs_calls.load(), 0);
    }
  }
}

// Fails every fsync: a FUSE drive whose device went away.
class FailingFuse final : public platform::ForwardingEnv {
 public:
  explicit FailingFuse(platform::Env& base) : ForwardingEnv(base) {}
  Result<void, platform::IoError> flush(const platform::Fd&) override {
    return Err(platform::IoError::from_errno(EIO, "fsync"));
  }
};

// A scan whose files could not be made durable fails in words that say so;
// it is never a finished scan with results.
TEST(DeepScanPowerCut, AFlushThatFailsIsTheScansError) {
  FuseDriveEnv fuse(platform::Env::real());
  FailingFuse failing(fuse);
  DeepScanHost h(failing);
  h.engine(kCarving);
  auto outcome = h.run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().message.starts_with(kCarvedFilesNotFlushed)) << outcome.error().message;
  EXPECT_NE(outcome.error().message.find("os error 5"), std::string::npos) << outcome.error().message;
  EXPECT_TRUE(h.results().empty());
}

}  // namespace
}  // namespace holven::jobs
