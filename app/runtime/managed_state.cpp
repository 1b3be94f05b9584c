/*
 * Holds the application state in one mutex-guarded slot that is filled once, copied out for
 * commands and emptied at shutdown.
 */
#include "app/runtime/managed_state.h"

namespace holven::shell {

Result<void, std::string> ManagedState::manage(AppState state) {
  std::lock_guard lock(mutex_);
  // Tests registered_ rather than state_, so the slot stays closed to a second registration even
  // after release().
  if (registered_) return Err(std::string("the application state is already registered"));
  state_.emplace(std::move(state));
  registered_ = true;
  return {};
}

Result<AppState, std::string> ManagedState::get(std::string_view command) const {
  std::lock_guard lock(mutex_);
  if (!state_.has_value()) {
    return Err("command " + std::string(command) + " needs the application state, but none is registered");
  }
  return *state_;
}

void ManagedState::release() {
  // Outlives the lock below, so the handles are dropped after the mutex is free.
  std::optional<AppState> released;
  std::lock_guard lock(mutex_);
  released.swap(state_);
}

}  // namespace holven::shell
