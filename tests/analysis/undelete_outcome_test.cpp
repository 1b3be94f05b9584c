// The check of what an undelete wrote against its engine's log, on real
// folders: whole files pass; a file with holes, a short file, a missing one,
// one the drive refuses and files the count alone reveals are named, and any
// of them keeps the run from a clean finish. A file under a name the engine
// cut gets its listed path, and of files whose names came out as one only
// the one there is taken as written.
#include "app/analysis/undelete_outcome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/jobs/cut_undeletes.h"
#include "app/records/events.h"
#include "platform/crash_env.h"
#include "platform/forwarding_env.h"
#include "src/engines/testdisk/job.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis {
namespace {

using holven::testing::TempDir;

std::string listing(const std::string& path, std::uint64_t size) {
  std::string s = std::to_string(size);
  return "      67 -r--r--r--     0     0 " + std::string(s.size() < 9 ? 9 - s.size() : 0, ' ') + s +
         " 14-Dec-2026 22:12 " + path + "\n";
}

// A file of `size` bytes of data (not holes) at `path`.
void write_data(const std::string& path, std::size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(UndeleteOutcome, WholeFilesPassAndEveryShortfallIsNamed) {
  TempDir dir;
  const std::string out = dir.mkdir("out");
  write_data(out + "/b.bin", 5000);
  write_data(out + "/sub/a.bin", 300000);
  write_data(out + "/short.bin", 100);
  write_data(out + "/holiday\nphotos.zip", 2000);
  {
    // A file as long as listed whose bytes never reached the disk: a hole.
    int fd = ::open((out + "/zeros.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1048576), 0);
    ::close(fd);
    // Written at its start and its end, never between.
    fd = ::open((out + "/gap.bin").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'g');
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 4096);
    ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1048576), 4096);
    ::close(fd);
  }
  // A file shorter than its records' largest length, with no failed write,
  // is whole: a file that once was longer. A name with a line break is the
  // file of that name.
  const std::string whole_log = listing("./b.bin", 5000) + listing("/sub/a.bin", 300000) +
                                listing("./short.bin", 4096) + listing("./holiday\nphotos.zip", 2000) +
                                "NTFS undelete done (4/4)\n";
  const std::string log_path = dir.write("whole.log", whole_log);
  const UndeleteOutput output{out};
  // Whole files are whole whatever blocks the file system reports for them
  // (compressed folders, FUSE drives that report none): only holes count.
  auto clean = check_undelete_output(platform::Env::real(), output, log_path);
  EXPECT_FALSE(clean.has_value()) << clean->error;

  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> warnings;  // each must appear
    std::string error_part;
    UndeleteOutput where;
  } cases[] = {
      {"holes", listing("./zeros.bin", 1048576) + "NTFS undelete done (1/1)\n",
       {"Incomplete: zeros.bin (1,048,576 of its 1,048,576 bytes were never written and read as zeros)"},
       "of 1 files, 1 is incomplete. No file was written whole", output},
      {"hole between", listing("./gap.bin", 1052672) + listing("./b.bin", 5000) + "NTFS undelete done (2/2)\n",
       {"Incomplete: gap.bin (1,044,480 of its 1,052,672 bytes were never written and read as zeros)"},
       "of 2 files, 1 is incomplete. The files written whole stay in the destination folder", output},
      {"short", listing("./short.bin", 5000) + "Write failed\nNTFS undelete done (0/1)\n",
       {"Incomplete: short.bin (100 of 5,000 bytes)"}, "1 is incomplete", output},
      {"missing", listing("./b.bin", 5000) + listing("./gone.bin", 10) + "Couldn't create output file ./gone.bin\n" +
                      "Couldn't create output file ./unlisted.bin\nNTFS undelete done (1/3)\n",
       {"Not written: gone.bin", "Not written: unlisted.bin"}, "of 3 files, 2 were not written", output},
      // The two it wrote have holes; the two it never wrote its log does
      // not name: none of the four is whole, and none goes uncounted.
      {"counts", listing("./zeros.bin", 1048576) + listing("./gap.bin", 1052672) + "NTFS undelete done (2/4)\n",
       {"TestDisk could not undelete 2 more files that its log does not name"},
       "of 4 files, 2 are incomplete and 2 were not written. No file was written whole", output},
      {"refused name", listing("./a:b.jpg", 10) + "Couldn't create output file ./a:b.jpg\nNTFS undelete done (0/1)\n",
       {"Not written (the drive refuses this name: it holds characters or a device name that Windows drives do not "
        "take): a:b.jpg"},
       "of 1 files, 1 was not written", output},
      {"not created from the folder's path", listing("./gone.bin", 10) + "Couldn't create output file " + out +
                                                 "/./gone.bin\nNTFS undelete done (0/1)\n",
       {"Not written: gone.bin"}, "of 1 files, 1 was not written", UndeleteOutput{out, out, {}}},
      {"count only", listing("./b.bin", 5000) + "NTFS undelete done (1/4)\n",
       {"TestDisk could not undelete 3 more files that its log does not name"}, "3 were not written", output},
      {"no count", listing("./b.bin", 5000), {}, "TestDisk did not finish the undelete: its log has no final count",
       output},
      {"left in the work folder", listing("./b.bin", 5000) + listing("/Videos/clip.mp4", 9) + "NTFS undelete done (2/2)\n",
       {"Still in the undelete's hidden work folder (No space left on device (os error 28)): Videos"},
       "of 2 files, 1 is still in the undelete's hidden work folder",
       UndeleteOutput{out, ".", {{"Videos", platform::IoError::from_errno(ENOSPC, "rename Videos")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_undelete_output(platform::Env::real(), c.where, dir.write(std::string(c.name) + ".log", c.log));
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->error.find(c.error_part), std::string::npos) << got->error;
    EXPECT_EQ(got->error.find("ran out of space"), std::string::npos) << "the test folder has room: " << got->error;
    for (const std::string& w : c.warnings) {
      EXPECT_NE(std::find(got->warnings.begin(), got->warnings.end(), w), got->warnings.end())
          << w << "\nin:\n" << ::testing::PrintToString(got->warnings);
    }
  }
  auto no_log = check_undelete_output(platform::Env::real(), output, dir.file("absent.log"));
  ASSERT_TRUE(no_log.has_value());
  EXPECT_NE(no_log->error.find("the log is missing"), std::string::npos);
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The engine cut every name at 255 bytes of its working directory, "/" and
// the listed path, and wrote each file over the one before it that came out
// the same. The file there is given its listed path (folders made, a name
// over the drive's length shortened with its extension kept, said); the
// files written over are named as not written, never as written.
TEST(UndeleteOutcome, NamesTheEngineCutAreGivenBackAndNoFileStandsForAnother) {
  struct Case {
    const char* name;
    bool from_folder_path;                   // the engine ran in the folder itself (FUSE)
    std::vector<std::pair<std::string, std::string>> listed;  // listed path, bytes (last written last)
    std::vector<std::string> whole_at;        // listed index -> where it must be whole ("" = not)
    std::vector<std::string> warnings;        // each must appear, "{out}" for the folder
    std::string error_part;                   // "" = no error
  };
  const std::string folder = "/Users/Public/Pictures/Family " + std::string(200, 'h') + "/Day 03 - hiking along the ridge";
  const std::string long_stem = std::string(140, 'n');
  std::vector<Case> cases;
  {
    // One file cut in its own folder's name: whole at its listed path.
    const std::string path = "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(60, 'f') + ".bin";
    cases.push_back({"one cut", false, {{path, "0123456789"}}, {path.substr(1)}, {}, ""});
  }
  {
    // A burst of photos in a long folder path: the engine's names all end
    // inside the folder's name, one file holds the last photo.
    Case burst{"burst", true, {}, {}, {}, "of 4 files, 3 were not written"};
    for (int i = 0; i < 4; ++i) {
      const std::string path = folder + "/IMG_004" + std::to_string(i) + ".jpg";
      burst.listed.push_back({path, std::string(100 + static_cast<std::size_t>(i), static_cast<char>('a' + i))});
      burst.whole_at.push_back(i == 3 ? path.substr(1) : "");
      if (i < 3) {
        burst.warnings.push_back("Not written (TestDisk wrote " + folder.substr(1) + "/IMG_0043.jpg over it: this drive "
                                 "takes both names as one): " + path.substr(1));
      }
    }
    cases.push_back(std::move(burst));
  }
  {
    // Three names over 255 bytes that share their first 255: the last is
    // kept under a name the drive takes, with its extension.
    Case longs{"long names", false, {}, {}, {}, "of 3 files, 2 were not written and 1 was renamed for this drive"};
    const std::string shared = std::string(260, 'L');
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/Docs/" + shared + std::to_string(i) + ".pdf";
      longs.listed.push_back({path, std::string(50, static_cast<char>('x' + i))});
    }
    const std::string fitted = "Docs/" + std::string(251, 'L') + ".pdf";
    longs.whole_at = {"", "", fitted};
    longs.warnings.push_back("Renamed for this drive: Docs/" + shared + "2.pdf as " + fitted);
    cases.push_back(std::move(longs));
  }
  {
    // Two deleted files of one name: the second is written over the first.
    const std::string path = "/Documents/budget.xlsx";
    cases.push_back({"one name twice", false, {{path, std::string(300, '1')}, {path, std::string(200, '2')}},
                     {"", path.substr(1)},
                     {"Not written (TestDisk wrote another deleted file of the same name over it): Documents/budget.xlsx"},
                     "of 2 files, 1 was not written"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.mkdir("out");
    const std::string names_from = c.from_folder_path ? out : ".";
    std::string log;
    for (const auto& [path, bytes] : c.listed) {
      log += listing(path, bytes.size());
      const std::string formed = (names_from + "/" + path).substr(0, 255);
      const std::string relative = c.from_folder_path ? formed.substr(out.size() + 1) : formed.substr(2);
      write_bytes(out + "/" + relative, bytes);
    }
    log += "NTFS undelete done (" + std::to_string(c.listed.size()) + "/" + std::to_string(c.listed.size()) + ")\n";
    auto got = check_undelete_output(platform::Env::real(), UndeleteOutput{out, names_from, {}},
                                     dir.write("undelete.log", log));
    if (c.error_part.empty() && c.warnings.empty()) {
      EXPECT_FALSE(got.has_value()) << got->error;
    } else {
      ASSERT_TRUE(got.has_value());
      if (c.error_part.empty()) {
        EXPECT_EQ(got->error, "");
      } else {
        EXPECT_NE(got->error.find(c.error_part), std::string::npos) << got->error;
      }
      for (const std::string& w : c.warnings) EXPECT_TRUE(has(got->warnings, w)) << w << "\nin:\n" << ::testing::PrintToString(got->warnings);
    }
    for (std::size_t i = 0; i < c.listed.size(); ++i) {
      if (c.whole_at[i].empty()) continue;
      EXPECT_EQ(contents(out + "/" + c.whole_at[i]), c.listed[i].second) << c.whole_at[i];
    }
  }
}

// Where the engine named files from the folder's own path, the files a cut
// made one with another's, and those the drive refused, are asked of a
// second pass, and only those (not the one left whole there, not a second
// deleted file of one name, not a name the engine cuts wherever it runs);
// each it brings back whole is copied in at its listed path, and one it
// does not, or a pass that cannot run, keeps its line with why.
TEST(UndeleteOutcome, ASecondPassBringsBackWhatTheDriveLostAndNothingElse) {
  const std::string folder = "/Pictures/" + std::string(231, 'h');
  const std::string refused = "/Odd/a:b.jpg";
  const std::string twice = "/Docs/budget.xlsx";
  const std::string over = "/Letters/" + std::string(250, 'L');
  auto photo = [&](int i) { return folder + "/IMG_004" + std::to_string(i) + ".jpg"; };
  auto bytes_of = [](int i) { return std::string(100 + static_cast<std::size_t>(i), static_cast<char>('a' + i)); };
  ASSERT_EQ(photo(0).size() - 1, 253u);  // the longest path the second pass names whole
  struct Case {
    const char* name;
    bool runs;
    std::vector<std::string> warnings;
    std::string error_part;
  } cases[] = {
      {"brought back", true,
       {"Not written (TestDisk wrote " + photo(3).substr(1) + " over it: this drive takes both names as one; a "
        "second undelete into the workspace did not bring it back whole): " + photo(1).substr(1)},
       "of 9 files, 3 were not written"},
      {"cannot run", false,
       {"Not written (TestDisk wrote " + photo(3).substr(1) + " over it: this drive takes both names as one; a "
        "second undelete for it could not run: no room): " + photo(0).substr(1),
        "Not written (the drive refuses this name: it holds characters or a device name that Windows drives do not "
        "take; a second undelete for it could not run: no room): Odd/a:b.jpg"},
       "of 9 files, 6 were not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.mkdir("out");
    const std::string staging = dir.mkdir("staging");
    std::string log;
    // TestDisk ran in the folder: each photo's name cut inside the folder's
    // name, the last one written there; the refused name not made.
    for (int i = 0; i < 4; ++i) {
      log += listing(photo(i), 100 + static_cast<std::size_t>(i));
      write_bytes(out + "/" + (out + "/" + photo(i)).substr(0, 255).substr(out.size() + 1), bytes_of(i));
    }
    log += listing(refused, 7) + "Couldn't create output file " + out + refused + "\n";
    log += listing(twice, 5) + listing(twice, 6);
    write_bytes(out + twice, "second");
    log += listing(over + "1.txt", 3) + listing(over + "2.txt", 3);
    write_bytes(out + "/" + (out + "/" + over + "2.txt").substr(0, 255).substr(out.size() + 1), "two");
    log += "NTFS undelete done (8/9)\n";
    // The staging holds the photos 0 and 2 whole, 1 short, and the refused name.
    write_bytes(staging + photo(0), bytes_of(0));
    write_bytes(staging + photo(1), bytes_of(1).substr(10));
    write_bytes(staging + photo(2), bytes_of(2));
    write_bytes(staging + refused, "refused");
    std::vector<std::string> asked;
    UndeleteOutput where{out, out, {}};
    const std::string record = dir.path() + "/placing.json";
    where.second_pass = [&](const std::vector<SecondPassFile>& files) -> Result<StagedFiles, std::string> {
      for (const SecondPassFile& f : files) asked.push_back(f.path + " " + std::to_string(f.size));
      if (!c.runs) return Err(std::string("no room"));
      return StagedFiles{staging, record};
    };
    auto got = check_undelete_output(platform::Env::real(), where, dir.write("undelete.log", log));
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{refused + " 7", photo(0) + " 100", photo(1) + " 101",
                                               photo(2) + " 102"}));
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->error.find(c.error_part), std::string::npos) << got->error;
    for (const std::string& w : c.warnings) {
      EXPECT_TRUE(has(got->warnings, w)) << w << "\nin:\n" << ::testing::PrintToString(got->warnings);
    }
    EXPECT_EQ(contents(out + photo(3)), bytes_of(3));
    EXPECT_FALSE(std::filesystem::exists(record)) << "a placing that ended keeps no record";
    if (c.runs) {
      EXPECT_EQ(contents(out + photo(0)), bytes_of(0));
      EXPECT_EQ(contents(out + photo(2)), bytes_of(2));
      EXPECT_EQ(contents(out + refused), "refused");
      EXPECT_FALSE(std::filesystem::exists(out + photo(1)));
      for (const std::string& w : got->warnings) {
        EXPECT_EQ(w.find("IMG_0040"), std::string::npos) << w;
        EXPECT_EQ(w.find("a:b.jpg"), std::string::npos) << w;
      }
    }
  }
}

// A drive that takes names differing only by case as one: the probe's
// name in capitals finds the probe.
class FoldsCaseEnv final : public platform::ForwardingEnv {
 public:
  explicit FoldsCaseEnv(platform::Env& base) : ForwardingEnv(base) {}
  Result<platform::FileInfo, platform::IoError> stat_at(const platform::Fd& dir, const std::string& name) override {
    if (name == ".HOLVENMARSH-CASE-PROBE") return base_.stat_at(dir, ".holvenmarsh-case-probe");
    return base_.stat_at(dir, name);
  }
};

// Every regular file below `folder`, by its path inside it, with its bytes.
std::map<std::string, std::string> files_below(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out[std::filesystem::relative(entry.path(), folder).string()] = contents(entry.path());
  }
  return out;
}

// Two photos whose names differ only by case, on a drive that takes them as
// one: the second pass brought both back into staging, and the run is killed
// at each step of copying them in (the first pass's file set aside, a copy
// half made, a copy made and not yet named, ...). Once the next settle has
// run, no name in the output is hidden, every file there is one of the three
// whole under a name of its own, and a placing that was cut is said with
// where the files not yet copied in are.
TEST(UndeleteOutcome, AKillWhilePlacingTheSecondPassLeavesNothingHiddenOnceSettled) {
  const std::string first(150, 'm');  // what the first pass left at the slot
  const std::string upper(100, 'A');
  const std::string lower(101, 'b');
  const std::set<std::string> known{first, upper, lower};
  std::size_t worst_moments = 0;
  bool ran_through = false;
  for (std::uint64_t stop = 1; !ran_through && stop < 200; ++stop) {
    SCOPED_TRACE("killed at mutating call " + std::to_string(stop));
    TempDir dir;
    const std::string analysis = dir.mkdir("filesystem-1");
    const std::string record = dir.mkdir("filesystem-1/filesystem-recovery-1/capture-second-pass") + "/placing.json";
    const std::string staging = dir.mkdir("filesystem-1/filesystem-recovery-1/staging");
    const std::string out = dir.mkdir("drive/out");
    write_bytes(out + "/Photos/Photo.JPG", first);
    write_bytes(staging + "/Photos/Photo.JPG", upper);
    write_bytes(staging + "/Photos/photo.jpg", lower);
    const std::string log = listing("/Photos/Photo.JPG", upper.size()) + listing("/Photos/photo.jpg", lower.size()) +
                            "NTFS undelete done (2/2)\n";
    UndeleteOutput where{out, out, {}};
    where.second_pass = [&](const std::vector<SecondPassFile>&) -> Result<StagedFiles, std::string> {
      return StagedFiles{staging, record};
    };
    platform::CrashEnv killed(platform::Env::real());
    FoldsCaseEnv drive(killed);
    killed.stop_after(stop);
    (void)check_undelete_output(drive, where, dir.write("undelete.log", log));
    ran_through = !killed.stopped();
    if (std::filesystem::exists(out + "/.holvenmarsh-placing") &&
        std::filesystem::exists(out + "/Photos/.holvenmarsh-collided-0")) {
      ++worst_moments;
    }
    // (An empty record was cut while written: nothing was placed yet.)
    const bool cut_while_placing = std::filesystem::exists(record) && std::filesystem::file_size(record) > 0;

    (void)jobs::bring_out_cut_undeletes(platform::Env::real(), analysis, [](std::string_view) { return false; });
    const std::map<std::string, std::string> seen = files_below(out);
    std::set<std::string> held;
    for (const auto& [path, bytes] : seen) {
      // The drive's case probe, made and removed by the check before the
      // placing begins, is no file of the run's.
      if (path == ".holvenmarsh-case-probe" && bytes.empty()) continue;
      EXPECT_EQ(path.find("/."), std::string::npos) << path;
      EXPECT_FALSE(path.starts_with(".")) << path;
      EXPECT_TRUE(known.contains(bytes)) << path << " holds " << bytes.size() << " bytes of none of the files";
      EXPECT_TRUE(held.insert(bytes).second) << path << " is a second copy";
    }
    // The first pass's file goes only once both photos are in.
    EXPECT_TRUE(held.contains(first) || (held.contains(upper) && held.contains(lower)));
    EXPECT_FALSE(std::filesystem::exists(record));
    if (cut_while_placing) {
      const jobs::CutUndeleteNotes notes = jobs::read_cut_undelete_notes(platform::Env::real(), analysis);
      bool said = false;
      for (const std::string& line : notes.incomplete) said = said || line.find(staging) != std::string::npos;
      EXPECT_TRUE(said) << ::testing::PrintToString(notes.incomplete);
    }
  }
  EXPECT_TRUE(ran_through);
  EXPECT_GT(worst_moments, 0u) << "no kill fell between a copy and its name with the slot set aside";
}

// Where the drive filled (the run stopped for space, or a write failed), a
// file shorter than listed or with zeros to its end from some point is
// incomplete; on a roomy run a file that once was longer, or that ends in a
// few zeros, is whole.
TEST(UndeleteOutcome, ALowSpaceRunCallsShortAndZeroTailedFilesIncomplete) {
  TempDir dir;
  const std::string out = dir.mkdir("out");
  std::string clip(300000, 'v');
  std::fill(clip.begin() + 120000, clip.end(), '\0');
  write_bytes(out + "/Videos/clip2.mp4", clip);
  write_bytes(out + "/Videos/clip1.mp4", std::string(2000, 'c'));
  std::string padded(100000, 'p');
  std::fill(padded.end() - 512, padded.end(), '\0');
  write_bytes(out + "/padded.bin", padded);
  write_bytes(out + "/all-zeros.bin", std::string(5000, '\0'));
  const std::string log = listing("/Videos/clip2.mp4", 300000) + listing("/Videos/clip1.mp4", 41951234) +
                          listing("./padded.bin", 100000) + listing("./all-zeros.bin", 5000) +
                          "NTFS undelete done (4/4)\n";
  const std::string log_path = dir.write("undelete.log", log);

  auto roomy = check_undelete_output(platform::Env::real(), UndeleteOutput{out}, log_path);
  EXPECT_FALSE(roomy.has_value()) << roomy->error;

  auto filled = check_undelete_output(platform::Env::real(), UndeleteOutput{out, ".", {}, true}, log_path);
  ASSERT_TRUE(filled.has_value());
  EXPECT_NE(filled->error.find("of 4 files, 3 are incomplete. The files written whole stay"), std::string::npos)
      << filled->error;
  EXPECT_TRUE(has(filled->warnings, "Incomplete: Videos/clip2.mp4 (zeros from byte 120,000 of its 300,000 on: the "
                                    "drive ran out of room)"))
      << ::testing::PrintToString(filled->warnings);
  EXPECT_TRUE(has(filled->warnings, "Incomplete: Videos/clip1.mp4 (2,000 of 41,951,234 bytes)"));
  EXPECT_TRUE(has(filled->warnings, "Incomplete: all-zeros.bin (zeros from byte 0 of its 5,000 on: the drive ran "
                                    "out of room)"));
  for (const std::string& w : filled->warnings) EXPECT_EQ(w.find("padded.bin"), std::string::npos) << w;
}

// A log that ends before its count lists only the files it reached: a file
// of the folder it never listed is named as one that could not be checked,
// and a line of the log is no part of a listed name.
TEST(UndeleteOutcome, FilesPastWhereTheLogEndsAreNamed) {
  TempDir dir;
  const std::string out = dir.mkdir("out");
  write_bytes(out + "/Users/Public/Pictures/2/IMG_0042.jpg", std::string(900, 'i'));
  write_bytes(out + "/Videos/clip1.mp4", std::string(2500, 'c'));
  const std::string log = listing("/Users/Public/Pictures/2/IMG_0042.jpg", 900) + "     113 -r-";
  auto got = check_undelete_output(platform::Env::real(), UndeleteOutput{out}, dir.write("cut.log", log));
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->error.find("TestDisk did not finish the undelete: its log has no final count; of the files it "
                            "listed, 1 more in the folder could not be checked"),
            std::string::npos)
      << got->error;
  EXPECT_EQ(got->warnings, (std::vector<std::string>{
                               "Not checked (TestDisk's log ends before it, so its length is not known): "
                               "Videos/clip1.mp4"}));
}

// The completion event says whether a run fell short of writing every file
// whole, beside the error that words it: the page tells a short run from a
// failed one by that, never by the error's sentence.
TEST(UndeleteOutcome, TheEventMarksAShortRunIncomplete) {
  struct Case {
    const char* name;
    std::string log;
    bool incomplete;
  };
  const Case cases[] = {
      {"every file whole", listing("./a.bin", 3000) + "NTFS undelete done (1/1)\n", false},
      {"a listed file missing", listing("./a.bin", 3000) + listing("./gone.bin", 10) + "NTFS undelete done (1/2)\n",
       true},
      {"a log cut before its count", listing("./a.bin", 3000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.mkdir("out");
    write_bytes(out + "/a.bin", std::string(3000, 'a'));
    engines::TestDiskRunResult run;
    run.job_directory = dir.mkdir("job");
    dir.write("job/" + std::string(engines::kTestDiskLogName), c.log);
    records::FilesystemRecoveryCompleteEvent event;
    event.destination = out;
    apply_undelete_check(platform::Env::real(), event, run);
    EXPECT_EQ(event.incomplete, c.incomplete);
    EXPECT_EQ(event.error.has_value(), c.incomplete);
    const std::string payload = records::encode_payload(event);
    EXPECT_EQ(payload.find(R"("incomplete":true)") != std::string::npos, c.incomplete) << payload;
  }
}

}  // namespace
}  // namespace holven::analysis
