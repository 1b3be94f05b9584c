// The image workspace of a live analysis must keep what the imaging writes
// and must take the completed image's read-only mark. FAT through fusefat
// (no flush reaches its disk) and exFAT through exfat-fuse (no permissions,
// so the image could not be sealed) are found out from the drive itself and
// refused in words at the start, before a job is made or a byte of the
// source is read; NTFS through ntfs-3g (the NTFS read-only attribute) is
// taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "platform/forwarding_env.h"
#include "tests/support/fake_engine.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/root_guard.h"
#include "tests/support/scan_commands_support.h"

namespace holven::analysis {
namespace root_workspace_drive_tests {

using holven::testing::DriveKind;
using holven::testing::MountedDrive;
using jobs::scan_commands_test::ScanMachine;
using jobs::scan_commands_test::SpaceEnv;

// Not elevated, and no approval can be asked for: an accepted start fails
// at the launch of its broker, before anything is imaged.
class UnelevatedEnv final : public platform::ForwardingEnv {
 public:
  explicit UnelevatedEnv(platform::Env& base) : ForwardingEnv(base) {}
  bool process_is_elevated() override { return false; }
  std::string elevation_launcher_path() override { return "/nonexistent/holven-test/pkexec"; }
};

TEST(RootImageWorkspaceDrive, ADriveThatCannotKeepOrSealTheImageIsRefusedAtTheStart) {
  HOLVEN_REQUIRE_ROOT();
  struct Row {
    DriveKind kind;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {DriveKind::FatFuse,
       "The image workspace's drive is mounted through fusefat, which does not write its data to the disk when "
       "asked, so nothing saved there would survive the drive being pulled or a power cut. Mount it with the "
       "kernel's FAT driver, or choose another drive"},
      {DriveKind::ExfatFuse,
       "The image workspace's drive cannot make a file read-only (exFAT, for one, keeps no permissions), so the "
       "completed image could not be protected from changes: such a drive is unsupported as an image workspace. "
       "Choose a folder for the image workspace on a drive whose file system keeps a read-only mark (ext4, XFS, "
       "btrfs or NTFS)"},
      {DriveKind::Ntfs, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(holven::testing::drive_kind_name(row.kind)));
    holven::testing::TempDir drives;
    ScanMachine m;
    MountedDrive drive(row.kind, drives.path());
    ASSERT_TRUE(drive.ok()) << drive.error();
    for (storage::WindowsVolumeRecord& v : m.machine.inventory.volumes) {
      if (v.drive_letter != "G") continue;
      v.platform.mount_path = drive.mount_point();
      m.machine.measure(v);
    }
    m.env = std::make_unique<SpaceEnv>(m.machine.env);
    m.env->free_bytes = std::int64_t{1} << 50;
    UnelevatedEnv env(*m.env);
    m.host = std::make_unique<jobs::testing::JobsHost>(m.machine, &env);
    const std::set<std::string> before = [&] {
      std::set<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(drive.mount_point())) names.insert(e.path().filename());
      return names;
    }();

    holven::testing::Answer started = m.host->call(
        "start_filesystem_analysis", "{\"request\":{\"source\":" + m.logical_volume('E') + ",\"workspacePath\":" +
                                         jobs::scan_commands_test::quoted(drive.mount_point()) +
                                         ",\"thorough\":false}}");

    if (row.refusal.empty()) {
      EXPECT_EQ(started.kind, "reply") << json::to_text(started.value);
      // The run ends at its broker's launch; it is let finish before the
      // drive goes.
      EXPECT_TRUE(holven::testing::eventually([&] { return !m.host->events("filesystem-complete").empty(); },
                                              std::chrono::seconds(120)));
      continue;
    }
    ASSERT_NE(started.kind, "reply");
    EXPECT_EQ(holven::testing::rejection_message(started), row.refusal);
    std::set<std::string> after;
    for (const auto& e : std::filesystem::directory_iterator(drive.mount_point())) after.insert(e.path().filename());
    EXPECT_EQ(after, before) << "nothing written to the drive";
    EXPECT_TRUE(m.host->events("filesystem-complete").empty());
  }
}

}  // namespace root_workspace_drive_tests
}  // namespace holven::analysis
