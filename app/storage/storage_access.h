// StorageAccess: how the source lists, lookups and probes reach the machine:
// the OS seam, the storage inventory, and where the kernel's block-device
// attributes and mount table are read. The process form uses the real Env,
// the process-wide inventory cache, /sys/class/block and
// /proc/self/mountinfo; tests point each of them at fixtures.
#pragma once

#include <functional>
#include <string>

#include "app/storage/inventory_records.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::storage {

using InventoryLoader = std::function<Result<StorageInventory, std::string>()>;

struct StorageAccess {
  platform::Env* env = nullptr;
  InventoryLoader load_inventory;
  // A listing that never reuses a cached snapshot, for a step that must see
  // what it changed itself a moment ago (volumes mounted back); unset where
  // `load_inventory` caches nothing.
  InventoryLoader load_fresh_inventory;
  std::string sysfs_block_dir = "/sys/class/block";
  std::string mountinfo_path = "/proc/self/mountinfo";

  // The real machine through `env`.
  static StorageAccess process(platform::Env& env);
};

// The same access whose every listing is fresh.
StorageAccess with_fresh_listings(StorageAccess access);

}  // namespace holven::storage
