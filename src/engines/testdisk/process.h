// TestDiskProcess: one prepared TestDisk job (job.h) running as a hidden,
// contained child, with its output in two capture files of the job
// directory. The caller polls it for its state and latest output line, then
// waits for it or cancels it; either way the source is verified against its
// snapshot, the log and captures are read and interpreted, and the run ends
// as a TestDiskRunResult.
//
// Invariants:
//   - Nothing is created before the job has passed every check; launch
//     creates the job directory, the destination and the two captures.
//   - wait and cancel consume the process: when they return, on success and
//     on failure alike, TestDisk and everything it started have ended.
//     Dropping a process in any other way ends the tree too (terminate).
//   - The job directory with its files, and what TestDisk wrote into the
//     destination, stay on every path. An undelete runs in a work folder
//     inside the destination (work_folder.h); whatever ends the run moves
//     what it wrote up into the destination once TestDisk has ended. What
//     could not move (a full destination) stays there with the work
//     folder's record, for empty_left_work_folder; the run still finishes.
//
// States: launched (armed, no exit code) -> exited (code cached by a poll)
//   -> finished by wait or cancel -> dropped. An earlier drop ends the tree.
//
// Launch the process on the thread that drives it and keep that thread until
// the run ends (the engine's death signal follows the launching thread).
// One thread at a time; move-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/engine_process.h"
#include "src/engines/terminal_screen.h"
#include "src/engines/testdisk/status_line.h"
#include "src/engines/testdisk/job.h"
#include "src/engines/testdisk/run_result.h"
#include "src/engines/testdisk/testdisk_error.h"
#include "src/engines/testdisk/work_folder.h"

namespace holven::engines {

enum class TestDiskPollState : std::uint8_t { Running, Succeeded, Failed };

struct TestDiskPoll {
  TestDiskPollState state = TestDiskPollState::Running;
  // The run's status line: what TestDisk is doing, in a person's words,
  // read from all it has shown so far (status_line.h); never a piece of its
  // screen. Nothing before TestDisk has written anything.
  std::optional<std::string> latest_line;
};

class TestDiskProcess {
 public:
  TestDiskProcess(TestDiskProcess&&) noexcept = default;
  TestDiskProcess& operator=(TestDiskProcess&&) noexcept = default;
  ~TestDiskProcess() { terminate(); }

  // Never blocks, ends nothing and changes no file.
  Result<TestDiskPoll, TestDiskError> poll();
  // Waits at most `timeout_ms` for TestDisk to exit (the pause of a watch
  // loop, ended early by the exit); the next poll reports it.
  Result<void, TestDiskError> wait_for_exit(std::uint32_t timeout_ms);
  // Blocks until TestDisk exits, ends what it left behind, then finishes.
  Result<TestDiskRunResult, TestDiskError> wait() &&;
  // Stops a TestDisk that still runs ("cancelled", exit code 1); one that
  // already ended finishes by its own exit code.
  Result<TestDiskRunResult, TestDiskError> cancel() &&;
  // Ends TestDisk and its descendants, then moves what an undelete wrote
  // into the destination; errors are ignored.
  void terminate();

  const TestDiskPreparedJob& prepared() const { return prepared_; }
  // An undelete's work folder, where its files are while it runs.
  const TestDiskWorkFolder& work_folder() const { return work_; }

 private:
  friend Result<TestDiskProcess, TestDiskError> launch_testdisk(platform::Env& env, const std::string& executable,
                                                                const TestDiskJobRequest& request);
  TestDiskProcess(platform::Env& env, EngineProcess process, TestDiskPreparedJob prepared, std::string source_alias,
                  TestDiskWorkFolder work);
  Result<std::optional<std::string>, TestDiskError> status_line();

  // Empties the work folder, then reads and interprets the run.
  Result<TestDiskRunResult, TestDiskError> finish(TestDiskRunStatus status, std::int32_t exit_code);

  platform::Env* env_;
  EngineProcess process_;
  TestDiskPreparedJob prepared_;
  std::string source_alias_;  // the name TestDisk was given for an image source
  TestDiskWorkFolder work_;   // an undelete's; empty for every other plan
  // TestDisk's screen, fed its standard output as far as it has been read
  // (a partition listing's plain output is kept as text instead; an
  // undelete's status needs only its log, as far as it counts its files):
  // the status line is read from all of it, never from one redraw's few
  // characters.
  TerminalScreen screen_;
  std::string listing_;
  std::uint64_t screen_read_ = 0;
  std::uint64_t log_read_ = 0;
  TestDiskStatusLine status_;
};

// Prepares the job (creating missing directories) and starts TestDisk.
Result<TestDiskProcess, TestDiskError> launch_testdisk(platform::Env& env, const std::string& executable,
                                                       const TestDiskJobRequest& request);

// Verifies the source, reads the log and captures and interprets them. A
// run that ended "completed" but whose log shows TestDisk refused its script
// ("Syntax error in command line") ends "failed". `source_alias`, the name
// TestDisk was given for the image, is shown as the image's path in the
// diagnostics.
Result<TestDiskRunResult, TestDiskError> finish_testdisk_run(platform::Env& env, const TestDiskPreparedJob& job,
                                                             TestDiskRunStatus status, std::int32_t exit_code,
                                                             std::string_view source_alias = {});

}  // namespace holven::engines
