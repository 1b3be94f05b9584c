#include "app/shell/setup.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/acquisition/completed_images.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/startup_repair.h"
#include "app/jobs/cut_undeletes.h"
#include "app/shell/web_store.h"
#include "platform/planned_path.h"
#include "platform/private_folder.h"

namespace holven::shell {
namespace {

// How long the start waits for the bring-out of cut undeletes before it goes
// on without it.
constexpr std::chrono::milliseconds kStartBringOutWait{2000};

std::string catalog_failure(const catalog::CatalogError& error) {
  return "Could not open the recovery catalog: " + error.text();
}

// The catalog and the companions SQLite opens beside it by name.
const std::vector<std::string> kCatalogSet = {"", "-wal", "-shm", "-journal"};

std::string octal_mode(std::uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Makes the catalog set of ours private. Files others could read (SQLite makes
// them 0644) are replaced by private copies, so that a descriptor opened while
// the folder was open reads nothing written later; not while a running copy
// has the catalog open (its connection would be cut from the file: a record
// lock of a process of ours says so; another user's lock on a descriptor they
// hold is no copy of ours), and the shared-memory index is removed rather than
// copied (SQLite rebuilds it from the log). A missing catalog is made 0600
// first, so that SQLite gives its companions that mode too, and its folder
// flushed.
Result<void, std::string> make_catalog_private(platform::Env& env, const std::string& catalog, std::uint32_t uid) {
  auto found = env.stat_no_follow(catalog);
  if (!found.ok()) {
    auto made = env.open(catalog, platform::OpenOptions::new_private_file());
    if (!made.ok() && made.error().kind != platform::IoErrorKind::AlreadyExists) {
      return Err("Could not open the recovery catalog: create " + catalog + ": " + made.error().message);
    }
    // Its name is made durable here, before any job is written into it: a
    // power cut must not take the whole catalog with it.
    if (made.ok()) {
      if (auto synced = env.sync_directory(platform::parent_directory(catalog)); !synced.ok()) {
        return Err("Could not open the recovery catalog: flush " + platform::parent_directory(catalog) + ": " +
                   synced.error().message);
      }
    }
  }
  bool readable_by_others = false;
  for (const auto& suffix : kCatalogSet) {
    auto info = env.stat_no_follow(catalog + suffix);
    if (info.ok() && (info->mode & 077) != 0) readable_by_others = true;
  }
  if (!readable_by_others || platform::file_has_record_locks_of(catalog + "-shm", uid) ||
      platform::file_has_record_locks_of(catalog, uid)) {
    return {};
  }
  for (const auto& suffix : kCatalogSet) {
    const std::string path = catalog + suffix;
    if (!env.stat_no_follow(path).ok()) continue;
    if (suffix == "-shm") {
      if (auto removed = env.remove_file(path); !removed.ok()) {
        return Err("Could not open the recovery catalog: remove " + path + ": " + removed.error().message);
      }
      continue;
    }
    if (auto renewed = platform::renew_private_file(path, uid); !renewed.ok()) {
      return Err("Could not open the recovery catalog: " + renewed.error().text());
    }
  }
  return {};
}

// Every entry of the data folder that set-up, the page's storage or the
// single instance opens or makes things in, judged before any of them is
// opened (see prepare_app_data_dir).
Result<void, std::string> judge_data_folder_entries(platform::Env& env, const std::string& folder,
                                                    std::vector<std::string>& notes) {
  const std::uint32_t uid = env.effective_user_id();
  const std::string catalog = platform::join_path(folder, std::string(kCatalogFileName));
  std::optional<std::string> refused;
  for (const auto& suffix : kCatalogSet) {
    if ((refused = not_ours(env, catalog + suffix, false))) break;
  }
  if (refused) {
    auto moved = platform::move_aside(folder, std::string(kCatalogFileName), kCatalogSet);
    if (!moved.ok()) {
      return Err("Could not open the recovery catalog: " + *refused + "; it could not be set aside: " +
                 moved.error().text());
    }
    notes.push_back(*refused + "; the recovery catalog was set aside unopened, as " + moved.value() +
                    ", and a new one is started");
  }
  HOLVEN_TRY(make_catalog_private(env, catalog, uid));

  // The page's storage of ours that others may write is set aside too:
  // WebKit opens all that lies in it. The job directory of ours is closed
  // instead: each job checks its own folders before it uses them, and
  // setting it aside would part every job from its files.
  const std::string jobs = platform::join_path(folder, std::string(kJobsDirectoryName));
  for (const std::string& name : {std::string(kJobsDirectoryName), std::string(kWebStoreFolderName)}) {
    HOLVEN_TRY(set_aside_unless_ours(env, folder, name, name == kWebStoreFolderName, notes));
  }
  if (env.stat_no_follow(jobs).ok()) {
    if (auto closed = platform::make_private_folder(jobs, uid); !closed.ok()) {
      return Err("Refusing the app data directory: " + closed.error().text());
    }
  }
  return {};
}

// The user's data home: $XDG_DATA_HOME, else ~/.local/share.
Result<std::string, std::string> data_home(platform::Env& env) {
  auto home = user_folder(env, "XDG_DATA_HOME", ".local/share");
  if (!home) return Err(std::string("neither XDG_DATA_HOME nor HOME is an absolute path"));
  return std::move(*home);
}

}  // namespace

std::optional<std::string> not_ours(platform::Env& env, const std::string& path, bool folder,
                                    bool refuse_open_folder) {
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    if (info.error().kind == platform::IoErrorKind::NotFound) return std::nullopt;
    return path + " could not be examined: " + info.error().message;
  }
  const std::uint32_t uid = env.effective_user_id();
  const std::string whose = path + " is not a private " + (folder ? "folder" : "file") + " of uid " +
                            std::to_string(uid);
  if (info->is_symlink()) return whose + ": it is a link";
  if (folder ? !info->is_directory() : !info->is_regular()) {
    return whose + (folder ? ": it is not a folder" : ": it is not a regular file");
  }
  if (info->owner != uid) return whose + ": it belongs to uid " + std::to_string(info->owner);
  if ((info->mode & 022) != 0 && (!folder || refuse_open_folder)) {
    return whose + ": others may write it (mode " + octal_mode(info->mode) + ")";
  }
  return std::nullopt;
}

Result<void, std::string> set_aside_unless_ours(platform::Env& env, const std::string& folder,
                                                const std::string& name, bool refuse_open,
                                                std::vector<std::string>& notes) {
  auto refused = not_ours(env, platform::join_path(folder, name), true, refuse_open);
  if (!refused) return {};
  auto moved = platform::move_aside(folder, name);
  if (!moved.ok()) {
    return Err("Refusing the app data directory: " + *refused + "; it could not be set aside: " +
               moved.error().text());
  }
  notes.push_back(*refused + "; it was set aside unopened, as " + moved.value());
  return {};
}

std::optional<std::string> user_folder(platform::Env& env, const std::string& variable,
                                       const std::string& below_home) {
  auto absolute = [&env](const std::string& name) -> std::optional<std::string> {
    auto value = env.environment_variable(name);
    if (!value.has_value() || value->empty() || value->front() != '/') return std::nullopt;
    return value;
  };
  if (auto xdg = absolute(variable)) return xdg;
  if (auto home = absolute("HOME")) return platform::join_path(*home, below_home);
  return std::nullopt;
}

Result<std::string, std::string> named_app_data_dir(platform::Env& env) {
  HOLVEN_TRY_ASSIGN(std::string home, data_home(env));
  return platform::join_path(home, std::string(kAppIdentifier));
}

Result<std::string, std::string> resolve_app_data_dir(platform::Env& env) {
  HOLVEN_TRY_ASSIGN(std::string home, data_home(env));
  // The data folder's own name is appended, not resolved: a link planted
  // there is refused by prepare_app_data_dir, never followed.
  auto planned = platform::planned_path(env, std::move(home));
  if (!planned.ok()) return Err(std::move(planned).error().message);
  return platform::join_path(planned.value(), std::string(kAppIdentifier));
}

Result<std::string, std::string> prepare_app_data_dir(platform::Env& env, std::vector<std::string>* notes) {
  auto named = named_app_data_dir(env);
  if (!named.ok()) return Err("Could not locate the app data directory: " + named.error());
  // Made from the name as given, every level judged on the way down: a link
  // or a level another user may change is refused, not resolved beforehand.
  auto made = platform::make_private_folder(named.value(), env.effective_user_id());
  if (!made.ok()) return Err("Refusing the app data directory: " + made.error().text());
  std::vector<std::string> said;
  HOLVEN_TRY(judge_data_folder_entries(env, made.value(), said));
  if (notes != nullptr) notes->insert(notes->end(), said.begin(), said.end());
  return std::move(made).value();
}

Result<void, std::string> setup_app(const ApplicationHandle& app) {
  platform::Env& env = app.env();
  std::vector<std::string> notes;
  auto folder = prepare_app_data_dir(env, &notes);
  for (const auto& note : notes) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  if (!folder.ok()) return Err(std::move(folder).error());

  std::string catalog_path = platform::join_path(folder.value(), std::string(kCatalogFileName));
  std::string jobs_root = platform::join_path(platform::parent_directory(catalog_path), std::string(kJobsDirectoryName));

  auto opened = catalog::open_catalog(catalog_path, env);
  if (!opened.ok()) return Err(catalog_failure(opened.error()));
  catalog::Connection connection = std::move(opened).value();
  if (auto repaired = catalog::reconcile_interrupted_jobs(connection); !repaired.ok()) {
    return Err(catalog_failure(repaired.error()));
  }
  if (auto synced = acquisition::sync_acquisition_accounting(connection); !synced.ok()) {
    return Err(catalog_failure(synced.error()));
  }
  // Undeletes cut off while the engine wrote bring their files out of its
  // work folder before retention may take an analysis's folder. A drive that
  // does not answer holds the bring-out's own thread, not the start: after
  // kStartBringOutWait the start goes on (nothing runs yet that could meet
  // that bring-out but the analysis's own undelete or delete, which wait their
  // turn for it).
  const auto operations = std::make_shared<PoisonableMutex<jobs::OperationRegistry>>();
  AppState running_view{};
  running_view.operations = operations;
  jobs::bring_out_cut_undeletes_at_start(env, app.core().env_owner(), jobs::cut_undelete_folders(connection, jobs_root),
                                         jobs::running_undeletes(running_view), kStartBringOutWait,
                                         [](const std::string& note) {
                                        std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
                                         });
  // Control folders that stay are said once; retention does not list the
  // workspaces this sweep listed again.
  std::vector<std::string> left;
  auto swept = acquisition::sweep_broker_leftovers(connection, &left);
  if (!swept.ok()) return Err(catalog_failure(swept.error()));
  std::uint64_t cutoff = catalog::retention_cutoff_ms(env.system_time());
  const storage::DestinationAccess destinations = storage::destination_access(storage_access(app));
  auto retained = acquisition::apply_retention(connection, destinations, cutoff, catalog::kRetentionKeep, jobs_root,
                                               &swept.value(), &left);
  for (const auto& note : left) std::fprintf(stderr, "Holvenmarsh: %s\n", note.c_str());
  if (!retained.ok()) return Err(catalog_failure(retained.error()));

  // A failed draw must not leave a zero key: tokens would verify across runs.
  auto key = std::make_shared<SelectionKey>();
  if (auto drawn = env.random_bytes(key->data(), key->size()); !drawn.ok()) {
    return Err("Could not prepare the selection key: " + drawn.error().message);
  }

  AppState state{
      std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(connection)),
      operations,
      std::make_shared<PoisonableMutex<analysis::AnalysisCache>>(),
      std::make_shared<PoisonableMutex<SourceCache>>(),
      std::make_shared<const std::string>(std::move(jobs_root)),
      std::make_shared<std::atomic<std::uint64_t>>(1),
      std::move(key),
  };
  return app.managed_state().manage(std::move(state));
}

}  // namespace holven::shell
