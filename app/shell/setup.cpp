#include "app/shell/setup.h"

#include <optional>

#include "app/acquisition/completed_images.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/startup_repair.h"
#include "platform/planned_path.h"

namespace holven::shell {
namespace {

std::optional<std::string> absolute_variable(platform::Env& env, const std::string& name) {
  auto value = env.environment_variable(name);
  if (!value.has_value() || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

std::string catalog_failure(const catalog::CatalogError& error) {
  return "Could not open the recovery catalog: " + error.text();
}

}  // namespace

Result<std::string, std::string> resolve_app_data_dir(platform::Env& env) {
  std::string base;
  if (auto xdg = absolute_variable(env, "XDG_DATA_HOME")) {
    base = *xdg;
  } else if (auto home = absolute_variable(env, "HOME")) {
    base = platform::join_path(*home, ".local/share");
  } else {
    return Err(std::string("neither XDG_DATA_HOME nor HOME is an absolute path"));
  }
  auto planned = platform::planned_path(env, platform::join_path(base, std::string(kAppIdentifier)));
  if (!planned.ok()) return Err(std::move(planned).error().message);
  return std::move(planned).value();
}

Result<void, std::string> setup_app(const ApplicationHandle& app) {
  platform::Env& env = app.env();
  auto folder = resolve_app_data_dir(env);
  if (!folder.ok()) return Err("Could not locate the app data directory: " + folder.error());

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
