/*
 * Drives TestDisk jobs through launch_testdisk, first with the real engine on prepared images and
 * then with small shell scripts standing in for it. A request names a source, a job directory and
 * a plan; a successful launch gives a process that is polled while it runs and is then used up by
 * wait or cancel, which gives the result. The tests compare that result's status, exit code,
 * candidates and diagnostics, or the error when the launch or the run is refused. The scripts rely
 * on the order of the engine's arguments, in which the log is the second, the source the fifth and
 * the script the sixth.
 */
#include "src/engines/testdisk/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/forwarding_env.h"
#include "tests/support/fake_engine.h"
#include "tests/support/temp_dir.h"
#include "tests/support/testdisk_images.h"

namespace holven::engines {
namespace {

using platform::Env;

// The description has a default, so a row may stop after the label. An empty index or label is
// still compared and means that the candidate must have none, while an empty description skips the
// check.
struct Want {
  std::string id;
  std::optional<std::uint32_t> index;
  TestDiskFilesystem filesystem;
  std::optional<std::string> label;
  std::optional<std::string> description = {};  // checked when given
};

// Candidates are matched by position, so their order counts. The size assertion comes first
// because the loop indexes both lists; when it fails it leaves this helper alone, and the calling
// test goes on.
void expect_candidates(const TestDiskRunResult& result, const std::vector<Want>& want) {
  ASSERT_EQ(result.candidates.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(result.candidates[i].id, want[i].id);
    EXPECT_EQ(result.candidates[i].index, want[i].index);
    EXPECT_EQ(result.candidates[i].status, TestDiskPartitionStatus::Primary);
    EXPECT_EQ(result.candidates[i].filesystem, want[i].filesystem);
    EXPECT_EQ(result.candidates[i].label, want[i].label);
    if (want[i].description) {
      EXPECT_EQ(result.candidates[i].description, *want[i].description);
    }
    EXPECT_EQ(result.candidates[i].sector_size, 512u);
  }
}

// The job directory is named but not created here, which lets a test check that a refused launch
// left nothing at that path. Fields not set here, such as the recovery destination, keep their
// defaults.
TestDiskJobRequest request_for(const std::string& image, const testing::TempDir& work, TestDiskPlan plan) {
  TestDiskJobRequest r;
  r.source = image;
  r.job_directory = work.file("job");
  r.plan = std::move(plan);
  return r;
}

// A launch error and a run error come back through the same Result, so a caller can't tell from
// ok() alone which step failed. Tests that need to tell them apart, or to poll, call
// launch_testdisk themselves.
Result<TestDiskRunResult, TestDiskError> run(const TestDiskJobRequest& request,
                                             const std::string& engine = testing::testdisk_executable()) {
  auto process = launch_testdisk(Env::real(), engine, request);
  if (!process.ok()) return Err(std::move(process).error());
  return std::move(*process).wait();
}

// An id holds the first sector and the sector count. The first partition has 131072 sectors of 512
// bytes, 67108864 bytes or 67.1 MB, and ends where the second begins: 2048 + 131072 = 133120. The
// second has 129024 sectors, about 66.1 MB, and these are the sizes the status lines below quote.
const std::vector<Want> kMbrPartitions = {
    {"testdisk:2048:131072", 1, TestDiskFilesystem::Fat32, "FATPART"},
    {"testdisk:133120:129024", 2, TestDiskFilesystem::Ntfs, "NTFSPART"},
};

TEST(TestDiskRealRun, PartitionListAndAnalysis) {
  const std::string images = testing::testdisk_images();
  struct Case {
    std::string image;
    TestDiskPlan plan;
    // Empty is an expectation too: a partition list must report no table type, while an analysis
    // of the same image must name one.
    std::optional<TestDiskPartitionTable> table;
    std::vector<Want> want;
  } cases[] = {
      {"mbr.img", TestDiskPlan::partition_list(), std::nullopt, kMbrPartitions},
      {"mbr.img", TestDiskPlan::analyze(), TestDiskPartitionTable::Mbr, kMbrPartitions},
      // The FAT label comes after the GPT partition name, which the
      // description keeps; the filesystem from the indented line.
      {"gpt.img", TestDiskPlan::partition_list(), std::nullopt,
       {{"testdisk:2048:102400", 1, TestDiskFilesystem::Fat16, "GPTFAT", "MS Data [data]"}}},
      {"gpt.img", TestDiskPlan::analyze(), TestDiskPartitionTable::Gpt,
       {{"testdisk:2048:102400", 1, TestDiskFilesystem::Unknown, "GPTFAT", "MS Data [data]"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + std::string(word(c.plan.kind())));
    testing::TempDir work;
    auto result = run(request_for(images + "/" + c.image, work, c.plan));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->plan, c.plan);
    EXPECT_EQ(result->job_directory, work.file("job"));
    EXPECT_FALSE(result->recovery_destination.has_value());
    EXPECT_EQ(result->sector_size, 512u);
    EXPECT_EQ(result->detected_partition_table, c.table);
    EXPECT_FALSE(result->capture_truncated);
    expect_candidates(*result, c.want);
    // Diagnostics must be plain text, so an escape byte from the engine's terminal drawing fails
    // the test.
    for (const auto& d : result->diagnostics) EXPECT_EQ(d.find('\x1b'), std::string::npos) << d;
  }
}

// Each pass of the real engine, polled as the analysis polls it: every
// status line is in the application's words, never a row of the engine's
// screen (its disk line names the descriptor it was handed), and a pass
// ends saying what it found.
TEST(TestDiskRealRun, EveryPollSaysThePassInWords) {
  struct Case {
    TestDiskPlan plan;
    std::string last;
  } cases[] = {
      {TestDiskPlan::partition_list(), "Found: FAT32, 67.1 MB; NTFS, 66.1 MB"},
      {TestDiskPlan::analyze(), "found FAT32, 67.1 MB; NTFS, 66.1 MB"},
      {TestDiskPlan::search(), "found FAT32, 67.1 MB; NTFS, 66.1 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(word(c.plan.kind())));
    testing::TempDir work;
    auto process = launch_testdisk(Env::real(), testing::testdisk_executable(),
                                   request_for(testing::testdisk_images() + "/mbr.img", work, c.plan));
    ASSERT_TRUE(process.ok()) << process.error().text();
    // Kept outside the lambda so that the final poll, the one that saw the run end, can be checked
    // after the wait.
    TestDiskPoll poll;
    ASSERT_TRUE(testing::eventually([&] {
      auto p = process->poll();
      EXPECT_TRUE(p.ok());
      // Returning true ends the wait at once on a failed poll, which the expectation above has
      // already recorded. An ASSERT can't be used here because it returns void from a lambda that
      // returns bool.
      if (!p.ok()) return true;
      poll = *p;
      if (poll.latest_line) {
        EXPECT_TRUE(testing::is_analysis_status_line(*poll.latest_line)) << *poll.latest_line;
        EXPECT_EQ(poll.latest_line->find("/proc/self/fd"), std::string::npos) << *poll.latest_line;
      }
      return poll.state != TestDiskPollState::Running;
    }));
    EXPECT_EQ(poll.state, TestDiskPollState::Succeeded);
    ASSERT_TRUE(poll.latest_line.has_value());
    // Just the ending is compared, because the text before it can carry a percentage that depends
    // on how far the last drawn screen had got.
    EXPECT_TRUE(poll.latest_line->ends_with(c.last)) << *poll.latest_line;
    auto result = std::move(*process).wait();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->status, TestDiskRunStatus::Completed);
  }
}

TEST(TestDiskRealRun, RefusedScriptEndsFailed) {
  testing::TempDir work;
  // The image lists partitions 1 and 2, so partition 3 names none of them.
  TestDiskJobRequest r = request_for(testing::testdisk_images() + "/mbr.img", work,
                                     TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 3}));
  r.recovery_destination = work.file("out");
  auto result = run(r);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, TestDiskRunStatus::Failed);
  // The engine exits with 0 even though it refused the script, so the failed status can't have
  // come from the exit code; the log line checked below tells the refusal.
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->recovery_destination, work.file("out"));
  EXPECT_NE(std::find(result->diagnostics.begin(), result->diagnostics.end(),
                      "TestDisk: Syntax error in command line: undelete,allundelete"),
            result->diagnostics.end());
  // The destination must exist and be empty: the job got as far as creating it, but nothing was
  // recovered into it.
  auto written = Env::real().list_directory(work.file("out"));
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(written->empty());
}

TEST(TestDiskRealRun, WritableCopyIsRefusedBeforeAnythingIsCreated) {
  testing::TempDir work;
  std::string copy = work.file("copy.img");
  // The explicit chmod gives the owner write permission whatever mode cp carried over, and that
  // permission is what the launch must refuse.
  ASSERT_EQ(std::system(("cp '" + testing::testdisk_images() + "/fat.img' '" + copy + "' && chmod 0644 '" + copy + "'").c_str()), 0);
  auto process = launch_testdisk(Env::real(), testing::testdisk_executable(),
                                 request_for(copy, work, TestDiskPlan::partition_list()));
  ASSERT_FALSE(process.ok());
  ASSERT_NE(process.error().as<TestDiskError::InvalidInput>(), nullptr);
  EXPECT_EQ(process.error().as<TestDiskError::InvalidInput>()->label, "source image");
  EXPECT_FALSE(Env::real().stat_no_follow(work.file("job")).ok());
}

// A small image for the fake engines.
std::string small_image(const testing::TempDir& dir) {
  // The file is 8192 zero bytes, 16 sectors of 512. It is made read-only because a source its
  // owner can write is refused at launch, before a fake engine would start.
  std::string image = dir.write("small.img", std::string(8192, '\0'));
  ::chmod(image.c_str(), 0444);
  return image;
}

TEST(TestDiskFakeRun, SourceChangedDuringTheRun) {
  testing::TempDir dir;
  std::string image = small_image(dir);
  // The script sets a new modification time on its source argument and leaves the content alone.
  // It exits with 0, so the error has to come from comparing the source's metadata and not from
  // the engine's exit code.
  std::string engine = testing::write_script(dir, "engine", "touch -d '2001-01-01 00:00:00' \"$5\"; exit 0");
  auto result = run(request_for(image, dir, TestDiskPlan::analyze()), engine);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "the source image metadata changed during TestDisk access");
}

// An image put in the prepared one's place before the launch opens it is
// refused before the engine starts: the descriptor TestDisk would read is
// the new file's.
class ReplacedAtOpen final : public platform::ForwardingEnv {
 public:
  ReplacedAtOpen(std::string image, std::string replacement)
      : ForwardingEnv(Env::real()), image_(std::move(image)), replacement_(std::move(replacement)) {}
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    // The counter moves only when the path matches, because && stops at a mismatch. The first open
    // of the image gets the original; just before the second, the replacement is renamed over it,
    // so that open gets the new file. Later opens count past 2 and rename nothing.
    if (path == image_ && ++opens_ == 2) (void)Env::real().rename_replace(replacement_, image_);
    return ForwardingEnv::open(path, options);
  }

 private:
  std::string image_, replacement_;
  int opens_ = 0;
};

TEST(TestDiskFakeRun, AnImageReplacedBeforeTheLaunchIsRefusedBeforeTheEngineRuns) {
  testing::TempDir dir;
  std::string image = small_image(dir);
  // It has the same length and mode as the original, so neither size nor permissions give the swap
  // away.
  std::string replacement = dir.write("other.img", std::string(8192, '\x01'));
  ::chmod(replacement.c_str(), 0444);
  // The marker file is the evidence of a start: had the script run at all, "ran" would exist.
  std::string engine = testing::write_script(dir, "engine", "touch \"" + dir.file("ran") + "\"; exit 0");
  ReplacedAtOpen env(image, replacement);
  auto process = launch_testdisk(env, engine, request_for(image, dir, TestDiskPlan::analyze()));
  ASSERT_FALSE(process.ok());
  EXPECT_NE(process.error().as<TestDiskError::StateChanged>(), nullptr);
  EXPECT_EQ(process.error().text(), "the source image metadata changed during TestDisk access");
  EXPECT_FALSE(Env::real().stat_no_follow(dir.file("ran")).ok()) << "the engine ran";
}

// A script TestDisk refuses is said in its own line, naming the image as
// the person gave it even though TestDisk was handed a descriptor.
TEST(TestDiskFakeRun, ARefusedScriptsLineNamesTheImageNotTheDescriptor) {
  testing::TempDir dir;
  std::string image = small_image(dir);
  // "/logname <log> /log /cmd <source> <script>"
  std::string engine = testing::write_script(
      dir, "engine", "echo \"Syntax error in command line: $5,$6\" >\"$2\"; exit 0");
  auto result = run(request_for(image, dir, TestDiskPlan::analyze()), engine);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, TestDiskRunStatus::Failed);
  // The script copies its source argument into the log, where it is a descriptor path. The
  // expected line has the image's path in that place, followed by the script "analyze".
  EXPECT_NE(std::find(result->diagnostics.begin(), result->diagnostics.end(),
                      "TestDisk: Syntax error in command line: " + image + ",analyze"),
            result->diagnostics.end());
  for (const auto& line : result->diagnostics) EXPECT_EQ(line.find("/proc/self/fd/"), std::string::npos) << line;
}

TEST(TestDiskFakeRun, CancelledRunIsStillVerifiedAndParsed) {
  testing::TempDir dir;
  std::string image = small_image(dir);
  // The table type goes to the log and the partition row and progress to standard output, so the
  // result must draw on both. Sectors 64 to 163 inclusive are 100 sectors, 51200 bytes or 51.2 kB,
  // with the id testdisk:64:100. The exec puts sleep in the shell's own process, so no child is
  // left behind when that process is stopped.
  std::string engine = testing::write_script(dir, "engine",
                                             "echo 'Partition table type: Intel' >\"$2\"\n"
                                             "echo ' 1 P HPFS - NTFS 64 163 100 [DATA]'\n"
                                             "echo 'Analyse cylinder 1/10: 10%'\n"
                                             "exec sleep 60");
  auto process = launch_testdisk(Env::real(), engine, request_for(image, dir, TestDiskPlan::analyze()));
  ASSERT_TRUE(process.ok()) << process.error().text();
  // Waiting for this exact line shows that the row and the progress have been read before the
  // cancel; cancelling earlier could leave no candidate to parse.
  ASSERT_TRUE(testing::eventually([&] {
    auto p = process->poll();
    return p.ok() && p->latest_line == "Searching: 10 %; found NTFS, 51.2 kB";
  }));
  auto poll = process->poll();
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(poll->state, TestDiskPollState::Running);
  auto result = std::move(*process).cancel();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->status, TestDiskRunStatus::Cancelled);
  // A cancel that stops a live engine reports 1, whereas one that comes after the engine has ended
  // keeps the engine's own code, as EndedRunsFinishByTheirOwnExitCode checks.
  EXPECT_EQ(result->exit_code, 1);
  EXPECT_EQ(result->detected_partition_table, TestDiskPartitionTable::Mbr);
  ASSERT_EQ(result->candidates.size(), 1u);
  EXPECT_EQ(result->candidates[0].id, "testdisk:64:100");
}

// Each engine is polled until it has ended, and then wait or cancel is called. A cancel that comes
// too late must not turn the run into a cancelled one: "echo out; exit 4" still finishes as Failed
// with code 4.
TEST(TestDiskFakeRun, EndedRunsFinishByTheirOwnExitCode) {
  struct Case {
    std::string body;
    bool cancel;
    TestDiskPollState poll_state;
    TestDiskRunStatus status;
    std::int32_t exit_code;
    std::optional<std::string> latest_line;
  } cases[] = {
      // What the engine wrote is no status of its own: its error output is
      // never one, nor a line of no known form.
      {"printf 'one\\rtwo\\r\\n\\n  \\n'", false, TestDiskPollState::Succeeded, TestDiskRunStatus::Completed, 0,
       "Reading the partition table…"},
      {"echo 'bad things' >&2; exit 3", false, TestDiskPollState::Failed, TestDiskRunStatus::Failed, 3, std::nullopt},
      {"exit 0", true, TestDiskPollState::Succeeded, TestDiskRunStatus::Completed, 0, std::nullopt},
      {"echo out; exit 4", true, TestDiskPollState::Failed, TestDiskRunStatus::Failed, 4, "Reading the partition table…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::TempDir dir;
    std::string engine = testing::write_script(dir, "engine", c.body);
    auto process = launch_testdisk(Env::real(), engine, request_for(small_image(dir), dir, TestDiskPlan::analyze()));
    ASSERT_TRUE(process.ok()) << process.error().text();
    TestDiskPoll poll;
    ASSERT_TRUE(testing::eventually([&] {
      auto p = process->poll();
      // A failed poll also ends the wait, and leaves the last good one in place for the
      // comparisons below.
      if (p.ok()) poll = *p;
      return !p.ok() || poll.state != TestDiskPollState::Running;
    }));
    EXPECT_EQ(poll.state, c.poll_state);
    EXPECT_EQ(poll.latest_line, c.latest_line);
    auto result = c.cancel ? std::move(*process).cancel() : std::move(*process).wait();
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->exit_code, c.exit_code);
  }
}

TEST(TestDiskFakeRun, MissingEngineIsALaunchFailure) {
  testing::TempDir dir;
  auto process = launch_testdisk(Env::real(), dir.file("no-such-engine"),
                                 request_for(small_image(dir), dir, TestDiskPlan::analyze()));
  ASSERT_FALSE(process.ok());
  // A missing executable must show up as an I/O error of the launch, with the engine's path in it,
  // and not as a started run with a failing exit code.
  const auto* io = process.error().as<TestDiskError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->context, "launch TestDisk");
  EXPECT_EQ(io->path, dir.file("no-such-engine"));
}

}  // namespace
}  // namespace holven::engines
