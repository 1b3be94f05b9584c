/*
 * Reads the disk and volume inventory by running two producer scripts, and shares the result
 * through one locked cache slot. A listing takes the lock, reads the clock, then either copies the
 * cached snapshot or runs the scripts while still holding the lock. The start-up thread fills the
 * same slot ahead of time, flagged so that its first reader gets a longer age limit. The
 * process-wide functions bind that cache to the real environment and to a runner whose producer is
 * located and judged once, on first use.
 */
#include "app/storage/storage_inventory.h"

#include <memory>
#include <thread>

#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"
#include "platform/thread_name.h"

namespace holven::storage {
namespace {

// Devices first; a device failure skips the volume run.
Result<StorageInventory, std::string> read_inventory(const InventoryScriptRunner& run_script) {
  HOLVEN_TRY_ASSIGN(std::string device_output, run_script(kDeviceScript, kDevicePurpose));
  // The snapshot is built in a local, so a failure in any later step returns without a half-filled
  // inventory reaching the cache.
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
    // A clock value at or before the stamp counts as age 0; the plain unsigned subtraction would
    // wrap to a huge age.
    std::uint64_t age = now_ms > cache->captured_at_ms ? now_ms - cache->captured_at_ms : 0;
    if (cache->awaiting_first_listing) {
      // Cleared before the age check, so the first listing uses up the longer limit even when the
      // snapshot turns out too old for it.
      cache->awaiting_first_listing = false;
      if (age < kStartupSnapshotMaxAgeMs) {
        // Restamping starts the usual second now: captured at 1000 and first asked for at 8000,
        // the age of 7000 passes, and listings up to 8999 reuse the snapshot.
        cache->captured_at_ms = now_ms;
        return cache->snapshot;
      }
    }
    // Whole seconds decide: an age of 999 divides to 0 and is reused, 1000 gives 1 and refreshes.
    if (age / 1000 == 0) return cache->snapshot;
  }
  HOLVEN_TRY_ASSIGN(StorageInventory fresh, read_inventory(run_script));
  // Stamped with the time from before the scripts ran, so a read that took three seconds is
  // already expired for the next caller. The flag takes its default, false.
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
    // Goes around the age check and the start-up flag; the entry stored next carries no flag, so
    // later listings follow the one-second rule.
    HOLVEN_TRY_ASSIGN(StorageInventory fresh, read_inventory(run_script));
    *guard.value() = CachedInventory{fresh, now};
    return fresh;
  } catch (...) {
    return Err(std::string(kInventoryCacheUnavailable));
  }
}

InventoryScriptRunner producer_script_runner(std::string producer, std::chrono::milliseconds deadline) {
  // The closure owns its copy of the path, so the runner may outlive the caller's string.
  return [producer = std::move(producer), deadline](std::string_view script, std::string_view purpose) {
    return run_powershell_script(producer, script, purpose, deadline);
  };
}

std::string find_inventory_producer(platform::Env& env) {
  const std::string built = HOLVEN_INVENTORY_PRODUCER_BUILD_PATH;
  auto self = env.canonical_path("/proc/self/exe");
  if (!self.ok()) return built;
  std::string beside = platform::join_path(platform::parent_directory(self.value()), std::string(kInventoryProducerName));
  // Only a program of the build tree (the executable, the test programs)
  // falls back to the build tree's producer: an installed copy runs its
  // own or none, never whatever stands at a path of a build long gone.
  if (env.stat_no_follow(beside).ok()) return beside;
  auto tree = env.canonical_path(platform::parent_directory(built));
  // The trailing slash makes the prefix end at a whole component: for a tree "/b/app" seven
  // characters are compared, so "/b/app2/x" does not count as inside it.
  if (!tree.ok() || self.value().compare(0, tree.value().size() + 1, tree.value() + "/") != 0) return beside;
  return built;
}

Result<platform::OwnCode, std::string> open_inventory_producer(platform::Env& env) {
  const std::string path = find_inventory_producer(env);
  auto code = platform::open_own_code(path, env.effective_user_id());
  if (!code.ok()) return Err("the inventory producer " + code.error().text() + ": not run");
  return std::move(code).value();
}

InventoryScriptRunner own_code_script_runner(std::shared_ptr<const platform::OwnCode> producer,
                                             std::chrono::milliseconds deadline) {
  // Copies of the runner share one OwnCode through the pointer, which keeps it open for as long as
  // any of them can still start it by its descriptor path.
  return [producer = std::move(producer), deadline](std::string_view script, std::string_view purpose) {
    return run_powershell_script(platform::CommandLine{producer->descriptor_path(), {}, producer->path()}, script,
                                 purpose, deadline);
  };
}

namespace {

InventoryCache& process_cache() {
  static InventoryCache cache;
  return cache;
}

// The process's producer, judged once and held open: every run starts the
// file judged here.
const Result<std::shared_ptr<const platform::OwnCode>, std::string>& process_producer() {
  // A function-local static is initialized once even when threads race for it, and a refusal is
  // kept just like a success: it is not judged again in this process.
  static const auto producer = []() -> Result<std::shared_ptr<const platform::OwnCode>, std::string> {
    HOLVEN_TRY_ASSIGN(platform::OwnCode code, open_inventory_producer(platform::Env::real()));
    return std::make_shared<const platform::OwnCode>(std::move(code));
  }();
  return producer;
}

const InventoryScriptRunner& process_runner() {
  static const InventoryScriptRunner runner = [] {
    const auto& producer = process_producer();
    if (producer.ok()) return own_code_script_runner(producer.value(), kHiddenCommandDeadline);
    // A refusal becomes a runner that always fails, so listings need no separate path for it. The
    // device script runs first, so its purpose appears: "Could not inspect Windows physical
    // devices: ...".
    return InventoryScriptRunner([refused = producer.error()](std::string_view, std::string_view purpose) {
      return Result<std::string, std::string>(Err("Could not " + std::string(purpose) + ": " + refused));
    });
  }();
  return runner;
}

}  // namespace

Result<void, std::string> judge_process_inventory_producer() {
  const auto& producer = process_producer();
  if (!producer.ok()) return Err(producer.error());
  return {};
}

Result<StorageInventory, std::string> load_storage_inventory(InventoryListing listing) {
  return load_storage_inventory(process_cache(), platform::Env::real(), process_runner(), listing);
}

void begin_startup_inventory() {
  // The thread is detached and captures nothing; it works only on process-wide objects, so it does
  // not depend on the caller's lifetime.
  std::thread([] {
    platform::name_current_thread("inventory");
    try {
      // Holding the lock: a listing asked meanwhile waits for this read
      // instead of starting its own.
      auto guard = process_cache().slot().lock();
      // A returned failure is dropped on purpose: the cache is unchanged by it, so the next
      // listing runs the scripts itself and reports its own error.
      if (guard.ok()) (void)refresh_for_startup(*guard.value(), platform::Env::real().steady_ms(), process_runner());
    } catch (...) {
      // The page's own listing reads the inventory again and reports.
    }
  }).detach();
}

}  // namespace holven::storage
