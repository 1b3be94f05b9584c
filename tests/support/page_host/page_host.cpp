// The application as shipped (desktop_main over the real command table), but
// showing a test's page copy (HOLVEN_TEST_PAGE_DIR) and answering its beacons
// into HOLVEN_TEST_BEACON_LOG (tests/support/beacon_log.h).
//
// HOLVEN_TEST_REPLY_AFTER_JOB=<command>: that command's reply (a job id) is
// held until the job's worker has left the operation registry. A worker
// sends its completion event before it leaves, and events and replies reach
// the page in the order they are posted, so the page sees the job end before
// the command answers: the order a fast job can take on a busy machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/main/dispatch.h"
#include "app/runtime/operation_registry.h"
#include "app/shell/gtk/desktop_main.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/beacon_log.h"

namespace {

using namespace std::chrono_literals;

bool job_running(const holven::shell::ApplicationHandle& app, const std::string& job);

class ReplyAfterJob final : public holven::shell::Responder {
 public:
  ReplyAfterJob(holven::shell::ReplyHandle reply, holven::shell::ApplicationHandle app)
      : reply_(std::move(reply)), app_(std::move(app)) {}

  void reply(std::string json_text) override {
    auto id = holven::json::parse_value(json_text);
    std::string job = id.ok() && id.value().is_string() ? id.value().as_string() : "";
    std::thread([reply = std::move(reply_), app = app_, job, text = std::move(json_text)]() mutable {
      // Bounded, so a job that never ends still gets its answer.
      for (auto until = std::chrono::steady_clock::now() + 10min;
           !job.empty() && std::chrono::steady_clock::now() < until && job_running(app, job);) {
        std::this_thread::sleep_for(20ms);
      }
      std::move(reply).reply(std::move(text));
    }).detach();
  }
  void reject(holven::json::Value value) override { std::move(reply_).reject(std::move(value)); }

 private:
  holven::shell::ReplyHandle reply_;
  holven::shell::ApplicationHandle app_;
};

bool job_running(const holven::shell::ApplicationHandle& app, const std::string& job) {
  auto state = app.state("page host");
  if (!state.ok()) return false;
  auto registry = state.value().operations->lock();
  return registry.ok() && (*registry)->contains(job);
}

// Every `every` while the operation `key` runs, `name` with `payload`.
void emit_while_running(const holven::shell::ApplicationHandle& app, std::string key, std::string name,
                        std::string payload, std::chrono::milliseconds every) {
  std::thread([=] {
    // The operation registers itself a little after its command starts.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !job_running(app, key) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    while (job_running(app, key)) {
      (void)holven::shell::emit_ui_event(app, name, payload);
      std::this_thread::sleep_for(every);
    }
  }).detach();
}

std::string quoted(const std::string& text) { return holven::json::to_text(holven::json::Value(text)); }

class ProgressEvery final : public holven::shell::Responder {
 public:
  ProgressEvery(holven::shell::ReplyHandle reply, holven::shell::ApplicationHandle app, std::chrono::milliseconds every)
      : reply_(std::move(reply)), app_(std::move(app)), every_(every) {}

  void reply(std::string json_text) override {
    auto id = holven::json::parse_value(json_text);
    if (id.ok() && id.value().is_string()) {
      const std::string& job = id.value().as_string();
      emit_while_running(app_, job, "scan-progress",
                         "{\"jobId\":" + quoted(job) +
                             ",\"progress\":{\"phase\":null,\"scannedEntries\":null,\"discoveredItems\":null,"
                             "\"currentPath\":null,\"processedBytes\":null,\"totalBytes\":null,"
                             "\"fraction\":null,\"estimatedRemainingMs\":null}}",
                         every_);
    }
    std::move(reply_).reply(std::move(json_text));
  }
  void reject(holven::json::Value value) override { std::move(reply_).reject(std::move(value)); }

 private:
  holven::shell::ReplyHandle reply_;
  holven::shell::ApplicationHandle app_;
  std::chrono::milliseconds every_;
};

// The scan job a "recover_selected" call names, or empty.
std::string recovered_job(const holven::shell::Invocation& call) {
  auto request = call.args.argument(call.command, "request");
  if (!request.ok() || !request.value()->is_object()) return "";
  const holven::json::Value* job = request.value()->find("jobId");
  return job && job->is_string() ? job->as_string() : "";
}

}  // namespace

int main(int argc, char** argv) {
  holven::shell::gtk::PageOptions page;
  if (const char* folder = std::getenv("HOLVEN_TEST_PAGE_DIR")) page.folder = folder;
  if (const char* log = std::getenv("HOLVEN_TEST_BEACON_LOG")) page.route = holven::testing::beacon_route(log);
  holven::shell::gtk::CommandDispatcher dispatcher = holven::commands::dispatch_command;
  if (const char* every = std::getenv("HOLVEN_TEST_PROGRESS_EVERY_MS")) {
    dispatcher = [ms = std::chrono::milliseconds(std::atol(every))](holven::shell::Invocation& call,
                                                                    const holven::shell::ApplicationHandle& app) {
      if (call.command == "start_scan") {
        call.reply =
            holven::shell::ReplyHandle(call.command, std::make_shared<ProgressEvery>(std::move(call.reply), app, ms));
      }
      if (std::string job = call.command == "recover_selected" ? recovered_job(call) : ""; !job.empty()) {
        emit_while_running(app, holven::jobs::recovery_key(job), "recovery-progress",
                           "{\"jobId\":" + quoted(job) +
                               ",\"completed\":null,\"total\":null,\"bytesWritten\":null,\"totalBytes\":null,"
                               "\"itemId\":null,\"displayName\":null}",
                           ms);
      }
      return holven::commands::dispatch_command(call, app);
    };
  }
  if (const char* held = std::getenv("HOLVEN_TEST_REPLY_AFTER_JOB")) {
    dispatcher = [command = std::string(held)](holven::shell::Invocation& call,
                                               const holven::shell::ApplicationHandle& app) {
      if (call.command == command) {
        call.reply = holven::shell::ReplyHandle(call.command, std::make_shared<ReplyAfterJob>(std::move(call.reply), app));
      }
      return holven::commands::dispatch_command(call, app);
    };
  }
  if (std::getenv("HOLVEN_TEST_LOG_COMMANDS") != nullptr) {
    // Each command's name on standard error as the window takes it, for a
    // test to see what the page asked of the window's thread, and when.
    dispatcher = [inner = std::move(dispatcher)](holven::shell::Invocation& call,
                                                 const holven::shell::ApplicationHandle& app) {
      std::fprintf(stderr, "holven-test-command %s\n", call.command.c_str());
      std::fflush(stderr);
      return inner(call, app);
    };
  }
  holven::shell::gtk::desktop_main(argc, argv, std::move(dispatcher), std::move(page));
}
