// ManagedState: the shell's slot for the application state. Set-up registers
// one AppState, once; commands read copies of it from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/app_state.h"
#include "base/result.h"

namespace holven::shell {

class ManagedState {
 public:
  // Fails when a state is already registered; the first one stays.
  Result<void, std::string> manage(AppState state);
  // A copy of the registered state, or
  // "command <name> needs the application state, but none is registered".
  Result<AppState, std::string> get(std::string_view command) const;
  // Releases the registered state (the host's shutdown, after all work ended).
  void release();

 private:
  mutable std::mutex mutex_;
  std::optional<AppState> state_;
  bool registered_ = false;
};

}  // namespace holven::shell
