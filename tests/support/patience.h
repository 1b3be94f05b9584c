// How long a test waits for something that a loaded machine slows: a window
// to map, a process to start or end, an engine's first output, the page's
// next step. Guards are written as an idle machine needs them; CI runs
// beside other work on as few as two cores, where the same step can take ten
// times as long, and a guard costs nothing when things go well. A wait that
// expects nothing to come (a check that something did not happen) is not a
// guard and stays as written.
#pragma once

#include <algorithm>
#include <chrono>

namespace holven::testing {

inline constexpr int kLoadedMachineFactor = 10;
// Below ctest's 600 s per test, so a wait that runs out still reports its
// trace and screenshots instead of being killed.
inline constexpr std::chrono::milliseconds kLongestGuard{540'000};

// `idle` stretched for a loaded machine, at most kLongestGuard (a guard
// longer than that already stays as it is).
constexpr std::chrono::milliseconds patient(std::chrono::milliseconds idle) {
  return std::max(idle, std::min(idle * kLoadedMachineFactor, kLongestGuard));
}

}  // namespace holven::testing
