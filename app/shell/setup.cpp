#include "app/shell/setup.h"

#include <optional>

#include "app/acquisition/completed_images.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/startup_repair.h"
#include "platform/planned_path.h"
#include "platform/private_folder.h"

namespace holven::shell {
namespace {

std::string catalog_failure(const catalog::CatalogError& error) {
  return "Could not open the recovery catalog: " + error.text();
}

}  // namespace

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

Result<std::string, std::string> resolve_app_data_dir(platform::Env& env) {
  auto base = user_folder(env, "XDG_DATA_HOME", ".local/share");
  if (!base) return Err(std::string("neither XDG_DATA_HOME nor HOME is an absolute path"));
  // The data folder's own name is appended, not resolved: a link planted
  // there is refused by prepare_app_data_dir, never followed.
  auto planned = platform::planned_path(env, *base);
  if (!planned.ok()) return Err(std::move(planned).error().message);
  return platform::join_path(planned.value(), std::string(kAppIdentifier));
}

Result<std::string, std::string> prepare_app_data_dir(platform::Env& env) {
  auto folder = resolve_app_data_dir(env);
  if (!folder.ok()) return Err("Could not locate the app data directory: " + folder.error());
  if (auto held = platform::held_by_us_or_root(folder.value(), env.effective_user_id()); !held.ok()) {
    return Err("Refusing the app data directory: " + held.error().text());
  }
  auto made = platform::make_private_folder(folder.value(), env.effective_user_id());
  if (!made.ok()) return Err("Refusing the app data directory: " + made.error().text());
  return std::move(made).value();
}

Result<void, std::string> setup_app(const ApplicationHandle& app) {
  platform::Env& env = app.env();
  auto folder = prepare_app_data_dir(env);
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
  if (auto swept = acquisition::sweep_broker_leftovers(connection); !swept.ok()) {
    return Err(catalog_failure(swept.error()));
  }
  std::uint64_t cutoff = catalog::retention_cutoff_ms(env.system_time());
  const storage::DestinationAccess destinations = storage::destination_access(storage_access(app));
  if (auto retained = acquisition::apply_retention(connection, destinations, cutoff, catalog::kRetentionKeep);
      !retained.ok()) {
    return Err(catalog_failure(retained.error()));
  }

  // A failed draw must not leave a zero key: tokens would verify across runs.
  auto key = std::make_shared<SelectionKey>();
  if (auto drawn = env.random_bytes(key->data(), key->size()); !drawn.ok()) {
    return Err("Could not prepare the selection key: " + drawn.error().message);
  }

  AppState state{
      std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(connection)),
      std::make_shared<PoisonableMutex<jobs::OperationRegistry>>(),
      std::make_shared<PoisonableMutex<analysis::AnalysisCache>>(),
      std::make_shared<PoisonableMutex<SourceCache>>(),
      std::make_shared<const std::string>(std::move(jobs_root)),
      std::make_shared<std::atomic<std::uint64_t>>(1),
      std::move(key),
  };
  return app.managed_state().manage(std::move(state));
}

}  // namespace holven::shell
