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

#include "app/runtime/event_sink.h"
#include "app/runtime/managed_state.h"
#include "app/runtime/task_runtime.h"
#include "app/storage/storage_access.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

// Where the packaged engines are looked for and what they must hash to.
struct EngineLookup {
  // None: the folder of the running executable, asked anew on every call.
  std::optional<std::string> resource_directory;
  // Given: the expected SHA-256 digests (lower-case hexadecimal) in place of
  // this build's, and only the resource directory is searched (no build-tree
  // fallback), so a test host runs exactly the engines it placed there.
  struct Digests {
    std::string photorec;
    std::string testdisk;
  };
  std::optional<Digests> digests;
};

struct ApplicationOptions {
  RuntimeOptions runtime;
  EngineLookup engines;
  // How the storage commands reach the machine; none: the real machine
  // through the application's Env.
  std::optional<storage::StorageAccess> storage;
};

class ApplicationCore {
 public:
  // `env` outlives the core unless `env_owner` keeps it alive.
  ApplicationCore(platform::Env& env, std::shared_ptr<platform::Env> env_owner, std::shared_ptr<EventSink> sink,
                  ApplicationOptions options);
  ~ApplicationCore();

  platform::Env& env() const { return env_; }
  // What keeps env() alive; none when it lives for the process. A thread
  // that may outlive the core holds it.
  std::shared_ptr<platform::Env> env_owner() const { return env_owner_; }
  TaskRuntime& runtime() { return runtime_; }
  ManagedState& state() { return state_; }
  const EngineLookup& engine_lookup() const { return engines_; }
  const std::optional<storage::StorageAccess>& storage_override() const { return storage_; }

  // The sink while open, else null.
  std::shared_ptr<EventSink> sink() const;
  // From now on events are refused.
  void close_sink();

 private:
  std::shared_ptr<platform::Env> env_owner_;  // destroyed last
  platform::Env& env_;
  EngineLookup engines_;
  std::optional<storage::StorageAccess> storage_;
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

// The storage access every storage-reaching command uses: the one the
// application was given, else the real machine through its Env.
storage::StorageAccess storage_access(const ApplicationHandle& app);

// The packaged, digest-verified engines as the application's engine lookup
// finds them; none when no accepted file is found.
std::optional<std::string> packaged_photorec(const ApplicationHandle& app);
std::optional<std::string> packaged_testdisk(const ApplicationHandle& app);

}  // namespace holven::shell
