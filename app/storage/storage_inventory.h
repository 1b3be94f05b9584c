// The storage inventory: one snapshot of the machine's disks and lettered
// volumes, produced by two runs of the inventory producer ("devices", then
// "volumes") and shared for one second.
//
// Cache rules: a snapshot is stamped with the instant its refresh began. A
// caller takes "now" only once it holds the cache lock, and reuses the
// snapshot when less than one whole second has passed since that stamp;
// otherwise it refreshes while holding the lock, so refreshes never overlap
// and a caller queued behind a slow refresh refreshes again. Only a refresh
// that read both outputs replaces the snapshot; any failure leaves the cache
// as it was. A refresh that ends abnormally (an exception while the lock is
// held) poisons the cache for the rest of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/storage/inventory_records.h"
#include "base/result.h"
#include "platform/env.h"
#include "platform/own_code.h"
#include "src/core/poisonable_mutex.h"

namespace holven::storage {

inline constexpr std::string_view kDevicePurpose = "inspect Windows physical devices";
inline constexpr std::string_view kVolumePurpose = "list Windows volumes";
inline constexpr std::string_view kInventoryCacheUnavailable = "The Windows storage inventory cache is unavailable";
// The producer's two script names.
inline constexpr std::string_view kDeviceScript = "devices";
inline constexpr std::string_view kVolumeScript = "volumes";
// The producer's file name, looked for beside the running executable.
inline constexpr std::string_view kInventoryProducerName = "holven-storage-inventory";

// Runs one script (by name, with its purpose) and gives its standard output
// or the failure text.
using InventoryScriptRunner = std::function<Result<std::string, std::string>(std::string_view script,
                                                                             std::string_view purpose)>;

struct CachedInventory {
  StorageInventory snapshot;
  std::uint64_t captured_at_ms = 0;  // Env::steady_ms at the start of its refresh
  // Read at start-up and not yet asked for (see refresh_for_startup).
  bool awaiting_first_listing = false;
};

// How old start-up's snapshot may be when the window first asks: older than
// this, the window took so long that the machine may have changed.
inline constexpr std::uint64_t kStartupSnapshotMaxAgeMs = 10'000;

class InventoryCache {
 public:
  PoisonableMutex<std::optional<CachedInventory>>& slot() { return slot_; }

 private:
  PoisonableMutex<std::optional<CachedInventory>> slot_;
};

// The cached snapshot when it is younger than one second at `now_ms`, else a
// fresh one (devices first; a device failure skips the volume run).
Result<StorageInventory, std::string> inventory_windows_storage(std::optional<CachedInventory>& cache,
                                                                std::uint64_t now_ms,
                                                                const InventoryScriptRunner& run_script);

// Start-up's read, made while the window and its page are still loading so
// that the page's first listing need not wait for the producer. Its snapshot
// answers the first caller however long the page took to ask (up to
// kStartupSnapshotMaxAgeMs), and counts from that moment as captured, so the
// listings the page makes right after it share it for the usual second. A
// failure leaves the cache as it was.
Result<void, std::string> refresh_for_startup(std::optional<CachedInventory>& cache, std::uint64_t now_ms,
                                              const InventoryScriptRunner& run_script);

// Which snapshot a listing may answer with: the cached one as above, or
// (Fresh) one read now whatever the cached one's age, which then replaces
// it (a failure leaves the cache as it was): for a caller that changed the
// machine's mounts itself a moment ago.
enum class InventoryListing { Cached, Fresh };

// Locks `cache`, takes now from `env`, and answers as `listing` says; a copy
// the caller owns.
Result<StorageInventory, std::string> load_storage_inventory(InventoryCache& cache, platform::Env& env,
                                                             const InventoryScriptRunner& run_script,
                                                             InventoryListing listing = InventoryListing::Cached);

// The runner that starts `producer <script>` hidden, bounded by `deadline`.
InventoryScriptRunner producer_script_runner(std::string producer, std::chrono::milliseconds deadline);

// The producer beside the running executable; for a program of the build
// tree without one beside it, the build tree's.
std::string find_inventory_producer(platform::Env& env);

// The producer find_inventory_producer names, judged as our own code
// (platform::open_own_code) and held open; a refused one (another user's,
// one others may write, or one below a folder they may change, the build
// tree's as well) fails with "the inventory producer <why>: not run".
Result<platform::OwnCode, std::string> open_inventory_producer(platform::Env& env);

// The runner that starts the judged `producer` through its descriptor,
// bounded by `deadline`.
InventoryScriptRunner own_code_script_runner(std::shared_ptr<const platform::OwnCode> producer,
                                             std::chrono::milliseconds deadline);

// The process-wide producer judged (once, on first use); its refusal. The
// desktop's start asks first and ends on a refusal, with its line; every
// run of a refused one fails with "Could not <purpose>: <refusal>".
Result<void, std::string> judge_process_inventory_producer();

// The process-wide inventory: one cache, the real Env and the found producer.
Result<StorageInventory, std::string> load_storage_inventory(InventoryListing listing = InventoryListing::Cached);
// Starts refresh_for_startup of the process-wide inventory on a thread of its
// own and returns at once.
void begin_startup_inventory();

}  // namespace holven::storage
