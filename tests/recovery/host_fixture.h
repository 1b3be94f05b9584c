// The recovery tests through the headless host and its command table: a
// made-up machine whose inventory puts the scanned folder on a USB stick and
// the destination on the startup disk, a folder job bound to that stick, and
// helpers to call a command and read its answer.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/catalog/bindings.h"
#include "app/shell/command_host.h"
#include "app/storage/source_resolution.h"
#include "src/json/document.h"
#include "src/json/writer.h"
#include "tests/recovery/recovery_fixture.h"
#include "tests/support/command_host_client.h"
#include "tests/support/source_fixture.h"

namespace holven::jobs::testing {

struct Answer {
  bool replied = false;
  json::Value value;  // the reply, or the rejection
  std::string text;   // the whole answer line
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() : HostTest(platform::Env::real()) {}
  // Every call of the host, and of `env`, goes through `base`.
  explicit HostTest(platform::Env& base) : env(base) {
    machine.add_startup_disk();
    machine.add_startup_volume('C', true);
    machine.add_usb_disk(1);
    machine.add_usb_volume('E');
    storage = machine.access();
    storage.env = &env;
    source = fs::canonical(machine.mount("e")).string() + "/photos";
    fs::create_directory(source);
    destination = fs::canonical(machine.mount("c")).string() + "/recovered";
    fs::create_directory(destination);
    env.watched = source;
    client = std::make_unique<holven::testing::CommandHostClient>(
        shell::CommandHost::Options{data.path(), &env, {}, {}, storage},
        holven::testing::CommandHostClient::Calls{{}, std::chrono::seconds(60)});
    host = &client->host();
    state = host->app().state("tests").value();
    add_folder_job(kJob, source);
  }

  static constexpr const char* kJob = "scan-0000000000001-0000001a-00000001";

  template <class F>
  auto with_catalog(F f) {
    auto guard = state.catalog->lock();
    if (!guard.ok()) throw std::runtime_error("catalog poisoned");
    return f(**guard);
  }

  // A quick-scan job of `folder`, bound to the medium and volume under it.
  void add_folder_job(const std::string& id, const std::string& folder) {
    auto resolved = must(storage::resolve_folder_volume(storage, folder));
    const auto& v = resolved.volume;
    with_catalog([&](catalog::Connection& c) {
      must(catalog::create_job(c, id, folder, "folder"));
      must(catalog::bind_source_media_identity(c, id, *v.media_identity, *v.media_capacity_bytes));
      must(catalog::bind_source_volume_identity(c, id, *v.volume_uuid, *v.page.capacity_bytes));
      must(catalog::update_job_status(c, id, JobStatus::Ready, std::nullopt));
    });
  }

  // Writes <folder>/<name> and adds it to the job; returns the item id.
  std::string add_file(const std::string& job, const std::string& folder, const std::string& name,
                       const std::string& bytes, bool recoverable = true) {
    std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    std::string id = "item-" + std::to_string(++items_);
    RecoveryItem item = item_named(id, path, bytes.size());
    item.recoverable = recoverable;
    with_catalog([&](catalog::Connection& c) { must(catalog::insert_results(c, job, {item})); });
    return id;
  }
  std::string add_file(const std::string& name, const std::string& bytes, bool recoverable = true) {
    return add_file(kJob, source, name, bytes, recoverable);
  }

  static std::string explicit_request(const std::string& job, const std::vector<std::string>& ids,
                                      const std::string& destination_path) {
    json::Writer w;
    w.begin_object().key("request").begin_object().member("jobId", job).key("selection").begin_object();
    w.member("kind", "explicit").member("ids", ids).end_object();
    w.member("destinationPath", destination_path).end_object().end_object();
    return w.take();
  }

  // Calls `command` and waits for every task and job it started.
  Answer call(const std::string& command, const std::string& arguments) {
    return answer(client->invoke(command, arguments));
  }

  Answer answer(std::uint64_t id) {
    std::optional<holven::testing::Answer> got = client->answer(id);
    if (!got) {
      ADD_FAILURE() << "no answer to call " << id;
      return {};
    }
    return Answer{got->kind == "reply", std::move(got->value), std::move(got->line)};
  }

  // The message of a CommandError rejection.
  static std::string message_of(const Answer& a) {
    if (a.replied || !a.value.is_object() || a.value.find("message") == nullptr) return "<not a rejection>";
    return a.value.find("message")->as_string();
  }

  std::vector<std::string> events_named(const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& line : host->lines()) {
      if (line.starts_with("{\"event\":\"" + name + "\"")) out.push_back(line);
    }
    return out;
  }

  catalog::ScanJob job(const std::string& id = kJob) {
    return with_catalog([&](catalog::Connection& c) { return *must(catalog::get_job(c, id)); });
  }
  catalog::RecoverySummary summary(const std::string& id = kJob) {
    return with_catalog([&](catalog::Connection& c) { return must(catalog::summarize_recovery(c, id)); });
  }
  bool registered(const std::string& job_id = kJob) {
    auto registry = state.operations->lock();
    return (*registry)->contains(recovery_key(job_id));
  }

  TempDir data;
  storage::fixture::Machine machine;
  RecoveryEnv env;
  storage::StorageAccess storage;
  std::string source;
  std::string destination;
  std::unique_ptr<holven::testing::CommandHostClient> client;
  shell::CommandHost* host = nullptr;  // client's
  shell::AppState state;

 private:
  int items_ = 0;
};

}  // namespace holven::jobs::testing
