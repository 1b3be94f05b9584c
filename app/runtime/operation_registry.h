// OperationRegistry: the cancel flags of running operations, keyed by
// operation key (a scan's job id, "recovery:<job id>", an analysis job id,
// "filesystem-recovery:<job id>"). The application state holds one behind a
// poisonable mutex; a worker keeps its own reference to its flag and polls it
// between units of work, so cancelling never waits for the worker.
//
// Invariant: a worker removes only the entry that still holds its own flag.
// A key registered again (its flag replaced) belongs to the newer operation,
// and the older worker's removal leaves it in place.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace holven::jobs {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A fresh flag, false.
CancelFlag new_cancel_flag();

inline constexpr std::string_view kScanStateUnavailable = "Scan state is unavailable";
inline constexpr std::string_view kRecoveryStateUnavailable = "Recovery state is unavailable";
inline constexpr std::string_view kRecoveryKeyPrefix = "recovery:";
inline constexpr std::string_view kFilesystemRecoveryKeyPrefix = "filesystem-recovery:";

// "recovery:" + job id
std::string recovery_key(std::string_view job_id);

class OperationRegistry {
 public:
  // Registers `flag` under `key`; a flag already there is replaced (and
  // released by the registry).
  void insert(std::string key, CancelFlag flag);
  // Registers `flag` only when `key` is absent; false when it is present.
  bool insert_if_absent(std::string key, CancelFlag flag);
  // Sets the key's flag to true; false when the key is absent.
  bool set_flag(std::string_view key);
  bool contains(std::string_view key) const;
  // Whether a key starting with `prefix` is registered.
  bool contains_prefix(std::string_view prefix) const;
  // Removes the key only while it still holds `own`; true when removed.
  bool remove_own(std::string_view key, const CancelFlag& own);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, CancelFlag, std::less<>> entries_;
};

}  // namespace holven::jobs
