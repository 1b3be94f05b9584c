#include "app/shell/web_store.h"

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "app/shell/setup.h"
#include "platform/private_folder.h"
#include "src/naming/no_replace.h"

namespace holven::shell {
namespace {

// Entries WebKit keeps in its data and cache stores; a folder that holds
// none of them is not a page store, whatever its name, and is left alone.
constexpr std::string_view kPageDataEntries[] = {"localstorage", "databases",         "indexeddb",
                                                  "storage",      "hsts-storage.sqlite", "mediakeys",
                                                  "deviceidhashsalts", "serviceworkers"};
constexpr std::string_view kPageCacheEntries[] = {"WebKitCache", "CacheStorage", "applications"};

// Where WebKit kept its cache by default: $XDG_CACHE_HOME, else ~/.cache.
std::optional<std::string> earlier_cache(platform::Env& env) {
  auto cache_home = user_folder(env, "XDG_CACHE_HOME", ".cache");
  if (!cache_home) return std::nullopt;
  return platform::join_path(*cache_home, std::string(kEarlierWebStoreName));
}

// The earlier store `named` (a data or cache store) when it is a page store
// of `uid` that may be copied or removed: every level above it judged from
// "/" down (platform::judge_levels), itself a real folder of ours holding a
// real folder or file of ours among `entries`; its path with the levels
// above resolved. None when nothing of the kind is there; the reason it is
// left when a level above may be changed by someone else.
template <std::size_t N>
Result<std::optional<std::string>, std::string> earlier_page_store(platform::Env& env, const std::string& named,
                                                                   const std::string_view (&entries)[N],
                                                                   std::uint32_t uid) {
  if (!env.stat_no_follow(named).ok()) return std::optional<std::string>();
  auto levels = platform::judge_levels(named, uid, false);
  if (!levels.ok()) {
    const auto& error = levels.error();
    if (error.fault == platform::PrivateFolderFault::Inspect && error.os_error == ENOENT) {
      return std::optional<std::string>();
    }
    return Err(error.text());
  }
  const std::string path = levels.value().path();
  auto of_ours = [&env, uid](const std::string& at, bool folder_only) {
    auto found = env.stat_no_follow(at);
    return found.ok() && found->owner == uid && (found->is_directory() || (!folder_only && found->is_regular()));
  };
  if (!of_ours(path, true)) return std::optional<std::string>();
  for (std::string_view entry : entries) {
    if (of_ours(platform::join_path(path, std::string(entry)), false)) return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

// The earlier store copied into `data` when `data` is not there yet, then
// removed. Copied, not renamed: new folders (0700) and files (0600) that a
// descriptor opened on the old ones, when they were open to everybody, does
// not reach. Copied first under another name, so that a kill halfway leaves
// the earlier store whole for the next start. Only a page store of ours
// that nobody else may swap (earlier_page_store) is copied or removed.
Result<void, std::string> take_over_earlier_data(platform::Env& env, const std::string& named,
                                                 const std::string& data, std::uint32_t uid) {
  auto found = earlier_page_store(env, named, kPageDataEntries, uid);
  if (!found.ok()) return Err("the earlier page storage was left as it is: " + found.error());
  if (!found.value()) return {};
  const std::string& earlier = *found.value();
  if (!env.stat_no_follow(data).ok()) {
    const std::string copying = data + ".copying";
    if (auto left = platform::remove_tree_of(copying, uid); !left.ok()) {
      return Err("the earlier page storage was left as it is: " + left.error().text());
    }
    std::optional<std::string> failed;
    if (auto copied = platform::copy_tree_private(earlier, copying, uid); !copied.ok()) {
      failed = copied.error().text();
    } else if (auto placed = naming::rename_no_replace(env, copying, data); !placed.ok()) {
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

// The earlier cache removed, only when it is a page cache of ours that
// nobody else may swap (earlier_page_store).
Result<void, std::string> remove_earlier_cache(platform::Env& env, std::uint32_t uid) {
  auto named = earlier_cache(env);
  if (!named) return {};
  auto found = earlier_page_store(env, *named, kPageCacheEntries, uid);
  if (!found.ok()) return Err("the earlier page cache was left as it is: " + found.error());
  if (!found.value()) return {};
  if (auto removed = platform::remove_tree_of(*found.value(), uid); !removed.ok()) {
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
