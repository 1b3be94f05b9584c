// The bring-out of undeletes that were cut off: which files it names
// incomplete, and what it keeps for the Analysis screen (files named
// incomplete stay said; what stays in a work folder is said until a later
// bring-out brings it out).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/jobs/cut_undeletes.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/work_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/work_folder_record.h"

namespace holven::jobs {
namespace {

namespace fs = std::filesystem;
using holven::testing::TempDir;

// A listing line of the engine's log for `path` of `size` bytes.
std::string listed(const std::string& path, std::uint64_t size) {
  return "      67 -r--r--r--     0     0 " + std::to_string(size) + " 14-Dec-2026 22:12 " + path + "\n";
}

// An analysis folder holding one undelete "filesystem-recovery-1" that was
// cut off: its log (`log`, no "done" line) and the record of its work folder
// in `output`.
struct CutRun {
  TempDir dir;
  std::string analysis = dir.mkdir("filesystem-1");
  std::string capture = dir.mkdir("filesystem-1/filesystem-recovery-1/capture");
  std::string output = dir.path() + "/drive/Holvenmarsh Recovery filesystem-recovery-1";

  explicit CutRun(const std::string& log) {
    dir.write("filesystem-1/filesystem-recovery-1/capture/" + std::string(engines::kTestDiskLogName), log);
    dir.write("filesystem-1/filesystem-recovery-1/capture/" + std::string(engines::kTestDiskWorkRecordName),
              holven::testing::work_folder_record(output));
  }
  // Makes the output folder with the engine's work folder in it; returns
  // the work folder.
  std::string make_output() const {
    const std::string work = output + "/" + std::string(engines::kTestDiskWorkFolderName);
    fs::create_directories(work);
    return work;
  }
  std::vector<CutUndelete> bring_out() const {
    return bring_out_cut_undeletes(platform::Env::real(), analysis, [](std::string_view) { return false; });
  }
  CutUndeleteNotes notes() const { return read_cut_undelete_notes(platform::Env::real(), analysis); }
  // Writes `bytes` at `path`, a path inside the test's folder.
  void put(const std::string& path, const std::string& bytes) const {
    dir.write(fs::relative(path, dir.path()).string(), bytes);
  }
};

// Of the files a cut run's log lists: a whole one stays as it is (even one
// whose tail is zeros, when the run went on past it); one shorter than
// listed, and the last one the run began when its tail reads as zeros from
// some point (a drive that gives a file its full length first), take an
// "(incomplete)" name. Each is kept as a note with its new name and folder,
// and stays said after later bring-outs.
TEST(CutUndeleteSettle, TheFilesACutRunLeftShortAreNamedAndKeptForTheAnalysis) {
  const std::string data(200'000, 'x');
  std::string zero_tail = data.substr(0, 100'000) + std::string(100'000, '\0');
  CutRun run("Directory /\n" + listed("./whole.bin", data.size()) + listed("./Videos/short.mp4", data.size()) +
             listed("./sparse-but-whole.img", zero_tail.size()) + listed("./inflight.mov", zero_tail.size()) +
             listed("./never-begun.bin", data.size()));
  const std::string work = run.make_output();
  run.put(work + "/whole.bin", data);
  run.put(work + "/Videos/short.mp4", data.substr(0, 4096));
  run.put(work + "/sparse-but-whole.img", zero_tail);
  run.put(work + "/inflight.mov", zero_tail);

  EXPECT_TRUE(run.bring_out().empty());
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(run.output)) {
    if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), run.output).string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"whole.bin", "Videos/short (incomplete).mp4", "sparse-but-whole.img",
                                          "inflight (incomplete).mov"}));
  const CutUndeleteNotes notes = run.notes();
  EXPECT_EQ(notes.incomplete,
            (std::vector<std::string>{
                "Incomplete (the undelete was cut off while this file was written: 4096 of 200000 bytes): "
                "Videos/short.mp4, now named short (incomplete).mp4, in " + run.output,
                "Incomplete (the undelete was cut off while this file was written: zeros from byte 100000 of its "
                "200000 on): inflight.mov, now named inflight (incomplete).mov, in " + run.output}));
  EXPECT_TRUE(notes.staying.empty());

  // A later bring-out finds nothing left; what came back incomplete stays said.
  EXPECT_TRUE(run.bring_out().empty());
  EXPECT_EQ(run.notes(), notes);
}

// A cut run whose folder cannot be reached is said to stay, where, why and
// what brings it out; the bring-out that reaches it later brings the files out
// and the note goes (the record with it).
TEST(CutUndeleteSettle, WhatStaysIsSaidUntilALaterSettleBringsItOut) {
  CutRun run("Directory /\n" + listed("./a.txt", 5));
  const std::vector<CutUndelete> left = run.bring_out();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_FALSE(left[0].reached);
  const CutUndeleteNotes away = run.notes();
  ASSERT_EQ(away.staying.size(), 1u);
  const std::string& said = away.staying[0];
  EXPECT_TRUE(said.starts_with("The undelete filesystem-recovery-1 was cut off, and its files stay behind in the "
                               "hidden work folder " + std::string(engines::kTestDiskWorkFolderName) +
                               " of the folder it wrote to, which cannot be reached now ("))
      << said;
  EXPECT_NE(said.find(run.output), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("The next start with that drive connected brings them out into their folder.")) << said;
  EXPECT_TRUE(away.incomplete.empty());

  run.put(run.make_output() + "/a.txt", "hello");
  EXPECT_TRUE(run.bring_out().empty());
  EXPECT_EQ(holven::testing::read_file(run.output + "/a.txt"), "hello");
  EXPECT_EQ(run.notes(), CutUndeleteNotes{});
  EXPECT_FALSE(fs::exists(run.capture + "/" + std::string(engines::kTestDiskWorkRecordName)));
}

// A run cut during its second pass (the files its FUSE drive lost,
// undeleted once more into staging on the workspace): what that pass wrote
// comes up out of its work folder into the staging folder, whose place is
// said and kept; its record goes.
TEST(CutUndeleteSettle, ASecondPassCutOffLeavesItsFilesInStagingAndSaysWhere) {
  CutRun run("Directory /\n" + listed("./a.txt", 5));
  run.put(run.make_output() + "/a.txt", "hello");
  const std::string job = run.analysis + "/filesystem-recovery-1";
  const std::string staging = job + "/" + std::string(kUndeleteStagingFolder);
  const std::string second = job + "/" + std::string(kUndeleteSecondPassCaptureFolder);
  fs::create_directories(staging + "/" + std::string(engines::kTestDiskWorkFolderName) + "/Camera");
  fs::create_directories(second);
  run.put(second + "/" + std::string(engines::kTestDiskWorkRecordName), holven::testing::work_folder_record(staging));
  run.put(staging + "/" + std::string(engines::kTestDiskWorkFolderName) + "/Camera/photo.jpg", "burst");

  EXPECT_TRUE(run.bring_out().empty());
  EXPECT_EQ(holven::testing::read_file(staging + "/Camera/photo.jpg"), "burst");
  EXPECT_FALSE(fs::exists(staging + "/" + std::string(engines::kTestDiskWorkFolderName)));
  EXPECT_FALSE(fs::exists(second + "/" + std::string(engines::kTestDiskWorkRecordName)));
  const CutUndeleteNotes notes = run.notes();
  ASSERT_EQ(notes.incomplete.size(), 1u);
  EXPECT_EQ(notes.incomplete[0], "The undelete filesystem-recovery-1 was cut off while it undeleted once more the "
                                 "files its drive had lost; what it wrote of them is in " + staging);
  EXPECT_TRUE(run.bring_out().empty());
  EXPECT_EQ(run.notes(), notes);
}

// Notes that are not this system's (damaged, another shape) read as none,
// and the next bring-out writes them whole again.
TEST(CutUndeleteSettle, DamagedNotesReadAsNoneAndAreWrittenAgain) {
  CutRun run("Directory /\n" + listed("./a.txt", 5));
  for (const char* text : {"{\"incomplete\":[\"a\"", "[1,2]", "{\"incomplete\":7,\"staying\":{}}"}) {
    SCOPED_TRACE(text);
    run.dir.write("filesystem-1/" + std::string(kCutUndeleteNotesName), text);
    EXPECT_EQ(run.notes(), CutUndeleteNotes{});
    run.bring_out();
    EXPECT_EQ(run.notes().staying.size(), 1u);
  }
}

}  // namespace
}  // namespace holven::jobs
