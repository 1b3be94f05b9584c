/*
 * Seals an image on an NTFS mount, checks that both the fingerprint and the TestDisk job accept
 * it, then removes the seal and expects both to refuse. Running the same calls on either side of
 * the unseal shows that the mark alone decides.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "app/acquisition/image_seal.h"
#include "app/analysis/record/fingerprint.h"
#include "src/engines/testdisk/job.h"
#include "tests/analysis/analysis_test_support.h"
#include "tests/support/loop_mount.h"
#include "tests/support/root_guard.h"

namespace holven::analysis {
namespace {

using holven::testing::TempDir;

// On ntfs-3g mounted without "permissions" the mode ignores fchmod: the seal
// is the NTFS read-only bit, and every reader of the mark must see it.
TEST(RootReadOnlyMark, AnImageSealedOnNtfs3gIsReadOnlyForAnalysisAndTestDisk) {
  HOLVEN_REQUIRE_ROOT();
  TempDir dir;
  const std::string backing = holven::testing::make_image(dir.file("ntfs.img"), 16);
  holven::testing::run_or_fail("mkntfs", {"-q", "-Q", "-F", backing});
  holven::testing::Mount mounted(backing, dir.file("ntfs"), /*ntfs=*/true);
  ASSERT_TRUE(mounted.mounted());

  const std::string image = mounted.dir() + "/disk.img";
  {
    // The temporary stream closes at the end of this statement, so all bytes are handed over
    // before the image is opened and sealed.
    std::ofstream(image, std::ios::binary) << test::pattern(100'000);
  }
  platform::Env& env = platform::Env::real();
  auto file = env.open(image, platform::OpenOptions::read_only());
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(acquisition::seal_completed_image(env, *file).ok());
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // 0222 covers the write bits of owner, group and others. At least one must survive the seal, or
  // the checks below could pass on the mode alone.
  EXPECT_NE(st.st_mode & 0222, 0u) << "ntfs-3g keeps the write bits; only the NTFS bit marks the image";

  auto fingerprint = fingerprint_disk_image(env, image);
  EXPECT_TRUE(fingerprint.ok()) << fingerprint.error();
  engines::TestDiskJobRequest request;
  request.source = image;
  request.job_directory = dir.file("job");
  auto job = engines::prepare_testdisk_job(env, request, /*create_missing_directories=*/false);
  EXPECT_TRUE(job.ok()) << job.error().text();

  // Unsealing goes through the same descriptor, which was opened read-only.
  ASSERT_TRUE(acquisition::unseal_image(env, *file).ok());
  file->reset();
  EXPECT_EQ(fingerprint_disk_image(env, image).error(),
            "Make the disk image read-only before filesystem analysis or recovery");
  EXPECT_FALSE(engines::prepare_testdisk_job(env, request, false).ok());
}

}  // namespace
}  // namespace holven::analysis
