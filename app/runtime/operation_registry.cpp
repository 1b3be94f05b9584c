/*
 * Maps operation keys to shared cancel flags. The registry and a worker hold the same atomic, so a
 * flag set here is seen without any message to the worker. The map has no lock of its own; callers
 * must hold the mutex around it.
 */
#include "app/runtime/operation_registry.h"

namespace holven::jobs {

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::string recovery_key(std::string_view job_id) { return std::string(kRecoveryKeyPrefix) + std::string(job_id); }

void OperationRegistry::insert(std::string key, CancelFlag flag) { entries_[std::move(key)] = std::move(flag); }

bool OperationRegistry::insert_if_absent(std::string key, CancelFlag flag) {
  return entries_.try_emplace(std::move(key), std::move(flag)).second;
}

bool OperationRegistry::set_flag(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second->store(true);
  return true;
}

bool OperationRegistry::contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }

bool OperationRegistry::contains_prefix(std::string_view prefix) const {
  // Keys are sorted, so the first key not less than the prefix is the only candidate: with
  // "recovery:a" and "scan1", the prefix "recovery:" lands on "recovery:a".
  auto it = entries_.lower_bound(prefix);
  return it != entries_.end() && std::string_view(it->first).starts_with(prefix);
}

bool OperationRegistry::remove_own(std::string_view key, const CancelFlag& own) {
  auto it = entries_.find(key);
  // Compares pointers, not values: two flags that are both false still belong to different
  // operations.
  if (it == entries_.end() || it->second != own) return false;
  entries_.erase(it);
  return true;
}

}  // namespace holven::jobs
