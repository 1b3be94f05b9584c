/*
 * Admits a snapshot on a state change or once the interval is over, and updates its state only
 * then, so refused snapshots never delay the next.
 */
#include "src/acquisition/report_gate.h"

namespace holven::acquisition {

bool ReportGate::admit(const AcquisitionSnapshot& snapshot, std::uint64_t now_ms) {
  bool at_once = !any_ || snapshot.pass != last_pass_ || (snapshot.pending_bytes == 0 && !drained_);
  if (!at_once && now_ms - last_ms_ < interval_ms_) return false;
  any_ = true;
  if (snapshot.pending_bytes == 0) drained_ = true;
  last_pass_ = snapshot.pass;
  last_ms_ = now_ms;
  return true;
}

}  // namespace holven::acquisition
