// Shared pieces of the imaging tests: identities, option sets and a map
// built from a compact list of states.
#pragma once

#include <string>
#include <vector>

#include "src/acquisition/acquisition_map.h"

namespace holven::acquisition::testing {

// Builds small maps for the imaging tests from fixed identities, with new_map passing one capacity
// to both source and destination so that the two agree.
inline AcquisitionSourceIdentity source_of(std::uint64_t capacity, std::uint32_t sector = 512) {
  return AcquisitionSourceIdentity{"usb:serial-7", capacity, sector, "fp:abc"};
}
inline AcquisitionDestinationIdentity destination_of(std::uint64_t capacity) {
  return AcquisitionDestinationIdentity{"windows:803:1f2e", capacity};
}
// Three neighbouring arguments share one type, so a swapped pair still compiles; keep the order
// block, smallest retry, interval.
inline AcquisitionOptions options_of(std::uint64_t block, std::uint64_t retry_min, std::uint64_t interval,
                                     std::uint8_t passes) {
  return AcquisitionOptions{block, retry_min, interval, passes};
}

// The result is unwrapped without a check, so pass only a capacity and options that create
// accepts.
inline AcquisitionMap new_map(std::uint64_t capacity, AcquisitionOptions options = {}) {
  auto map = AcquisitionMap::create(source_of(capacity), destination_of(capacity), options);
  return std::move(map).value();
}

inline AcquisitionExtentState P() { return AcquisitionExtentState::pending(); }
inline AcquisitionExtentState R() { return AcquisitionExtentState::recovered(); }
inline AcquisitionExtentState U(std::uint16_t n) { return AcquisitionExtentState::unreadable(n); }

}  // namespace holven::acquisition::testing
