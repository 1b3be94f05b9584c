// Undelete through the host from the NTFS partition of the MBR test image
// (built with ntfs-3g, so root only): the files come back byte-identical,
// and a later host undeletes again from the durable record, refusing a
// touched image or an altered record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <span>
#include <thread>
#include <tuple>

#include "app/analysis/record/durable_record.h"
#include "src/engines/testdisk/work_folder.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/loop_mount.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/patience.h"
#include "tests/support/root_guard.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing {
namespace {

using holven::testing::TempDir;
namespace fs = std::filesystem;

std::string undelete_ntfs_candidate(const json::Value& done) {
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    if (c.find("filesystem")->as_string() == "NTFS" && c.find("undeleteSupported")->as_bool()) {
      return c.find("id")->as_string();
    }
  }
  ADD_FAILURE() << "no undeletable NTFS candidate";
  return "";
}

// The first regular file named `name` below `root`.
std::string undelete_find_file(const std::string& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
  }
  return "";
}

std::string undelete(FilesystemHost& host, const std::string& job, const std::string& candidate,
                     const std::string& destination) {
  Answer a = host.call("start_filesystem_undelete", undelete_request(job, candidate, destination));
  EXPECT_EQ(a.kind, "reply") << rejection_message(a);
  return a.kind == "reply" ? a.value.as_string() : "";
}

void expect_restored(const json::Value& done, const std::string& images, const std::string& destination,
                     const std::string& undelete_id, const std::string& kept = "mbr") {
  EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  EXPECT_FALSE(done.find("cancelled")->as_bool());
  EXPECT_TRUE(done.find("warnings")->as_array().empty());
  std::string output = destination + "/Holvenmarsh Recovery " + undelete_id;
  EXPECT_EQ(done.find("destination")->as_string(), output);
  for (const char* name : {"a.bin", "photo.bin"}) {
    std::string restored = undelete_find_file(output, name);
    ASSERT_FALSE(restored.empty()) << name << " not restored";
    EXPECT_EQ(holven::testing::read_file(restored), holven::testing::read_file(images + "/" + kept + "." + name))
        << name;
  }
  EXPECT_FALSE(undelete_find_file(output + "/sub", "a.bin").empty()) << "the folder tree is kept";
}

TEST(RootFilesystemUndelete, NtfsPartitionFilesComeBackAndTheRecordServesALaterRun) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_testdisk_images_with_ntfs(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  std::string image = images.path() + "/mbr.img";
  TwoUsbMachine m;
  std::string job;
  std::string candidate;
  {
    FilesystemHost host(m.machine, m.data_volume);
    Answer a = host.call("start_filesystem_analysis", image_request(image, ",\"thorough\":false"));
    ASSERT_EQ(a.kind, "reply") << rejection_message(a);
    job = a.value.as_string();
    candidate = undelete_ntfs_candidate(host.completion("filesystem-complete", job));
    std::string id = undelete(host, job, candidate, m.other_volume);
    ASSERT_TRUE(id.starts_with("filesystem-recovery-"));
    expect_restored(host.completion("filesystem-recovery-complete", id), images.path(), m.other_volume, id);
  }

  FilesystemHost later(m.machine, m.data_volume);
  std::string record = later.data_directory() + "/recovery-jobs/" + job + "/" + std::string(kAnalysisRecordName);
  std::string original = holven::testing::read_file(record);
  {
    std::string altered = original;
    std::size_t at = altered.find("\"sample_sha256\":\"") + 17;
    altered[at] = altered[at] == '0' ? '1' : '0';
    ::chmod(record.c_str(), 0600);
    std::ofstream(record, std::ios::binary | std::ios::trunc) << altered;
    Answer refused = later.call("start_filesystem_undelete", undelete_request(job, candidate, m.other_volume));
    EXPECT_EQ(refused.kind, "reject");
    EXPECT_FALSE(rejection_message(refused).empty());
    std::ofstream(record, std::ios::binary | std::ios::trunc) << original;
  }
  {
    struct stat before {};
    ASSERT_EQ(::stat(image.c_str(), &before), 0);
    struct timespec touched[2] = {before.st_atim, before.st_mtim};
    touched[1].tv_sec += 10;
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), touched, 0), 0);
    Answer refused = later.call("start_filesystem_undelete", undelete_request(job, candidate, m.other_volume));
    EXPECT_EQ(rejection_message(refused),
              "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run "
              "analysis again");
    struct timespec restored[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), restored, 0), 0);
  }
  std::string again = undelete(later, job, candidate, m.other_volume);
  expect_restored(later.completion("filesystem-recovery-complete", again), images.path(), m.other_volume, again);
}

// A partition whose name or label the engine prints in its own way.
struct PrintedPartition {
  const char* image;
  const char* label;
  const char* filesystem;
  const char* description;  // null: not checked
};

// Analyses each image (one partition from sector 2048, 102,400 sectors):
// the partition is listed from the table with its number, label and name,
// and an NTFS one's deleted files come back.
void expect_listed_and_undeleted(const std::string& images, std::span<const PrintedPartition> cases, bool thorough) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  for (const PrintedPartition& c : cases) {
    SCOPED_TRACE(c.image);
    Answer a = host.call("start_filesystem_analysis", image_request(images + "/" + c.image + ".img",
                                                                    thorough ? ",\"thorough\":true" : ",\"thorough\":false"));
    ASSERT_EQ(a.kind, "reply") << rejection_message(a);
    json::Value done = host.completion("filesystem-complete", a.value.as_string());
    ASSERT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    const auto& candidates = done.find("report")->find("candidates")->as_array();
    ASSERT_EQ(candidates.size(), 1u) << json::to_text(done);
    const json::Value& found = candidates[0];
    EXPECT_EQ(found.find("id")->as_string(), "testdisk:2048:102400");
    EXPECT_EQ(found.find("index")->as_number().as_unsigned(), 1u);
    EXPECT_EQ(found.find("filesystem")->as_string(), c.filesystem);
    EXPECT_EQ(found.find("label")->as_string(), c.label);
    if (c.description) {
      EXPECT_EQ(found.find("description")->as_string(), c.description);
    }
    EXPECT_EQ(found.find("foundBy")->as_string(), "partition-list");
    if (std::string(c.filesystem) != "NTFS") continue;
    ASSERT_TRUE(found.find("undeleteSupported")->as_bool());
    std::string id = undelete(host, a.value.as_string(), found.find("id")->as_string(), m.other_volume);
    ASSERT_FALSE(id.empty());
    expect_restored(host.completion("filesystem-recovery-complete", id), images, m.other_volume, id, c.image);
  }
}

// A partition's name or label may hold brackets of its own.
TEST(RootFilesystemUndelete, BracketsInNamesAndLabelsKeepThePartitionAndItsUndelete) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_bracketed_ntfs_images(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  const PrintedPartition cases[] = {
      {"gpt-photos", "PHOTOS", "NTFS", "MS Data [Photos [2024]]"},
      {"mbr-data-old", "Data [old]", "NTFS", "HPFS - NTFS"},
      {"mbr-backup-2019", "Backup [2019] A", "NTFS", "HPFS - NTFS"},
  };
  expect_listed_and_undeleted(images.path(), cases, true);
}

// Labels as the engine prints them, whatever they hold: spaces at either
// end, a line break, words that read like the disk's geometry.
TEST(RootFilesystemUndelete, LabelsThatReadUnlikeLabelsKeepThePartitionAndItsUndelete) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_labelled_images(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  const PrintedPartition cases[] = {
      {"mbr-lead", "  lead", "NTFS", nullptr},
      {"mbr-trail", "trail  ", "NTFS", nullptr},
      {"mbr-break", "two\nlines", "NTFS", nullptr},
      {"mbr-chs", "- CHS 1 2 3", "FAT32", nullptr},
  };
  expect_listed_and_undeleted(images.path(), cases, false);
}

// The one undeletable NTFS candidate of an analysis of `image`.
std::pair<std::string, std::string> analysed(FilesystemHost& host, const std::string& image) {
  Answer a = host.call("start_filesystem_analysis", image_request(image, ",\"thorough\":false"));
  EXPECT_EQ(a.kind, "reply") << rejection_message(a);
  if (a.kind != "reply") return {};
  std::string job = a.value.as_string();
  return {job, undelete_ntfs_candidate(host.completion("filesystem-complete", job))};
}

// Every regular file below `root`, by its path inside it.
std::map<std::string, std::uintmax_t> files_below(const std::string& root) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root).string()] = entry.file_size();
  }
  return out;
}

// A destination that cannot hold what is undeleted: F: is a fresh 100 MiB
// ext4 volume (about 88 MiB free, so the start's checks pass) and the image
// holds 120 deleted files of 1 MiB, half at the root and half in a folder.
// TestDisk counts them all as written ("done (120/120)") while some come
// back as holes that read as zeros, or not at all, and the moves out of its
// work folder need room for their names; the undelete must not end as a
// clean finish, must say how many files are incomplete or missing, and that
// the destination is full, and must leave nothing in the work folder.
TEST(RootFilesystemUndelete, ADestinationThatFillsEndsWithTheFilesItCouldNotWrite) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_filling_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TempDir volume_image;
  storage::fixture::Machine machine;
  machine.add_usb_disk(1);
  std::string data_volume = machine.add_usb_volume('E').platform.mount_path;
  machine.add_usb_disk(2);
  storage::WindowsVolumeRecord& small = machine.add_usb_volume('F');
  std::string other_volume = small.platform.mount_path;
  std::string backing = holven::testing::make_image(volume_image.file("small.img"), 100);
  holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", backing});
  holven::testing::LoopDevice loop(backing);
  auto mount = std::make_unique<holven::testing::Mount>(loop.path(), other_volume);
  ASSERT_TRUE(mount->mounted());
  for (auto& v : machine.inventory.volumes) machine.measure(v);
  {
    FilesystemHost host(machine, data_volume);
    auto [job, candidate] = analysed(host, images.path() + "/fill.img");
    ASSERT_FALSE(candidate.empty());
    std::string id = undelete(host, job, candidate, other_volume);
    ASSERT_FALSE(id.empty());
    json::Value done = host.completion("filesystem-recovery-complete", id);
    std::string output = other_volume + "/Holvenmarsh Recovery " + id;
    // What is on disk: files whose bytes are all there, the rest.
    std::size_t whole = 0;
    for (const auto& [path, size] : files_below(output)) {
      struct stat st {};
      ASSERT_EQ(::stat((output + "/" + path).c_str(), &st), 0);
      if (size == 1048576 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= size) ++whole;
    }
    ASSERT_LT(whole, 120u) << "the destination held every file; the row shows nothing";
    ASSERT_FALSE(done.find("error")->is_null()) << "a clean finish: " << json::to_text(done);
    const std::string message = done.find("error")->find("message")->as_string();
    EXPECT_TRUE(message.starts_with("The destination ran out of space; not every undeleted file was written whole: "
                                    "of 120 files, "))
        << message;
    EXPECT_NE(message.find("The files written whole stay in the destination folder"), std::string::npos) << message;
    // Each file that is not whole is named, once.
    std::set<std::string> named;
    for (const json::Value& w : done.find("warnings")->as_array()) named.insert(w.as_string());
    EXPECT_EQ(named.size(), 120 - whole) << json::to_text(done);
    for (const std::string& w : named) {
      EXPECT_TRUE(w.starts_with("Incomplete: docs/file-") || w.starts_with("Not written: docs/file-") ||
                  w.starts_with("Incomplete: file-") || w.starts_with("Not written: file-"))
          << w;
    }
    // Nothing stays where the person cannot open it: the engine's work
    // folder is gone, every file at its own path.
    EXPECT_FALSE(fs::exists(output + "/" + std::string(engines::kTestDiskWorkFolderName)));
    std::cout << "whole " << whole << " of 120; " << message << "\n";
  }
}

// Deleted files at growing depths inside the volume (paths of 40 to 260
// bytes), undeleted under a short destination and under one 234 characters
// long: nothing lands outside the private folder; each file is either whole
// under its full name or named in the warnings, and a named one keeps the
// undelete from a clean finish.
TEST(RootFilesystemUndelete, DeepPathsLandWholeInsideTheFolderOrAreNamed) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_deep_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  auto [job, candidate] = analysed(host, images.path() + "/deep.img");
  ASSERT_FALSE(candidate.empty());
  std::string long_destination = m.other_volume;
  while (long_destination.size() < 234) long_destination += "/" + std::string(std::min<std::size_t>(60, 233 - long_destination.size()), 'L');
  ASSERT_EQ(long_destination.size(), 234u);
  fs::create_directories(long_destination);
  for (const std::string& destination : {m.other_volume, long_destination}) {
    SCOPED_TRACE(destination);
    std::string id = undelete(host, job, candidate, destination);
    ASSERT_FALSE(id.empty());
    json::Value done = host.completion("filesystem-recovery-complete", id);
    std::string output = destination + "/Holvenmarsh Recovery " + id;
    // Nothing beside the private folder.
    const std::string chain = fs::relative(long_destination, m.other_volume).begin()->string();
    for (const auto& entry : fs::directory_iterator(destination)) {
      std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.starts_with("Holvenmarsh Recovery ") || (destination == m.other_volume && name == chain))
          << entry.path();
    }
    std::map<std::string, std::uintmax_t> written = files_below(output);
    std::string warnings;
    for (const json::Value& w : done.find("warnings")->as_array()) warnings += w.as_string() + "\n";
    for (int len : {40, 100, 150, 200, 230, 260}) {
      SCOPED_TRACE(len);
      std::string inside = holven::testing::read_file(images.path() + "/deep-" + std::to_string(len) + ".path");
      inside.pop_back();
      auto it = written.find(inside);
      if (it != written.end()) {
        EXPECT_EQ(holven::testing::read_file(output + "/" + inside),
                  holven::testing::read_file(images.path() + "/deep-" + std::to_string(len) + ".bin"));
      } else {
        EXPECT_NE(warnings.find(inside), std::string::npos) << "neither written nor named:\n" << warnings;
      }
    }
    // The 260-byte path does not fit TestDisk's names: the file it wrote
    // under the cut name is given its listed path, whole, and nothing is
    // left to name.
    EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    EXPECT_EQ(warnings, "");
    for (int len : {40, 100, 150, 200, 230, 260}) {
      std::string inside = holven::testing::read_file(images.path() + "/deep-" + std::to_string(len) + ".path");
      inside.pop_back();
      EXPECT_TRUE(written.count(inside)) << inside << " is missing";
    }
    EXPECT_FALSE(fs::exists(output + "/.holvenmarsh-engine-work")) << "the engine's work folder stays";
  }
}

// Every regular file and folder below `root` (links too), by its path inside it.
std::set<std::string> entries_below(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(fs::relative(entry.path(), root).string());
  return out;
}

// The files of tree.img, by their path inside the volume.
std::vector<std::string> tree_files(const std::string& images) {
  std::vector<std::string> out;
  std::istringstream list(holven::testing::read_file(images + "/tree.list"));
  for (std::string line; std::getline(list, line);) out.push_back(line);
  return out;
}

// The name an image's file is kept under beside it: "<image>." and its path
// with "/" written "__".
std::string kept_name(const std::string& image, std::string path) {
  for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 2)) path.replace(at, 1, "__");
  return image + "." + path;
}

// The drives people undelete onto, with the real TestDisk undeleting files
// that lie at the root and in nested folders: every file comes back byte for
// byte at its own path in the private folder, nothing stays in the engine's
// work folder, and the run is a clean finish. On NTFS, exFAT and FUSE drives
// the rename flag is refused (and with it a folder's move up); a compressed
// NTFS folder and a FUSE drive that reports no blocks hold whole files in
// fewer blocks than their length.
TEST(RootFilesystemUndelete, NestedFoldersLandWholeOnEveryDestination) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_tree_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  const std::vector<std::string> files = tree_files(images.path());
  ASSERT_EQ(files.size(), 9u);
  using holven::testing::DriveKind;
  struct Row {
    DriveKind kind;
    bool compressed_folder;
  } rows[] = {
      {DriveKind::Ext4, false},      {DriveKind::Xfs, false},        {DriveKind::BtrfsCompressed, false},
      {DriveKind::Ntfs, false},      {DriveKind::Ntfs, true},        {DriveKind::ExfatFuse, false},
      {DriveKind::LackingFuse, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(holven::testing::drive_kind_name(row.kind)) + (row.compressed_folder ? " compressed" : ""));
    TempDir drives;
    DriveMachine m(row.kind, drives.path());
    ASSERT_TRUE(m.drive->ok()) << m.drive->error();
    std::string destination = m.drive->mount_point();
    if (row.compressed_folder) {
      destination += "/compressed";
      ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
      holven::testing::run_or_fail("setfattr", {"-n", "system.ntfs_attrib_be", "-v", "0x00000810", destination});
    }
    FilesystemHost host(m.machine, m.data_volume);
    auto [job, candidate] = analysed(host, images.path() + "/tree.img");
    ASSERT_FALSE(candidate.empty());
    std::string id = undelete(host, job, candidate, destination);
    ASSERT_FALSE(id.empty());
    json::Value done = host.completion("filesystem-recovery-complete", id);
    EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    EXPECT_TRUE(done.find("warnings")->as_array().empty()) << json::to_text(done);
    const std::string output = destination + "/Holvenmarsh Recovery " + id;
    std::set<std::string> expected;
    for (const std::string& path : files) {
      SCOPED_TRACE(path);
      const std::string restored = holven::testing::read_file(output + "/" + path);
      const std::string kept = holven::testing::read_file(images.path() + "/" + kept_name("tree", path));
      EXPECT_TRUE(restored == kept) << restored.size() << " bytes undeleted, " << kept.size() << " deleted";
      for (fs::path p = path; !p.empty(); p = p.parent_path()) expected.insert(p.string());
    }
    EXPECT_EQ(entries_below(output), expected) << "nothing but the undeleted files and their folders";
  }
}

// FAT through fusefat writes nothing to the disk when asked, so undeleted
// files there would be lost to a pulled drive or a power cut after the run
// said it finished: the undelete is refused in words before anything is
// written to the drive.
TEST(RootFilesystemUndelete, ADestinationThatNeverWritesToTheDiskIsRefusedBeforeAnythingIsWritten) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_tree_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TempDir drives;
  DriveMachine m(holven::testing::DriveKind::FatFuse, drives.path());
  ASSERT_TRUE(m.drive->ok()) << m.drive->error();
  FilesystemHost host(m.machine, m.data_volume);
  auto [job, candidate] = analysed(host, images.path() + "/tree.img");
  ASSERT_FALSE(candidate.empty());

  Answer a = host.call("start_filesystem_undelete", undelete_request(job, candidate, m.drive->mount_point()));

  ASSERT_NE(a.kind, "reply");
  EXPECT_EQ(rejection_message(a),
            "The recovery destination's drive is mounted through fusefat, which does not write its data to the disk "
            "when asked, so nothing saved there would survive the drive being pulled or a power cut. Mount it with "
            "the kernel's FAT driver, or choose another drive");
  EXPECT_TRUE(fs::is_empty(m.drive->mount_point()));
}

// The deepest folder of the engine's work folder in `output`, walked by
// descriptor (its path is past PATH_MAX); -1 when there is none.
int work_folder_bottom(const std::string& output) {
  int fd = ::open((output + "/" + std::string(engines::kTestDiskWorkFolderName)).c_str(), O_RDONLY | O_DIRECTORY);
  const std::string link(250, 'w');
  for (int deeper; fd >= 0 && (deeper = ::openat(fd, link.c_str(), O_RDONLY | O_DIRECTORY)) >= 0;) {
    ::close(fd);
    fd = deeper;
  }
  return fd;
}

// Whether the engine has begun a file in the folder `fd` or below it (a
// folder it made alone holds nothing to bring out).
bool holds_engine_files(int fd) {
  std::error_code error;
  for (fs::recursive_directory_iterator it("/proc/self/fd/" + std::to_string(fd), error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) return true;
  }
  return false;
}

// Whether any process works in the folder `fd` (its cwd is that folder).
bool someone_works_in(int fd) {
  struct stat folder {};
  if (::fstat(fd, &folder) != 0) return false;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    struct stat cwd {};
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::stat(("/proc/" + name + "/cwd").c_str(), &cwd) == 0 && cwd.st_dev == folder.st_dev &&
        cwd.st_ino == folder.st_ino) {
      return true;
    }
  }
  return false;
}

// Starts an undelete in a forked child host over `data_home` and kills the
// child (and with it TestDisk) once TestDisk's first file is in its work
// folder. The moment is chosen by what is on disk, however long the engine
// takes to get there on a loaded machine: a guard that runs out fails the
// row instead of killing at a moment nobody chose. Returns the undelete's
// id; the engine has ended when it returns.
std::string undelete_and_kill(storage::fixture::Machine& machine, const std::string& data_home, const std::string& job,
                              const std::string& candidate, const std::string& destination) {
  int ids[2];
  EXPECT_EQ(::pipe(ids), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ids[0]);
    try {
      FilesystemHost host(machine, data_home);
      std::uint64_t call = host.invoke("start_filesystem_undelete", undelete_request(job, candidate, destination));
      for (;;) {
        if (auto a = host.answer(call)) {
          std::string id = a->kind == "reply" ? a->value.as_string() : "";
          if (::write(ids[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(3);
          ::close(ids[1]);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      for (;;) ::pause();
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(ids[1]);
  std::string id(256, '\0');
  const ssize_t got = ::read(ids[0], id.data(), id.size());
  ::close(ids[0]);
  id.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  EXPECT_TRUE(id.starts_with("filesystem-recovery-")) << "the child host did not start the undelete";
  const std::string output = destination + "/Holvenmarsh Recovery " + id;
  // The chain is walked afresh each time: one seen while it was being made
  // ends in a folder that holds only the next link.
  int bottom = -1;
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  while (!id.empty()) {
    bottom = work_folder_bottom(output);
    if (bottom >= 0 && holds_engine_files(bottom)) break;
    if (bottom >= 0) ::close(bottom);
    bottom = -1;
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      ADD_FAILURE() << "the child host ended before TestDisk began a file";
      return "";
    }
    if (std::chrono::steady_clock::now() > guard) {
      ADD_FAILURE() << "TestDisk began no file in its work folder";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // TestDisk ends with the thread that started it (its death signal).
  while (bottom >= 0 && someone_works_in(bottom)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (bottom >= 0) ::close(bottom);
  return bottom >= 0 ? id : "";
}

// Waits until a start's settle has brought the files of the run whose
// private folder is `output` out of the engine's work folder (the start does
// not wait for it on a slow machine).
void wait_until_settled(const std::string& output) {
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  while (fs::exists(output + "/" + std::string(engines::kTestDiskWorkFolderName)) &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every file below `output` is at a path a program can open (under
// PATH_MAX), inside it, and holds its deleted original whole under its own
// name; the one being written when the run was killed is named
// "<stem> (incomplete).bin" and holds fewer of the original's first bytes;
// nothing stays in the engine's work folder. Returns how many files there
// are, and how many of them are named incomplete in `incomplete`.
std::size_t expect_reachable(const std::string& output, const std::string& images, std::size_t* incomplete = nullptr) {
  EXPECT_FALSE(fs::exists(output + "/" + std::string(engines::kTestDiskWorkFolderName)))
      << "the engine's work folder stays";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(output)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string path = entry.path().string();
    EXPECT_LT(path.size(), 4096u) << path;
    std::string inside = fs::relative(entry.path(), output).string();
    const std::size_t mark = inside.find(" (incomplete)");
    if (mark != std::string::npos) inside.erase(mark, std::string(" (incomplete)").size());
    const std::string kept = holven::testing::read_file(images + "/" + kept_name("fill", inside));
    const std::string restored = holven::testing::read_file(path);
    if (mark == std::string::npos) {
      EXPECT_TRUE(restored == kept) << inside << ": " << restored.size() << " bytes under its own name, of "
                                    << kept.size();
    } else {
      if (incomplete != nullptr) ++*incomplete;
      EXPECT_TRUE(restored.size() < kept.size() && kept.compare(0, restored.size(), restored) == 0)
          << inside << ": " << restored.size() << " bytes named incomplete, of " << kept.size();
    }
  }
  return files;
}

// What the Analysis screen reads of `job`'s undeletes that were cut off
// (the summary the page asks for when it shows the analysis), asked until
// `ready` holds of it or the guard runs out: a start's settle keeps its
// notes after it has brought the files out.
struct CutNotes {
  std::vector<std::string> incomplete;
  std::vector<std::string> staying;
};
CutNotes cut_notes(FilesystemHost& host, const std::string& job, const std::function<bool(const CutNotes&)>& ready) {
  CutNotes notes;
  const auto guard = std::chrono::steady_clock::now() + holven::testing::kLongestGuard;
  do {
    notes = {};
    const std::uint64_t id = host.invoke("get_scan_summary", "{\"jobId\":" + json_text(job) + "}");
    std::optional<Answer> answered;
    while (!(answered = host.answer(id)) && std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answered) break;
    const Answer& a = *answered;
    EXPECT_EQ(a.kind, "reply") << rejection_message(a);
    if (const json::Value* cut = a.value.find("cutUndeletes")) {
      for (auto [key, lines] : {std::pair{"incomplete", &notes.incomplete}, std::pair{"staying", &notes.staying}}) {
        for (const json::Value& line : cut->find(key)->as_array()) lines->push_back(line.as_string());
      }
    }
    if (ready(notes)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < guard);
  return notes;
}

// The application killed while TestDisk writes (after its first file), on
// a destination of its own: TestDisk dies with it, and its files lie in the
// engine's work folder at paths past 4,096 bytes. The next start brings
// them to their paths in the private folder. A second run killed the same
// way keeps its record through starts while its drive is away, and while
// another volume sits at the drive's path; the analysis's delete is refused
// meanwhile, and the first start with the drive back brings its files out.
// The Analysis screen reads, after each start, which files came back
// incomplete (for good) and which run's files stay where (until they come
// out).
TEST(RootFilesystemUndelete, AKilledRunLeavesEveryFileWhereAPersonCanOpenIt) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_filling_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TempDir drives;
  DriveMachine m(holven::testing::DriveKind::Ext4, drives.path(), 400);
  ASSERT_TRUE(m.drive->ok()) << m.drive->error();
  const std::string destination = m.drive->mount_point();
  const std::string& data_home = m.data_volume;
  std::string job;
  std::string candidate;
  {
    FilesystemHost host(m.machine, data_home);
    std::tie(job, candidate) = analysed(host, images.path() + "/fill.img");
  }
  ASSERT_FALSE(candidate.empty());

  const std::string first = undelete_and_kill(m.machine, data_home, job, candidate, destination);
  ASSERT_FALSE(first.empty());
  const std::string first_output = destination + "/Holvenmarsh Recovery " + first;
  std::vector<std::string> first_incomplete;
  {
    int bottom = work_folder_bottom(first_output);
    ASSERT_GE(bottom, 0) << "the killed run left no work folder; the row shows nothing";
    EXPECT_FALSE(fs::is_empty("/proc/self/fd/" + std::to_string(bottom)));
    ::close(bottom);
  }
  {
    FilesystemHost restarted(m.machine, data_home);
    wait_until_settled(first_output);
    std::size_t incomplete = 0;
    EXPECT_GT(expect_reachable(first_output, images.path(), &incomplete), 0u);
    std::cout << incomplete << " file(s) of the killed run named incomplete\n";
    first_incomplete = cut_notes(restarted, job, [&](const CutNotes& n) { return n.incomplete.size() >= incomplete; })
                           .incomplete;
    EXPECT_EQ(first_incomplete.size(), incomplete);
    for (const std::string& line : first_incomplete) {
      EXPECT_TRUE(line.starts_with("Incomplete (the undelete was cut off while this file was written: ")) << line;
      EXPECT_NE(line.find(" (incomplete)"), std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(", in " + first_output)) << line;
    }
  }

  const std::string second = undelete_and_kill(m.machine, data_home, job, candidate, destination);
  ASSERT_FALSE(second.empty());
  const std::string second_output = destination + "/Holvenmarsh Recovery " + second;
  m.drive->unmount();
  // While the drive is away another volume sits at its path, with a folder
  // of the same name: a start neither clears the record nor moves anything
  // into that folder, and the analysis's delete is refused in words that say
  // where the files wait and what brings them out.
  for (bool other_volume : {false, true}) {
    SCOPED_TRACE(other_volume ? "another volume at the drive's path" : "nothing at the drive's path");
    std::unique_ptr<holven::testing::Mount> other;
    if (other_volume) {
      other = holven::testing::Mount::tmpfs(destination, 8);
      ASSERT_TRUE(other && other->mounted());
      ASSERT_TRUE(fs::create_directory(second_output));
    }
    FilesystemHost restarted(m.machine, data_home);
    Answer refused = restarted.call("delete_scan_job", "{\"jobId\":" + json_text(job) + "}");
    EXPECT_EQ(refused.kind, "reject");
    const std::string said = rejection_message(refused);
    EXPECT_NE(said.find("its files stay behind in the hidden work folder"), std::string::npos) << said;
    EXPECT_NE(said.find(second_output), std::string::npos) << said;
    EXPECT_NE(said.find("the next start with that drive connected brings the files out"), std::string::npos) << said;
    EXPECT_TRUE(restarted.job(job).has_value());
    if (other) {
      EXPECT_TRUE(fs::is_empty(second_output)) << "nothing moved into the other volume's folder";
    }
    const CutNotes notes = cut_notes(restarted, job, [](const CutNotes& n) { return !n.staying.empty(); });
    ASSERT_EQ(notes.staying.size(), 1u);
    const std::string& stays = notes.staying[0];
    EXPECT_TRUE(stays.starts_with("The undelete " + second + " was cut off, and its files stay behind in the hidden "
                                  "work folder"))
        << stays;
    EXPECT_NE(stays.find(second_output), std::string::npos) << stays;
    EXPECT_TRUE(stays.ends_with("The next start with that drive connected brings them out into their folder."))
        << stays;
    EXPECT_EQ(notes.incomplete, first_incomplete) << "what came back incomplete stays said";
  }
  {
    ASSERT_TRUE(m.drive->mount());
    int bottom = work_folder_bottom(second_output);
    EXPECT_GE(bottom, 0) << "the drive was away at the start: its files wait";
    if (bottom >= 0) ::close(bottom);
    FilesystemHost restarted(m.machine, data_home);
    wait_until_settled(second_output);
    EXPECT_GT(expect_reachable(second_output, images.path()), 0u) << "the start with the drive back brings them out";
    const CutNotes notes = cut_notes(restarted, job, [](const CutNotes& n) { return n.staying.empty(); });
    EXPECT_TRUE(notes.staying.empty()) << notes.staying.front();
    ASSERT_GE(notes.incomplete.size(), first_incomplete.size());
    EXPECT_TRUE(std::equal(first_incomplete.begin(), first_incomplete.end(), notes.incomplete.begin()));
    Answer deleted = restarted.call("delete_scan_job", "{\"jobId\":" + json_text(job) + "}");
    ASSERT_EQ(deleted.kind, "reply") << rejection_message(deleted);
    EXPECT_EQ(deleted.value.as_bool(), true);
    EXPECT_FALSE(restarted.job(job).has_value());
  }
}

// A bare NTFS image has no partition table, so TestDisk gives its candidate
// no partition number: automatic undelete is refused.
TEST(RootFilesystemUndelete, ABareNtfsImageHasNoPartitionNumberToUndelete) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_testdisk_images_with_ntfs(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  Answer a = host.call("start_filesystem_analysis", image_request(images.path() + "/bare-ntfs.img"));
  ASSERT_EQ(a.kind, "reply") << rejection_message(a);
  std::string job = a.value.as_string();
  json::Value done = host.completion("filesystem-complete", job);
  const json::Value& candidates = *done.find("report")->find("candidates");
  ASSERT_FALSE(candidates.as_array().empty());
  for (const json::Value& c : candidates.as_array()) {
    EXPECT_FALSE(c.find("undeleteSupported")->as_bool());
    Answer refused =
        host.call("start_filesystem_undelete", undelete_request(job, c.find("id")->as_string(), m.other_volume));
    EXPECT_EQ(refused.kind, "reject");
    EXPECT_FALSE(rejection_message(refused).empty());
  }
}

}  // namespace
}  // namespace holven::analysis::testing
