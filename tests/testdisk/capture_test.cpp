/*
 * Checks how a TestDisk capture file is read back: how much is kept, how bytes become text, and
 * how a missing file differs from an unreadable one.
 */
#include "src/engines/testdisk/capture.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace holven::engines {
namespace {

TEST(TestDiskCaptureRead, TailLimitAndDecoding) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string bytes;
    std::string want_text;
    // Set only when bytes were dropped: 65536 bytes fit exactly, while 65537 lose the leading "b"
    // because the end of the file is what is kept. In the decoding case each invalid byte turns
    // into its own U+FFFD.
    bool truncated;
  } cases[] = {
      {"empty", "", "", false},
      {"exact", std::string(65536, 'a'), std::string(65536, 'a'), false},
      {"one over", "b" + std::string(65536, 'a'), std::string(65536, 'a'), true},
      {"invalid utf-8", "ok \xff\xfe end", "ok \xef\xbf\xbd\xef\xbf\xbd end", false},
  };
  for (const Case& c : cases) {
    std::string path = dir.write(c.name, c.bytes);
    auto read = read_testdisk_capture(platform::Env::real(), path);
    ASSERT_TRUE(read.ok()) << c.name;
    // An empty capture still yields a value; the empty optional is kept for a file that does not
    // exist.
    ASSERT_TRUE(read->has_value()) << c.name;
    EXPECT_EQ((*read)->text, c.want_text) << c.name;
    EXPECT_EQ((*read)->truncated, c.truncated) << c.name;
  }
}

TEST(TestDiskCaptureRead, MissingFileIsNothingOtherFailuresAreErrors) {
  testing::TempDir dir;
  auto missing = read_testdisk_capture(platform::Env::real(), dir.file("absent.log"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A directory in place of the capture, and a file in place of its directory.
  std::string file = dir.write("file", "x");
  // Neither path is simply absent: one opens as a directory, and the other fails because a parent
  // component is a regular file.
  for (const std::string& path : {dir.mkdir("a-directory"), file + "/inner"}) {
    auto read = read_testdisk_capture(platform::Env::real(), path);
    ASSERT_FALSE(read.ok()) << path;
    const auto* io = read.error().as<TestDiskError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->context, "read TestDisk capture");
    EXPECT_EQ(io->path, path);
  }
}

}  // namespace
}  // namespace holven::engines
