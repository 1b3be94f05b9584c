/*
 * Starts one TestDisk job as a child process, reports on it while it runs and turns what it leaves
 * behind into a run result. launch_testdisk prepares the job, opens an image source, sets up an
 * undelete's work folder and starts the child. Polls read on from stored offsets in the log or
 * standard output, so the status state is fed only what is new. wait and cancel both move the
 * object into a local, close the child and go through finish, which empties the work folder before
 * finish_testdisk_run verifies the source and interprets the captures.
 */
#include "src/engines/testdisk/process.h"

#include <algorithm>
#include <array>
#include <vector>

#include "src/engines/testdisk/capture.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/engines/testdisk/output_text.h"
#include "src/json/utf8.h"

namespace holven::engines {
namespace {

// A lost handle becomes StateChanged and keeps only the context; other steps become Io errors with
// path and source.
TestDiskError from_failure(EngineFailure failure) {
  if (failure.step == EngineStep::HandleLost) return TestDiskError::StateChanged{std::move(failure.context)};
  return TestDiskError::Io{std::move(failure.context), std::move(failure.path), std::move(failure.source)};
}

// `text` with every `from` turned into `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty match would never move `at` forward and the loop would not
  // end. The search goes on behind each hit in `text`, so text put in is not searched again:
  // "ab-ab" with "ab" turned into "x" gives "x-x".
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, at)) {
    out.append(text.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// The size of one read, 1,048,576 bytes, for the log as well as the screen. It does not cap a
// poll, which goes on reading until a piece comes back short.
constexpr std::uint64_t kScreenReadPerPoll = std::uint64_t{1} << 20;

TestDiskRunStatus status_of(std::int32_t exit_code) {
  return exit_code == 0 ? TestDiskRunStatus::Completed : TestDiskRunStatus::Failed;
}

}  // namespace

Result<TestDiskProcess, TestDiskError> launch_testdisk(platform::Env& env, const std::string& executable,
                                                       const TestDiskJobRequest& request) {
  auto prepared = prepare_testdisk_job(env, request, true);
  if (!prepared.ok()) return Err(std::move(prepared).error());
  // Open until the launch returns; the child keeps its own copy.
  platform::Fd source;
  std::optional<int> source_descriptor;
  if (!prepared->raw_device) {
    auto opened = env.open(prepared->source, platform::OpenOptions::inspect());
    if (!opened.ok()) {
      return Err(TestDiskError::io_at("open TestDisk source image read-only", prepared->source,
                                      std::move(opened).error()));
    }
    source = std::move(opened).value();
    // The check is made on the open descriptor, and the command is then built on that same
    // descriptor, so the file checked is the file TestDisk is given even if the path changes
    // meanwhile.
    HOLVEN_TRY(check_opened_testdisk_image(env, *prepared, source));
    source_descriptor = source.get();
  }
  EngineCommand command = build_testdisk_command(*prepared, executable, source_descriptor);
  TestDiskWorkFolder work;
  // Only a job with a recovery destination gets a work folder. It must exist before the launch,
  // because the child starts in it and an undelete writes relative to its working directory.
  if (prepared->recovery_destination) {
    HOLVEN_TRY_ASSIGN(work, TestDiskWorkFolder::create(env, *prepared->recovery_destination, prepared->job_directory));
    command.current_directory = work.working_directory();
  }
  // Empty for a device, which has no descriptor here; finish_testdisk_run takes an empty alias to
  // mean that there is nothing to rename.
  std::string source_alias = source_descriptor ? testdisk_source_alias(*source_descriptor) : std::string();
  auto process = EngineProcess::launch(env, std::move(command), prepared->stdout_path, prepared->stderr_path,
                                       kTestDiskProcessTexts);
  if (!process.ok()) return Err(from_failure(std::move(process).error()));
  return TestDiskProcess(env, std::move(process).value(), std::move(prepared).value(), std::move(source_alias),
                         std::move(work));
}

// TestDisk reads an image file in 512-byte sectors; a device's are its own.
constexpr std::uint32_t kImageSectorBytes = 512;

// The status_ initialiser reads the member prepared_, since the parameter has been moved from by
// then. This relies on prepared_ being declared before status_ in the class.
TestDiskProcess::TestDiskProcess(platform::Env& env, EngineProcess process, TestDiskPreparedJob prepared,
                                 std::string source_alias, TestDiskWorkFolder work)
    : env_(&env), process_(std::move(process)), prepared_(std::move(prepared)),
      source_alias_(std::move(source_alias)), work_(std::move(work)),
      status_(prepared_.plan.kind(),
              prepared_.raw_device ? std::nullopt : std::optional<std::uint32_t>(kImageSectorBytes)) {}

Result<TestDiskPoll, TestDiskError> TestDiskProcess::poll() {
  if (auto polled = process_.poll("poll TestDisk process"); !polled.ok()) {
    return Err(from_failure(std::move(polled).error()));
  }
  TestDiskPoll out;
  // Without an exit code the state keeps its default, Running. The output is read after this, so
  // the poll that reports the end also takes in what was written just before it.
  if (auto code = process_.exit_code()) out.state = *code == 0 ? TestDiskPollState::Succeeded : TestDiskPollState::Failed;
  HOLVEN_TRY_ASSIGN(out.latest_line, status_line());
  return out;
}

Result<std::optional<std::string>, TestDiskError> TestDiskProcess::status_line() {
  const TestDiskPlanKind plan = prepared_.plan.kind();
  if (plan == TestDiskPlanKind::UndeleteAll) {
    // An undelete draws nothing while it works; its log counts its files.
    std::string log;
    // Once the files are counted the log is not read again. `log` holds only what this poll read,
    // and log_read_ remembers where the next one starts.
    while (!status_.counted_files()) {
      auto more = read_testdisk_capture_from(*env_, prepared_.log_path, log_read_, kScreenReadPerPoll);
      if (!more.ok()) return Err(std::move(more).error());
      if (!more->has_value() || (*more)->empty()) break;
      log_read_ += (*more)->size();
      log.append(**more);
      // A short piece means the end of the file was reached for now. With 2.5 MiB waiting, the
      // third read is short and ends the loop; with exactly 1 MiB, the second read comes back
      // empty and ends it above.
      if ((*more)->size() < kScreenReadPerPoll) break;
    }
    return std::optional<std::string>(status_.from_undelete_log(log));
  }
  // Standard output is taken whole, in pieces as it comes: a tail would
  // start mid-row, with the row's other figures drawn before it.
  for (;;) {
    auto more = read_testdisk_capture_from(*env_, prepared_.stdout_path, screen_read_, kScreenReadPerPoll);
    if (!more.ok()) return Err(std::move(more).error());
    if (!more->has_value() || (*more)->empty()) break;
    // A partition listing is plain text, not a screen.
    if (plan == TestDiskPlanKind::PartitionList) {
      // The size is tested before the append, so the start of the listing is kept and the last
      // piece may carry it past the limit. Later pieces are dropped, but the offset below still
      // moves over them.
      if (listing_.size() < kTestDiskCaptureTailBytes) listing_.append(**more);
    } else {
      screen_.feed(**more);
    }
    screen_read_ += (*more)->size();
    if ((*more)->size() < kScreenReadPerPoll) break;
  }
  if (screen_read_ == 0) return std::optional<std::string>();
  if (plan == TestDiskPlanKind::PartitionList) return std::optional<std::string>(status_.from_listing(listing_));
  return std::optional<std::string>(status_.from_screen(screen_));
}

Result<void, TestDiskError> TestDiskProcess::wait_for_exit(std::uint32_t timeout_ms) {
  // Running out of time is no error, so success here does not mean that TestDisk has exited.
  if (auto waited = process_.poll_for(timeout_ms, "poll TestDisk process"); !waited.ok()) {
    return Err(from_failure(std::move(waited).error()));
  }
  return {};
}

Result<TestDiskRunResult, TestDiskError> TestDiskProcess::wait() && {
  TestDiskProcess self = std::move(*this);  // dropped on return, whatever happens
  auto code = self.process_.wait();
  if (!code.ok()) return Err(from_failure(std::move(code).error()));
  // TestDisk's own exit does not end what it started. Those processes are stopped before finish
  // moves files and reads captures, so nothing writes to them meanwhile; if they cannot be
  // stopped, the run ends as an error without a result.
  if (self.process_.job_armed()) {
    if (auto ended = self.process_.terminate_job(); !ended.ok()) {
      return Err(TestDiskError::io("contain completed TestDisk process tree", std::move(ended).error()));
    }
  }
  self.process_.close_child();
  return self.finish(status_of(*code), *code);
}

Result<TestDiskRunResult, TestDiskError> TestDiskProcess::cancel() && {
  TestDiskProcess self = std::move(*this);  // dropped on return, whatever happens
  if (!self.process_.has_child()) return Err(TestDiskError::StateChanged{"TestDisk process handle is no longer available"});
  auto outcome = self.process_.cancel();
  if (!outcome.ok()) return Err(from_failure(std::move(outcome).error()));
  // Cancelled is reported only when the cancel itself ended the run. A TestDisk that had already
  // exited with 0 is Completed, and with any other code Failed.
  TestDiskRunStatus status = outcome->kind == EngineCancelKind::Cancelled ? TestDiskRunStatus::Cancelled
                                                                          : status_of(outcome->exit_code);
  // Descendants of a TestDisk that ended by itself end here, before what it
  // wrote moves.
  self.process_.close_child();
  return self.finish(status, outcome->exit_code);
}

void TestDiskProcess::terminate() {
  // The child ends first, so that nothing is still writing in the folder being emptied. The
  // destructor comes here after wait and cancel too, so both calls must bear being repeated.
  process_.close_child();
  (void)work_.empty_out();
}

Result<TestDiskRunResult, TestDiskError> TestDiskProcess::finish(TestDiskRunStatus status, std::int32_t exit_code) {
  // What stays in the work folder is the caller's to find; the run's own
  // outcome does not hang on it.
  (void)work_.empty_out();
  HOLVEN_TRY_ASSIGN(TestDiskRunResult result,
                    finish_testdisk_run(*env_, prepared_, status, exit_code, source_alias_));
  // Asked for only after the folder was emptied above; for a job without a destination it stays
  // unset.
  if (prepared_.recovery_destination) result.names_from = work_.names_from();
  return result;
}

Result<TestDiskRunResult, TestDiskError> finish_testdisk_run(platform::Env& env, const TestDiskPreparedJob& job,
                                                             TestDiskRunStatus status, std::int32_t exit_code,
                                                             std::string_view source_alias) {
  // This comes before any capture is read: if the source does not verify, the caller gets the
  // error and no candidates.
  if (auto verified = verify_testdisk_source(env, job); !verified.ok()) return Err(std::move(verified).error());

  struct Source {
    const char* label;
    const std::string* path;
  };
  // interpret_testdisk_output expects this order: log, stdout, stderr.
  const std::array<Source, 3> sources = {{{"TestDisk", &job.log_path}, {"stdout", &job.stdout_path},
                                          {"stderr", &job.stderr_path}}};
  std::vector<LabelledTestDiskCapture> captures;
  std::optional<std::string> syntax_error;
  for (const Source& source : sources) {
    auto capture = read_testdisk_capture(env, *source.path);
    if (!capture.ok()) return Err(std::move(capture).error());
    // A capture that does not exist is passed over, while one that cannot be read ends the run
    // with an error.
    if (!capture->has_value()) continue;
    // Comparing addresses picks out the log, the only capture searched for a refused script. The
    // search must come before the push below, which moves the text away.
    if (source.path == &job.log_path) {
      std::string line;
      if (testdisk_log_reports_syntax_error((*capture)->text, &line)) syntax_error = std::move(line);
    }
    captures.push_back({source.label, std::move(**capture)});
  }
  // TestDisk exits 0 after refusing its script; that run did nothing.
  if (syntax_error && status == TestDiskRunStatus::Completed) status = TestDiskRunStatus::Failed;

  // The status is settled before this call because the interpretation depends on it: only a failed
  // run can become AdministratorRequired. A cancelled run stays cancelled even with a syntax error
  // in its log.
  auto interpreted = interpret_testdisk_output(captures, status, job.raw_device, job.source, job.plan);
  if (!interpreted.ok()) return Err(std::move(interpreted).error());

  TestDiskRunResult result;
  result.status = status;
  result.exit_code = exit_code;
  result.plan = job.plan;
  result.job_directory = json::to_valid_utf8(job.job_directory);
  if (job.recovery_destination) result.recovery_destination = json::to_valid_utf8(*job.recovery_destination);
  result.detected_partition_table = interpreted->partition_table;
  result.sector_size = interpreted->sector_size;
  result.candidates = std::move(interpreted->candidates);
  result.diagnostics = std::move(interpreted->diagnostics);
  result.capture_truncated = interpreted->capture_truncated;
  if (syntax_error) {
    // The cut counts characters, not bytes. The line is added only if no equal one is there
    // already, so a refusal that the interpretation listed in the same form is not shown twice.
    std::string shown = "TestDisk: " + std::string(cut_characters(*syntax_error, 512));
    if (std::find(result.diagnostics.begin(), result.diagnostics.end(), shown) == result.diagnostics.end()) {
      result.diagnostics.push_back(std::move(shown));
    }
  }
  // Every line a person reads names the image, never the descriptor's name.
  if (!source_alias.empty()) {
    const std::string shown_source = json::to_valid_utf8(job.source);
    // Runs after the syntax error line was added, so that line names the image too. The test for
    // an empty alias also keeps replace_all from being given an empty `from`.
    for (std::string& line : result.diagnostics) line = replace_all(line, source_alias, shown_source);
  }
  return result;
}

}  // namespace holven::engines
