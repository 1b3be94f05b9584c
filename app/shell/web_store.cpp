#include "app/shell/web_store.h"

#include <optional>

#include "app/shell/setup.h"
#include "platform/private_folder.h"

namespace holven::shell {
namespace {

// Where WebKit kept its cache by default: $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::string> earlier_cache(platform::Env& env) {
  auto cache_home = user_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!cache_home) return std::nullopt;
  return platform::join_path(*cache_home, std::string(kEarlierWebStoreName));
}

// The earlier store moved to `data` when `data` is not there yet; else (or
// when it cannot be moved, e.g. across file systems) removed. A store of
// another uid is left alone: it is not ours to touch.
Result<void, std::string> take_over_earlier_data(platform::Env& env, const std::string& earlier,
                                                 const std::string& data, std::uint32_t uid) {
  auto found = env.stat_no_follow(earlier);
  if (!found.ok() || found->owner != uid) return {};
  if (found->is_directory() && !env.stat_no_follow(data).ok() && env.rename_no_replace(earlier, data).ok()) return {};
  auto removed = platform::remove_tree_of(earlier, uid);
  if (!removed.ok()) return Err("the earlier page storage could not be removed: " + removed.error().text());
  return {};
}

}  // namespace

Result<PreparedWebStore, std::string> prepare_web_store(platform::Env& env, const std::string& data_dir) {
  const std::uint32_t uid = env.effective_user_id();
  auto web = platform::make_private_folder(platform::join_path(data_dir, std::string(kWebStoreFolderName)), uid);
  if (!web.ok()) return Err("the page's storage folder cannot be used: " + web.error().text());
  PreparedWebStore prepared{{platform::join_path(web.value(), "data"), platform::join_path(web.value(), "cache")}, {}};

  const std::string earlier =
      platform::join_path(platform::parent_directory(data_dir), std::string(kEarlierWebStoreName));
  if (auto taken = take_over_earlier_data(env, earlier, prepared.store.data, uid); !taken.ok()) {
    prepared.note = taken.error();
  }
  if (auto cache = earlier_cache(env)) {
    auto found = env.stat_no_follow(*cache);
    if (found.ok() && found->owner == uid) {
      if (auto removed = platform::remove_tree_of(*cache, uid); !removed.ok() && prepared.note.empty()) {
        prepared.note = "the earlier page cache could not be removed: " + removed.error().text();
      }
    }
  }

  // Made (or closed) after the move: a moved store was made 0755 by WebKit.
  for (const std::string* folder : {&prepared.store.data, &prepared.store.cache}) {
    auto made = platform::make_private_folder(*folder, uid);
    if (!made.ok()) return Err("the page's storage folder cannot be used: " + made.error().text());
  }
  return prepared;
}

}  // namespace holven::shell
