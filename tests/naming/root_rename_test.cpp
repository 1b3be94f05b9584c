// The no-replace move on the drives people bring: where a file system
// refuses RENAME_NOREPLACE (ntfs-3g, exfat-fuse, fusefat, other FUSE mounts)
// files and folders still move to a free name, and a taken name is never
// replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "src/naming/no_replace.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"

namespace holven::naming {
namespace {

using holven::testing::DriveKind;
using holven::testing::MountedDrive;
using platform::Env;
using platform::Fd;
using platform::IoErrorKind;
using platform::OpenOptions;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

Fd open_folder(const std::string& path) {
  OpenOptions folder;
  folder.directory = true;
  auto opened = Env::real().open(path, folder);
  EXPECT_TRUE(opened.ok()) << path;
  return opened.ok() ? std::move(*opened) : Fd();
}

// The flag where the kernel's own file systems take it; a link on ntfs-3g;
// a reservation where FUSE has neither (exFAT, FAT, the lacking helper).
NoReplaceWay expected_way(DriveKind kind) {
  switch (kind) {
    case DriveKind::Ext4:
    case DriveKind::Xfs:
    case DriveKind::Btrfs:
    case DriveKind::BtrfsCompressed: return NoReplaceWay::RenameFlag;
    case DriveKind::Ntfs:
    case DriveKind::NtfsWindowsNames: return NoReplaceWay::HardLink;
    case DriveKind::ExfatFuse:
    case DriveKind::FatFuse:
    case DriveKind::LackingFuse: return NoReplaceWay::Reservation;
  }
  return NoReplaceWay::RenameFlag;
}

TEST(RootNoReplaceRename, FilesAndFoldersMoveToFreeNamesAndNeverOverTakenOnes) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir dir;
  for (DriveKind kind : holven::testing::all_drive_kinds()) {
    SCOPED_TRACE(std::string(holven::testing::drive_kind_name(kind)));
    MountedDrive drive(kind, dir.path());
    ASSERT_TRUE(drive.ok()) << drive.error();
    namespace fs = std::filesystem;
    const std::string top = drive.mount_point() + "/out";
    fs::create_directories(top + "/work/sub/deeper");
    write(top + "/work/file.bin", "file bytes");
    write(top + "/work/sub/deeper/inner.txt", "inner bytes");
    write(top + "/taken.bin", "someone else's");
    fs::create_directories(top + "/TakenFolder/theirs");
    write(top + "/TakenFolder/theirs/keep.txt", "theirs");
    fs::create_directories(top + "/work/TakenFolder/ours");
    Fd work = open_folder(top + "/work");
    Fd out = open_folder(top);

    // How the drive takes a free name, asked once, leaving nothing behind.
    auto way = no_replace_way_at(Env::real(), out, ".ask.holven-partial", ".ask-to.holven-partial");
    ASSERT_TRUE(way.ok()) << way.error().message;
    EXPECT_EQ(*way, expected_way(kind));

    // A file to a free name, then one to a name another file holds.
    ASSERT_TRUE(rename_no_replace_at(Env::real(), work, "file.bin", out, "file.bin").ok());
    EXPECT_EQ(contents(top + "/file.bin"), "file bytes");
    EXPECT_FALSE(fs::exists(top + "/work/file.bin"));
    write(top + "/work/second.bin", "second");
    auto taken = rename_no_replace_at(Env::real(), work, "second.bin", out, "taken.bin");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().kind, IoErrorKind::AlreadyExists) << taken.error().message;
    EXPECT_EQ(contents(top + "/taken.bin"), "someone else's");
    EXPECT_EQ(contents(top + "/work/second.bin"), "second");

    // A folder with what it holds, then one whose name a folder with entries
    // holds. fusefat empties a folder it moves to another parent (its files
    // are gone after a remount too), so a folder is never moved there: the
    // callers that move folders ask the drive first.
    if (kind != DriveKind::FatFuse) {
      ASSERT_TRUE(rename_no_replace_at(Env::real(), work, "sub", out, "sub").ok());
      EXPECT_EQ(contents(top + "/sub/deeper/inner.txt"), "inner bytes");
      EXPECT_FALSE(fs::exists(top + "/work/sub"));
      auto folder_taken = rename_no_replace_at(Env::real(), work, "TakenFolder", out, "TakenFolder");
      ASSERT_FALSE(folder_taken.ok());
      EXPECT_EQ(folder_taken.error().kind, IoErrorKind::AlreadyExists) << folder_taken.error().message;
      EXPECT_EQ(contents(top + "/TakenFolder/theirs/keep.txt"), "theirs");
      EXPECT_TRUE(fs::is_directory(top + "/work/TakenFolder/ours"));
      // A folder onto a name a file holds.
      auto file_there = rename_no_replace_at(Env::real(), work, "TakenFolder", out, "taken.bin");
      ASSERT_FALSE(file_there.ok());
      EXPECT_EQ(contents(top + "/taken.bin"), "someone else's");
    }

    // Nothing was left at a name tried and refused, and no reservation stayed.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(top)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"TakenFolder", "file.bin", "sub", "taken.bin", "work"};
    if (kind == DriveKind::FatFuse) expected.erase(expected.begin() + 2);
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
}  // namespace holven::naming
