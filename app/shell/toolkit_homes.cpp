#include "app/shell/toolkit_homes.h"

#include <vector>

#include "app/shell/setup.h"
#include "platform/private_folder.h"

namespace holven::shell {
namespace {

// The paths `value` gives: itself when absolute, and each one after a "="
// (an address such as "unix:path=/run/user/1000/bus,guid=..."), up to a
// "," or ";".
std::vector<std::string> paths_named_by(const std::string& value) {
  std::vector<std::string> paths;
  auto take = [&](std::size_t at) {
    const std::size_t end = value.find_first_of(",;", at);
    paths.push_back(value.substr(at, end == std::string::npos ? std::string::npos : end - at));
  };
  if (value.starts_with('/')) take(0);
  for (std::size_t at = value.find("=/"); at != std::string::npos; at = value.find("=/", at + 1)) take(at + 1);
  return paths;
}

// True when `value` names `folder` or a path in it, however spelt (doubled
// slashes, "." and ".." levels, a link to it): the resolved form of the
// path, or of a level above it, is the folder's.
bool names_path_in(platform::Env& env, const std::string& value, const std::string& folder) {
  const auto resolved_folder = env.canonical_path(folder);
  if (!resolved_folder.ok()) return false;
  for (std::string path : paths_named_by(value)) {
    while (!path.empty()) {
      const auto resolved = env.canonical_path(path);
      if (resolved.ok() && resolved.value() == resolved_folder.value()) return true;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      const auto slash = path.rfind('/');
      if (slash == std::string::npos || path == "/") break;
      path.resize(slash == 0 ? 1 : slash);
    }
  }
  return false;
}

// The runtime folder's changes (see the header).
void runtime_changes(platform::Env& env, bool accepted, const std::optional<std::string>& instance_folder,
                     ToolkitHomes& homes) {
  const auto runtime = env.environment_variable("XDG_RUNTIME_DIR");
  if (!runtime || accepted) return;
  homes.changes.push_back({"XDG_RUNTIME_DIR", instance_folder});
  for (const char* variable : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const auto value = env.environment_variable(variable);
    if (value && names_path_in(env, *value, *runtime)) homes.changes.push_back({variable, std::nullopt});
  }
}

// One home the window's libraries read back what is kept there from: the
// variable that names it, where it lies below HOME when unset, the folder
// of the data folder that replaces it, and the words that name it.
struct Home {
  const char* variable;
  const char* below_home;
  std::string_view replacement;
  const char* name;  // "the cache home"
  const char* use;   // "the window's caches go to"
};

// The home's change, or the line the start is refused with.
Result<void, std::string> home_changes(platform::Env& env, std::uint32_t uid, const Home& home,
                                       const std::optional<std::string>& data_folder, ToolkitHomes& homes) {
  const auto folder = user_folder(env, home.variable, home.below_home);
  if (!folder) return {};
  auto judged = platform::judge_home(*folder, uid);
  if (judged.ok()) return {};
  const std::string refused = std::string(home.name) + " is not used: " + judged.error().text();
  if (!data_folder) return Err(refused + "; there is no private folder to put in its place");
  HOLVEN_TRY(set_aside_unless_ours(env, *data_folder, std::string(home.replacement), true, homes.notes));
  auto made = platform::make_private_folder(platform::join_path(*data_folder, std::string(home.replacement)), uid);
  if (!made.ok()) return Err(refused + "; no private one could be made: " + made.error().text());
  homes.changes.push_back({home.variable, made.value()});
  homes.notes.push_back(refused + "; " + home.use + " " + made.value());
  return {};
}

}  // namespace

Result<ToolkitHomes, std::string> toolkit_homes(platform::Env& env, bool runtime_dir_accepted,
                                                const std::optional<std::string>& instance_folder,
                                                const std::optional<std::string>& data_folder) {
  const std::uint32_t uid = env.effective_user_id();
  ToolkitHomes homes;
  runtime_changes(env, runtime_dir_accepted, instance_folder, homes);
  HOLVEN_TRY(home_changes(env, uid,
                          {"XDG_CACHE_HOME", ".cache", kToolkitCacheFolderName, "the cache home",
                           "the window's caches go to"},
                          data_folder, homes));
  HOLVEN_TRY(home_changes(env, uid,
                          {"XDG_CONFIG_HOME", ".config", kToolkitConfigFolderName, "the config home",
                           "the window's settings come from"},
                          data_folder, homes));
  return homes;
}

}  // namespace holven::shell
