// A real deep scan onto a drive whose disk loses what it was not asked to
// keep (ext4, ntfs-3g, exfat-fuse), the power cut right after the scan said
// it was ready: every carved file the job lists is there whole after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/jobs/deep_scan.h"
#include "app/jobs/scan_jobs.h"
#include "src/engines/location/engine_location.h"
#include "tests/deep_scan/deep_scan_support.h"
#include "tests/support/photorec_images.h"
#include "tests/support/power_cut_drive.h"
#include "tests/support/root_guard.h"

namespace holven::jobs {
namespace {

using deep_scan_test::DeepScanHost;
using holven::testing::DriveKind;
using holven::testing::PowerCutDrive;

TEST(RootDeepScanPowerCut, APowerCutAfterTheScanSaidReadyKeepsEveryCarvedFileWhole) {
  HOLVEN_REQUIRE_ROOT();
  testing::TempDir images;
  const std::string image = testing::build_photorec_image(images, "fat32m");
  auto engine = engines::locate_packaged_photorec(platform::Env::real(), std::nullopt);
  ASSERT_TRUE(engine.has_value()) << "no packaged PhotoRec in the build";
  for (DriveKind kind : {DriveKind::Ext4, DriveKind::Ntfs, DriveKind::ExfatFuse}) {
    SCOPED_TRACE(testing::drive_kind_name(kind));
    testing::TempDir drives;
    PowerCutDrive drive(kind, drives.path());
    ASSERT_TRUE(drive.ok()) << drive.error();
    std::map<std::string, std::string> before;  // by path, the bytes of each listed file
    {
      DeepScanHost h(platform::Env::real(), drive.mount_point());
      h.plan.photorec_executable = engine;
      h.plan.scan_path = image;
      h.plan.source_path = image;
      h.plan.acquisition_capacity = std::filesystem::file_size(image);
      auto outcome = h.run();
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      auto job = finish_scan_job(h.state().catalog, h.job_id, *outcome);
      ASSERT_TRUE(job.ok()) << job.error();
      ASSERT_EQ(job->status, JobStatus::Ready);
      for (const RecoveryItem& item : h.results()) before[item.source_path] = testing::read_file(item.source_path);
      ASSERT_GE(before.size(), 3u) << "the three pictures of the image";
    }
    const std::string state = drive.disk_state();
    ASSERT_TRUE(drive.cut()) << drive.error();
    ASSERT_TRUE(drive.mount_what_was_kept()) << drive.error();
    SCOPED_TRACE("the disk before the cut: " + state);
    for (const auto& [path, bytes] : before) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(std::filesystem::exists(path)) << "listed, and gone after the cut";
      EXPECT_TRUE(testing::read_file(path) == bytes) << "listed, and not whole after the cut";
    }
  }
}

}  // namespace
}  // namespace holven::jobs
