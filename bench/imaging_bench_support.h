// Shared pieces of the imaging benchmarks: the source size from
// HOLVEN_BENCH_IMAGING_MIB, a source file of random bytes, settling the disk
// (and, as root, dropping the page cache) before each copy, timing a shell
// command or one engine run, and medians.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "src/acquisition/copy_engine.h"

namespace holven::bench {

using Clock = std::chrono::steady_clock;

inline std::uint64_t imaging_size_mib() {
  const char* text = std::getenv("HOLVEN_BENCH_IMAGING_MIB");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 2048;
}

inline void make_random_source(const std::string& path, std::uint64_t mib, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string chunk(1 << 20, '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
      std::uint64_t v = gen();
      std::memcpy(chunk.data() + k, &v, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

// Flushes everything and, as root, empties the page cache.
inline void settle() {
  if (std::system("sync") != 0) std::fprintf(stderr, "sync failed\n");
  if (::geteuid() == 0) {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
  }
}

inline void clear_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a shell command and returns its seconds; any failure ends the benchmark.
inline double run_timed_command(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// One engine run as its callers make it (1 MiB blocks, 4 KiB minimum retry
// size, a checkpoint every 256 MiB, three retry passes) from `source` into a
// new image with a plain map; the seconds from opening the source to the
// final checkpoint. Anything short of a complete image ends the benchmark.
inline double time_engine_copy(const std::string& source, const std::string& image_path, const std::string& map_path,
                               std::uint64_t capacity, bool direct_copy_pass) {
  platform::Env& env = platform::Env::real();
  platform::Fd image_fd = std::move(env.open(image_path, platform::OpenOptions::new_private_file())).value();
  auto start = Clock::now();
  platform::Fd source_fd = std::move(env.open(source, platform::OpenOptions::read_only())).value();
  acquisition::AcquisitionSourceIdentity identity{"bench:source", capacity, 512, "bench:fingerprint"};
  auto bound = std::move(acquisition::AcquisitionSource::create(std::move(source_fd), identity)).value();
  acquisition::FileImageSink image(env, image_fd);
  acquisition::MapFileStore store(env, map_path);
  acquisition::AcquisitionOptions options;
  options.direct_copy_pass = direct_copy_pass;
  auto r = acquisition::run_acquisition(env, bound, image, acquisition::AcquisitionDestinationIdentity{"bench:image", capacity},
                                        store, options, [] { return false; },
                                        [](const acquisition::AcquisitionSnapshot&) {});
  double t = seconds_since(start);
  if (!r.ok() || r->status != acquisition::AcquisitionRunStatus::Completed) {
    std::fprintf(stderr, "imaging failed: %s\n", r.ok() ? "unreadable regions" : r.error().text().c_str());
    std::exit(1);
  }
  return t;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace holven::bench
