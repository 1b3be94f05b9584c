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

#include "platform/contained_process.h"
#include "platform/env.h"
#include "src/engines/engine_location.h"
#include "src/engines/photorec/photorec_job.h"
#include "src/engines/photorec/photorec_process.h"

namespace {

namespace fs = std::filesystem;
using holven::engines::PhotoRecJobRequest;
using Clock = std::chrono::steady_clock;

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? n : fallback;
}

double cpu_seconds_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
  auto& env = holven::platform::Env::real();
  auto start = Clock::now();
  auto job = holven::engines::prepare_photorec_job(env, request_for(image, output));
  if (!job.ok()) {
    std::fprintf(stderr, "prepare: %s\n", job.error().text().c_str());
    std::exit(1);
  }
  auto command = holven::engines::build_photorec_command(*job, engine);
  auto child = holven::platform::ContainedProcess::launch(env, command, job->stdout_path, job->stderr_path);
  if (!child.ok()) {
    std::fprintf(stderr, "launch failed\n");
    std::exit(1);
  }
  auto code = child->wait_exit();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!code.ok() || *code != 0) std::fprintf(stderr, "bare engine failed\n");
  return seconds;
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
  std::string source_dir = fs::path(__FILE__).parent_path().parent_path().string();
  std::string script = source_dir + "/tests/support/photorec_images/build_image.sh";
  std::string build = "HOLVEN_FILLER_MIB=" + std::to_string(mib) +
                      " HOLVEN_FILLER_PNGS=" + std::to_string(std::max(1L, 20000 * mib / 1024)) + " '" + script +
                      "' filler '" + root + "'";
  if (std::system(build.c_str()) != 0) return 1;
  std::string image = root + "/filler.img";
  {
    std::ifstream warm(image, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (warm.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) {
    }
  }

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
