// PhotoRec driven by our driver beside the bare engine, side by side on one
// disk image: random filler with small PNGs at 512-byte aligned offsets
// (1 GiB with 20,000 PNGs by default; HOLVEN_BENCH_PHOTOREC_MIB sets the
// size, the PNG count scales with it).
//
//   bare:   the packaged engine with the driver's arguments and environment,
//           started contained the same way, waited for.
//   driver: launch_photorec, then every 200 ms read_progress and drains of
//           500 into a sink that only counts, then finish_photorec_scan. The
//           pause between rounds ends early when the engine exits, as a
//           worker that watches the exit would.
//
// The two alternate, 5 runs each (HOLVEN_BENCH_PHOTOREC_RUNS), taking turns
// at going first, each after a sync, and the medians are compared. The driver's own CPU time (this process, children
// excluded) is reported beside it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/photorec_bench_support.h"
#include "platform/contained_process.h"
#include "platform/env.h"
#include "src/engines/location/engine_location.h"
#include "src/engines/photorec/photorec_job.h"
#include "src/engines/photorec/photorec_process.h"

namespace {

namespace fs = std::filesystem;
using holven::bench::env_number;
using holven::bench::median;
using holven::engines::PhotoRecJobRequest;
using Clock = std::chrono::steady_clock;

double cpu_seconds_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct DriverRun {
  double seconds = 0;
  double cpu_seconds = 0;
  std::uint64_t files = 0;
};

PhotoRecJobRequest request_for(const std::string& image, const std::string& output) {
  PhotoRecJobRequest request;
  request.source = image;
  request.output_directory = output;
  request.keep_corrupted = true;
  return request;
}

double run_bare(const std::string& engine, const std::string& image, const std::string& output) {
  return holven::bench::run_bare_photorec(engine, request_for(image, output));
}

DriverRun run_driver(const std::string& engine, const std::string& image, const std::string& output) {
  auto& env = holven::platform::Env::real();
  DriverRun run;
  double cpu_start = cpu_seconds_self();
  auto start = Clock::now();
  auto launched = holven::engines::launch_photorec(env, engine, request_for(image, output));
  if (!launched.ok()) {
    std::fprintf(stderr, "launch: %s\n", launched.error().text().c_str());
    std::exit(1);
  }
  holven::engines::PhotoRecProcess process = std::move(launched).value();
  auto counting = [&](const holven::engines::CarvedFile&) -> holven::Result<void, int> { return {}; };
  for (;;) {
    auto progress = process.read_progress();
    if (!progress.ok()) {
      std::fprintf(stderr, "progress: %s\n", progress.error().text().c_str());
      std::exit(1);
    }
    for (;;) {
      auto drained = holven::engines::drain_recovered_files(process, 500, counting);
      if (!drained.ok() || *drained) break;
    }
    using holven::engines::PhotoRecPhase;
    if (progress->phase != PhotoRecPhase::Starting && progress->phase != PhotoRecPhase::Recovering) break;
    auto round_end = Clock::now() + std::chrono::milliseconds(200);
    while (Clock::now() < round_end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!process.poll("poll PhotoRec process").ok() || process.exit_code()) break;
    }
  }
  auto outcome = holven::engines::finish_photorec_scan(std::move(process), counting);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = cpu_seconds_self() - cpu_start;
  if (outcome.ok()) run.files = outcome->recovered_files;
  return run;
}

}  // namespace

int main() {
  long mib = env_number("HOLVEN_BENCH_PHOTOREC_MIB", 1024);
  long runs = env_number("HOLVEN_BENCH_PHOTOREC_RUNS", 5);
  auto engine = holven::engines::locate_packaged_photorec(holven::platform::Env::real(), std::nullopt);
  if (!engine) {
    std::fprintf(stderr, "no packaged PhotoRec in this build\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "holven-bench-photorec-XXXXXX").string();
  std::string root = ::mkdtemp(pattern.data());
  std::string image = holven::bench::build_filler_image(root, mib);

  std::vector<double> bare;
  std::vector<double> ours;
  std::vector<double> cpu;
  std::uint64_t files = 0;
  for (long i = 0; i < runs; ++i) {
    std::string out_bare = root + "/bare" + std::to_string(i);
    std::string out_ours = root + "/ours" + std::to_string(i);
    // Each run starts with nothing left to write back from the one before,
    // and the two take turns at going first.
    DriverRun run;
    for (int side = 0; side < 2; ++side) {
      ::sync();
      if ((side + i) % 2 == 0) {
        bare.push_back(run_bare(*engine, image, out_bare));
      } else {
        run = run_driver(*engine, image, out_ours);
      }
    }
    ours.push_back(run.seconds);
    cpu.push_back(run.cpu_seconds);
    files = run.files;
    std::printf("run %ld: bare %.3f s, driver %.3f s (driver CPU %.3f s, %llu files)\n", i + 1, bare.back(),
                ours.back(), cpu.back(), static_cast<unsigned long long>(files));
    std::error_code ec;
    fs::remove_all(out_bare, ec);
    fs::remove_all(out_ours, ec);
  }
  double ratio = median(ours) / median(bare);
  std::printf("%ld MiB image: bare median %.3f s, driver median %.3f s, ratio %.1f %%, driver CPU median %.3f s\n", mib,
              median(bare), median(ours), ratio * 100, median(cpu));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
