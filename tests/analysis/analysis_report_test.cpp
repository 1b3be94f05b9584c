/*
 * Tests how a finished disk analysis is reported, cached and assembled for later use. The report
 * test feeds hand-made run results through build_analysis_report, and the cache test works on
 * plain in-memory entries. The assembly test uses a real image file and a counting environment to
 * show in which order the checks run.
 */
#include "app/analysis/analysis_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/analysis/record/candidate_rules.h"
#include "platform/forwarding_env.h"
#include "tests/analysis/analysis_test_support.h"

namespace holven::analysis {
namespace {

using engines::TestDiskPartitionTable;
using engines::TestDiskRunResult;
using engines::TestDiskRunStatus;
using holven::testing::TempDir;
using test::candidate;

TEST(AnalysisReport, DescribesTheRunAsReported) {
  auto ntfs = candidate(2048, 2048, 1);
  auto bad = candidate(10, 10, 0);  // an invalid number: the report does not validate
  // One run and what its report should say. `first_limitation` is compared with the first
  // candidate only, and is not looked at when the list is empty.
  struct Row {
    const char* name;
    TestDiskRunStatus status;
    std::optional<TestDiskPartitionTable> table;
    std::vector<engines::TestDiskPartitionCandidate> candidates;
    const char* status_word;
    std::optional<std::string> table_name;
    std::optional<std::string> first_limitation;
  };
  // A missing table and TestDiskPartitionTable::None are different results: the first gives no
  // name, the second "Unpartitioned".
  const Row rows[] = {
      {"completed MBR", TestDiskRunStatus::Completed, TestDiskPartitionTable::Mbr, {ntfs, bad}, "completed", "MBR",
       std::nullopt},
      {"cancelled", TestDiskRunStatus::Cancelled, TestDiskPartitionTable::Gpt, {ntfs}, "cancelled", "GPT",
       std::string(kIncompleteAnalysisLimitation)},
      {"failed", TestDiskRunStatus::Failed, std::nullopt, {ntfs}, "failed", std::nullopt,
       std::string(kIncompleteAnalysisLimitation)},
      {"no table", TestDiskRunStatus::Completed, TestDiskPartitionTable::None, {}, "completed", "Unpartitioned",
       std::nullopt},
      {"Apple", TestDiskRunStatus::Completed, TestDiskPartitionTable::Apple, {}, "completed", "Apple partition map",
       std::nullopt},
      {"Humax", TestDiskRunStatus::Completed, TestDiskPartitionTable::Humax, {}, "completed", "Humax", std::nullopt},
  };
  for (const Row& row : rows) {
    TestDiskRunResult run;
    run.status = row.status;
    run.detected_partition_table = row.table;
    run.sector_size = 512;
    run.candidates = row.candidates;
    run.diagnostics = {"first line", "second line"};
    run.capture_truncated = true;
    auto report = build_analysis_report("/images/disk.img", run, std::nullopt);
    EXPECT_EQ(report.source_path, "/images/disk.img") << row.name;
    EXPECT_EQ(report.status, row.status_word) << row.name;
    EXPECT_EQ(report.detected_partition_table, row.table_name) << row.name;
    EXPECT_EQ(report.sector_size, 512u) << row.name;
    EXPECT_EQ(report.diagnostics, run.diagnostics) << row.name;
    EXPECT_TRUE(report.capture_truncated) << row.name;
    // Candidates are kept whatever the status, and `bad` is kept as well although it does not
    // validate.
    ASSERT_EQ(report.candidates.size(), row.candidates.size()) << row.name;
    if (!row.candidates.empty()) {
      EXPECT_EQ(report.candidates[0].undelete_limitation, row.first_limitation) << row.name;
      // Only a completed run offers undelete; cancelled and failed runs still list what they
      // found, with the limitation as the reason.
      EXPECT_EQ(report.candidates[0].undelete_supported, row.status == TestDiskRunStatus::Completed) << row.name;
    }
  }
  // A limitation handed in by the caller turns undelete off and appears word for word on the
  // candidate.
  TestDiskRunResult run;
  run.candidates = {ntfs};
  auto blocked = build_analysis_report("label", run, std::string("blocked"));
  EXPECT_FALSE(blocked.candidates[0].undelete_supported);
  EXPECT_EQ(blocked.candidates[0].undelete_limitation, "blocked");
}

TEST(AnalysisCacheTest, HoldsAtMostSixteen) {
  AnalysisCache cache;
  CompletedAnalysis analysis;
  for (int i = 0; i < 16; ++i) remember_completed_analysis(cache, "job-" + std::to_string(i), analysis);
  EXPECT_EQ(cache.entries.size(), 16u);

  // Remembering a known job again replaces its entry: the size of 99 shows the new value is
  // stored, and no other job is pushed out to make room.
  CompletedAnalysis replacement;
  replacement.fingerprint.size = 99;
  remember_completed_analysis(cache, "job-7", replacement);
  EXPECT_EQ(cache.entries.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(cache.entries.contains("job-" + std::to_string(i))) << "nothing evicted";
  EXPECT_EQ(cache.find("job-7")->fingerprint.size, 99u);

  // A seventeenth job stays within the limit by pushing out another entry. Which one goes is not
  // checked here.
  remember_completed_analysis(cache, "job-16", analysis);
  EXPECT_EQ(cache.entries.size(), 16u);
  EXPECT_TRUE(cache.find("job-16").has_value());
  EXPECT_FALSE(cache.find("job-99").has_value());
}

// Counts every open and read.
class CountingEnv final : public platform::ForwardingEnv {
 public:
  // Calls go on to the real environment, so results are genuine. Only the three overrides below
  // count, canonical_path among them; other calls pass uncounted.
  CountingEnv() : ForwardingEnv(platform::Env::real()) {}
  int touches = 0;
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& o) override {
    ++touches;
    return base_.open(path, o);
  }
  Result<std::string, platform::IoError> canonical_path(const std::string& path) override {
    ++touches;
    return base_.canonical_path(path);
  }
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* b, std::size_t n,
                                                 std::uint64_t offset) override {
    ++touches;
    return base_.read_at(fd, b, n, offset);
  }
};

TEST(AssembleCompletedAnalysis, ChecksCandidatesBeforeReadingTheSourceAgain) {
  TempDir dir;
  std::string image = test::sealed_image(dir, "disk.img", 2 * 1024 * 1024);
  // Taken through the real environment, so that its own reads do not show up in `touches`.
  auto fingerprint = fingerprint_disk_image(platform::Env::real(), image);
  ASSERT_TRUE(fingerprint.ok());
  CountingEnv env;
  storage::StorageAccess access;
  access.env = &env;

  // Breaks one rule only; its sectors fit the image, as 2048 + 2048 = 4096 sectors of 512 bytes
  // make exactly 2 MiB.
  auto bad = candidate(2048, 2048, 1);
  bad.virtual_only = false;
  auto refused = assemble_completed_analysis(access, *fingerprint, {bad});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "A persisted filesystem candidate must remain virtual-only");
  EXPECT_EQ(env.touches, 0) << "the source is not read for a list that breaks a rule";

  // The second candidate starts at a lower sector than the first, so a list sorted by start would
  // fail the order check below.
  auto assembled = assemble_completed_analysis(access, *fingerprint, {candidate(2048, 2048, 1), candidate(64, 64)});
  ASSERT_TRUE(assembled.ok()) << assembled.error();
  EXPECT_EQ(assembled->fingerprint, *fingerprint);
  ASSERT_EQ(assembled->candidates.size(), 2u);
  EXPECT_EQ(assembled->candidates[1].id, "testdisk:64:64") << "order kept";
  // Shows that the counter does register reads, which gives the zero above its meaning.
  EXPECT_GT(env.touches, 0);

  ::chmod(image.c_str(), 0644);
  // Same length, only the last byte differs: the pattern has 0xfc there and "!" is 0x21. A
  // comparison of sizes alone would miss the change. The image was sealed read-only, hence the
  // mode changes around the write.
  dir.write("disk.img", test::pattern(2 * 1024 * 1024 - 1) + "!");
  ::chmod(image.c_str(), 0444);
  // The candidate was accepted above, so the error can only come from the changed source.
  EXPECT_EQ(assemble_completed_analysis(access, *fingerprint, {candidate(2048, 2048, 1)}).error(),
            "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run "
            "analysis again");
}

}  // namespace
}  // namespace holven::analysis
