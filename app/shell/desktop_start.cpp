/*
 * Finds and loads the window module that lies beside the executable, and ends the process when the
 * desktop cannot start. Each loading step returns its own error text, so the caller can tell which
 * one failed.
 */
#include "app/shell/desktop_start.h"

#include <unistd.h>

#include <cstdio>

#include "platform/loadable_module.h"

namespace holven::shell {

Result<std::string, std::string> window_module_path(platform::Env& env) {
  // Resolving the link gives the real file, so a program started through a symlink in another
  // folder still looks beside its actual binary.
  auto executable = env.canonical_path("/proc/self/exe");
  if (!executable.ok()) return Err("the executable's own path could not be read: " + executable.error().message);
  return platform::join_path(platform::parent_directory(executable.value()), std::string(kWindowModuleName));
}

Result<WindowEntry, std::string> load_window_entry(platform::Env& env) {
  HOLVEN_TRY_ASSIGN(std::string path, window_module_path(env));
  auto code = platform::open_own_code(path, env.effective_user_id());
  if (!code.ok()) return Err("the window module " + code.error().text() + ": not loaded");
  auto module = platform::load_module(code.value());
  if (!module.ok()) return Err("the window module " + path + " could not be loaded: " + module.error());
  auto entry = module.value().symbol(std::string(kWindowEntryName));
  if (!entry.ok()) return Err("the window module " + path + " has no entry: " + entry.error());
  // The cast checks nothing: the module's exported function must have exactly the WindowEntry
  // signature.
  return reinterpret_cast<WindowEntry>(entry.value());
}

void end_process(int code) {
  // _exit runs no exit handlers or static destructors and does not flush stdio, so buffered output
  // would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void fail_desktop_start(std::string_view description) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "Holvenmarsh desktop runtime failed: %.*s\n", static_cast<int>(description.size()),
               description.data());
  end_process(kStartupFailureExit);
}

}  // namespace holven::shell
