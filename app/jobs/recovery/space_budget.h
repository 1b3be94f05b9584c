// The space budget of a recovery: how much more its copies may write into
// the destination, which is the free space last measured above the safety
// reserve less what the copies in flight hold, and when it is measured
// again. Each copy holds its size until it is known what it wrote; a
// measurement counts what the copies in flight hold.
//
// Not locked itself: once a copier runs, every call is made with the
// copiers' mutex held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace holven::jobs::recovery {

class SpaceBudget {
 public:
  SpaceBudget(platform::Env& env, const std::string& destination_path) : env_(env), path_(destination_path) {}

  // Free space measured for `size` more bytes, beside what the copies in
  // flight hold: the budget and its deadline anew; the low-space message
  // below the safety reserve.
  Result<void, std::string> measure(std::uint64_t size);
  // Whether a copy of `size` bytes waits for a measurement first: the
  // measurement is due, or the budget too small for it.
  bool due(std::uint64_t size) const { return env_.steady_ms() >= deadline_ || size > budget_; }
  // A copy of `size` bytes starts. REQUIRES: !due(size).
  void hold(std::uint64_t size) {
    budget_ -= size;
    held_ += size;
  }
  // The space a copy held, given back once it is known what it wrote:
  // whether that fitted the budget it was measured against.
  bool give_back(std::uint64_t held, std::optional<std::uint64_t> written);

 private:
  platform::Env& env_;
  const std::string& path_;
  std::uint64_t budget_ = 0;
  std::uint64_t held_ = 0;  // by the copies in flight
  std::uint64_t deadline_ = 0;
};

}  // namespace holven::jobs::recovery
