#include "app/shell/toolkit_homes.h"

#include "app/shell/setup.h"
#include "platform/private_folder.h"

namespace holven::shell {
namespace {

// True when `value` names `folder` or a path in it, whole or after a "="
// (an address such as "unix:path=/run/user/1000/bus").
bool names_path_in(const std::string& value, std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder == "/") return false;
  for (std::size_t at = value.find(folder); at != std::string::npos; at = value.find(folder, at + 1)) {
    const std::size_t end = at + folder.size();
    const bool starts = at == 0 || value[at - 1] == '=';
    const bool ends = end == value.size() || value[end] == '/' || value[end] == ',' || value[end] == ';';
    if (starts && ends) return true;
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
    if (value && names_path_in(*value, *runtime)) homes.changes.push_back({variable, std::nullopt});
  }
}

// The cache home's change, or the line the start is refused with.
Result<void, std::string> cache_changes(platform::Env& env, std::uint32_t uid,
                                        const std::optional<std::string>& data_folder, ToolkitHomes& homes) {
  const auto cache = user_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) return {};
  auto judged = platform::judge_home(*cache, uid);
  if (judged.ok()) return {};
  const std::string refused = "the cache home is not used: " + judged.error().text();
  if (!data_folder) return Err(refused + "; there is no private folder to put in its place");
  HOLVEN_TRY(set_aside_unless_ours(env, *data_folder, std::string(kToolkitCacheFolderName), true, homes.notes));
  auto made = platform::make_private_folder(platform::join_path(*data_folder, std::string(kToolkitCacheFolderName)), uid);
  if (!made.ok()) return Err(refused + "; no private one could be made: " + made.error().text());
  homes.changes.push_back({"XDG_CACHE_HOME", made.value()});
  homes.notes.push_back(refused + "; the window's caches go to " + made.value());
  return {};
}

}  // namespace

Result<ToolkitHomes, std::string> toolkit_homes(platform::Env& env, bool runtime_dir_accepted,
                                                const std::optional<std::string>& instance_folder,
                                                const std::optional<std::string>& data_folder) {
  const std::uint32_t uid = env.effective_user_id();
  ToolkitHomes homes;
  runtime_changes(env, runtime_dir_accepted, instance_folder, homes);
  HOLVEN_TRY(cache_changes(env, uid, data_folder, homes));
  return homes;
}

}  // namespace holven::shell
