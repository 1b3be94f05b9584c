/*
 * Runs the PhotoRec process code against small shell scripts that play the engine, so that timing,
 * exit codes and output files are under the test's control. A script and its test share the output
 * directory: the script touches a marker file to say it has got somewhere, and the test creates
 * the file that the script's wait_for is blocked on. Between those points a test reads progress or
 * drains files, then usually finishes or cancels the scan. Accepted files are gathered in one
 * vector, in the order they were handed out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/forwarding_env.h"
#include "src/engines/photorec/photorec_process.h"
#include "tests/photorec/photorec_test_support.h"

namespace holven::engines {
namespace {

using platform::Env;
using testing::eventually;
using testing::TempDir;
using testing::write_script;

using testing::kWaitFor;

// A steady clock the test moves by hand.
class ManualClockEnv : public platform::ForwardingEnv {
 public:
  // Only the clock is replaced, so the process still runs and its files are still read through the
  // real environment.
  ManualClockEnv() : ForwardingEnv(Env::real()) {}
  std::uint64_t steady_ms() override { return now; }
  std::uint64_t now = 1'000'000;
};

// Each test gets its own temporary directory with the script, the image and the engine's output in
// it. The helpers below resolve names against the current output directory.
class FakePhotoRecTest : public ::testing::Test {
 protected:
  // The wait_for prelude goes in front of the body, so every body can use it. The process goes on
  // using env after the launch, as read_progress takes none of its own, so a test that passes one
  // must declare it before the process.
  PhotoRecProcess launch(std::string_view body, Env& env = Env::real()) {
    std::string engine = write_script(dir, "photorec_win.exe", std::string(kWaitFor) + std::string(body));
    // No script reads the image. It has to exist as the source, and its size and state matter to
    // the snapshot test.
    std::string image = dir.write("disk.img", std::string(512, '\0'));
    auto process = launch_photorec(env, engine, photorec_test::image_request(image, out()));
    // An ASSERT cannot be used here: it returns void, and this helper returns the process.
    EXPECT_TRUE(process.ok()) << process.error().text();
    return std::move(process).value();
  }
  // The path follows output_name at the time of the call. A test that launches several times must
  // set a new name before each launch, and the helpers then look into the new directory.
  std::string out() const { return dir.file(output_name); }
  std::string out(const std::string& name) const { return dir.file(output_name + "/" + name); }
  // The output directory is also the script's working directory, so touch("go") here releases a
  // plain "wait_for go" there. The temporary stream closes at the end of the statement, so the
  // file is complete by the next one.
  void touch(const std::string& name) { std::ofstream(out(name)).put('\n'); }
  bool exists(const std::string& name) const { return ::access(out(name).c_str(), F_OK) == 0; }
  // Adds to the file that holds the engine's standard output, as if the engine had just printed
  // the bytes. Appending matters: a shorter file would count as a capture cut short and start the
  // screen over.
  void append_capture(const std::string& bytes) {
    std::ofstream(out("photorec.stdout.log"), std::ios::app | std::ios::binary) << bytes;
  }

  TempDir dir;
  std::string output_name = "out";
  std::vector<CarvedFile> files;
  // Holds a pointer to files, so files must be declared before it.
  photorec_test::CollectingSink sink{&files};
};

// Keeps the order of delivery, so comparing the result checks order and repeats as well as
// content.
std::vector<std::string> ids(const std::vector<CarvedFile>& files) {
  std::vector<std::string> out;
  for (const CarvedFile& f : files) out.push_back(f.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST_F(FakePhotoRecTest, TheEngineGetsItsArgumentsAndEnvironment) {
  PhotoRecProcess process = launch(
      "printf '%s\\n' \"$@\" > args; pwd > cwd; echo \"$TERM $LC_ALL $LANG $__COMPAT_LAYER\" > env; exit 0");
  auto outcome = finish_photorec_scan(std::move(process), sink);
  ASSERT_TRUE(outcome.ok());
  // One argument to a line shows where each one ends: the whole comma-separated option list, with
  // "search" last, has to arrive as a single argument.
  EXPECT_EQ(testing::read_file(out("args")), "/logname\n" + out("photorec.log") + "\n/log\n/d\n" + out("recovered") +
                                                 "\n/cmd\n" + dir.file("disk.img") +
                                                 "\noptions,keep_corrupted_file,fileopt,everything,enable,wholespace,search\n");
  EXPECT_EQ(testing::read_file(out("cwd")), out() + "\n");
  EXPECT_EQ(testing::read_file(out("env")), "xterm C C RunAsInvoker\n");
}

TEST_F(FakePhotoRecTest, WhileTheEngineRunsADirectoryWaitsForTheNext) {
  PhotoRecProcess process = launch(
      "mkdir recovered.1; echo a > recovered.1/f1.jpg; touch one\n"
      "wait_for go; mkdir recovered.2; echo b > recovered.2/f2.jpg; touch two\n"
      "wait_for end; exit 0");
  ASSERT_TRUE(eventually([&] { return exists("one"); }));
  // recovered.1 is the newest directory and the engine is still running, so more files could yet
  // land in it. The drain succeeds but hands out nothing.
  auto first = drain_recovered_files(process, 500, sink);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  EXPECT_EQ(ids(files), Ids{});
  touch("go");
  ASSERT_TRUE(eventually([&] { return exists("two"); }));
  // recovered.2 now exists, which closes recovered.1 and releases f1.jpg. f2.jpg is held back in
  // its turn until the engine ends.
  auto second = drain_recovered_files(process, 500, sink);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids(files), Ids{"photorec:recovered.1/f1.jpg"});
  touch("end");
  auto outcome = finish_photorec_scan(std::move(process), sink);
  ASSERT_TRUE(outcome.ok());
  // The vector was not cleared, so this also shows that finishing delivers only what earlier
  // drains left.
  EXPECT_EQ(ids(files), (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.2/f2.jpg"}));
  EXPECT_EQ(outcome->status, PhotoRecRunStatus::Completed);
  EXPECT_EQ(outcome->exit_code, 0);
  // The totals cover the whole scan, including what was drained before the finish. echo adds a
  // newline, so each file has two bytes: 2 + 2 = 4.
  EXPECT_EQ(outcome->recovered_files, 2u);
  EXPECT_EQ(outcome->recovered_bytes, 4u);
  EXPECT_EQ(outcome->output_directory, out());
}

TEST_F(FakePhotoRecTest, CancelStopsTheEngineAndDrainsWhatItWrote) {
  // Nobody creates "never", so the script is still waiting when it is cancelled. It touches
  // "ready" last, which means both files and the stderr line are written by then.
  PhotoRecProcess process = launch(
      "mkdir recovered.1; echo a > recovered.1/f1.jpg; mkdir recovered.2; echo bb > recovered.2/f2.jpg\n"
      "echo 'carving on' >&2; touch ready; wait_for never; exit 0");
  ASSERT_TRUE(eventually([&] { return exists("ready"); }));
  auto outcome = cancel_photorec_scan(std::move(process), sink);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->status, PhotoRecRunStatus::Cancelled);
  EXPECT_EQ(outcome->exit_code, 1);
  EXPECT_EQ(ids(files), (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.2/f2.jpg"}));
  EXPECT_EQ(outcome->recovered_files, 2u);
  // "a" and "bb" with their newlines: 2 + 3 = 5.
  EXPECT_EQ(outcome->recovered_bytes, 5u);
  EXPECT_EQ(outcome->diagnostics, std::vector<std::string>{"stderr: carving on"});
}

TEST_F(FakePhotoRecTest, CancelAfterTheEngineEndedReportsItsExit) {
  struct Row {
    const char* body;
    PhotoRecRunStatus status;
    std::int32_t code;
  };
  std::vector<Row> rows = {
      {"mkdir recovered.1; echo a > recovered.1/f1.jpg; exit 0", PhotoRecRunStatus::Completed, 0},
      {"mkdir recovered.1; echo a > recovered.1/f1.jpg; exit 2", PhotoRecRunStatus::Failed, 2},
  };
  for (const Row& row : rows) {
    // The row number keeps the outputs apart, giving out0 and out1. The subtraction works only
    // because row is a reference into the vector; a copy would have an unrelated address.
    output_name = "out" + std::to_string(&row - rows.data());
    // The sink only appends, so the previous row's files would show up in this row's comparison.
    files.clear();
    PhotoRecProcess process = launch(row.body);
    // Waiting first settles the race: the engine has surely ended on its own, and cancel must then
    // report that exit and not a cancellation.
    ASSERT_TRUE(process.wait().ok());
    auto outcome = cancel_photorec_scan(std::move(process), sink);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->status, row.status) << row.body;
    EXPECT_EQ(outcome->exit_code, row.code) << row.body;
    EXPECT_EQ(ids(files), Ids{"photorec:recovered.1/f1.jpg"}) << row.body;
  }
}

// A stopped engine leaves the file it was writing cut short: cancel hands
// out as damaged every complete-named file its carve report does not record
// finished, or without a report the highest-numbered one; nothing after
// the out-of-space prompt (the engine deleted that file itself).
TEST_F(FakePhotoRecTest, CancelMarksTheFileBeingWrittenDamaged) {
  struct Row {
    const char* name;
    const char* body;
    std::vector<std::pair<std::string, CarvedFileMarker>> expected;
  };
  // The numbers are spread so that neither directory nor delivery order gives the answer: the
  // highest f number, 1200, sits between others in recovered.2. t0009999 is higher still but is an
  // embedded preview, so it does not count as the file being written.
  const std::string written =
      "mkdir recovered.1 recovered.2; echo a > recovered.1/f0000900.jpg; echo b > recovered.2/f0000050.png;"
      " echo c > recovered.2/t0009999.jpg; echo d > recovered.2/f0001200.jpg; echo e > recovered.2/f0000099_x.doc;";
  // In the second row b00012000 is the highest and already damaged, so f0001200 stays complete. In
  // the third, the report closes the entries of f0000900 and f0001200, one by bare name and one by
  // full path. The entry of f0000099_x.doc is left open and f0000050 has none, so those two are
  // damaged, though neither has the highest number.
  std::vector<Row> rows = {
      {"highest f file", "",
       {{"photorec:recovered.1/f0000900.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000050.png", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000099_x.doc", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0001200.jpg", CarvedFileMarker::Damaged},
        {"photorec:recovered.2/t0009999.jpg", CarvedFileMarker::EmbeddedPreview}}},
      {"highest already damaged", "echo f > recovered.2/b00012000.jpg;",
       {{"photorec:recovered.1/f0000900.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/b00012000.jpg", CarvedFileMarker::Damaged},
        {"photorec:recovered.2/f0000050.png", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000099_x.doc", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0001200.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/t0009999.jpg", CarvedFileMarker::EmbeddedPreview}}},
      {"with the engine's report, a lower-numbered file unfinished",
       "printf '<dfxml>\\n<fileobject>\\n <filename>f0000900.jpg</filename>\\n</fileobject>\\n"
       "<fileobject><filename>%s/recovered.2/f0001200.jpg</filename></fileobject>\\n"
       "<fileobject><filename>%s/recovered.2/f0000099_x.doc</filename>' \"$(pwd -P)\" \"$(pwd -P)\""
       " > recovered.1/report.xml;",
       {{"photorec:recovered.1/f0000900.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000050.png", CarvedFileMarker::Damaged},
        {"photorec:recovered.2/f0000099_x.doc", CarvedFileMarker::Damaged},
        {"photorec:recovered.2/f0001200.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/t0009999.jpg", CarvedFileMarker::EmbeddedPreview}}},
      {"after the out-of-space prompt",
       "printf 'Warning: not enough free space available. Please select a destination' > photorec.stdout.log;",
       {{"photorec:recovered.1/f0000900.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000050.png", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0000099_x.doc", CarvedFileMarker::Complete},
        {"photorec:recovered.2/f0001200.jpg", CarvedFileMarker::Complete},
        {"photorec:recovered.2/t0009999.jpg", CarvedFileMarker::EmbeddedPreview}}},
  };
  for (const Row& row : rows) {
    output_name = "out" + std::to_string(&row - rows.data());
    files.clear();
    PhotoRecProcess process = launch(written + row.body + " touch ready; wait_for never; exit 0");
    ASSERT_TRUE(eventually([&] { return exists("ready"); }));
    auto progress = process.read_progress();
    ASSERT_TRUE(progress.ok());
    // Only the row that writes the prompt into the capture may raise the flag; the others show
    // that it is not raised without one.
    EXPECT_EQ(progress->destination_full, std::string_view(row.name) == "after the out-of-space prompt") << row.name;
    auto outcome = cancel_photorec_scan(std::move(process), sink);
    ASSERT_TRUE(outcome.ok()) << row.name;
    EXPECT_EQ(outcome->status, PhotoRecRunStatus::Cancelled);
    // Pairs are compared in delivery order, which in these rows is by directory and then by file
    // name.
    std::vector<std::pair<std::string, CarvedFileMarker>> got;
    for (const CarvedFile& f : files) got.emplace_back(f.id, f.marker);
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

// The engine out of space deletes its file, prompts for another destination
// and spins; the flag stays set once seen, even after the screen moves on.
TEST_F(FakePhotoRecTest, TheOutOfSpacePromptSetsTheFlag) {
  PhotoRecProcess process = launch("touch up; wait_for end; exit 0");
  ASSERT_TRUE(eventually([&] { return exists("up"); }));
  // The escape codes move the cursor home and clear the screen, as at the start of a new frame. An
  // ordinary status line must not raise the flag.
  append_capture("\x1b[H\x1b[2JPass 1 - Reading sector 10/100\r\n");
  auto progress = process.read_progress();
  ASSERT_TRUE(progress.ok());
  EXPECT_FALSE(progress->destination_full);
  // The prompt runs over two screen rows: the code in the middle moves the cursor to row 2, column
  // 1.
  append_capture("\x1b[H\x1b[2J\x1b[1;1HWarning: not enough free space available. Please select a destination to\x1b[2;1H"
                 "save the recovered files to.");
  EXPECT_TRUE(process.read_progress()->destination_full);
  // This clears the prompt off the screen, so a flag worked out from the current screen alone
  // would drop back to false.
  append_capture("\x1b[H\x1b[2JPhotoRec");
  EXPECT_TRUE(process.read_progress()->destination_full);
  touch("end");
}

// Paths keep the bytes the engine wrote; ids and names are shown, so valid text.
TEST_F(FakePhotoRecTest, ResultPathsKeepTheirBytes) {
  PhotoRecProcess process = launch("mkdir recovered.1; printf x > \"recovered.1/f1$(printf '\\377').jpg\"; exit 0");
  auto outcome = finish_photorec_scan(std::move(process), sink);
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(files.size(), 1u);
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The path must keep it or the file
  // could not be opened, while the id and the name show U+FFFD, the bytes EF BF BD, in its place.
  EXPECT_EQ(files[0].path, out("recovered.1/f1\xff.jpg"));
  EXPECT_EQ(testing::read_file(files[0].path), "x");
  EXPECT_EQ(files[0].id, "photorec:recovered.1/f1\xef\xbf\xbd.jpg");
  EXPECT_EQ(files[0].file_name, "f1\xef\xbf\xbd.jpg");
}

// The image as prepared, compared again while the engine reads it.
TEST_F(FakePhotoRecTest, TheSourceSnapshotSeesAChangedImage) {
  PhotoRecProcess process = launch("wait_for end; exit 0");
  Env& env = Env::real();
  EXPECT_TRUE(photorec_source_unchanged(env, process.prepared()));
  std::string image = dir.file("disk.img");
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  // The changes differ in what gives them away. Truncating alters the size; rewriting keeps all
  // 512 bytes but alters the content; replacing keeps size and content but puts another file under
  // the name; after removal there is nothing left to compare, which also counts as changed.
  std::vector<Change> changes = {
      {"truncated", [&] { ASSERT_EQ(::truncate(image.c_str(), 0), 0); }},
      {"rewritten", [&] { dir.write("disk.img", std::string(512, 'z')); }},
      {"replaced", [&] {
         std::string other = dir.write("other.img", std::string(512, '\0'));
         ASSERT_EQ(::rename(other.c_str(), image.c_str()), 0);
       }},
      {"removed", [&] { ASSERT_EQ(::unlink(image.c_str()), 0); }},
  };
  for (const Change& change : changes) {
    // A copy, so the snapshot set below does not touch the process's own job.
    PhotoRecPreparedJob job = process.prepared();
    // Puts back a 512-byte image, since the change before may have emptied or removed it. Writing
    // it alters the file as well, so a fresh snapshot has to be taken afterwards.
    dir.write("disk.img", std::string(512, '\0'));
    auto info = env.stat_no_follow(image);
    ASSERT_TRUE(info.ok());
    job.source_snapshot = image_snapshot_of(*info);
    // Without this check a snapshot that never matched would let the expectation after the change
    // pass for the wrong reason.
    ASSERT_TRUE(photorec_source_unchanged(env, job)) << change.name;
    change.apply();
    EXPECT_FALSE(photorec_source_unchanged(env, job)) << change.name;
  }
  touch("end");
}

TEST_F(FakePhotoRecTest, ExitCodesGiveTheStatus) {
  struct Row {
    const char* body;
    PhotoRecRunStatus status;
    PhotoRecPhase phase;
  };
  // Phase and status can disagree: in the last row exit code 0 gives the phase Complete, but the
  // syntax error in the engine's log makes the run Failed.
  std::vector<Row> rows = {
      {"exit 0", PhotoRecRunStatus::Completed, PhotoRecPhase::Complete},
      {"exit 3", PhotoRecRunStatus::Failed, PhotoRecPhase::Stopped},
      {"echo 'Syntax error in command line: x' > photorec.log; exit 0", PhotoRecRunStatus::Failed,
       PhotoRecPhase::Complete},
  };
  for (const Row& row : rows) {
    output_name = "out" + std::to_string(&row - rows.data());
    PhotoRecProcess process = launch(row.body);
    // The script may not have ended yet when launch returns, so progress is polled until it shows
    // the expected phase.
    ASSERT_TRUE(eventually([&] {
      auto progress = process.read_progress();
      return progress.ok() && progress->phase == row.phase;
    })) << row.body;
    auto outcome = finish_photorec_scan(std::move(process), sink);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->status, row.status) << row.body;
  }
}

TEST_F(FakePhotoRecTest, ARefusingSinkKeepsItsErrorAndItsRecord) {
  PhotoRecProcess process = launch("mkdir recovered.1; for i in 1 2 3 4 5; do echo $i > recovered.1/f$i.jpg; done; exit 0");
  // recovered.1 is the only directory, so it can be drained only once the engine has ended.
  ASSERT_TRUE(process.wait().ok());
  int offered = 0;
  // Refuses the third offer only. The count goes on across calls, so the same file is accepted
  // when it is offered again as the fourth.
  auto refusing = [&](const CarvedFile& file) -> Result<void, std::string> {
    if (++offered == 3) return Err(std::string("catalog is full"));
    files.push_back(file);
    return {};
  };
  // A batch of zero is turned down before the sink is called: offered must still be 0 here for the
  // next drain to get two files through.
  auto zero = drain_recovered_files(process, 0, refusing);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(std::get<PhotoRecError>(zero.error()).text(), "a recovered-file drain batch must contain at least one record");
  auto refused = drain_recovered_files(process, 500, refusing);
  ASSERT_FALSE(refused.ok());
  // The error is a variant, so a caller can tell the sink's own error from a PhotoRecError.
  EXPECT_EQ(std::get<std::string>(refused.error()), "catalog is full");
  // Only accepted files count. f3.jpg was offered and refused, so it stays undelivered and comes
  // first in the finish below, without f1 and f2 being repeated.
  EXPECT_EQ(process.results().delivered_files(), 2u);
  auto outcome = finish_photorec_scan(std::move(process), refusing);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(ids(files), (Ids{"photorec:recovered.1/f1.jpg", "photorec:recovered.1/f2.jpg", "photorec:recovered.1/f3.jpg",
                             "photorec:recovered.1/f4.jpg", "photorec:recovered.1/f5.jpg"}));
  EXPECT_EQ(outcome->recovered_files, 5u);
  EXPECT_EQ(outcome->recovered_bytes, 10u);
}

TEST_F(FakePhotoRecTest, ProgressReadsTheCaptureInPiecesAndCountsDirectories) {
  ManualClockEnv env;
  PhotoRecProcess process = launch("touch up; wait_for end; exit 0", env);
  ASSERT_TRUE(eventually([&] { return exists("up"); }));
  auto progress = process.read_progress();
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->phase, PhotoRecPhase::Starting);
  EXPECT_EQ(progress->recovered_files, 0u);

  // The real capture, fed frame by frame (each frame starts by clearing the
  // screen); the last frame leaves the screen blank, and the figures found
  // before stay.
  std::string capture = photorec_test::fixture("filler1g.stdout.log");
  const std::string clear = "\x1b[H\x1b[2J";
  std::vector<std::size_t> starts{0};
  // The search begins at 1 because the first frame's start, 0, is already in the list.
  for (std::size_t at = capture.find(clear, 1); at != std::string::npos; at = capture.find(clear, at + 1)) {
    starts.push_back(at);
  }
  // The end of the capture closes the last frame, so frame i always runs from starts[i] to
  // starts[i + 1].
  starts.push_back(capture.size());
  std::vector<std::optional<std::uint64_t>> estimates;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    append_capture(capture.substr(starts[i], starts[i + 1] - starts[i]));
    auto step = process.read_progress();
    ASSERT_TRUE(step.ok()) << step.error().text();
    // Records an estimate only when it differs from the one before. The empty check must come
    // first: it lets the initial missing estimate in and keeps back() off an empty vector.
    if (estimates.empty() || step->estimated_remaining_ms != estimates.back()) {
      estimates.push_back(step->estimated_remaining_ms);
    }
  }
  EXPECT_EQ(estimates, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1000, 8000}));
  progress = process.read_progress();
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->phase, PhotoRecPhase::Recovering);
  ASSERT_TRUE(progress->status_line.has_value());
  EXPECT_TRUE(progress->status_line->starts_with("Pass 2 - Reading sector")) << *progress->status_line;
  ASSERT_TRUE(progress->percent.has_value());
  // Sector 394584 of 2097152 is about 18.815 percent.
  EXPECT_NEAR(*progress->percent, 394584.0 * 100 / 2097152, 0.001);
  EXPECT_EQ(progress->estimated_remaining_ms, 8000u);

  // Directories 1 to 3: 1 and 2 closed, 3 current.
  for (int d = 1; d <= 3; ++d) {
    // Directory d gets d files: 1 + 2 + 3 = 6.
    for (int i = 0; i < d; ++i) dir.write("out/recovered." + std::to_string(d) + "/f" + std::to_string(i), "x");
  }
  // The engine's report is not a recovered file, so the count below stays at 6.
  dir.write("out/recovered.1/report.xml", "x");
  // Files are recounted at most once a second by the env's clock. The reads above all happened at
  // the same instant, so without this step the count would still be 0.
  env.now += 1000;
  EXPECT_EQ(process.read_progress()->recovered_files, 6u);
  dir.write("out/recovered.3/f9", "x");
  env.now += 999;  // less than a second: no recount
  EXPECT_EQ(process.read_progress()->recovered_files, 6u);
  env.now += 1;
  EXPECT_EQ(process.read_progress()->recovered_files, 7u);
  dir.write("out/recovered.4/f0", "x");
  // Directory 3 had 4 files at the last count and has 5 when directory 4 closes it. Keeping the
  // old figure would miss this one: 1 + 2 + 5 + 1 = 9.
  dir.write("out/recovered.3/f10", "x");  // counted when 3 moves into the closed count
  env.now += 1000;
  EXPECT_EQ(process.read_progress()->recovered_files, 9u);

  // A capture cut short starts over on a blank screen, the figures forgotten.
  { std::ofstream(out("photorec.stdout.log"), std::ios::trunc) << "Reading sector 1/4"; }
  // The file is now shorter than what was already read, which is how the restart is noticed.
  // Sector 1 of 4 gives 25 percent, and the old estimate of 8000 must be gone.
  progress = process.read_progress();
  ASSERT_TRUE(progress.ok());
  EXPECT_EQ(progress->status_line, "Reading sector 1/4");
  EXPECT_EQ(progress->percent, 25.0f);
  EXPECT_EQ(progress->estimated_remaining_ms, std::nullopt);

  touch("end");
  ASSERT_TRUE(process.wait().ok());
  progress = process.read_progress();
  EXPECT_EQ(progress->phase, PhotoRecPhase::Complete);
}

TEST_F(FakePhotoRecTest, ProgressWithoutACaptureKeepsItsValues) {
  PhotoRecProcess process = launch("rm -f photorec.stdout.log; touch gone; wait_for end; exit 0");
  // "gone" is touched after the removal, so the read below surely finds no capture. That is not an
  // error: the phase comes through and the status line stays unset.
  ASSERT_TRUE(eventually([&] { return exists("gone"); }));
  auto progress = process.read_progress();
  ASSERT_TRUE(progress.ok()) << progress.error().text();
  EXPECT_EQ(progress->phase, PhotoRecPhase::Starting);
  EXPECT_EQ(progress->status_line, std::nullopt);
  touch("end");
}

TEST_F(FakePhotoRecTest, AReleasedProcessReportsItsLostHandle) {
  PhotoRecProcess process = launch("wait_for end; exit 0");
  // Drops the child handle while the script is still waiting. Progress and drain both depend on
  // knowing whether the engine runs, so both must fail with the same text and not take it for
  // ended.
  process.engine().close_child();
  auto progress = process.read_progress();
  ASSERT_FALSE(progress.ok());
  EXPECT_EQ(progress.error().text(), "PhotoRec process handle is no longer available");
  auto drained = drain_recovered_files(process, 10, sink);
  ASSERT_FALSE(drained.ok());
  EXPECT_EQ(std::get<PhotoRecError>(drained.error()).text(), "PhotoRec process handle is no longer available");
}

}  // namespace
}  // namespace holven::engines
