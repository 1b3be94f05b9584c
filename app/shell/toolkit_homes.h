// The homes the window's libraries find through the environment: GDK's
// Wayland back end and the WebKit processes connect to the compositor in
// $XDG_RUNTIME_DIR (and GLib finds the session bus there), and GLib, Mesa's
// shader cache and fontconfig keep and read back caches in $XDG_CACHE_HOME
// (else ~/.cache), and GTK reads its settings in $XDG_CONFIG_HOME (else
// ~/.config), whose "gtk-modules" it loads into the process. Whoever
// controls such a folder gets the window, or plants what those libraries
// read, or code they run. So the libraries are given only homes that
// passed our own checks, before any of them starts:
//   - the runtime folder when single instance accepted it
//     (platform::private_runtime_dir; its verdict is passed on, not made
//     again: `InstancePaths::in_runtime_dir`); a set one it refused is replaced by
//     the private instance folder under the data folder (unset when there is
//     none), and WAYLAND_DISPLAY or DBUS_SESSION_BUS_ADDRESS naming a path in
//     the refused folder is unset (however spelt: its resolved form, or
//     that of a level above the path named, is the refused folder's);
//   - the cache home when platform::judge_home accepts it (every level above
//     it judged, itself a folder of ours or root's that nobody else may
//     write, made when missing); a refused one is replaced by "cache" in the
//     data folder, made private, with one line saying so; without a data
//     folder of ours there is no replacement, and the start is refused;
//   - the config home by the cache home's rule, replaced by "config" in the
//     data folder (made private and empty: the libraries' defaults).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

inline constexpr std::string_view kToolkitCacheFolderName = "cache";
inline constexpr std::string_view kToolkitConfigFolderName = "config";

// One change of the environment: `value` set, or the variable unset (none).
struct HomeChange {
  std::string variable;
  std::optional<std::string> value;
};

struct ToolkitHomes {
  std::vector<HomeChange> changes;
  std::vector<std::string> notes;  // one line each, to print
};

// What to change, read through `env` for its effective uid.
// `runtime_dir_accepted` is single instance's verdict on the set
// $XDG_RUNTIME_DIR (false when it refused it, or is off); `instance_folder`
// the private folder single instance uses under the data folder (none when
// it uses the runtime folder or is off); `data_folder` the private data
// folder (none when it was refused). Fails with the line to print when the
// cache or config home is refused and there is no data folder to hold a
// private one.
Result<ToolkitHomes, std::string> toolkit_homes(platform::Env& env, bool runtime_dir_accepted,
                                                const std::optional<std::string>& instance_folder,
                                                const std::optional<std::string>& data_folder);

}  // namespace holven::shell
