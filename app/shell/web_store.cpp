#include "app/shell/web_store.h"

#include <optional>
#include <vector>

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

// True when `path` is a real folder of `uid` (a link there is not followed).
bool folder_of(platform::Env& env, const std::string& path, std::uint32_t uid) {
  auto found = env.stat_no_follow(path);
  return found.ok() && found->is_directory() && found->owner == uid;
}

// The earlier store copied into `data` when `data` is not there yet, then
// removed. Copied, not renamed: new folders (0700) and files (0600) that a
// descriptor opened on the old ones, when they were open to everybody, does
// not reach. Copied first under another name, so that a kill halfway leaves
// the earlier store whole for the next start. Only a real folder of ours,
// in a folder that nobody else may swap it in (checked here, before the
// folder is touched), is copied or removed.
Result<void, std::string> take_over_earlier_data(platform::Env& env, const std::string& earlier,
                                                 const std::string& data, std::uint32_t uid) {
  if (!env.stat_no_follow(earlier).ok()) return {};
  if (auto held = platform::held_by_us_or_root(earlier, uid); !held.ok()) {
    return Err("the earlier page storage was left as it is: " + held.error().text());
  }
  if (!folder_of(env, earlier, uid)) return {};
  if (!env.stat_no_follow(data).ok()) {
    const std::string copying = data + ".copying";
    if (auto left = platform::remove_tree_of(copying, uid); !left.ok()) {
      return Err("the earlier page storage was left as it is: " + left.error().text());
    }
    std::optional<std::string> failed;
    if (auto copied = platform::copy_tree_private(earlier, copying, uid); !copied.ok()) {
      failed = copied.error().text();
    } else if (auto placed = env.rename_no_replace(copying, data); !placed.ok()) {
      failed = "rename " + copying + ": " + placed.error().message;
    }
    if (failed) {
      (void)platform::remove_tree_of(copying, uid);
      return Err("the earlier page storage was left as it is: " + *failed);
    }
  }
  auto removed = platform::remove_tree_of(earlier, uid);
  if (!removed.ok()) return Err("the earlier page storage could not be removed: " + removed.error().text());
  return {};
}

// The earlier cache removed, only when it is a real folder of ours in a
// cache folder nobody else may swap it in.
Result<void, std::string> remove_earlier_cache(platform::Env& env, std::uint32_t uid) {
  auto cache = earlier_cache(env);
  if (!cache || !env.stat_no_follow(*cache).ok()) return {};
  if (auto held = platform::held_by_us_or_root(*cache, uid); !held.ok()) {
    return Err("the earlier page cache was left as it is: " + held.error().text());
  }
  if (!folder_of(env, *cache, uid)) return {};
  if (auto removed = platform::remove_tree_of(*cache, uid); !removed.ok()) {
    return Err("the earlier page cache could not be removed: " + removed.error().text());
  }
  return {};
}

}  // namespace

Result<PreparedWebStore, std::string> prepare_web_store(platform::Env& env, const std::string& data_dir) {
  const std::uint32_t uid = env.effective_user_id();
  auto web = platform::make_private_folder(platform::join_path(data_dir, std::string(kWebStoreFolderName)), uid);
  if (!web.ok()) return Err("the page's storage folder cannot be used: " + web.error().text());
  PreparedWebStore prepared{{platform::join_path(web.value(), "data"), platform::join_path(web.value(), "cache")}, {}};
  std::vector<std::string>& notes = prepared.notes;
  // A folder there of another user (from when "web" was open) is set aside
  // before anything is copied into it or WebKit opens it.
  for (const char* name : {"data", "cache"}) {
    if (auto aside = set_aside_unless_ours(env, web.value(), name, true, notes); !aside.ok()) {
      return Err("the page's storage folder cannot be used: " + aside.error());
    }
  }

  const std::string earlier =
      platform::join_path(platform::parent_directory(data_dir), std::string(kEarlierWebStoreName));
  if (auto taken = take_over_earlier_data(env, earlier, prepared.store.data, uid); !taken.ok()) {
    notes.push_back(taken.error());
  }
  if (auto removed = remove_earlier_cache(env, uid); !removed.ok()) notes.push_back(removed.error());

  for (const std::string* folder : {&prepared.store.data, &prepared.store.cache}) {
    auto made = platform::make_private_folder(*folder, uid);
    if (!made.ok()) return Err("the page's storage folder cannot be used: " + made.error().text());
  }
  return prepared;
}

}  // namespace holven::shell
