// Timing a peer tool's shell command beside our own code in one benchmark
// run: the best wall-clock time of the iterations, in seconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

namespace holven::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `command` once per iteration and keeps the best time in `best`; a
// failing command ends the benchmark with `failure`.
inline void time_peer_command(benchmark::State& state, const std::string& command, const char* failure,
                              double& best) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(failure);
      break;
    }
    best = std::min(best, seconds_since(start));
  }
}

}  // namespace holven::bench
