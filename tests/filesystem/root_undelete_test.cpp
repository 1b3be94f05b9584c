// Undelete through the host from the NTFS partition of the MBR test image
// (built with ntfs-3g, so root only): the files come back byte-identical,
// and a later host undeletes again from the durable record, refusing a
// touched image or an altered record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/analysis/record/durable_record.h"
#include "tests/filesystem/filesystem_fixture.h"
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

// A partition's name or label may hold brackets of its own: the partition
// is listed from the table with its number, label and name, and its deleted
// files come back.
TEST(RootFilesystemUndelete, BracketsInNamesAndLabelsKeepThePartitionAndItsUndelete) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_bracketed_ntfs_images(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  struct Case {
    const char* image;
    const char* label;
    const char* description;
  } cases[] = {
      {"gpt-photos", "PHOTOS", "MS Data [Photos [2024]]"},
      {"mbr-data-old", "Data [old]", "HPFS - NTFS"},
      {"mbr-backup-2019", "Backup [2019] A", "HPFS - NTFS"},
  };
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Answer a = host.call("start_filesystem_analysis",
                         image_request(images.path() + "/" + c.image + ".img", ",\"thorough\":true"));
    ASSERT_EQ(a.kind, "reply") << rejection_message(a);
    json::Value done = host.completion("filesystem-complete", a.value.as_string());
    ASSERT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    const auto& candidates = done.find("report")->find("candidates")->as_array();
    ASSERT_EQ(candidates.size(), 1u) << json::to_text(done);
    const json::Value& ntfs = candidates[0];
    EXPECT_EQ(ntfs.find("id")->as_string(), "testdisk:2048:102400");
    EXPECT_EQ(ntfs.find("index")->as_number().as_unsigned(), 1u);
    EXPECT_EQ(ntfs.find("filesystem")->as_string(), "NTFS");
    EXPECT_EQ(ntfs.find("label")->as_string(), c.label);
    EXPECT_EQ(ntfs.find("description")->as_string(), c.description);
    EXPECT_EQ(ntfs.find("foundBy")->as_string(), "partition-list");
    ASSERT_TRUE(ntfs.find("undeleteSupported")->as_bool());
    std::string id = undelete(host, a.value.as_string(), ntfs.find("id")->as_string(), m.other_volume);
    ASSERT_FALSE(id.empty());
    expect_restored(host.completion("filesystem-recovery-complete", id), images.path(), m.other_volume, id, c.image);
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
