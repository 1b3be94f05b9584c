// ApplicationHandle: the shell's handle on the running application. Copies
// share one core: the OS seam, the task runtime, the managed state and the
// event sink. Workers take a copy for their events; once the shell closes
// the sink, emitting reports an error instead of reaching a page that is gone.
#pragma once

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/event_sink.h"
#include "app/shell/managed_state.h"
#include "app/shell/task_runtime.h"
#include "platform/env.h"
#include "src/core/result.h"

namespace holven::shell {

struct ApplicationOptions {
  RuntimeOptions runtime;
  // Where the packaged engines are looked for; none: the folder of the
  // running executable, asked anew on every call.
  std::optional<std::string> resource_directory;
};

class ApplicationCore {
 public:
  // `env` outlives the core unless `env_owner` keeps it alive.
  ApplicationCore(platform::Env& env, std::shared_ptr<platform::Env> env_owner, std::shared_ptr<EventSink> sink,
                  ApplicationOptions options);
  ~ApplicationCore();

  platform::Env& env() const { return env_; }
  TaskRuntime& runtime() { return runtime_; }
  ManagedState& state() { return state_; }
  const std::optional<std::string>& resource_override() const { return resource_directory_; }

  // The sink while open, else null.
  std::shared_ptr<EventSink> sink() const;
  // From now on events are refused.
  void close_sink();

 private:
  std::shared_ptr<platform::Env> env_owner_;  // destroyed last
  platform::Env& env_;
  std::optional<std::string> resource_directory_;
  mutable std::mutex sink_mutex_;
  std::shared_ptr<EventSink> sink_;
  ManagedState state_;
  TaskRuntime runtime_;  // shut down first, before the state goes
};

class ApplicationHandle {
 public:
  explicit ApplicationHandle(std::shared_ptr<ApplicationCore> core) : core_(std::move(core)) {}

  platform::Env& env() const { return core_->env(); }
  TaskRuntime& runtime() const { return core_->runtime(); }
  ManagedState& managed_state() const { return core_->state(); }
  // A copy of the registered state for `command`.
  Result<AppState, std::string> state(std::string_view command) const { return core_->state().get(command); }
  ApplicationCore& core() const { return *core_; }

 private:
  std::shared_ptr<ApplicationCore> core_;
};

// Sends one event to the page; an error once the sink is gone.
Result<void, std::string> emit_ui_event(const ApplicationHandle& app, std::string_view name, std::string_view payload);

// The same for an event record (its kName and encode_payload).
template <class Event>
  requires requires(const Event& e) {
    { Event::kName } -> std::convertible_to<std::string_view>;
    { encode_payload(e) } -> std::convertible_to<std::string>;
  }
Result<void, std::string> emit_ui_event(const ApplicationHandle& app, const Event& event) {
  return emit_ui_event(app, Event::kName, encode_payload(event));
}

// The folder that holds the application's resource files: the folder of its
// own executable, or what a test host names. Asked anew on every call.
Result<std::string, std::string> resource_directory(const ApplicationHandle& app);

}  // namespace holven::shell
