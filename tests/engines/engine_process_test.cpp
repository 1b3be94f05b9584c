#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <stdlib.h>

#include <cerrno>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "src/engines/engine_process.h"
#include "src/engines/photorec/photorec_error.h"
#include "src/engines/testdisk/testdisk_error.h"
#include "tests/support/fake_engine.h"

namespace holven::engines {
namespace {

using testing::eventually;
using testing::process_alive;
using testing::read_file;
using testing::TempDir;
using testing::write_script;

class EngineProcessTest : public ::testing::Test {
 protected:
  // The working directory is the fixture's directory, so relative names used by scripts, such as
  // child.pid and go, are the files that dir.file() names. The capture names are fixed: a second
  // launch in one test uses the same two files.
  Result<EngineProcess, EngineFailure> launch(const std::string& program, std::vector<std::string> arguments = {},
                                              std::vector<std::pair<std::string, std::string>> environment = {}) {
    EngineCommand command{program, std::move(arguments), dir.path(), std::move(environment)};
    return EngineProcess::launch(platform::Env::real(), std::move(command), dir.file("photorec.stdout.log"),
                                 dir.file("photorec.stderr.log"), kPhotoRecProcessTexts);
  }

  // The pid a fake engine wrote for the background child it started.
  pid_t background_pid() {
    // Each try opens the file anew, since a stream that failed to open does not recover when the
    // file appears later. The scripts write to child.pid.tmp and rename it, so once child.pid can
    // be opened it already holds the whole number. If it never appears, a failure is recorded and
    // 0 is returned.
    std::ifstream file;
    EXPECT_TRUE(eventually([&] {
      file = std::ifstream(dir.file("child.pid"));
      return file.good();
    }));
    pid_t pid = 0;
    file >> pid;
    return pid;
  }

  // GoogleTest builds a new fixture object for each test, so one test's scripts, captures and
  // marker files belong to its own TempDir.
  TempDir dir;
  // Starts a descendant that outlives nothing by itself, then keeps running.
  const std::string kTreeScript = "sleep 60 &\necho $! > child.pid.tmp && mv child.pid.tmp child.pid\nsleep 60";
};

// Waiting for the background pid first makes sure the cancel meets a tree, not a shell that has
// yet to start its child.
TEST_F(EngineProcessTest, CancelEndsTheWholeTreeWithCodeOne) {
  auto process = launch(write_script(dir, "photorec_win.exe", kTreeScript));
  ASSERT_TRUE(process.ok()) << PhotoRecError::from_engine_failure(process.error()).text();
  pid_t child = background_pid();
  // Proves the engine is still running. Had it exited, cancel() would report the exit instead, as
  // AnEngineThatExitedIsNotCancelled shows.
  ASSERT_TRUE(process->poll("poll PhotoRec process").ok());
  EXPECT_FALSE(process->exit_code().has_value());

  auto outcome = process->cancel();
  ASSERT_TRUE(outcome.ok());
  // The code of a successful cancel is 1, not the 137 (128 + 9) that an engine killed by SIGKILL
  // from elsewhere reports in ExitCodes.
  EXPECT_EQ(*outcome, (EngineCancelOutcome{EngineCancelKind::Cancelled, 1}));
  EXPECT_FALSE(process->job_armed());
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));

  // Later calls answer from the cached code (as an exit with 1) and touch nothing.
  EXPECT_EQ(*process->cancel(), (EngineCancelOutcome{EngineCancelKind::Failed, 1}));
  EXPECT_EQ(*process->wait(), 1);
  EXPECT_TRUE(process->terminate_job().ok());
}

TEST_F(EngineProcessTest, DroppingARunningRecordEndsTheTreeAndReapsTheEngine) {
  pid_t child = 0;
  pid_t engine = 0;
  {
    // The record lives only in this inner block. Its destructor at the closing brace is the step
    // under test, so the pids needed afterwards are declared outside.
    auto process = launch(write_script(dir, "photorec_win.exe", kTreeScript));
    ASSERT_TRUE(process.ok());
    child = background_pid();
    engine = [&] {
      std::string stat = read_file("/proc/" + std::to_string(child) + "/stat");
      // Field 5 of the background child is its process group: the engine's pid.
      std::size_t close = stat.rfind(')');
      // Field 2 of the stat line is the command name in parentheses, which may itself hold spaces
      // or a ')', so parsing starts after the last ')'. Adding 2 skips that character and the
      // space behind it. From "120 (sleep) S 110 100 ..." the reads give state S, parent 110 and
      // group 100.
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      return pgrp;
    }();
    // With 0 the checks below would prove nothing: /proc/0 does not exist, and a kill on group 0
    // addresses the test's own group.
    EXPECT_GT(engine, 0);
  }
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  // Reaped: no zombie left under its number, and nothing left in its group.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(engine) + "/stat").good());
  // Signal 0 delivers nothing and only asks whether the group still has a member. ESRCH is
  // required because another error, such as EPERM, would mean that the group exists.
  EXPECT_TRUE(eventually([&] { return ::kill(-engine, 0) != 0 && errno == ESRCH; }));
}

// The shell exits with 3 while its background sleep lives on, which separates the engine's own end
// from the end of its tree.
TEST_F(EngineProcessTest, AnEngineThatExitedIsNotCancelled) {
  auto process = launch(write_script(dir, "photorec_win.exe",
                                     "sleep 60 &\necho $! > child.pid.tmp && mv child.pid.tmp child.pid\nexit 3"));
  ASSERT_TRUE(process.ok());
  pid_t child = background_pid();
  // The shell may still be running after it has published the pid, so polling goes on until a poll
  // has seen the exit.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(process->poll("poll PhotoRec process").ok());
    return process->exit_code().has_value();
  }));
  EXPECT_EQ(process->exit_code(), 3);

  auto outcome = process->cancel();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, (EngineCancelOutcome{EngineCancelKind::Failed, 3}));
  // The job stays armed because a descendant is left. Ending it is the task of terminate_job(),
  // not of a cancel that came too late.
  EXPECT_TRUE(process->job_armed());
  EXPECT_TRUE(process_alive(child)) << "cancel of an exited engine must kill nothing";

  // The finish sequence ends what the engine left behind.
  EXPECT_TRUE(process->terminate_job().ok());
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  // The code was cached when the exit was seen, so wait() can answer 3 without the child.
  // AClosedChildIsNoLongerAvailable covers the case with no cached code.
  process->close_child();
  EXPECT_EQ(*process->wait(), 3);
}

TEST_F(EngineProcessTest, ATimedPollEndsWithTheEngineOrItsTimeout) {
  // The engine waits for a go file, so the first timed poll surely times out.
  auto process = launch(write_script(dir, "photorec_win.exe", "while [ ! -e go ]; do sleep 0.01; done\nexit 4"));
  ASSERT_TRUE(process.ok());
  // Running out of time is a success without an exit code, not an error.
  ASSERT_TRUE(process->poll_for(20, "poll PhotoRec process").ok());
  EXPECT_FALSE(process->exit_code().has_value());

  std::ofstream(dir.file("go")).put('x');
  // A long limit: the wait returns when the engine exits, not when time runs out.
  ASSERT_TRUE(process->poll_for(600'000, "poll PhotoRec process").ok());
  EXPECT_EQ(process->exit_code(), 4);
  EXPECT_TRUE(process->job_armed()) << "a timed poll observes the exit and ends nothing";
  EXPECT_TRUE(process->poll_for(600'000, "poll PhotoRec process").ok()) << "answers from the cached code";
  EXPECT_EQ(*process->wait(), 4);

  process->close_child();
  auto lost = process->poll_for(10, "poll PhotoRec process");
  EXPECT_TRUE(lost.ok()) << "a cached code still answers after the child is closed";
}

TEST_F(EngineProcessTest, ExitCodes) {
  // after_cancel is what cancel() reports once the exit is known: Completed for code 0, Failed for
  // the other codes. Death by a signal is given as 128 plus its number, so SIGTERM (15) becomes
  // 143 and SIGKILL (9) becomes 137.
  struct Row {
    std::string body;
    std::int32_t code;
    EngineCancelKind after_cancel;
  };
  const Row rows[] = {
      {"exit 0", 0, EngineCancelKind::Completed},
      {"exit 3", 3, EngineCancelKind::Failed},
      {"exit 255", 255, EngineCancelKind::Failed},
      {"kill -TERM $$", 128 + 15, EngineCancelKind::Failed},
      {"kill -KILL $$", 128 + 9, EngineCancelKind::Failed},  // not our kill
  };
  for (const Row& row : rows) {
    auto process = launch(write_script(dir, "photorec_win.exe", row.body));
    ASSERT_TRUE(process.ok()) << row.body;
    auto code = process->wait();
    ASSERT_TRUE(code.ok()) << row.body;
    EXPECT_EQ(*code, row.code) << row.body;
    EXPECT_EQ(*process->cancel(), (EngineCancelOutcome{row.after_cancel, row.code})) << row.body;
  }
}

// The child is closed before any exit was observed, so no code is cached and wait(), cancel() and
// poll() all have to fail.
TEST_F(EngineProcessTest, AClosedChildIsNoLongerAvailable) {
  auto process = launch(write_script(dir, "photorec_win.exe", "sleep 60"));
  ASSERT_TRUE(process.ok());
  process->close_child();
  EXPECT_FALSE(process->has_child());
  EXPECT_FALSE(process->job_armed());
  auto waited = process->wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(PhotoRecError::from_engine_failure(waited.error()).text(),
            "PhotoRec process handle is no longer available");
  auto cancelled = process->cancel();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(TestDiskError::from_engine_failure(cancelled.error()).as<TestDiskError::StateChanged>() != nullptr);
  EXPECT_FALSE(process->poll("poll PhotoRec process").ok());
}

TEST_F(EngineProcessTest, AnUnrunnableProgramLeavesEmptyCaptures) {
  dir.write("photorec.stdout.log", "old output");
  // Mode 0644 has no execute bit, so the exec is refused with error 13. The old text in the stdout
  // capture must be gone all the same, or it could pass for output of this run.
  std::string program = write_script(dir, "photorec_win.exe", "exit 0", 0644);
  auto process = launch(program);
  ASSERT_FALSE(process.ok());
  EXPECT_EQ(process.error().step, EngineStep::Launch);
  EXPECT_EQ(PhotoRecError::from_engine_failure(process.error()).text(),
            "failed to launch PhotoRec at \"" + program + "\": Permission denied (os error 13)");
  EXPECT_EQ(read_file(dir.file("photorec.stdout.log")), "");
  EXPECT_EQ(read_file(dir.file("photorec.stderr.log")), "");

  auto missing = launch(dir.file("absent.exe"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(PhotoRecError::from_engine_failure(missing.error()).text(),
            "failed to launch PhotoRec at \"" + dir.file("absent.exe") + "\": No such file or directory (os error 2)");
}

TEST_F(EngineProcessTest, CaptureFilesThatCannotBeCreated) {
  std::string program = write_script(dir, "photorec_win.exe", "exit 0");
  EngineCommand command{program, {}, dir.path(), {}};
  auto no_stdout = EngineProcess::launch(platform::Env::real(), command, dir.file("gone/out.log"),
                                         dir.file("err.log"), kTestDiskProcessTexts);
  ASSERT_FALSE(no_stdout.ok());
  EXPECT_EQ(TestDiskError::from_engine_failure(no_stdout.error()).text(),
            "failed to create TestDisk stdout capture at \"" + dir.file("gone/out.log") +
                "\": No such file or directory (os error 2)");

  auto no_stderr = EngineProcess::launch(platform::Env::real(), command, dir.file("out.log"),
                                         dir.file("gone/err.log"), kTestDiskProcessTexts);
  ASSERT_FALSE(no_stderr.ok());
  EXPECT_EQ(no_stderr.error().step, EngineStep::CreateStderr);
  EXPECT_EQ(*no_stderr.error().path, dir.file("gone/err.log"));
  EXPECT_EQ(read_file(dir.file("out.log")), "");

  // A link at the capture path is not followed.
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.log").c_str()), 0);
  auto linked = EngineProcess::launch(platform::Env::real(), command, dir.file("link.log"), dir.file("err.log"),
                                      kTestDiskProcessTexts);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().step, EngineStep::CreateStdout);
  // The target did not exist before, so opening through the dangling link would have created it.
  EXPECT_FALSE(std::ifstream(dir.file("target")).good());
}

TEST_F(EngineProcessTest, TheEngineSeesItsCommandAndAnEmptyInput) {
  ::setenv("HOLVEN_INHERITED", "from parent", 1);
  ::setenv("HOLVEN_REPLACED", "old", 1);
  // The space in the name shows that the path reaches the engine as one piece.
  std::string work = dir.mkdir("work dir");
  // printf repeats its format for each argument, so the bars show where arguments end, the empty
  // one included. The final exec replaces the shell with ls, whose own descriptors are then
  // listed.
  std::string program = write_script(dir, "photorec_win.exe",
                                     "printf '%s|' \"$@\"; echo\n"
                                     "pwd\n"
                                     "if read line; then echo input; else echo eof; fi\n"
                                     "echo \"$HOLVEN_INHERITED/$HOLVEN_REPLACED/$HOLVEN_A/$HOLVEN_B\"\n"
                                     "env | grep -c '^HOLVEN_A='\n"
                                     "echo oops >&2\n"
                                     "exec ls /proc/self/fd");
  // HOLVEN_A is given twice: the last value, 4, wins and grep counts a single entry.
  // HOLVEN_REPLACED overrides the inherited "old", and "2=3" keeps its equals sign.
  EngineCommand command{program,
                        {"/logname", "a b", "", "x\"y"},
                        work,
                        {{"HOLVEN_A", "1"}, {"HOLVEN_REPLACED", "new"}, {"HOLVEN_B", "2=3"}, {"HOLVEN_A", "4"}}};
  // A descriptor the parent lets children inherit must not reach the engine.
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  auto process = EngineProcess::launch(platform::Env::real(), command, dir.file("out.log"), dir.file("err.log"),
                                       kPhotoRecProcessTexts);
  ::close(inheritable);
  ::unsetenv("HOLVEN_INHERITED");
  ::unsetenv("HOLVEN_REPLACED");
  ASSERT_TRUE(process.ok());
  EXPECT_EQ(*process->wait(), 0);
  // The descriptors of `ls`: 0, 1, 2 and the directory it reads.
  EXPECT_EQ(read_file(dir.file("out.log")),
            "/logname|a b||x\"y|\n" + work + "\neof\nfrom parent/new/4/2=3\n1\n0\n1\n2\n3\n");
  EXPECT_EQ(read_file(dir.file("err.log")), "oops\n");
}

// A kept descriptor reaches the engine under its own number (so it can read
// the file as /proc/self/fd/N, whatever the file's path) even though it is
// close-on-exec in the parent; every other descriptor stays behind.
TEST_F(EngineProcessTest, OnlyTheKeptDescriptorReachesTheEngine) {
  std::string kept_file = dir.file("kept.txt");
  std::ofstream(kept_file) << "kept bytes";
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  auto kept = platform::Env::real().open(kept_file, platform::OpenOptions::read_only());
  ASSERT_TRUE(kept.ok());
  // Only the number is taken; kept still owns the descriptor and must stay open until the launch.
  const int number = kept->get();
  // cat is a child of the shell and opens /proc/self/fd/N as its own, so the descriptor has to
  // survive that second exec too. The echo ends the first line, as the file has no newline.
  std::string program = write_script(dir, "testdisk_win.exe", "cat \"$1\"; echo\nexec ls /proc/self/fd");
  EngineCommand command{program, {"/proc/self/fd/" + std::to_string(number)}, dir.path(), {}};
  command.kept_descriptor = number;
  auto process = EngineProcess::launch(platform::Env::real(), command, dir.file("out.log"), dir.file("err.log"),
                                       kTestDiskProcessTexts);
  ::close(inheritable);
  ASSERT_TRUE(process.ok());
  EXPECT_EQ(*process->wait(), 0);
  std::istringstream out(read_file(dir.file("out.log")));
  std::string content;
  std::getline(out, content);
  EXPECT_EQ(content, "kept bytes");
  std::set<int> open_in_engine;
  // After the content line the capture holds only the numbers from ls; the loop stops when no
  // further number can be read.
  for (int fd = 0; out >> fd;) open_in_engine.insert(fd);
  // 0, 1, 2, the kept one and the directory `ls` reads.
  EXPECT_EQ(open_in_engine.size(), 5u) << read_file(dir.file("out.log"));
  EXPECT_TRUE(open_in_engine.contains(number));
  EXPECT_TRUE(read_file(dir.file("err.log")).empty());

  // Standard input, output and error are the engine's own: never kept.
  command.kept_descriptor = 2;
  auto refused = EngineProcess::launch(platform::Env::real(), command, dir.file("out.log"), dir.file("err.log"),
                                       kTestDiskProcessTexts);
  EXPECT_FALSE(refused.ok());
}

// The kernel ends the engine when the thread that launched it ends: the
// reason every driver launches from the thread that drives the run.
TEST_F(EngineProcessTest, TheEngineDiesWithItsLaunchingThread) {
  std::string program = write_script(dir, "photorec_win.exe", "sleep 60");
  // Declared outside the thread so that the record outlives it. Otherwise its destructor would end
  // the engine and hide what the thread's exit does.
  std::optional<EngineProcess> process;
  std::thread([&] {
    auto launched = launch(program);
    if (launched.ok()) process.emplace(std::move(launched).value());
  }).join();
  ASSERT_TRUE(process.has_value());
  auto code = process->wait();
  ASSERT_TRUE(code.ok());
  // 137 means death by SIGKILL; a sleep that ran to its end would have given 0.
  EXPECT_EQ(*code, 128 + 9);
}

}  // namespace
}  // namespace holven::engines
