// A headless host for the filesystem-analysis commands over a made-up
// machine: its data folder lies on one listed USB volume, and destinations
// can be made on another, so the destination checks see listed volumes.
// Calls wait for their one answer; events are read back from the host's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis::testing {

struct Answer {
  std::string kind;  // "reply" or "reject"
  json::Value value;
};

// A machine with a USB disk 1 (E:, holding the data folder) and USB disk 2 (F:).
struct TwoUsbMachine {
  storage::fixture::Machine machine;
  std::string data_volume;  // E:'s mount folder
  std::string other_volume;  // F:'s mount folder

  TwoUsbMachine() {
    machine.add_usb_disk(1);
    data_volume = machine.add_usb_volume('E').platform.mount_path;
    machine.add_usb_disk(2);
    other_volume = machine.add_usb_volume('F').platform.mount_path;
  }
};

class FilesystemHost {
 public:
  // `env`, when given, stands between the host and the machine's Env.
  explicit FilesystemHost(storage::fixture::Machine& machine, const std::string& data_home,
                          shell::EngineLookup engines = {}, platform::Env* env = nullptr) {
    storage::StorageAccess access = machine.access();
    if (env != nullptr) access.env = env;
    auto started = shell::CommandHost::start(
        {data_home, env != nullptr ? env : &machine.env, {}, std::move(engines), std::move(access)});
    if (!started.ok()) throw std::runtime_error(started.error());
    host_ = std::move(started).value();
  }

  // Calls `command`; a sync command answers before invoke returns. The
  // inventory files are not rewritten here: a running worker may be reading them.
  Answer call(const std::string& command, const std::string& arguments) {
    std::uint64_t id = host_->invoke(command, arguments);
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

  // Every payload of event `name` so far.
  std::vector<json::Value> events(const std::string& name) const {
    std::vector<json::Value> out;
    for (const std::string& line : host_->lines()) {
      auto parsed = json::parse_value(line);
      if (!parsed.ok()) continue;
      const json::Value* event = parsed.value().find("event");
      if (event == nullptr || !event->is_string() || event->as_string() != name) continue;
      if (const json::Value* payload = parsed.value().find("payload")) out.push_back(*payload);
    }
    return out;
  }

  // Waits for the one completion event `name` of `job_id` and for every worker.
  json::Value completion(const std::string& name, const std::string& job_id) {
    EXPECT_TRUE(host_->wait_idle(std::chrono::seconds(120)));
    json::Value found;
    int count = 0;
    for (const json::Value& payload : events(name)) {
      const json::Value* id = payload.find("jobId");
      if (id != nullptr && id->as_string() == job_id) {
        found = payload;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << name << " for " << job_id;
    return found;
  }

  shell::AppState state() const { return host_->app().state("test").value(); }
  shell::CommandHost& host() { return *host_; }
  const std::string& data_directory() const { return host_->data_directory(); }

  std::optional<catalog::ScanJob> job(const std::string& id) const {
    auto conn = state().catalog->lock();
    auto got = catalog::get_job(**conn, id);
    return got.ok() ? got.value() : std::nullopt;
  }

 private:
  std::unique_ptr<shell::CommandHost> host_;
};

inline std::string json_text(const std::string& text) { return json::to_text(json::Value(text)); }

inline std::string image_request(const std::string& path, const std::string& extra = "") {
  return "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" + json_text(path) + "}" + extra + "}}";
}

inline std::string undelete_request(const std::string& job, const std::string& candidate,
                                    const std::string& destination) {
  return "{\"request\":{\"analysisJobId\":" + json_text(job) + ",\"candidateId\":" + json_text(candidate) +
         ",\"destinationPath\":" + json_text(destination) + "}}";
}

// The message of a rejection (plain text or a CommandError), or "".
inline std::string rejection_message(const Answer& a) {
  if (a.kind != "reject") return "";
  if (a.value.is_string()) return a.value.as_string();
  const json::Value* message = a.value.find("message");
  return message != nullptr ? message->as_string() : "";
}
inline std::string rejection_code(const Answer& a) {
  if (a.kind != "reject" || a.value.is_string()) return "";
  const json::Value* code = a.value.find("code");
  return code != nullptr ? code->as_string() : "";
}

}  // namespace holven::analysis::testing
