// In-process imaging of real block devices and workspaces: an ext4 volume
// behind a read-only loop device is imaged at its device length (not the
// file system's smaller total) and left unchanged; an image sealed on an
// ntfs-3g workspace, where fchmod changes nothing, stays sealed, is accepted
// before its scan and can still be removed.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/image_seal.h"
#include "platform/sysfs.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"
#include "tests/support/faulty_device.h"
#include "tests/support/root_guard.h"

namespace holven::acquisition::testing {
namespace {

using holven::testing::run_command;

constexpr std::uint64_t kVolumeBytes = 64ull << 20;

// A mount that is undone when the test ends, also half-way.
class ScopedMount {
 public:
  explicit ScopedMount(const std::string& command, std::string dir) : dir_(std::move(dir)) {
    auto [status, out] = run_command(command);
    mounted_ = status == 0;
    error_ = out;
  }
  ~ScopedMount() {
    if (mounted_) run_command("umount '" + dir_ + "'");
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

std::string sha256_of(const std::string& path) {
  auto [status, out] = run_command("sha256sum '" + path + "'");
  EXPECT_EQ(status, 0) << out;
  return out.substr(0, 64);
}

std::string sized_file(const holven::testing::TempDir& dir, const std::string& name) {
  std::string path = dir.write(name, "");
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kVolumeBytes)), 0);
  return path;
}

TEST(RootDesktopImaging, AnExt4LoopVolumeIsImagedWholeAndLeftUnchanged) {
  HOLVEN_REQUIRE_ROOT();
  DesktopFixture f("");
  std::string backing = sized_file(f.dir, "ext4.img");
  ASSERT_EQ(run_command("mkfs.ext4 -q -F '" + backing + "'").first, 0);
  holven::testing::ReadOnlyLoopDevice loop(backing);
  ASSERT_TRUE(loop.ok()) << loop.error();
  std::string mount_dir = f.dir.mkdir("mounted");
  ScopedMount mounted("mount -o ro '" + loop.path() + "' '" + mount_dir + "'", mount_dir);
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  std::uint64_t file_system_total = must(f.env.free_space(mount_dir)).total_bytes;

  struct stat st {};
  ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
  auto sectors = platform::read_block_attribute(major(st.st_rdev), minor(st.st_rdev), "size");
  ASSERT_TRUE(sectors.has_value());
  storage::ListedVolume volume;
  volume.page.physical_device_id = "windows:device:00112233445566778899aabbccddeeff";
  volume.page.capacity_bytes = file_system_total;
  volume.platform.device_path = loop.path();
  volume.platform.device_bytes = std::stoull(*sectors) * 512;
  volume.media_identity = kSourceMedia;
  volume.media_capacity_bytes = kSourceMediaCapacity;
  volume.volume_uuid = kSourceUuid;
  AcquisitionSourceFacts facts = source_facts_of(storage::ResolvedSource{volume});
  ASSERT_EQ(facts.capacity_bytes, kVolumeBytes);
  ASSERT_LT(file_system_total, kVolumeBytes) << "the file system's total is not the device length";
  {
    auto locked = f.catalog->lock();
    must(catalog::bind_source_volume_identity(**locked, kJobId, kSourceUuid, file_system_total));
  }

  // The mount keeps metadata it set up in memory in the device's page cache
  // (never written to a read-only device); the image is read around that
  // cache, so it equals the medium as stored: the backing file.
  std::string before = sha256_of(backing);
  DesktopImagingResult result =
      acquire_source_image(facts, must(f.env.open(loop.path(), platform::OpenOptions::read_only())), f.context());
  ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
  EXPECT_EQ(sha256_of(f.image_path()), before) << "the image equals the whole device";
  EXPECT_EQ(sha256_of(backing), before) << "the source is unchanged";
  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_source_capacity_bytes, kVolumeBytes);
  EXPECT_EQ(job.acquisition_scope, "logical_volume");
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
}

TEST(RootDesktopImaging, AnImageSealedOnAnNtfs3gWorkspaceStaysSealedAndIsAccepted) {
  HOLVEN_REQUIRE_ROOT();
  DesktopFixture f(random_bytes(1 << 20, 40));
  std::string backing = sized_file(f.dir, "ntfs.img");
  ASSERT_EQ(run_command("mkntfs -q -Q -F '" + backing + "'").first, 0);
  std::string mount_dir = f.dir.mkdir("ntfs");
  // No "permissions" option: the mode of every file reads 0777 whatever fchmod does.
  ScopedMount mounted("ntfs-3g '" + backing + "' '" + mount_dir + "'", mount_dir);
  ASSERT_TRUE(mounted.ok()) << mounted.error();
  f.workspace_path = mount_dir;
  f.env.free_bytes = 1ull << 40;  // the 64 MiB volume is smaller than the reserve

  DesktopImagingResult result = f.acquire();
  ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
  struct stat st {};
  ASSERT_EQ(::stat(f.image_path().c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0222, 0u) << "ntfs-3g ignored the mode, as expected here";
  auto image = must(f.env.open(f.image_path(), platform::OpenOptions::read_only()));
  EXPECT_TRUE(must(image_is_sealed(f.env, image)));
  image.reset();

  auto loaded = load_completed_acquisition(f.access(), f.job());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value().image_path, f.image_path());

  auto removed = remove_acquisition_artifacts(f.access(), f.job());
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_NE(::access(f.image_path().c_str(), F_OK), 0);
  EXPECT_NE(::access(f.map_path().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace holven::acquisition::testing
