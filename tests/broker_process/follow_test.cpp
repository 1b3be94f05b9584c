#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>

#include "app/privileged/client/broker_launch.h"
#include "app/privileged/client/follow.h"
#include "app/privileged/protocol/control_files.h"
#include "app/privileged/protocol/frames.h"
#include "app/records/command_error.h"
#include "tests/support/broker_fixture.h"

namespace holven::client {
namespace {

using broker_testing::must;
using broker_testing::WorkspaceFixture;
using protocol::BrokerJobPhase;

// The job id is fixed at "scan-1" and differs from the ids handed to the event builders, so a test
// can tell that an event carries the caller's id and not the status's. An absent total or message
// stays absent in the status.
protocol::BrokerJobStatus status_of(BrokerJobPhase phase, std::uint64_t processed, std::optional<std::uint64_t> total,
                                    std::optional<std::string> message = std::nullopt) {
  protocol::BrokerJobStatus status;
  status.job_id = "scan-1";
  status.state = protocol::BrokerJobState::Running;
  status.phase = phase;
  status.progress.processed_bytes = processed;
  status.progress.total_bytes = total;
  status.progress.message = std::move(message);
  return status;
}

TEST(BrokerFollowEvents, ScanProgressTakesTheFirstHalf) {
  struct Case {
    std::uint64_t processed;
    std::uint64_t total;
    // Empty when the total is zero, as there is nothing to divide by.
    std::optional<std::uint8_t> fraction;
    std::uint64_t shown_processed;
    std::uint64_t shown_total;
  };
  // Twice 2^63 no longer fits in 64 bits, so the doubled total cannot be shown. The product with
  // 100 stops at 2^64-1, and dividing that by 2^63 gives the expected fraction of 1. The last row
  // sits just inside the range: its product and doubled total both fit, and the quotient is
  // exactly 25.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  const std::vector<Case> cases = {
      {0, 1000, 0, 0, 2000},
      {500, 1000, 25, 500, 2000},
      {1000, 1000, 50, 1000, 2000},
      {5000, 1000, 50, 1000, 2000},  // above the total: shown as the total
      {7, 0, std::nullopt, 0, 0},    // no total, no fraction
      {huge, huge, 1, huge, huge},   // the product saturates; a total this large is kept unchanged
      {UINT64_MAX / 100, UINT64_MAX / 50, 25, UINT64_MAX / 100, UINT64_MAX / 50 * 2},
  };
  // The shown total is twice the real one, which keeps a finished image at 50 percent: 500 of 1000
  // becomes 500 of 2000, so 500 * 100 / 2000 = 25.
  for (const Case& c : cases) {
    auto event = acquisition_progress_event(status_of(BrokerJobPhase::AcquiringImage, c.processed, c.total, "m"),
                                            c.total, "job-7");
    EXPECT_EQ(event.job_id, "job-7");
    EXPECT_EQ(event.progress.phase, "Creating a safe source image");
    EXPECT_EQ(event.progress.fraction, c.fraction) << c.processed << "/" << c.total;
    EXPECT_EQ(event.progress.processed_bytes, c.shown_processed) << c.processed << "/" << c.total;
    EXPECT_EQ(event.progress.total_bytes, c.shown_total) << c.processed << "/" << c.total;
    EXPECT_EQ(event.progress.current_path, "m");
    EXPECT_EQ(event.progress.scanned_entries, 0u);
  }
}

// The same phase is worded as a sentence for a scan and as a short stage key for a filesystem run.
// The statuses carry no message, and the filesystem event must leave it absent too.
TEST(BrokerFollowEvents, PhaseWordsOfBothLoops) {
  struct Case {
    BrokerJobPhase phase;
    const char* scan;
    const char* stage;
  };
  const std::vector<Case> cases = {
      {BrokerJobPhase::Authorizing, "Waiting for administrator approval", "authorizing"},
      {BrokerJobPhase::ValidatingSource, "Validating the source volume", "validating"},
      {BrokerJobPhase::QuiescingSource, "Preparing the source volume", "preparing-source"},
      {BrokerJobPhase::AcquiringImage, "Creating a safe source image", "imaging"},
      {BrokerJobPhase::RemountingSource, "Reconnecting the source volume", "remounting"},
      {BrokerJobPhase::Finalizing, "Finalizing recovery", "complete"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_phase_text(c.phase), c.scan);
    auto event = filesystem_progress_event(status_of(c.phase, 0, std::nullopt), "fs-1");
    EXPECT_EQ(event.phase, c.stage);
    EXPECT_FALSE(event.message.has_value());
  }
}

// A stand-in broker: a script that publishes prepared status frames 10 ms
// apart, optionally waits for the cancel marker, copies a prepared result
// and exits with a chosen code.
struct FakeBroker {
  // Holds the script and the files that steer it. The script looks here when it runs, so files
  // added after script() but before the launch still count.
  holven::testing::TempDir scenario;
  int frames = 0;

  // Each call adds one frame to be published, in call order. The request id is a parameter because
  // the envelope names the request it answers.
  void status(const std::string& request_id, const protocol::BrokerJobStatus& status) {
    protocol::BrokerEventEnvelope envelope;
    envelope.request_id = request_id;
    envelope.event.value = protocol::BrokerEvent::Status{status};
    char name[32];
    // The script sorts the names as text, so the zero padding keeps call order: status-0002 comes
    // before status-0010, while status-2 would come after status-10.
    std::snprintf(name, sizeof name, "status-%04d.json", frames++);
    scenario.write(name, must(protocol::encode_event_frame(envelope), "encode"));
  }
  // Without this call the script exits leaving no result behind, which is how the failure tests
  // get a broker that ends silently.
  void result(const protocol::BrokerResultEnvelope& envelope) {
    scenario.write("result.json", protocol::encode_result_frame(envelope));
  }
  // Only the file's existence matters, not its content. The script gives up after 20 seconds, so a
  // lost cancel cannot hang it forever.
  void wait_for_cancel() { scenario.write("wait-cancel", "1"); }
  // The script parses this text as its exit status; with no such file it exits with 0.
  void exit_code(int code) { scenario.write("exit-code", std::to_string(code)); }

  // The control folder is taken from the second argument, the request path, which follows the mode
  // switch. Each file is copied under a temporary name and then renamed into place, so a reader
  // sees a whole frame or the previous one, not a half-written file. The scenario path is pasted
  // between single quotes, so it must not contain a quote or backslash.
  std::string script() {
    std::string text =
        "#!/usr/bin/python3\n"
        "import os, sys, time, shutil\n"
        "scenario = '" + scenario.path() + "'\n"
        "control = os.path.dirname(sys.argv[2])\n"
        "def put(name, target):\n"
        "    shutil.copyfile(os.path.join(scenario, name), os.path.join(control, '.fake'))\n"
        "    os.replace(os.path.join(control, '.fake'), os.path.join(control, target))\n"
        "for name in sorted(n for n in os.listdir(scenario) if n.startswith('status-')):\n"
        "    put(name, 'status.json')\n"
        "    time.sleep(0.01)\n"
        "if os.path.exists(os.path.join(scenario, 'wait-cancel')):\n"
        "    deadline = time.time() + 20\n"
        "    while not os.path.exists(os.path.join(control, 'cancel')) and time.time() < deadline:\n"
        "        time.sleep(0.01)\n"
        "if os.path.exists(os.path.join(scenario, 'result.json')):\n"
        "    put('result.json', 'result.json')\n"
        "code = os.path.join(scenario, 'exit-code')\n"
        "sys.exit(int(open(code).read()) if os.path.exists(code) else 0)\n";
    std::string path = scenario.write("broker.py", text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

struct FollowFixture : WorkspaceFixture {
  FakeBroker fake;
  BrokerSession session;
  std::vector<std::pair<std::string, std::string>> events;
  // The lambda captures this fixture's address, so the fixture must stay where it was built while
  // a run can still emit. The name arrives as a view and is copied before being kept.
  BrokerEventEmitter emit = [this](std::string_view name, const std::string& payload) {
    events.emplace_back(std::string(name), payload);
  };
  jobs::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);

  FollowFixture() {
    session = open_session();
    env.elevated = true;  // start the stand-in directly
  }
  // Swaps the executable for the script; without it the session would launch whatever the
  // workspace fixture set.
  void use_fake() { env.executable = fake.script(); }
  // The envelope repeats the session's request id so that it answers this request. Tests compare
  // the whole envelope, so the byte count also shows that the content came through unchanged.
  protocol::BrokerResultEnvelope completed() const {
    protocol::BrokerResultEnvelope envelope;
    envelope.request_id = session.request_id;
    protocol::BrokerAcquisitionResult acquisition;
    acquisition.status = protocol::BrokerRunStatus::Completed;
    acquisition.recovered_bytes = 4000;
    envelope.terminal.value = protocol::BrokerTerminal::Success{{acquisition}};
    return envelope;
  }
  bool request_exists() const { return platform::Env::real().stat_no_follow(session.request_path).ok(); }
};

TEST(BrokerFollow, PhasesInOrderAndFractionsWithinTheFirstHalf) {
  FollowFixture f;
  const std::uint64_t total = 4000;
  // This status has no total, yet the loop below demands a numeric fraction in each event it sees,
  // so the total passed to the follow call has to fill the gap.
  f.fake.status(f.session.request_id, status_of(BrokerJobPhase::ValidatingSource, 0, std::nullopt, "v"));
  f.fake.status(f.session.request_id, status_of(BrokerJobPhase::QuiescingSource, 0, total, "q"));
  // Steps of 200 up to and including 4000 make 21 frames; the last one maps to 4000 * 100 / 8000 =
  // 50.
  for (std::uint64_t done = 0; done <= total; done += 200) {
    f.fake.status(f.session.request_id, status_of(BrokerJobPhase::AcquiringImage, done, total, "a"));
  }
  f.fake.result(f.completed());
  f.use_fake();
  auto result = follow_broker_acquisition_run(f.access(), f.session, f.cancel, total, f.emit, "job-1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), f.completed());
  EXPECT_FALSE(f.request_exists());

  const std::vector<std::string> order = {"Validating the source volume", "Preparing the source volume",
                                          "Creating a safe source image"};
  // Frames replace one another in a single file 10 ms apart, so the follower may miss some. The
  // checks therefore ask only that phase and fraction do not go backwards, not that each frame
  // gives an event.
  std::size_t last_phase = 0;
  int last_fraction = 0;
  ASSERT_FALSE(f.events.empty());
  for (const auto& [name, payload] : f.events) {
    EXPECT_EQ(name, "scan-progress");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(payload, m, std::regex("\"phase\":\"([^\"]*)\""))) << payload;
    auto at = std::find(order.begin(), order.end(), m[1].str());
    ASSERT_NE(at, order.end()) << payload;
    EXPECT_GE(static_cast<std::size_t>(at - order.begin()), last_phase) << payload;
    last_phase = static_cast<std::size_t>(at - order.begin());
    ASSERT_TRUE(std::regex_search(payload, m, std::regex("\"fraction\":([0-9]+)"))) << payload;
    int fraction = std::stoi(m[1].str());
    EXPECT_LE(fraction, 50);
    EXPECT_GE(fraction, last_fraction);
    last_fraction = fraction;
  }
}

TEST(BrokerFollow, ACancelIsPassedOnOnceAndTheRunFollowedToItsEnd) {
  FollowFixture f;
  f.fake.status(f.session.request_id, status_of(BrokerJobPhase::AcquiringImage, 10, 100));
  f.fake.wait_for_cancel();
  // Starts from the completed envelope and changes only the status, so the request id still
  // matches the session.
  protocol::BrokerResultEnvelope cancelled = f.completed();
  std::get<protocol::BrokerAcquisitionResult>(
      std::get<protocol::BrokerTerminal::Success>(cancelled.terminal.value).result.value)
      .status = protocol::BrokerRunStatus::Cancelled;
  f.fake.result(cancelled);
  f.use_fake();
  f.cancel->store(true);
  auto result = follow_broker_filesystem_run(f.access(), f.session, f.cancel, f.emit, "fs-1");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), cancelled);
  // The marker outlives the run, so its exact content can be checked here.
  auto marker = read_bounded_broker_file(f.env, f.session.control_path + "/cancel", 64, false);
  ASSERT_TRUE(marker.ok());
  EXPECT_EQ(*marker.value(), "cancel\n");
  for (const auto& [name, payload] : f.events) {
    EXPECT_EQ(name, "filesystem-progress");
    EXPECT_NE(payload.find("\"phase\":\"imaging\""), std::string::npos) << payload;
  }
}

// The broker's own status, 74, does not appear in the error: an exit with no result gives one
// general message. The request is still deleted, and with no frames published there are no events.
TEST(BrokerFollow, AnExitWithoutAResult) {
  FollowFixture f;
  f.fake.exit_code(74);
  f.use_fake();
  auto result = follow_broker_filesystem_run(f.access(), f.session, f.cancel, f.emit, "fs-1");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The privileged recovery broker did not return a result");
  EXPECT_FALSE(f.request_exists());
  EXPECT_TRUE(f.events.empty());
}

TEST(BrokerFollow, OtherOperationsStopAtTheReleaseGateWithoutAProcess) {
  struct Case {
    const char* name;
    // Takes the fixture because the operation needs the job and destination of the workspace it
    // will run in, and each case gets a fresh one.
    std::function<protocol::BrokerOperation(const WorkspaceFixture&)> operation;
  };
  const std::vector<Case> cases = {
      {"photoRecScan", [](const WorkspaceFixture& f) {
         protocol::PhotoRecScanOperation op;
         op.job = f.job();
         op.destination_root = f.destination_path;
         return protocol::BrokerOperation{op};
       }},
      {"testDiskAnalyze", [](const WorkspaceFixture& f) {
         return protocol::BrokerOperation{protocol::TestDiskAnalyzeOperation{f.job(), true}};
       }},
      {"testDiskUndelete", [](const WorkspaceFixture& f) {
         protocol::TestDiskUndeleteOperation op;
         op.job = f.job();
         op.analysis_id = "analysis-1";
         op.candidate_id = "candidate-1";
         op.expected_source_sample_sha256 = std::string(64, 'd');
         op.destination_root = f.destination_path;
         return protocol::BrokerOperation{op};
       }},
  };
  for (const Case& c : cases) {
    WorkspaceFixture f;
    protocol::BrokerOperation op = c.operation(f);
    BrokerSession session = must(open_broker_session(f.access(), op), c.name);
    // Were anything started, it would leave this file behind.
    const std::string trace = f.dir.file("started");
    const std::string script = f.dir.write("broker.sh", "#!/bin/sh\ntouch '" + trace + "'\n");
    ::chmod(script.c_str(), 0755);
    // Executable and elevation are both set up for a direct start, so the refusal can come only
    // from the gate and not from a missing program or approval.
    f.env.executable = script;
    f.env.elevated = true;
    auto launched = launch_broker(f.env, session.request_path, session.token_hex);
    ASSERT_FALSE(launched.ok()) << c.name;
    EXPECT_EQ(launched.error(),
              "privileged recovery is disabled until the restricted Windows worker release gate passes");
    EXPECT_FALSE(platform::Env::real().stat_no_follow(trace).ok()) << c.name;
    // A launch refused at the gate leaves the request in place, unlike a run that started and
    // ended.
    EXPECT_TRUE(platform::Env::real().stat_no_follow(session.request_path).ok()) << c.name;
  }
}

TEST(BrokerFollow, TheLaunchRunsTheRequestChecksFirst) {
  FollowFixture f;
  f.use_fake();
  struct Case {
    std::string path;
    std::string token;
    std::string message;
  };
  std::string wrong_token = f.session.token_hex;
  // Changing one character to another hex digit keeps the token well formed, so it passes the
  // format check and fails at the comparison with the request.
  wrong_token[63] = wrong_token[63] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {f.session.request_path, "short", "invalid broker request: broker authorization token is invalid"},
      {f.session.request_path, wrong_token, "the administrator request token did not match"},
      {"request.json", f.session.token_hex, "invalid broker request: request path must be absolute"},
  };
  // The cases share one session: the refusal of the first must leave the request intact for the
  // second to be compared against.
  for (const Case& c : cases) {
    auto launched = launch_broker(f.env, c.path, c.token);
    ASSERT_FALSE(launched.ok()) << c.message;
    EXPECT_EQ(launched.error(), c.message);
  }
}

TEST(BrokerFollow, PkexecRefusalsAreToldApart) {
  // A stand-in for pkexec that answers as the real one does when the prompt
  // is dismissed (126), when no approval can be asked for (127), or, for any
  // other status, with the status of the program it ran.
  struct Case {
    int status;
    std::string_view text;
  };
  const std::vector<Case> cases = {
      {126, kElevationCancelledText},
      {127, kElevationUnavailableText},
      {1, "The privileged recovery broker did not return a result"},
  };
  for (const Case& c : cases) {
    FollowFixture f;
    // Without elevation the launch goes through the launcher, which is replaced below. The real
    // broker executable is only named as an argument and does not run.
    f.env.elevated = false;
    f.env.executable = std::string(HOLVEN_BROKER_EXECUTABLE);
    const std::string trace = f.dir.file("pkexec-arguments");
    // Writes one argument per line, so the first line of the trace is the program pkexec was asked
    // to run.
    const std::string launcher = f.dir.write(
        "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + trace + "'\nexit " + std::to_string(c.status) + "\n");
    ::chmod(launcher.c_str(), 0755);
    f.env.launcher = launcher;
    auto result = follow_broker_acquisition_run(f.access(), f.session, f.cancel, 100, f.emit, "job-1");
    ASSERT_FALSE(result.ok()) << c.status;
    EXPECT_EQ(result.error(), c.text) << c.status;
    EXPECT_FALSE(f.request_exists()) << c.status;
    EXPECT_TRUE(f.events.empty()) << c.status;
    // pkexec was given the executable itself, never a name to look up.
    std::ifstream arguments(trace);
    std::string first;
    std::getline(arguments, first);
    EXPECT_EQ(first, HOLVEN_BROKER_EXECUTABLE) << c.status;
  }
  // Both refusals reach the page as a permission matter, which it heads
  // "Permission is needed"; neither reads as a cancel.
  for (std::string_view text : {kElevationCancelledText, kElevationUnavailableText}) {
    records::CommandError shown = records::classify_error_message(std::string(text));
    EXPECT_EQ(shown.code, "permissionDenied") << text;
    EXPECT_TRUE(shown.retryable) << text;
  }
}

TEST(BrokerFollow, RealPkexecWithoutAPolkitAuthoritySaysNoApprovalCouldBeAsked) {
  const std::string pkexec(platform::kElevationLauncherPath);
  if (!platform::Env::real().stat_no_follow(pkexec).ok()) GTEST_SKIP() << "no " << pkexec;
  // Approval is asked for over the system bus, so its absence is what makes the refusal certain
  // and keeps the test from waiting on a person.
  if (platform::Env::real().stat_no_follow("/run/dbus/system_bus_socket").ok()) {
    GTEST_SKIP() << "a system bus runs here: polkit could show a real prompt";
  }
  FollowFixture f;
  f.env.elevated = false;
  f.env.executable = std::string(HOLVEN_BROKER_EXECUTABLE);
  auto result = follow_broker_acquisition_run(f.access(), f.session, f.cancel, 100, f.emit, "job-1");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kElevationUnavailableText);
  EXPECT_FALSE(f.request_exists());
  EXPECT_TRUE(f.events.empty());
}

}  // namespace
}  // namespace holven::client

namespace holven::client {
namespace {

TEST(BrokerProcessHandle, ABrokerStillRunningWhenDroppedIsReapedAndItsRequestDeleted) {
  FollowFixture f;
  f.fake.wait_for_cancel();
  f.use_fake();
  {
    auto launched = launch_broker(f.env, f.session.request_path, f.session.token_hex);
    ASSERT_TRUE(launched.ok()) << launched.error();
    // An empty value means the process is still running, which is not an error.
    auto first = poll_broker_exit(launched.value());
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first.value().has_value());
  }  // dropped while the stand-in waits for its marker
  EXPECT_TRUE(f.request_exists());
  ASSERT_TRUE(request_broker_cancel(f.access(), f.session).ok());
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {  // guard: 10 s
    gone = !f.request_exists();
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

TEST(BrokerProcessHandle, AnExitIsSeenOnceAndKeptWithoutAnotherWait) {
  FollowFixture f;
  f.fake.exit_code(7);
  f.use_fake();
  auto launched = launch_broker(f.env, f.session.request_path, f.session.token_hex);
  ASSERT_TRUE(launched.ok()) << launched.error();
  std::optional<std::uint32_t> code;
  for (int i = 0; i < 100 && !code; ++i) {  // guard: 100 waits of 200 ms
    auto polled = poll_broker_exit(launched.value());
    ASSERT_TRUE(polled.ok()) << polled.error();
    code = polled.value();
  }
  ASSERT_EQ(code, 7u);
  // Seeing the exit through a poll is enough to delete the request; the handle is still alive
  // here.
  EXPECT_FALSE(f.request_exists());
  // The cached code comes back even though the process is long reaped.
  auto again = launched.value().wait_timeout(std::chrono::hours(24 * 60));
  ASSERT_TRUE(again.ok());
  // The wait returns a variant, and std::get throws unless it holds an exit code, so a timeout
  // would fail the test too.
  EXPECT_EQ(std::get<std::uint32_t>(again.value()), 7u);
}

}  // namespace
}  // namespace holven::client
