// Undeletes onto the drives people plug in, with the real TestDisk, of files
// whose names a drive makes one or refuses, and onto drives that fill: every
// listed file is whole under its own path or under a name the run says, or
// is named with its reason; a file the run calls whole holds that file's
// bytes, no two listed files are taken for one, and a run is a clean finish
// only when every file came back whole.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "src/json/value_writer.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/root_guard.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing::undelete_names {
namespace {

using holven::testing::DriveKind;
using holven::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kFolder = "Recovered from the old family laptop before it went for repair";

std::string ntfs_candidate(const json::Value& done) {
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    if (c.find("filesystem")->as_string() == "NTFS" && c.find("undeleteSupported")->as_bool()) {
      return c.find("id")->as_string();
    }
  }
  ADD_FAILURE() << "no undeletable NTFS candidate";
  return "";
}

// The finished undelete of `image` into `destination`, and its id.
std::pair<json::Value, std::string> undeleted(FilesystemHost& host, const std::string& image,
                                              const std::string& destination) {
  Answer a = host.call("start_filesystem_analysis", image_request(image, ",\"thorough\":false"));
  EXPECT_EQ(a.kind, "reply") << rejection_message(a);
  if (a.kind != "reply") return {};
  const std::string job = a.value.as_string();
  const std::string candidate = ntfs_candidate(host.completion("filesystem-complete", job));
  Answer started = host.call("start_filesystem_undelete", undelete_request(job, candidate, destination));
  EXPECT_EQ(started.kind, "reply") << rejection_message(started);
  if (started.kind != "reply") return {};
  const std::string id = started.value.as_string();
  return {host.completion("filesystem-recovery-complete", id), id};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the run says of each listed file: nothing (whole at its path),
// "renamed" with the name, or the line that names why it is not whole.
struct Said {
  std::map<std::string, std::string> renamed_as;  // listed path -> name in the private folder
  std::map<std::string, std::string> not_whole;   // listed path -> its line
};

Said said_of(const json::Value& done, const std::vector<std::string>& listed) {
  Said out;
  constexpr std::string_view kRenamed = "Renamed for this drive: ";
  for (const json::Value& w : done.find("warnings")->as_array()) {
    const std::string line = w.as_string();
    bool matched = false;
    for (const std::string& path : listed) {
      if (line.starts_with(kRenamed) && line.starts_with(std::string(kRenamed) + path + " as ")) {
        out.renamed_as[path] = line.substr(kRenamed.size() + path.size() + 4);
        matched = true;
      } else if (line.ends_with(": " + path) && (line.starts_with("Not written") ||
                                                  line.starts_with("Incomplete: ") || line.starts_with("Not checked"))) {
        out.not_whole[path] = line;
        matched = true;
      } else if (line.starts_with("Incomplete: " + path + " (")) {
        out.not_whole[path] = line;
        matched = true;
      }
    }
    EXPECT_TRUE(matched) << "a line that names no listed file: " << line;
  }
  return out;
}

// Every listed file is whole where the run says (its path, or the name it
// gave), or named as not whole; no two files are one; a clean finish only
// when all are whole. The count of whole files.
std::size_t expect_each_file_judged(const json::Value& done, const std::string& output,
                                    const std::vector<std::string>& listed,
                                    const std::function<std::string(const std::string&)>& kept) {
  const Said said = said_of(done, listed);
  // A run stopped before its end (the drive fell below the reserve) says so;
  // the files the engine never reached are in no listing, and not there.
  const json::Value* error = done.find("error");
  const bool stopped = !error->is_null() &&
                       error->find("message")->as_string().find("TestDisk did not finish the undelete") != std::string::npos;
  std::size_t whole = 0;
  std::set<std::string> taken;
  for (const std::string& path : listed) {
    SCOPED_TRACE(path);
    if (said.not_whole.contains(path)) {
      EXPECT_FALSE(said.renamed_as.contains(path));
      continue;
    }
    const auto renamed = said.renamed_as.find(path);
    const std::string at = renamed == said.renamed_as.end() ? path : renamed->second;
    if (stopped && renamed == said.renamed_as.end() && !fs::exists(output + "/" + at)) continue;
    const std::string bytes = holven::testing::read_file(output + "/" + at);
    EXPECT_TRUE(bytes == kept(path)) << "called whole at " << at << ": " << bytes.size() << " bytes there, "
                                     << kept(path).size() << " deleted";
    struct stat st {};
    EXPECT_EQ(::stat((output + "/" + at).c_str(), &st), 0) << at;
    EXPECT_TRUE(taken.insert(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).second)
        << "two listed files taken for one: " << at;
    ++whole;
  }
  if (whole == listed.size()) {
    EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  } else {
    EXPECT_FALSE(done.find("error")->is_null()) << "a clean finish with files not whole: " << json::to_text(done);
  }
  return whole;
}

// What a row of names.img came to, for the checks a test adds.
struct NamesRow {
  DriveKind kind;
  std::string output;  // the private folder
  const json::Value& done;
  std::size_t whole;
  const std::vector<std::string>& listed;
  const std::function<std::string(const std::string&)>& kept;
  FilesystemHost& host;
};

// names.img (without its names over 255 bytes unless `long_names`) onto
// each of `kinds`, into a folder of a long name at the drive's top: each
// listed file judged (expect_each_file_judged), then `more`, and the row
// printed.
void undelete_names_onto(bool long_names, std::initializer_list<DriveKind> kinds,
                         const std::function<void(const NamesRow&)>& more) {
  TempDir images;
  if (!holven::testing::build_names_ntfs_image(images.path(), long_names)) GTEST_SKIP() << "ntfs-3g could not build";
  const std::vector<std::string> listed = lines_of(holven::testing::read_file(images.path() + "/names.list"));
  ASSERT_EQ(listed.size(), long_names ? 20u : 17u);
  const std::function<std::string(const std::string&)> kept = [&](const std::string& path) {
    std::string flat = path;
    for (std::size_t at = flat.find('/'); at != std::string::npos; at = flat.find('/', at + 2)) flat.replace(at, 1, "__");
    std::string name = images.path() + "/names." + flat;
    if (flat.size() + 6 > 250) {
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i] == path) name = images.path() + "/names.long" + std::to_string(i + 1);
      }
    }
    return holven::testing::read_file(name);
  };
  for (DriveKind kind : kinds) {
    const std::string row(holven::testing::drive_kind_name(kind));
    SCOPED_TRACE(row);
    TempDir drives;
    DriveMachine m(kind, drives.path(), 320);
    ASSERT_TRUE(m.drive->ok()) << m.drive->error();
    const std::string destination = m.drive->mount_point() + "/" + kFolder;
    ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
    FilesystemHost host(m.machine, m.data_volume);
    auto [done, id] = undeleted(host, images.path() + "/names.img", destination);
    ASSERT_FALSE(id.empty());
    const std::string output = destination + "/Holvenmarsh Recovery " + id;
    const std::size_t whole = expect_each_file_judged(done, output, listed, kept);
    more(NamesRow{kind, output, done, whole, listed, kept, host});
    std::cout << row << ": " << whole << " of " << listed.size() << " whole; "
              << (done.find("error")->is_null() ? std::string("finished")
                                                : done.find("error")->find("message")->as_string())
              << "\n";
    for (const json::Value& w : done.find("warnings")->as_array()) std::cout << "  " << w.as_string() << "\n";
  }
}

// names.img onto each kind of drive, into a folder of a long name at its
// top: a burst of photos in a long folder path, names that differ only by
// case, names over 255 bytes sharing their first 255, names Windows refuses.
TEST(RootUndeleteNames, EveryFileIsWholeUnderANameOfItsOwnOrNamedWithItsReason) {
  HOLVEN_REQUIRE_ROOT();
  undelete_names_onto(true,
                      {DriveKind::Ext4, DriveKind::Xfs, DriveKind::Btrfs, DriveKind::Ntfs, DriveKind::NtfsWindowsNames,
                       DriveKind::ExfatFuse},
                      [](const NamesRow& r) {
                        // On a drive that names files as Linux does and is handed names by
                        // descriptor, the names that only differ by case and those Windows
                        // refuses all come back whole.
                        if (r.kind != DriveKind::Ext4 && r.kind != DriveKind::Xfs && r.kind != DriveKind::Btrfs) return;
                        for (const std::string& path : r.listed) {
                          if (path.starts_with("Camera/") || path.starts_with("Odd/") || path.starts_with("Users/")) {
                            EXPECT_TRUE(holven::testing::read_file(r.output + "/" + path) == r.kept(path)) << path;
                          }
                        }
                      });
}

// names.img without its names over 255 bytes (TestDisk cuts those on every
// drive) onto drives where TestDisk names files from the folder's whole
// path (ntfs-3g, exfat-fuse) and onto ext4: the burst whose paths come out
// as one name, the case trio, the names Windows refuses; each comes back
// byte for byte under a name of its own, a changed name said, and the run
// finishes. Nothing else is left in the folder, nothing in the undelete's
// staging.
TEST(RootUndeleteNames, CollidingAndRefusedNamesEachComeBackUnderANameOfTheirOwn) {
  HOLVEN_REQUIRE_ROOT();
  undelete_names_onto(false, {DriveKind::Ext4, DriveKind::Ntfs, DriveKind::NtfsWindowsNames, DriveKind::ExfatFuse},
                      [](const NamesRow& r) {
                        EXPECT_EQ(r.whole, r.listed.size());
                        // Every regular file in the folder is one of the whole ones.
                        std::size_t files = 0;
                        for (const auto& entry : fs::recursive_directory_iterator(r.output)) {
                          files += entry.is_regular_file() ? 1 : 0;
                        }
                        EXPECT_EQ(files, r.whole) << "a file in the folder that is none of the listed ones";
                        for (const auto& entry : fs::recursive_directory_iterator(r.host.data_directory())) {
                          EXPECT_NE(entry.path().filename(), "staging") << entry.path();
                        }
                      });
}

// fill.img (120 files of 1 MiB) onto drives too small for it: every file
// that is not whole is named with its reason, no whole file is named, and
// the run is never a clean finish.
TEST(RootUndeleteNames, AFillingDriveNamesEveryFileThatIsNotWhole) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_filling_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  std::vector<std::string> listed;
  for (int i = 1; i <= 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%sfile-%03d.bin", i <= 60 ? "" : "docs/", i);
    listed.emplace_back(name);
  }
  auto kept = [&](const std::string& path) {
    std::string flat = path;
    if (flat.starts_with("docs/")) flat.replace(4, 1, "__");
    return holven::testing::read_file(images.path() + "/fill." + flat);
  };
  const std::pair<DriveKind, unsigned> rows[] = {
      {DriveKind::ExfatFuse, 100}, {DriveKind::Ntfs, 100}, {DriveKind::Btrfs, 120}};
  for (const auto& [kind, mib] : rows) {
    const std::string row(holven::testing::drive_kind_name(kind));
    SCOPED_TRACE(row);
    TempDir drives;
    DriveMachine m(kind, drives.path(), mib);
    ASSERT_TRUE(m.drive->ok()) << m.drive->error();
    FilesystemHost host(m.machine, m.data_volume);
    auto [done, id] = undeleted(host, images.path() + "/fill.img", m.drive->mount_point());
    ASSERT_FALSE(id.empty());
    const std::string output = m.drive->mount_point() + "/Holvenmarsh Recovery " + id;
    const std::size_t whole = expect_each_file_judged(done, output, listed, kept);
    EXPECT_LT(whole, listed.size()) << "the drive held every file; the row shows nothing";
    // A run short of whole files is marked so, for the page to say
    // "incomplete" whatever its error's words.
    const json::Value* incomplete = done.find("incomplete");
    EXPECT_TRUE(incomplete != nullptr && incomplete->as_bool()) << json::to_text(done);
    std::cout << row << ": " << whole << " of 120 whole; "
              << (done.find("error")->is_null() ? std::string("finished")
                                                : done.find("error")->find("message")->as_string())
              << "\n";
  }
}

// On a drive the kernel hands whole paths to, a folder whose path leaves
// the engine too little room for names is refused when the undelete is
// asked for, before anything is made or run.
TEST(RootUndeleteNames, AFolderTooDeepForTheEngineIsRefusedBeforeTheRun) {
  HOLVEN_REQUIRE_ROOT();
  TempDir images;
  if (!holven::testing::build_tree_ntfs_image(images.path())) GTEST_SKIP() << "ntfs-3g could not build";
  TempDir drives;
  // The drive mounted at a path of 58 bytes.
  std::string dir = drives.path() + "/";
  const std::size_t name = std::string(holven::testing::drive_kind_name(DriveKind::ExfatFuse)).size();
  ASSERT_LT(dir.size() + name, 57u);
  dir += std::string(57 - dir.size() - name, 'm');
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  DriveMachine m(DriveKind::ExfatFuse, dir, 100);
  ASSERT_TRUE(m.drive->ok()) << m.drive->error();
  ASSERT_EQ(m.drive->mount_point().size(), 58u) << m.drive->mount_point();
  const std::string destination = m.drive->mount_point() + "/" + kFolder;
  ASSERT_EQ(::mkdir(destination.c_str(), 0755), 0);
  FilesystemHost host(m.machine, m.data_volume);
  Answer a = host.call("start_filesystem_analysis", image_request(images.path() + "/tree.img", ",\"thorough\":false"));
  ASSERT_EQ(a.kind, "reply") << rejection_message(a);
  const std::string candidate = ntfs_candidate(host.completion("filesystem-complete", a.value.as_string()));
  Answer refused =
      host.call("start_filesystem_undelete", undelete_request(a.value.as_string(), candidate, destination));
  ASSERT_EQ(refused.kind, "reject");
  EXPECT_NE(rejection_message(refused).find("Choose a folder nearer the top of the drive"), std::string::npos)
      << rejection_message(refused);
  EXPECT_TRUE(fs::is_empty(destination)) << "nothing is made for a refused undelete";
}

}  // namespace
}  // namespace holven::analysis::testing::undelete_names
