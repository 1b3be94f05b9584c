// DisconnectCounter: consecutive presence probes of a watched live source
// that found it changed or gone. An unchanged source resets the count; an
// inconclusive probe (an OS error) neither counts nor resets. Three in a row
// mean the source was disconnected.
#pragma once

#include <cstdint>

#include "app/storage/source_resolution.h"

namespace holven::analysis {

class DisconnectCounter {
 public:
  static constexpr std::uint8_t kDisconnectedAfter = 3;

  // Records one probe; true once the source counts as disconnected.
  bool record(storage::SourcePresence presence) {
    switch (presence) {
      case storage::SourcePresence::Unchanged: count_ = 0; break;
      case storage::SourcePresence::ChangedOrGone:
        if (count_ < 255) ++count_;
        break;
      case storage::SourcePresence::Unknown: break;
    }
    return disconnected();
  }
  bool disconnected() const { return count_ >= kDisconnectedAfter; }
  std::uint8_t count() const { return count_; }

 private:
  std::uint8_t count_ = 0;
};

}  // namespace holven::analysis
