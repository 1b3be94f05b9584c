/*
 * Looks up the command's row, then runs its body in place or hands it to a runtime task.
 */
#include "app/main/dispatch.h"

#include "app/main/command_table.h"

namespace holven::commands {

bool dispatch_command(shell::Invocation& invocation, const shell::ApplicationHandle& app) {
  const CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;
  if (row->mode == CommandMode::Sync) {
    try {
      row->body(std::move(invocation), app);
    } catch (...) {
      // The body's reply handle, dropped while unwinding, has answered.
    }
    return true;
  }
  // The task owns the invocation and a copy of app, since the caller's references may end before
  // it runs.
  app.runtime().spawn([body = row->body, invocation = std::move(invocation), app]() mutable {
    body(std::move(invocation), app);
  });
  return true;
}

}  // namespace holven::commands
