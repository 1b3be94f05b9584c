/*
 * Exercises the opening of a candidate file and the bounded reads that follow it. Each test fills
 * its own temporary directory, opens a path with open_regular_candidate and, once that succeeds,
 * reads through the returned descriptor. The environment is either the real one or a FaultEnv
 * around it, which injects read errors and counts opens. The refusal texts in kRefusals are
 * supplied by the caller and come back as the error's message.
 */
#include "src/formats/bounded_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fault_env.h"
#include "src/formats/candidate_file.h"
#include "tests/support/temp_dir.h"

namespace holven::formats {
namespace {

using holven::testing::TempDir;
using platform::IoErrorKind;

const CandidateRefusals kRefusals{"a link", "not regular"};

// Values step by 7 modulo 256 (3, 10, 17, ...); 7 is odd, so 256 neighbouring bytes all differ and
// a read shifted by one byte fails the comparison.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(ReadBoundedPrefix, StopsAtTheLimitOrTheEnd) {
  TempDir dir;
  const std::string content = pattern(200000);
  const std::string path = dir.write("big.bin", content);
  auto file = open_regular_candidate(platform::Env::real(), path, kRefusals);
  ASSERT_TRUE(file.ok());
  // One descriptor serves the whole loop, so each read must start at offset 0 whatever the
  // previous one consumed.
  for (std::uint64_t limit : {0ull, 1ull, 65536ull, 65537ull, 199999ull, 200000ull, 10000000ull}) {
    auto bytes = read_bounded_prefix(platform::Env::real(), file->fd, limit);
    ASSERT_TRUE(bytes.ok());
    const std::size_t expected = std::min<std::uint64_t>(limit, content.size());
    ASSERT_EQ(bytes->size(), expected) << limit;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content.substr(0, expected)) << limit;
  }
  // Only 10 of the 100 requested bytes lie past offset 199990; the short result is a success.
  auto tail = read_bounded_from(platform::Env::real(), file->fd, 199990, 100);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(std::string(tail->begin(), tail->end()), content.substr(199990));
}

TEST(ReadBoundedPrefix, RetriesInterruptedReadsAndReturnsOtherErrors) {
  TempDir dir;
  const std::string path = dir.write("f.bin", pattern(100));
  platform::FaultEnv env(platform::Env::real());
  auto file = open_regular_candidate(env, path, kRefusals);
  ASSERT_TRUE(file.ok());
  env.fail_nth(platform::FaultOp::Read, 1, EINTR);
  auto retried = read_bounded_prefix(env, file->fd, 64);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->size(), 64u);
  // Armed again after earlier reads, so the count starts from this call. Unlike EINTR, EIO must
  // reach the caller.
  env.fail_nth(platform::FaultOp::Read, 1, EIO);
  auto failed = read_bounded_prefix(env, file->fd, 64);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code, EIO);
}

TEST(OpenRegularCandidate, RefusesLinksAndSpecialFilesBeforeOpening) {
  TempDir dir;
  const std::string target = dir.write("t.txt", "x");
  const std::string link = dir.file("l.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Following this link would end in a missing file; the expected "a link" shows that the link
  // itself is examined.
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  platform::FaultEnv env(platform::Env::real());
  for (const auto& [path, message] : {std::pair{link, "a link"}, std::pair{dangling, "a link"},
                                      std::pair{dir.mkdir("d"), "not regular"},
                                      std::pair{std::string("/dev/null"), "not regular"}}) {
    auto opened = open_regular_candidate(env, path, kRefusals);
    ASSERT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(opened.error().message, message);
  }
  // Must stay ahead of the successful open below, which would raise the count.
  EXPECT_EQ(env.calls(platform::FaultOp::Open), 0);
  auto opened = open_regular_candidate(env, target, kRefusals);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->info.size, 1u);
}

}  // namespace
}  // namespace holven::formats
