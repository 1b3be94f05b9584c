// What a power cut right after an undelete said it was finished keeps of
// the files TestDisk wrote: in the crash model (TestDisk's writes are
// nobody's flush until the run's own) on a kernel file system and on a FUSE
// drive, and on real drives whose disk loses what it was not asked to keep
// (ext4, ntfs-3g, exfat-fuse). The deleted files come from tree.img, which
// needs root and ntfs-3g to build.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/analysis/undelete_run.h"
#include "platform/crash_env.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/fuse_drive_env.h"
#include "tests/support/power_cut_drive.h"
#include "tests/support/root_guard.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing::undelete_cut {
namespace {

using holven::testing::DriveKind;
using holven::testing::EngineOutputEnv;
using holven::testing::FuseDriveEnv;
using holven::testing::PowerCutDrive;
using holven::testing::TempDir;

// The id of the NTFS partition the analysis offers to undelete.
std::string undeletable_ntfs(const json::Value& done) {
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    if (c.find("filesystem")->as_string() == "NTFS" && c.find("undeleteSupported")->as_bool()) {
      return c.find("id")->as_string();
    }
  }
  ADD_FAILURE() << "no undeletable NTFS candidate";
  return {};
}

// Every file below `folder`, by its path inside it, with its bytes.
std::map<std::string, std::string> bytes_below(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      out[std::filesystem::relative(e.path(), folder).string()] = holven::testing::read_file(e.path().string());
    }
  }
  return out;
}

// Analyses `image` and undeletes its NTFS partition into `destination`;
// the completion event.
json::Value analyse_and_undelete(FilesystemHost& host, const std::string& image, const std::string& destination) {
  Answer analysed = host.call("start_filesystem_analysis", image_request(image, ",\"thorough\":false"));
  EXPECT_EQ(analysed.kind, "reply") << rejection_message(analysed);
  if (analysed.kind != "reply") return {};
  json::Value report = host.completion("filesystem-complete", analysed.value.as_string());
  Answer started = host.call("start_filesystem_undelete",
                             undelete_request(analysed.value.as_string(), undeletable_ntfs(report), destination));
  EXPECT_EQ(started.kind, "reply") << rejection_message(started);
  if (started.kind != "reply") return {};
  return host.completion("filesystem-recovery-complete", started.value.as_string());
}

// Each file undeleted before the cut is there after it, whole.
void expect_kept(const std::map<std::string, std::string>& before, const std::string& output) {
  for (const auto& [path, bytes] : before) {
    SCOPED_TRACE(path);
    const std::string at = output + "/" + path;
    ASSERT_TRUE(std::filesystem::exists(at)) << "undeleted, and gone after the cut";
    EXPECT_TRUE(holven::testing::read_file(at) == bytes) << "undeleted, and not whole after the cut";
  }
}

TEST(RootUndeletePowerCut, InTheCrashModelEveryFileOfAFinishedUndeleteIsKept) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_tree_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  for (bool fuse_drive : {false, true}) {
    SCOPED_TRACE(fuse_drive ? "FUSE drive" : "kernel file system");
    TwoUsbMachine m;
    platform::CrashEnv crash(m.machine.env);
    FuseDriveEnv fuse(crash);
    EngineOutputEnv engine(fuse_drive ? static_cast<platform::Env&>(fuse) : crash, crash);
    const std::string destination = std::filesystem::canonical(m.other_volume).string();
    engine.watch(destination, std::string(kRecoveryFolderPrefix));
    FilesystemHost host(m.machine, m.data_volume, {}, &engine);
    json::Value finished = analyse_and_undelete(host, images.path() + "/tree.img", destination);
    ASSERT_TRUE(finished.find("error")->is_null()) << json::to_text(finished);
    const std::string output = finished.find("destination")->as_string();
    const std::map<std::string, std::string> before = bytes_below(output);
    ASSERT_EQ(before.size(), 9u);

    ASSERT_TRUE(crash.crash().ok());
    expect_kept(before, output);
    if (fuse_drive) {
      EXPECT_EQ(fuse.syncfs_calls.load(), 0);
    }
  }
}

// The machine of these rows: E: holds the analyses, F: is the drive that
// loses power.
struct CutMachine {
  storage::fixture::Machine machine;
  std::string data_volume;
  std::unique_ptr<PowerCutDrive> drive;

  CutMachine(DriveKind kind, const std::string& dir) {
    machine.add_usb_disk(1);
    data_volume = machine.add_usb_volume('E').platform.mount_path;
    machine.add_usb_disk(2);
    storage::WindowsVolumeRecord& f = machine.add_usb_volume('F');
    drive = std::make_unique<PowerCutDrive>(kind, dir);
    if (!drive->ok()) return;
    f.platform.mount_path = drive->mount_point();
    for (auto& v : machine.inventory.volumes) machine.measure(v);
  }
};

TEST(RootUndeletePowerCut, APowerCutAfterTheUndeleteFinishedKeepsEveryFileWhole) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_tree_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  for (DriveKind kind : {DriveKind::Ext4, DriveKind::Ntfs, DriveKind::ExfatFuse}) {
    SCOPED_TRACE(holven::testing::drive_kind_name(kind));
    TempDir drives;
    CutMachine m(kind, drives.path());
    ASSERT_TRUE(m.drive->ok()) << m.drive->error();
    std::string output;
    std::map<std::string, std::string> before;
    {
      FilesystemHost host(m.machine, m.data_volume);
      json::Value finished = analyse_and_undelete(host, images.path() + "/tree.img", m.drive->mount_point());
      ASSERT_TRUE(finished.find("error")->is_null()) << json::to_text(finished);
      output = finished.find("destination")->as_string();
      before = bytes_below(output);
      ASSERT_EQ(before.size(), 9u);
    }
    const std::string state = m.drive->disk_state();
    ASSERT_TRUE(m.drive->cut()) << m.drive->error();
    ASSERT_TRUE(m.drive->mount_what_was_kept()) << m.drive->error();
    SCOPED_TRACE("the disk before the cut: " + state);
    expect_kept(before, output);
  }
}

}  // namespace
}  // namespace holven::analysis::testing::undelete_cut
