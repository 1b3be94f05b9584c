// CommandHostClient: a headless command host that a test calls as the page
// would and whose answers it reads back: a call returns its one answer (the
// line whose "id" is the call's), events are read from the host's lines.
// The folders' fixtures differ in what a call does around the invoke
// (rewrite an inventory first, wait for every task before reading); those
// are settings here, so each fixture keeps its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/command_host.h"
#include "src/json/value.h"
#include "tests/support/temp_dir.h"

namespace holven::storage::fixture {
class Machine;
}

namespace holven::testing {

struct Answer {
  std::string kind;  // "reply" or "reject"
  json::Value value;
  std::string line;  // the whole answer line, as the host wrote it
};

// The message of a rejection (plain text, or a CommandError's message), or "".
std::string rejection_message(const Answer& a);
// The code of a CommandError rejection, or "".
std::string rejection_code(const Answer& a);

// A host over the made-up `machine` (its inventory, folders standing for its
// mounts); `env`, when given, stands between the host and the machine's Env.
shell::CommandHost::Options machine_host_options(storage::fixture::Machine& machine, std::string data_home = "",
                                                 shell::EngineLookup engines = {}, platform::Env* env = nullptr);

class CommandHostClient {
 public:
  struct Calls {
    // Runs before each invoke (e.g. writing out an inventory the test changed).
    std::function<void()> before;
    // How long each call waits for every task to end before its answer is
    // read; none: read at once, as a sync command answers before invoke returns.
    std::optional<std::chrono::milliseconds> settle;
  };

  // Starts the host; an empty `options.data_home` is a temporary folder of
  // this client's own. Throws set-up's message.
  explicit CommandHostClient(shell::CommandHost::Options options, Calls calls = {});

  // Calls `command` and returns its one answer (a test failure when none).
  Answer call(const std::string& command, const std::string& arguments = "{}");
  // Calls `command` as `call` does and returns the call's id.
  std::uint64_t invoke(const std::string& command, const std::string& arguments);
  // The answer of call `id`, once written.
  std::optional<Answer> answer(std::uint64_t id) const;
  // Every payload of event `name` so far.
  std::vector<json::Value> events(const std::string& name) const;

  shell::AppState state() const;
  const shell::ApplicationHandle& app() const { return host_->app(); }
  shell::CommandHost& host() { return *host_; }
  const std::string& data_directory() const { return host_->data_directory(); }

 private:
  std::unique_ptr<TempDir> own_data_;
  Calls calls_;
  std::unique_ptr<shell::CommandHost> host_;
};

}  // namespace holven::testing
