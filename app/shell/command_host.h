// CommandHost: the shell without a window. It runs set-up on a data folder it
// is given, serves the application's command table (plus any handler a test
// adds), and calls them as the page would: a synchronous handler answers
// before invoke returns; an asynchronous one runs as a task on the runtime.
// Every answer and every event is kept as one JSON line:
//   {"id":<call>,"command":"<name>","reply":<json>}
//   {"id":<call>,"command":"<name>","reject":<json>}
//   {"event":"<name>","payload":<json>}
// A name is matched byte for byte; any other is rejected with
// "Command <name> not found".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/application.h"
#include "app/runtime/event_sink.h"
#include "app/runtime/invocation.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

class CommandHost {
 public:
  using Handler = std::function<void(Invocation, const ApplicationHandle&)>;

  struct Options {
    std::string data_home;  // stands for XDG_DATA_HOME: the data folder lies below it
    platform::Env* env = nullptr;  // the OS seam; the real one when null
    RuntimeOptions runtime;
    EngineLookup engines;
    std::optional<storage::StorageAccess> storage;  // none: the real machine
  };

  // Fails with set-up's message.
  static Result<std::unique_ptr<CommandHost>, std::string> start(Options options);
  // Shuts the runtime down (queued blocking jobs are cancelled, running ones
  // waited for) and closes the event sink.
  ~CommandHost();
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  // Handlers beside the table's rows (a name of the table is shadowed).
  void add_sync(std::string name, Handler handler);
  void add_async(std::string name, Handler handler);

  // Calls `command` with the named arguments `arguments_json` (a JSON
  // object); returns the call's id, as found in its answer line.
  std::uint64_t invoke(std::string_view command, std::string_view arguments_json);
  // The same with a raw-bytes payload, from which no argument can be read.
  std::uint64_t invoke_bytes(std::string_view command);

  // Waits for every task, blocking job and named thread; false when `guard`
  // ran out first.
  bool wait_idle(std::chrono::milliseconds guard = std::chrono::seconds(60));

  std::vector<std::string> lines() const { return sink_->lines(); }
  const ApplicationHandle& app() const { return app_; }
  const std::string& data_directory() const { return data_directory_; }

 private:
  struct Entry {
    bool async = false;
    Handler handler;
  };
  CommandHost(std::shared_ptr<RecordingSink> sink, ApplicationHandle app, std::string data_directory);
  std::optional<Entry> find(std::string_view command) const;
  std::uint64_t next_id();
  std::uint64_t invoke_args(std::string_view command, records::CommandArgs args);

  std::shared_ptr<RecordingSink> sink_;
  ApplicationHandle app_;
  std::string data_directory_;
  mutable std::mutex table_mutex_;
  std::map<std::string, Entry, std::less<>> table_;
  std::uint64_t next_call_ = 1;
};

}  // namespace holven::shell
