// The recovery copy of one large file with recover_item, beside `cp` of the
// same file in the same run. recover_item flushes its copy to disk before it
// gives it its name, and `cp` does not, so `cp` is timed twice: alone, and
// followed by `sync <copy>` (an fsync of the copied file), which is the like
// for like.
//
// HOLVEN_BENCH_COPY_MIB sets the file size (1,024 MiB by default). The file
// is read once before timing so that every side starts from a warm cache.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "platform/env.h"
#include "src/recover/recover_item.h"

namespace {

namespace fs = std::filesystem;

std::uint64_t size_mib() {
  const char* text = std::getenv("HOLVEN_BENCH_COPY_MIB");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 1024;
}

struct Workspace {
  std::string root;
  std::string source;

  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "holven-bench-copy-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    source = root + "/source.bin";
    std::mt19937_64 gen(7);
    std::string chunk(1 << 20, '\0');
    std::ofstream out(source, std::ios::binary);
    for (std::uint64_t i = 0; i < size_mib(); ++i) {
      for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
        std::uint64_t v = gen();
        std::memcpy(chunk.data() + k, &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    std::ifstream warm(source, std::ios::binary);
    while (warm.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    }
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A fresh, empty destination folder for one copy.
  std::string fresh_destination() {
    std::string dir = root + "/out";
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    std::system("sync");  // no dirty pages of an earlier copy are left to flush
    return dir;
  }
};

Workspace& workspace() {
  static Workspace instance;
  return instance;
}

double best_ours = std::numeric_limits<double>::infinity();
double best_cp = std::numeric_limits<double>::infinity();
double best_cp_sync = std::numeric_limits<double>::infinity();

void record(benchmark::State& state, double seconds, double& best) {
  best = std::min(best, seconds);
  state.SetIterationTime(seconds);
}

void BM_RecoverItem(benchmark::State& state) {
  Workspace& w = workspace();
  holven::RecoveryItem item;
  item.id = "file-bench";
  item.source_path = w.source;
  item.recoverable = true;
  for (auto _ : state) {
    std::string out = w.fresh_destination();
    auto start = std::chrono::steady_clock::now();
    auto prepared = holven::recover::prepare_recovery_destination(holven::platform::Env::real(), out, std::nullopt);
    auto copied = prepared.ok() ? holven::recover::recover_item(holven::platform::Env::real(), *prepared, item)
                                : holven::Result<holven::recover::RecoveredFile, holven::platform::IoError>(
                                      holven::Err(prepared.error()));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!copied.ok()) {
      state.SkipWithError(copied.error().message.c_str());
      break;
    }
    record(state, seconds, best_ours);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_mib() * 1048576));
}

void run_command(benchmark::State& state, const std::string& command, double& best) {
  for (auto _ : state) {
    (void)workspace().fresh_destination();
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(command.c_str());
      break;
    }
    record(state, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), best);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size_mib() * 1048576));
}

void BM_Cp(benchmark::State& state) {
  Workspace& w = workspace();
  run_command(state, "cp '" + w.source + "' '" + w.root + "/out/copy.bin'", best_cp);
}

void BM_CpThenSync(benchmark::State& state) {
  Workspace& w = workspace();
  std::string copy = w.root + "/out/copy.bin";
  run_command(state, "cp '" + w.source + "' '" + copy + "' && sync '" + copy + "'", best_cp_sync);
}

BENCHMARK(BM_RecoverItem)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_CpThenSync)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto finite = [](double v) { return v < std::numeric_limits<double>::infinity(); };
  if (finite(best_ours) && finite(best_cp) && finite(best_cp_sync)) {
    std::printf(
        "%llu MiB: recover_item %.3f s, cp %.3f s, cp + sync %.3f s; recover_item runs at %.0f %% of cp and %.0f %% "
        "of cp + sync (target 90 %%)\n",
        static_cast<unsigned long long>(size_mib()), best_ours, best_cp, best_cp_sync, 100 * best_cp / best_ours,
        100 * best_cp_sync / best_ours);
  }
  return 0;
}
