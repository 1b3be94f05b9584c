// A headless host over a made-up machine (fixture inventory, folders standing
// for mounts) for the job commands: calls that wait for their one answer, and
// direct access to the host's catalog and registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/catalog/jobs.h"
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::testing {

struct Answer {
  std::string kind;  // "reply" or "reject"
  json::Value value;
};

class JobsHost {
 public:
  explicit JobsHost(storage::fixture::Machine& machine, platform::Env* env = nullptr) : machine_(machine) {
    storage::StorageAccess access = machine.access();
    if (env != nullptr) access.env = env;
    auto started = shell::CommandHost::start({data_.path(), env != nullptr ? env : &machine.env, {}, {}, access});
    if (!started.ok()) throw std::runtime_error(started.error());
    host_ = std::move(started).value();
  }

  // Calls `command` and returns its one answer once every task is idle.
  Answer call(const std::string& command, const std::string& arguments = "{}") {
    machine_.save();
    std::uint64_t id = host_->invoke(command, arguments);
    EXPECT_TRUE(host_->wait_idle());
    for (const std::string& line : host_->lines()) {
      auto parsed = json::parse_value(line);
      if (!parsed.ok()) continue;
      const json::Value* got = parsed.value().find("id");
      if (got == nullptr || got->as_number().as_unsigned() != id) continue;
      for (const char* kind : {"reply", "reject"}) {
        if (const json::Value* v = parsed.value().find(kind)) return Answer{kind, *v};
      }
    }
    ADD_FAILURE() << command << " did not answer";
    return {};
  }
  // The rejection text (a plain string, or a CommandError's message) or "".
  std::string rejection(const std::string& command, const std::string& arguments) {
    Answer a = call(command, arguments);
    if (a.kind != "reject") return "";
    if (a.value.is_string()) return a.value.as_string();
    const json::Value* message = a.value.find("message");
    return message != nullptr ? message->as_string() : "";
  }

  shell::AppState state() const { return host_->app().state("test").value(); }
  const shell::ApplicationHandle& app() const { return host_->app(); }
  shell::CommandHost& host() { return *host_; }

  // A job row, as the start command leaves it (status scanning).
  catalog::ScanJob add_job(const std::string& id, const std::string& source_path, const std::string& kind) {
    auto conn = state().catalog->lock();
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(catalog::create_job(**conn, id, source_path, kind).ok());
    EXPECT_TRUE(catalog::update_job_status(**conn, id, JobStatus::Scanning, std::nullopt).ok());
    return *catalog::get_job(**conn, id).value();
  }
  std::optional<catalog::ScanJob> job(const std::string& id) const {
    auto conn = state().catalog->lock();
    EXPECT_TRUE(conn.ok());
    auto got = catalog::get_job(**conn, id);
    EXPECT_TRUE(got.ok());
    return got.ok() ? got.value() : std::nullopt;
  }

 private:
  storage::fixture::Machine& machine_;
  holven::testing::TempDir data_;
  std::unique_ptr<shell::CommandHost> host_;
};

inline std::string job_args(const std::string& job_id) {
  return "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}";
}

}  // namespace holven::jobs::testing
