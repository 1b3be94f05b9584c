// The check of what an undelete wrote against its engine's log, on real
// folders: whole files pass; a file with holes, a short file, a missing one,
// one written under a cut name and files the count alone reveals are named,
// and any of them keeps the run from a clean finish.
#include "app/analysis/undelete_outcome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/forwarding_env.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis {
namespace {

using holven::testing::TempDir;

std::string listing(const std::string& path, std::uint64_t size) {
  std::string s = std::to_string(size);
  return "      67 -r--r--r--     0     0 " + std::string(s.size() < 9 ? 9 - s.size() : 0, ' ') + s +
         " 14-Dec-2026 22:12 " + path + "\n";
}

// A file system that holds whole files in fewer blocks than their length,
// or reports none (compressed NTFS and btrfs folders, FUSE drives): every
// file claims `allocated` bytes on disk.
class BlocksUnlikeLengthEnv final : public platform::ForwardingEnv {
 public:
  BlocksUnlikeLengthEnv(platform::Env& base, std::uint64_t allocated) : ForwardingEnv(base), allocated_(allocated) {}
  Result<platform::FileInfo, platform::IoError> stat(const platform::Fd& fd) override { return claimed(base_.stat(fd)); }
  Result<platform::FileInfo, platform::IoError> stat_at(const platform::Fd& dir, const std::string& name) override {
    return claimed(base_.stat_at(dir, name));
  }

 private:
  Result<platform::FileInfo, platform::IoError> claimed(Result<platform::FileInfo, platform::IoError> info) const {
    if (info.ok()) info->allocated_bytes = allocated_;
    return info;
  }
  std::uint64_t allocated_;
};

// A file of `size` bytes of data (not holes) at `path`.
void write_data(const std::string& path, std::size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(UndeleteOutcome, WholeFilesPassAndEveryShortfallIsNamed) {
  TempDir dir;
  const std::string out = dir.mkdir("out");
  const std::string long_path = "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/" + std::string(60, 'f') + ".bin";
  const std::string cut = ("./" + long_path).substr(0, 255);
  // Where the engine ran in the folder itself (FUSE) it named files from the
  // folder's own path, and cut them sooner.
  const std::string fuse_path = "/Pictures/" + std::string(240, 'p') + ".jpg";
  const std::string fuse_cut = (out + "/" + fuse_path).substr(0, 255).substr(out.size() + 2);
  write_data(out + "/b.bin", 5000);
  write_data(out + "/sub/a.bin", 300000);
  write_data(out + "/short.bin", 100);
  write_data(out + "/holiday\nphotos.zip", 2000);
  write_data(out + "/" + cut.substr(2), 10);
  write_data(out + "/" + fuse_cut, 10);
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
  auto clean = check_undelete_output(platform::Env::real(), output, log_path);
  EXPECT_FALSE(clean.has_value()) << clean->error;
  // Whole files are whole whatever blocks the file system reports for them
  // (compressed folders, FUSE drives that report none).
  for (std::uint64_t allocated : {std::uint64_t{0}, std::uint64_t{4096}}) {
    SCOPED_TRACE(allocated);
    BlocksUnlikeLengthEnv blocks(platform::Env::real(), allocated);
    auto got = check_undelete_output(blocks, output, log_path);
    EXPECT_FALSE(got.has_value()) << got->error;
  }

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
      {"cut", listing(long_path, 10) + "NTFS undelete done (1/1)\n",
       {"Written under a shortened name (the path is too long): " + long_path.substr(1) + " as " + cut.substr(3)},
       "1 was written under a shortened name", output},
      {"cut from the folder's path", listing(fuse_path, 10) + "NTFS undelete done (1/1)\n",
       {"Written under a shortened name (the path is too long): " + fuse_path.substr(1) + " as " + fuse_cut},
       "1 was written under a shortened name", UndeleteOutput{out, out, {}}},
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

}  // namespace
}  // namespace holven::analysis
