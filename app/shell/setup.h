// setup_app: the start-up step that runs once, before any command: finds the
// per-user data folder, opens and repairs the recovery catalog there, applies
// retention, and registers the application state.
//
// Steps, in order (each failure ends set-up; the connection, if open, is
// closed and nothing is registered; what earlier steps committed stays):
//   1. data folder: $XDG_DATA_HOME/<identifier> when that variable is an
//      absolute path, else $HOME/.local/share/<identifier>; walked down from
//      "/" by that name, every level above it judged and any missing one made
//      (prepare_app_data_dir below); then made (0700) or, when it exists,
//      checked to be a real folder of ours closed to others: one of another
//      user, a link, one others may enter that cannot be closed, or one below
//      any folder of another user or one others may write without the sticky
//      bit, or reached through a link of another user (who could swap it, or
//      choose where it is) is refused (the catalog and the page's stored
//      reports are kept there); its entries are judged before any is opened
//      (below);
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
#include <vector>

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

// The application data folder as the environment names it (links and dot
// levels unresolved); the failure is the description that follows "Could not
// locate the app data directory: ".
Result<std::string, std::string> named_app_data_dir(platform::Env& env);

// The application data folder as step 1 finds it (resolved); the failure as
// above.
Result<std::string, std::string> resolve_app_data_dir(platform::Env& env);

// Step 1 whole: the data folder, made or checked private, walked down from
// "/" by its name with every level above it judged (platform::judge_levels:
// each belongs to us or root and is closed to other writers unless sticky,
// each link on the way is ours or root's); the failure is the whole line
// set-up ends with. Then, before anything in it is opened, each entry that
// the application opens or makes things in:
//   - the catalog and its companions ("-wal", "-shm", "-journal"): when any
//     of them is not a regular file of ours that only we may write, the set
//     is renamed together, unopened, to "recovery-catalog.sqlite3.set-aside-
//     <n>" (with the same companions), kept for the person, and a new catalog
//     is started: nothing in it is ever read, and nothing of the person's is
//     lost; a set of ours others may read is copied into private files;
//   - "recovery-jobs" and "web": when not a real folder of ours (and, for
//     "web", one others may write), set aside in the same way; "recovery-
//     jobs" of ours is closed to 0700;
//   - "instance" is judged where it is used (single_instance.h).
// One line in `notes` for each entry set aside.
Result<std::string, std::string> prepare_app_data_dir(platform::Env& env, std::vector<std::string>* notes = nullptr);

// Why what stands at `path` is not a real folder (or a regular file) of
// ours that nobody else may write (a link, another kind, another owner, and
// group or others may write it: for a folder only with `refuse_open_folder`);
// none when it is, or nothing is there.
std::optional<std::string> not_ours(platform::Env& env, const std::string& path, bool folder,
                                    bool refuse_open_folder = true);

// The folder `name` in `folder` set aside unopened (platform::move_aside)
// when not_ours; one line in `notes` when it was, a failure line when it
// could not be.
Result<void, std::string> set_aside_unless_ours(platform::Env& env, const std::string& folder,
                                                const std::string& name, bool refuse_open,
                                                std::vector<std::string>& notes);

// Runs every step against `app`'s env and registers the state with `app`.
Result<void, std::string> setup_app(const ApplicationHandle& app);

}  // namespace holven::shell
