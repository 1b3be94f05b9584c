// ReportGate: decides which progress snapshots of an imaging run are passed
// on to a consumer that must not be flooded (catalog writes, events, status
// frames). Every retry piece of a run leaves nothing pending, so "report
// whenever nothing is pending" would report every 128 KiB of a failing disk.
//
// A snapshot is admitted at once when it is the first, when its pass differs
// from the last admitted one, or when it is the first with nothing pending;
// otherwise only once `interval_ms` have passed since the last admitted one.
// Not thread-safe: one gate per observer, fed from the engine's thread.
#pragma once

#include <cstdint>

#include "src/acquisition/acquisition_map.h"

namespace holven::acquisition {

class ReportGate {
 public:
  explicit ReportGate(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}

  // True when `snapshot`, seen at `now_ms` (a steady clock), should be
  // passed on; the gate then counts it as the last admitted one.
  bool admit(const AcquisitionSnapshot& snapshot, std::uint64_t now_ms);

 private:
  std::uint64_t interval_ms_;
  bool any_ = false;
  bool drained_ = false;  // a snapshot with nothing pending was admitted
  std::uint8_t last_pass_ = 0;
  std::uint64_t last_ms_ = 0;
};

}  // namespace holven::acquisition
