// The headless host end to end: one answer line per call on every path, the
// argument readers, asynchronous calls on one worker, and events from many
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "app/records/command_error.h"
#include "app/records/events.h"
#include "app/runtime/blocking_command.h"
#include "app/shell/command_host.h"
#include "app/shell/setup.h"
#include "platform/sha256.h"
#include "src/json/value_writer.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::shell {
namespace {

using testing::kGuard;
using testing::parse_line;

// One answer as read back from the host's output. The value is copied out of the parsed line, so
// it stays valid after that line's JSON is gone.
struct Answer {
  std::string kind;  // "reply" or "reject"
  json::Value value;
};

// Every answer line of `host` by call id; a call answered twice fails.
std::map<std::uint64_t, Answer> answers(const CommandHost& host) {
  // Reads the host's lines afresh at each call, so a result is a snapshot: an answer written later
  // shows up only in a new call. The shutdown test polls it for that reason.
  std::map<std::uint64_t, Answer> out;
  for (const auto& line : host.lines()) {
    json::Value parsed = parse_line(line);
    const json::Value* id = parsed.find("id");
    // A line without an id belongs to no call, so it is skipped and cannot upset the count of
    // answers.
    if (id == nullptr) continue;
    for (const char* kind : {"reply", "reject"}) {
      if (const json::Value* value = parsed.find(kind)) {
        // `emplace` keeps the first answer and reports false for a second one under the same id.
        // Both kinds are tried on one line, so a line holding a reply and a reject counts as two
        // answers. The failure is not fatal, and the map is still returned.
        bool fresh = out.emplace(id->as_number().as_unsigned(), Answer{kind, *value}).second;
        EXPECT_TRUE(fresh) << "answered twice: " << line;
      }
    }
  }
  return out;
}

// A command's writer hands back JSON text, not plain text, so a string needs its quotes and
// escapes here: job-7 becomes "job-7" with the quotes included.
std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

struct JobArgs {
  AppState state;
  std::string job_id;
};

// The application state is read first, then the job id, and an error from either ends the reading
// and becomes the call's rejection. The body therefore runs only when both succeeded.
Result<JobArgs, std::string> read_state_and_job(const Invocation& invocation, const ApplicationHandle& app) {
  HOLVEN_TRY_ASSIGN(AppState state, app.state(invocation.command));
  HOLVEN_TRY_ASSIGN(std::string job_id, read_job_id(invocation));
  return JobArgs{std::move(state), std::move(job_id)};
}

// An asynchronous command over a job id whose body runs `body`.
CommandHost::Handler job_command(std::function<Result<std::string, std::string>(const std::string&)> body,
                                 RejectionForm form, std::string_view prefix) {
  // `body` is copied into the handler and again into the job, since the job may run after the
  // handler has returned. `prefix` is only a view: its characters must outlive the handler, which
  // is why the callers pass named constants. Whatever a body itself captured by reference must
  // stay alive until its calls have ended.
  return [body, form, prefix](Invocation invocation, const ApplicationHandle& app) {
    run_blocking_command(
        app, std::move(invocation), read_state_and_job,
        [body](JobArgs args) { return body(args.job_id); }, [](const std::string& id) { return quoted(id); }, form,
        prefix);
  };
}

class Host : public ::testing::Test {
 protected:
  void SetUp() override { host_ = start({}); }
  // A failed start is recorded without ending the test and gives null. The error is read only when
  // there is one, hence the second check inside the message.
  std::unique_ptr<CommandHost> start(RuntimeOptions runtime) {
    auto host = CommandHost::start(CommandHost::Options{dir_.path(), nullptr, runtime, std::nullopt});
    EXPECT_TRUE(host.ok()) << (host.ok() ? "" : host.error());
    return host.ok() ? std::move(host).value() : nullptr;
  }

  // Declared before the host so that it is destroyed after it: the host's data folder still exists
  // while the host shuts down.
  holven::testing::TempDir dir_;
  std::unique_ptr<CommandHost> host_;
};

TEST_F(Host, EveryCallIsAnsweredOnce) {
  // Counts only the bodies of async_value. That command is called three times; the calls with no
  // jobId and with the number 5 fail in the reader, and only job-7 gets through, so the total must
  // be 1. It is atomic because a body runs off the test's thread.
  std::atomic<int> bodies{0};
  host_->add_sync("sync_value", [](Invocation inv, const ApplicationHandle&) { std::move(inv.reply).reply("42"); });
  host_->add_sync("sync_failure", [](Invocation inv, const ApplicationHandle&) {
    std::move(inv.reply).reject_text("Recovery catalog is unavailable");
  });
  host_->add_sync("sync_throws", [](Invocation, const ApplicationHandle&) { throw std::runtime_error("boom"); });
  host_->add_async("async_value", job_command(
                                      [&](const std::string& id) -> Result<std::string, std::string> {
                                        ++bodies;
                                        return id;
                                      },
                                      RejectionForm::Plain, kCatalogWorkerStopped));
  auto fail = [](const std::string&) -> Result<std::string, std::string> { return Err(std::string("Recovery job was not found")); };
  // A throw inside the body is reported as a stopped worker: the command's prefix, then the job's
  // number and the exception's text. Compare async_continuation_throws, where the body succeeds
  // and the throw comes from the writer.
  auto fault = [](const std::string&) -> Result<std::string, std::string> { throw std::runtime_error("boom"); };
  host_->add_async("async_failure", job_command(fail, RejectionForm::Plain, kCatalogWorkerStopped));
  host_->add_async("async_classified", job_command(fail, RejectionForm::Classified, kPreviewWorkerStopped));
  host_->add_async("async_join", job_command(fault, RejectionForm::Plain, kResultPageWorkerStopped));
  host_->add_async("async_join_classified", job_command(fault, RejectionForm::Classified, kPreviewWorkerStopped));
  host_->add_async("async_dropped", [](Invocation, const ApplicationHandle&) {});
  // The body returns its id, but turning it into JSON throws. The expected answer is the general
  // "ended without an answer", not the worker prefix, because the job itself did not fault.
  host_->add_async("async_continuation_throws", [](Invocation invocation, const ApplicationHandle& app) {
    run_blocking_command(
        app, std::move(invocation), read_state_and_job,
        [](JobArgs args) -> Result<std::string, std::string> { return args.job_id; },
        [](const std::string&) -> std::string { throw std::runtime_error("writer failed"); }, RejectionForm::Plain,
        kCatalogWorkerStopped);
  });

  const std::string not_found_message = "Recovery job was not found";
  // The expected record comes from the classifier itself, so these rows check that the Classified
  // form is applied to the message, not how the classifier judges it.
  json::Value classified = records::classify_error_message(not_found_message).into_value();
  struct Case {
    std::string command;
    std::string args;
    std::string kind;
    std::optional<json::Value> exact;  // or a pattern of the text (a string or a record's message)
    std::string pattern;
  };
  // The last rows show that names are matched exactly: neither case nor a trailing space is
  // forgiven, and the space is echoed, which gives two blanks before "not found". Rows with a
  // pattern are those whose text holds a job number or a reader's own wording.
  const std::vector<Case> cases = {
      {"sync_value", "{}", "reply", json::Value(std::uint64_t{42}), ""},
      {"sync_failure", "{}", "reject", json::Value("Recovery catalog is unavailable"), ""},
      {"sync_throws", "{}", "reject", json::Value("Command sync_throws ended without an answer"), ""},
      {"async_value", R"({"jobId":"job-7"})", "reply", json::Value("job-7"), ""},
      {"async_value", "{}", "reject",
       json::Value("invalid args `jobId` for command `async_value`: command async_value missing required key jobId"),
       ""},
      {"async_value", R"({"jobId":5})", "reject", std::nullopt, "invalid args `jobId` for command `async_value`: .+"},
      {"async_failure", R"({"jobId":"a"})", "reject", json::Value(not_found_message), ""},
      {"async_classified", R"({"jobId":"a"})", "reject", classified, ""},
      {"async_join", R"({"jobId":"a"})", "reject", std::nullopt,
       "The result-page worker stopped: blocking job [0-9]+ faulted: boom"},
      {"async_join_classified", R"({"jobId":"a"})", "reject", std::nullopt,
       "The preview worker stopped: blocking job [0-9]+ faulted: boom"},
      {"async_dropped", "{}", "reject", json::Value("Command async_dropped ended without an answer"), ""},
      {"async_continuation_throws", R"({"jobId":"a"})", "reject",
       json::Value("Command async_continuation_throws ended without an answer"), ""},
      {"nope", "{}", "reject", json::Value("Command nope not found"), ""},
      {"SYNC_VALUE", "{}", "reject", json::Value("Command SYNC_VALUE not found"), ""},
      {"sync_value ", "{}", "reject", json::Value("Command sync_value  not found"), ""},
  };
  // Runs parallel to `cases`: ids[i] is the call made for cases[i]. Asynchronous answers may
  // arrive in any order, so the rows are matched by id and not by line position.
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(host_->invoke(c.command, c.args));
    // A synchronous call, or a refusal by the host, is answered before invoke returns.
    if (c.command.rfind("async_", 0) != 0) {
      EXPECT_EQ(answers(*host_).count(ids.back()), 1u) << c.command;
    }
  }
  // The asynchronous answers can be compared only once the host is idle. The wait also keeps
  // `bodies`, which a handler holds by reference, alive for the calls that use it.
  ASSERT_TRUE(host_->wait_idle(kGuard));

  auto got = answers(*host_);
  EXPECT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.command + " " + c.args);
    auto it = got.find(ids[i]);
    // Fatal, because the iterator is dereferenced right after.
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.kind, c.kind);
    if (c.exact.has_value()) {
      EXPECT_EQ(it->second.value, *c.exact) << json::to_text(it->second.value);
      continue;
    }
    const json::Value& value = it->second.value;
    // A Plain rejection is a bare string, while a Classified one is an object whose text is under
    // "message". The pattern must match the whole text, not just a part of it.
    const json::Value* text = value.is_object() ? value.find("message") : &value;
    ASSERT_TRUE(text != nullptr && text->is_string()) << json::to_text(value);
    EXPECT_TRUE(std::regex_match(text->as_string(), std::regex(c.pattern))) << text->as_string();
    if (value.is_object()) {
      // The job number in the message is not known beforehand, so the expected record is built
      // from the message just received and then compared as a whole.
      EXPECT_EQ(value, records::classify_error_message(text->as_string()).into_value());
    }
  }
  EXPECT_EQ(bodies.load(), 1);  // no body ran for a bad argument
}

TEST_F(Host, LimitIsReadAsAnOptionalUnsigned) {
  std::atomic<int> bodies{0};
  host_->add_async("list_scan_jobs", [&](Invocation invocation, const ApplicationHandle& app) {
    run_blocking_command(
        app, std::move(invocation),
        [](const Invocation& i, const ApplicationHandle& a) -> Result<std::optional<std::uint64_t>, std::string> {
          // The state is only checked for here; its value is not kept. Without it the call is
          // refused before the limit is read.
          HOLVEN_TRY(a.state(i.command));
          return read_limit(i);
        },
        [&](std::optional<std::uint64_t> limit) -> Result<std::string, std::string> {
          ++bodies;
          // The result is already JSON text, so the writer passes it on without quotes: a limit of
          // 5 answers the number 5, and no limit answers null.
          return limit ? std::to_string(*limit) : std::string("null");
        },
        [](const std::string& text) { return text; }, RejectionForm::Plain, kJobHistoryWorkerStopped);
  });
  const std::string refused = "invalid args `limit` for command `list_scan_jobs`: ";
  struct Case {
    std::string args;
    std::string reply;  // empty: refused
  };
  // A missing limit and a null one both mean no limit, while 0 is a real value. The largest
  // accepted number is the top of the 64-bit unsigned range. Negative numbers, fractions, numbers
  // in quotes and booleans are refused.
  const Case cases[] = {
      {"{}", "null"},
      {R"({"limit":null})", "null"},
      {R"({"limit":0})", "0"},
      {R"({"limit":5})", "5"},
      {R"({"limit":18446744073709551615})", "18446744073709551615"},
      {R"({"limit":-1})", ""},
      {R"({"limit":1.5})", ""},
      {R"({"limit":"5"})", ""},
      {R"({"limit":true})", ""},
  };
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases) ids.push_back(host_->invoke("list_scan_jobs", c.args));
  ASSERT_TRUE(host_->wait_idle(kGuard));
  auto got = answers(*host_);
  int accepted = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].args);
    const Answer& answer = got.at(ids[i]);
    if (!cases[i].reply.empty()) {
      // Five rows carry a reply, so five bodies must have run by the end; a refused limit that
      // still reached the body would make the two counts differ.
      ++accepted;
      EXPECT_EQ(answer.kind, "reply");
      // Compared as text so that each digit counts: 18446744073709551615 passed through a double
      // would come back as 18446744073709551616.
      EXPECT_EQ(json::to_text(answer.value), cases[i].reply);
    } else {
      ASSERT_EQ(answer.kind, "reject");
      ASSERT_TRUE(answer.value.is_string());
      // Only the start of the message is fixed, since the words after it depend on which kind of
      // value was refused.
      EXPECT_EQ(answer.value.as_string().rfind(refused, 0), 0u) << answer.value.as_string();
    }
  }
  EXPECT_EQ(bodies.load(), accepted);
}

TEST_F(Host, ManyAsyncCallsOnOneWorkerWaitForEachOtherWithoutStarving) {
  // The new host starts over the same folder while the fixture's first host is still there; the
  // assignment then destroys the first.
  host_ = start(RuntimeOptions{.workers = 1});
  constexpr int kCalls = 32;
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  host_->add_async("get_scan_summary", job_command(
                                           [&](const std::string& id) -> Result<std::string, std::string> {
                                             // The bodies meet here: each one waits until all 32
                                             // have started, giving up the mutex while it waits.
                                             // If the single worker ran bodies itself, the first
                                             // would block it, `started` would stay at 1, and the
                                             // wait would time out into a rejection.
                                             std::unique_lock lock(mutex);
                                             ++started;
                                             all_started.notify_all();
                                             if (!all_started.wait_for(lock, kGuard, [&] { return started == kCalls; })) {
                                               return Err(std::string("not every body started"));
                                             }
                                             return id;
                                           },
                                           RejectionForm::Plain, kCatalogWorkerStopped));
  // The pieces join into one JSON object; for i = 3 the arguments are {"jobId":"job-3"}.
  for (int i = 0; i < kCalls; ++i) host_->invoke("get_scan_summary", R"({"jobId":"job-)" + std::to_string(i) + "\"}");
  ASSERT_TRUE(host_->wait_idle(kGuard));
  auto got = answers(*host_);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, answer] : got) EXPECT_EQ(answer.kind, "reply") << json::to_text(answer.value);
}

TEST_F(Host, CallsCaughtByShutdownAreStillAnswered) {
  // With one blocking thread, the first call's body occupies the whole pool for as long as the
  // gate is closed, so a second job cannot start.
  host_ = start(RuntimeOptions{.workers = 1, .max_blocking_threads = 1});
  testing::Gate gate;
  testing::Slot<bool> first_started;
  host_->add_async("keep_everything", job_command(
                                          [&](const std::string& id) -> Result<std::string, std::string> {
                                            first_started.set(true);
                                            gate.wait();
                                            return id;
                                          },
                                          RejectionForm::Plain, kFinalizationWorkerStopped));
  std::uint64_t running = host_->invoke("keep_everything", R"({"jobId":"a"})");
  // The second call is made only after the first body is known to be running; otherwise shutdown
  // might cancel the first call instead.
  ASSERT_TRUE(first_started.wait().has_value());
  std::uint64_t queued = host_->invoke("keep_everything", R"({"jobId":"b"})");
  // Whether its task has handed the job over yet or not, shutdown cancels it
  // before it starts: the only pool thread is held by the first call.
  std::thread stopper([&] { host_->app().runtime().shutdown(); });
  auto wait_for_answer = [&](std::uint64_t id) {
    // Polls with a pause of 1 ms, so a missing answer is given up only after at least a minute.
    for (int i = 0; i < 60000; ++i) {
      if (answers(*host_).count(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  bool cancelled_answered = wait_for_answer(queued);
  // Opened only after the wait for the queued call, which shows that its rejection does not depend
  // on the first body ending. It must come before the join, since shutdown may be waiting for that
  // body.
  gate.open();
  stopper.join();
  // Checked only after the join: a fatal assertion returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  ASSERT_TRUE(cancelled_answered);

  // Invoked after shutdown has finished. Its answer is read without any wait, so the host must
  // have written it by the time `invoke` returns.
  std::uint64_t late = host_->invoke("keep_everything", R"({"jobId":"c"})");
  auto got = answers(*host_);
  EXPECT_EQ(got.at(running).kind, "reply");
  ASSERT_EQ(got.at(queued).kind, "reject");
  EXPECT_TRUE(std::regex_match(got.at(queued).value.as_string(),
                               std::regex("The recovery finalization worker stopped: blocking job [0-9]+ was cancelled")))
      << got.at(queued).value.as_string();
  EXPECT_EQ(got.at(late).value, json::Value("Command keep_everything ended without an answer"));
}

TEST_F(Host, EventsFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 1000;
  // A copy of the handle, used by the threads and again after the host is destroyed.
  ApplicationHandle app = host_->app();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([app, t] {
      for (int i = 0; i < kEvents; ++i) {
        // The raw strings keep their backslashes, so the payload carries escaped quotes: thread
        // 2's event 5 is {"thread":2,"seq":5,"text":"a \"quoted\" line"}. A line that was cut or
        // mixed with another would fail to parse or to match below.
        std::string payload = R"({"thread":)" + std::to_string(t) + R"(,"seq":)" + std::to_string(i) +
                              R"(,"text":"a \"quoted\" line"})";
        EXPECT_TRUE(emit_ui_event(app, "scan-progress", payload).ok());
      }
    });
  }
  // Joined before the last event is sent, which guarantees that the filesystem event is the final
  // line.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(emit_ui_event(app, records::FilesystemProgressEvent{"fs-1", "partition-list", std::nullopt}).ok());

  // The next sequence number due from each thread. Threads may interleave freely, but each one's
  // own events must come as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  auto lines = host_->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents + 1));
  // 8 threads with 1000 events each plus the final one make 8001 lines; the loop stops before the
  // last, which is of another kind and is checked on its own.
  for (std::size_t n = 0; n + 1 < lines.size(); ++n) {
    json::Value line = parse_line(lines[n]);
    ASSERT_EQ(*line.find("event"), json::Value("scan-progress"));
    const json::Value& payload = *line.find("payload");
    auto t = payload.find("thread")->as_number().as_unsigned();
    ASSERT_EQ(payload.find("seq")->as_number().as_unsigned(), static_cast<std::uint64_t>(next[t]++));
  }
  json::Value last = parse_line(lines.back());
  EXPECT_EQ(*last.find("event"), json::Value("filesystem-progress"));
  EXPECT_EQ(json::to_text(*last.find("payload")),
            json::to_text(parse_line(records::encode_payload(
                records::FilesystemProgressEvent{"fs-1", "partition-list", std::nullopt}))));

  // The handle outlives the host: emitting through it must then return an error that names the
  // event.
  host_.reset();
  auto after = emit_ui_event(app, "scan-progress", "{}");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "could not emit scan-progress: the application has closed");
}

TEST_F(Host, ResourceDirectoryIsTheExecutablesFolderUnlessNamed) {
  auto exe = platform::Env::real().executable_path();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(resource_directory(host_->app()).value(), platform::parent_directory(exe.value()));
  // The expected path is made canonical first, because the temporary folder may be reached through
  // a symbolic link.
  EXPECT_EQ(host_->data_directory(), platform::Env::real().canonical_path(dir_.path()).value() + "/" +
                                         std::string(kAppIdentifier));

  holven::testing::TempDir other;
  auto named = CommandHost::start(CommandHost::Options{other.path(), nullptr, {}, std::string("/opt/engines")});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(resource_directory(named.value()->app()).value(), "/opt/engines");
}

// A host given its own digests runs exactly the engines placed in its resource
// folder: a file of another content is passed over, and the build's own
// packaged engines are never reached as a fallback.
TEST(EngineLookupSeam, GivenDigestsSearchOnlyTheResourceFolder) {
  holven::testing::TempDir resources;
  holven::testing::TempDir data;
  std::string photorec = resources.write("resources/engines/windows/photorec_win.exe", "#!/bin/sh\nexit 0\n");
  std::string testdisk = resources.write("resources/engines/windows/testdisk_win.exe", "#!/bin/sh\nexit 1\n");
  // The first digest matches the photorec file's content. The second is taken from other text, so
  // the testdisk file is present under its right name but must not be accepted.
  EngineLookup lookup{resources.path(), EngineLookup::Digests{platform::sha256_hex("#!/bin/sh\nexit 0\n"),
                                                              platform::sha256_hex("another engine")}};
  auto host = CommandHost::start(CommandHost::Options{data.path(), nullptr, {}, lookup});
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(packaged_photorec(host.value()->app()), photorec);
  EXPECT_EQ(packaged_testdisk(host.value()->app()), std::nullopt) << testdisk;

  holven::testing::TempDir empty;
  holven::testing::TempDir data2;
  // Same digests, but a folder with no engines in it: even photorec, found a moment ago, must now
  // be missing. The second host gets a data folder of its own because the first is still running.
  lookup.resource_directory = empty.path();
  auto bare = CommandHost::start(CommandHost::Options{data2.path(), nullptr, {}, lookup});
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(packaged_photorec(bare.value()->app()), std::nullopt);
}

// Without a named storage access the storage commands reach this machine;
// the table's rows answer through any host without being registered.
TEST(CommandTable, RowsAreServedAndUnknownNamesRejected) {
  holven::testing::TempDir data;
  auto host = CommandHost::start(CommandHost::Options{data.path(), nullptr, {}, {}});
  ASSERT_TRUE(host.ok()) << host.error();
  std::uint64_t known = host.value()->invoke("resolve_source_volume", R"({"request":{"sourcePath":"relative"}})");
  std::uint64_t unknown = host.value()->invoke("Resolve_source_volume", "{}");
  auto all = answers(*host.value());
  // Indexing the map adds an empty answer for an id that has none, so a missing answer shows up as
  // a failed comparison, not as an exception.
  EXPECT_EQ(all[known].kind, "reject");
  EXPECT_EQ(all[known].value, json::Value("The selected source path must be absolute"));
  EXPECT_EQ(all[unknown].value, json::Value("Command Resolve_source_volume not found"));
}

}  // namespace
}  // namespace holven::shell
