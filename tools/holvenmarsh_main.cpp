// The application's executable: the desktop window, or, started with
// "--privileged-broker", the one-shot elevated broker.
#include "app/main/command_table.h"
#include "app/shell/gtk/desktop_main.h"

namespace {

// The window's page calls reach the one command table: a sync row answers on
// the window's thread, an async row in a task of the runtime.
bool dispatch(holven::shell::Invocation& invocation, const holven::shell::ApplicationHandle& app) {
  const holven::commands::CommandRow* row = holven::commands::find_command(invocation.command);
  if (row == nullptr) return false;
  if (row->mode == holven::commands::CommandMode::Sync) {
    row->body(std::move(invocation), app);
  } else {
    app.runtime().spawn([body = row->body, call = std::move(invocation), app]() mutable { body(std::move(call), app); });
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  holven::shell::gtk::desktop_main(argc, argv, dispatch);
}
