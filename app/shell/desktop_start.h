// How the executable starts the desktop. The window (GTK, WebKitGTK and the
// libraries they bring, some 170 shared objects) lives in a module of its
// own, "holvenmarsh-window.so" beside the executable, loaded only when the
// executable starts the desktop: its broker mode, the same executable, then
// maps none of them.
//
// The module carries its own copy of the application's code, bound to
// itself and exporting only its entry: the desktop runs wholly on the
// module's copy (its caches, singletons and process-wide state), the
// executable's copy runs broker mode only. The executable touches nothing of
// its own copy before handing over but the broker switch and the loading.
//
// A start-up that fails says so in one line on stderr and ends the process
// with kStartupFailureExit.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

inline constexpr int kStartupFailureExit = 101;
inline constexpr std::string_view kWindowModuleName = "holvenmarsh-window.so";
// The module's one exported symbol: int holvenmarsh_window_main(int argc, char** argv).
inline constexpr std::string_view kWindowEntryName = "holvenmarsh_window_main";
using WindowEntry = int (*)(int argc, char** argv);

// The module beside the executable's resolved file.
Result<std::string, std::string> window_module_path(platform::Env& env);
// The module judged as our own code (platform::open_own_code: nobody but the
// person and root may change it or swap it), loaded through the judged
// descriptor, and its entry found; the failure names the module's path and
// why it was refused, or the loader's reason.
Result<WindowEntry, std::string> load_window_entry(platform::Env& env);

// Output flushed, then _exit(code): workers that may still run must not race
// the static destructors.
[[noreturn]] void end_process(int code);
// "Holvenmarsh desktop runtime failed: <description>" and kStartupFailureExit.
[[noreturn]] void fail_desktop_start(std::string_view description);

}  // namespace holven::shell
