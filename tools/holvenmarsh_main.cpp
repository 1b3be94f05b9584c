// The application's executable: started with "--privileged-broker", the
// one-shot elevated broker; otherwise the desktop, whose window is loaded
// from the module beside this file (app/shell/desktop_start.h), so that
// broker mode never maps the window's libraries.
#include <string>
#include <vector>

#include "app/privileged/broker/broker_mode.h"
#include "app/shell/desktop_start.h"
#include "platform/env.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = holven::broker::run_broker_mode_from_args(arguments)) holven::shell::end_process(*code);
  auto entry = holven::shell::load_window_entry(holven::platform::Env::real());
  if (!entry.ok()) holven::shell::fail_desktop_start(entry.error());
  holven::shell::end_process(entry.value()(argc, argv));
}
