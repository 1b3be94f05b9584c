#include "app/storage/storage_inventory.h"

#include <thread>

#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"
#include "platform/thread_name.h"

namespace holven::storage {
namespace {

// Devices first; a device failure skips the volume run.
Result<StorageInventory, std::string> read_inventory(const InventoryScriptRunner& run_script) {
  HOLVEN_TRY_ASSIGN(std::string device_output, run_script(kDeviceScript, kDevicePurpose));
  StorageInventory fresh;
  HOLVEN_TRY_ASSIGN(fresh.devices, read_inventory_json<WindowsDeviceRecord>(device_output, kDeviceMetadataPrefix));
  HOLVEN_TRY_ASSIGN(std::string volume_output, run_script(kVolumeScript, kVolumePurpose));
  HOLVEN_TRY_ASSIGN(fresh.volumes, read_inventory_json<WindowsVolumeRecord>(volume_output, kVolumeMetadataPrefix));
  return fresh;
}

}  // namespace

Result<StorageInventory, std::string> inventory_windows_storage(std::optional<CachedInventory>& cache,
                                                                std::uint64_t now_ms,
                                                                const InventoryScriptRunner& run_script) {
  if (cache) {
    std::uint64_t age = now_ms > cache->captured_at_ms ? now_ms - cache->captured_at_ms : 0;
    if (cache->awaiting_first_listing) {
      cache->awaiting_first_listing = false;
      if (age < kStartupSnapshotMaxAgeMs) {
        cache->captured_at_ms = now_ms;
        return cache->snapshot;
      }
    }
    if (age / 1000 == 0) return cache->snapshot;
  }
  HOLVEN_TRY_ASSIGN(StorageInventory fresh, read_inventory(run_script));
  cache = CachedInventory{fresh, now_ms};
  return fresh;
}

Result<void, std::string> refresh_for_startup(std::optional<CachedInventory>& cache, std::uint64_t now_ms,
                                              const InventoryScriptRunner& run_script) {
  HOLVEN_TRY_ASSIGN(StorageInventory fresh, read_inventory(run_script));
  cache = CachedInventory{std::move(fresh), now_ms, true};
  return {};
}

Result<StorageInventory, std::string> load_storage_inventory(InventoryCache& cache, platform::Env& env,
                                                             const InventoryScriptRunner& run_script,
                                                             InventoryListing listing) {
  // An exception that unwinds past the guard poisons the cache; it stops here,
  // so no exception leaves the inventory.
  try {
    auto guard = cache.slot().lock();
    if (!guard.ok()) return Err(std::string(kInventoryCacheUnavailable));
    std::uint64_t now = env.steady_ms();
    if (listing == InventoryListing::Cached) return inventory_windows_storage(*guard.value(), now, run_script);
    HOLVEN_TRY_ASSIGN(StorageInventory fresh, read_inventory(run_script));
    *guard.value() = CachedInventory{fresh, now};
    return fresh;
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

namespace {

InventoryCache& process_cache() {
  static InventoryCache cache;
  return cache;
}

const InventoryScriptRunner& process_runner() {
  static const InventoryScriptRunner runner =
      producer_script_runner(find_inventory_producer(platform::Env::real()), kHiddenCommandDeadline);
  return runner;
}

}  // namespace

Result<StorageInventory, std::string> load_storage_inventory(InventoryListing listing) {
  return load_storage_inventory(process_cache(), platform::Env::real(), process_runner(), listing);
}

void begin_startup_inventory() {
  std::thread([] {
    platform::name_current_thread("inventory");
    try {
      // Holding the lock: a listing asked meanwhile waits for this read
      // instead of starting its own.
      auto guard = process_cache().slot().lock();
      if (guard.ok()) (void)refresh_for_startup(*guard.value(), platform::Env::real().steady_ms(), process_runner());
    } catch (...) {
      // The page's own listing reads the inventory again and reports.
    }
  }).detach();
}

}  // namespace holven::storage
