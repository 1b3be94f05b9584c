// The page's storage on disk: where the window's web context keeps the
// page's data (its local storage, which holds the kept analysis reports with
// source paths, partition labels and engine diagnostics) and its cache.
//
// Both lie in "web" inside the application's private data folder, every
// level 0700. WebKit's default is a folder named after the program in the
// user's data and cache folders, made readable by everybody; what an earlier
// version left there is copied into place as new private folders and files
// when nothing is there yet (so its kept reports stay, and a descriptor
// opened on the old ones reaches nothing new), then removed; the old cache
// is removed. Only a real folder of ours that holds what WebKit keeps there
// is copied or removed, never one reached through a link of another user or
// below a level (from "/" down) that another user owns or may write without
// the sticky bit.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

inline constexpr std::string_view kWebStoreFolderName = "web";
// The program's name, under which WebKit kept the page's data by default.
inline constexpr std::string_view kEarlierWebStoreName = "holvenmarsh";

struct WebStore {
  std::string data;   // <data folder>/web/data
  std::string cache;  // <data folder>/web/cache
};

// Makes the two folders in `data_dir` (already private, from
// prepare_app_data_dir), taking over or removing the earlier default store;
// a folder of another user (or a link) where either goes is set aside.
// Fails with a line to print when a folder cannot be made private; a leftover
// that is left (or set aside) is said in `notes`, one line each, and does
// not stop the start.
struct PreparedWebStore {
  WebStore store;
  std::vector<std::string> notes;
};
Result<PreparedWebStore, std::string> prepare_web_store(platform::Env& env, const std::string& data_dir);

}  // namespace holven::shell
