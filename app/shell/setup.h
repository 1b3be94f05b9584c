// setup_app: the start-up step that runs once, before any command: finds the
// per-user data folder, opens and repairs the recovery catalog there, applies
// retention, and registers the application state.
//
// Steps, in order (each failure ends set-up; the connection, if open, is
// closed and nothing is registered; what earlier steps committed stays):
//   1. data folder: $XDG_DATA_HOME/<identifier> when that variable is an
//      absolute path, else $HOME/.local/share/<identifier>; the nearest
//      existing ancestor of its parent canonicalised, the rest appended; then
//      made (0700) or, when it exists, checked to be a real folder of ours
//      closed to others: one of another user, a link, one others may enter
//      that cannot be closed, or one in a folder of another user (who could
//      swap it for a link) is refused (the catalog and the page's stored
//      reports are kept there);
//   2. catalog file <folder>/recovery-catalog.sqlite3, job directory
//      <folder>/recovery-jobs (recorded, not created);
//   3. open_catalog (creates the folder); 4. start-up repair;
//   5. the accounting of paused acquisitions recomputed from their maps;
//   6. retention with the cutoff 90 days before the env's clock, keeping 100;
//   7. the state: four empty or fresh mutexes, counter at 1, 32 random bytes;
//   8. registration with the shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/runtime/application.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::shell {

inline constexpr std::string_view kAppIdentifier = "com.holvenmarsh.desktop";
inline constexpr std::string_view kCatalogFileName = "recovery-catalog.sqlite3";
inline constexpr std::string_view kJobsDirectoryName = "recovery-jobs";

// A folder of the user's: $<variable> when it is an absolute path, else
// $HOME/<below_home> when HOME is; none otherwise.
std::optional<std::string> user_folder(platform::Env& env, const std::string& variable,
                                       const std::string& below_home);

// The application data folder as step 1 finds it; the failure is the
// description that follows "Could not locate the app data directory: ".
Result<std::string, std::string> resolve_app_data_dir(platform::Env& env);

// Step 1 whole: the data folder, made or checked private; the failure is
// the whole line set-up ends with.
Result<std::string, std::string> prepare_app_data_dir(platform::Env& env);

// Runs every step against `app`'s env and registers the state with `app`.
Result<void, std::string> setup_app(const ApplicationHandle& app);

}  // namespace holven::shell
