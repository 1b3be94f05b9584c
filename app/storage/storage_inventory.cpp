#include "app/storage/storage_inventory.h"

#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"

namespace holven::storage {

Result<StorageInventory, std::string> inventory_windows_storage(std::optional<CachedInventory>& cache,
                                                                std::uint64_t now_ms,
                                                                const InventoryScriptRunner& run_script) {
  if (cache) {
    std::uint64_t age = now_ms > cache->captured_at_ms ? now_ms - cache->captured_at_ms : 0;
    if (age / 1000 == 0) return cache->snapshot;
  }
  HOLVEN_TRY_ASSIGN(std::string device_output, run_script(kDeviceScript, kDevicePurpose));
  StorageInventory fresh;
  HOLVEN_TRY_ASSIGN(fresh.devices, read_inventory_json<WindowsDeviceRecord>(device_output, kDeviceMetadataPrefix));
  HOLVEN_TRY_ASSIGN(std::string volume_output, run_script(kVolumeScript, kVolumePurpose));
  HOLVEN_TRY_ASSIGN(fresh.volumes, read_inventory_json<WindowsVolumeRecord>(volume_output, kVolumeMetadataPrefix));
  cache = CachedInventory{fresh, now_ms};
  return fresh;
}

Result<StorageInventory, std::string> load_storage_inventory(InventoryCache& cache, platform::Env& env,
                                                             const InventoryScriptRunner& run_script) {
  // An exception that unwinds past the guard poisons the cache; it stops here,
  // so no exception leaves the inventory.
  try {
    auto guard = cache.slot().lock();
    if (!guard.ok()) return Err(std::string(kInventoryCacheUnavailable));
    std::uint64_t now = env.steady_ms();
    return inventory_windows_storage(*guard.value(), now, run_script);
  } catch (...) {
    return Err(std::string(kInventoryCacheUnavailable));
  }
}

InventoryScriptRunner producer_script_runner(std::string producer, std::chrono::milliseconds deadline) {
  return [producer = std::move(producer), deadline](std::string_view script, std::string_view purpose) {
    return run_powershell_script(producer, script, purpose, deadline);
  };
}

std::string find_inventory_producer(platform::Env& env) {
  auto self = env.canonical_path("/proc/self/exe");
  if (self.ok()) {
    std::string beside = platform::join_path(platform::parent_directory(self.value()), std::string(kInventoryProducerName));
    if (env.stat_no_follow(beside).ok()) return beside;
  }
  return HOLVEN_INVENTORY_PRODUCER_BUILD_PATH;
}

Result<StorageInventory, std::string> load_storage_inventory() {
  static InventoryCache cache;
  platform::Env& env = platform::Env::real();
  static const InventoryScriptRunner runner =
      producer_script_runner(find_inventory_producer(env), kHiddenCommandDeadline);
  return load_storage_inventory(cache, env, runner);
}

}  // namespace holven::storage
