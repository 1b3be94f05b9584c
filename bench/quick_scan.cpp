// The quick scan at its entry limit, beside `find <tree> -type f | file
// --mime-type -f -` on the same tree in the same run, and its two halves
// alone: the walk with classification, and the catalog ingest of the
// candidates it yields.
//
// The tree (HOLVEN_BENCH_FILES files, 249,000 by default, in folders of
// 1,000, the classification benchmark's mix) lies on a fixture volume, so
// that run_quick_scan's source re-check passes as in the application. Every
// side is timed with a warm page cache; at the end the best times and their
// ratios are printed: against `find | file` (target at least 6x faster) and
// against the larger half (target within 15 %), then the ingest rate and
// the load average.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/catalog/results.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/quick_scan.h"
#include "app/jobs/scan_jobs.h"
#include "app/shell/command_host.h"
#include "app/storage/source_resolution.h"
#include "bench/classification_mix.h"
#include "bench/peer_command.h"
#include "platform/env.h"
#include "src/scan/candidate_classification.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace holven;

std::size_t file_count() {
  const char* text = std::getenv("HOLVEN_BENCH_FILES");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 249'000;
}

struct Setup {
  storage::fixture::Machine machine;
  std::string tree;
  jobs::ScannedSourceCheck check;
  std::size_t files = 0;
  std::vector<RecoveryItem> candidates;  // filled by the walk-alone side

  Setup() {
    machine.add_usb_disk(1);
    machine.add_usb_volume('E');
    tree = machine.dir().mkdir("mnt/e/tree");
    files = file_count();
    for (std::size_t i = 0; i < files; ++i) {
      auto [name, bytes] = bench::sample(i);
      std::string folder = "mnt/e/tree/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) machine.dir().mkdir(folder);
      std::ofstream(machine.dir().file(folder + "/" + name), std::ios::binary) << bytes;
    }
    auto resolved = storage::resolve_folder_volume(machine.access(), tree);
    if (!resolved.ok()) std::abort();
    const storage::ListedVolume& v = resolved.value().volume;
    check = jobs::ScannedSourceCheck{resolved.value().canonical_path, *v.media_identity, *v.volume_uuid,
                                     *v.media_capacity_bytes, *v.page.capacity_bytes};
  }
};

// A host on a catalog of its own with one fresh folder job: every timed side
// starts from an empty catalog.
struct FreshJob {
  holven::testing::TempDir data;
  std::unique_ptr<shell::CommandHost> host;
  std::string id = "bench-job";

  explicit FreshJob(Setup& s) {
    auto started = shell::CommandHost::start({data.path(), &s.machine.env, {}, {}, s.machine.access()});
    if (!started.ok()) std::abort();
    host = std::move(started).value();
    if (!jobs::create_scan_job(state(), id, s.check.source_path, "folder").ok()) std::abort();
  }
  shell::AppState state() const { return host->app().state("bench").value(); }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double best_end_to_end = std::numeric_limits<double>::infinity();
double best_find_file = std::numeric_limits<double>::infinity();
double best_walk = std::numeric_limits<double>::infinity();
double best_ingest = std::numeric_limits<double>::infinity();

using bench::seconds_since;

void BM_RunQuickScan(benchmark::State& state) {
  Setup& s = setup();
  std::uint64_t items = 0;
  for (auto _ : state) {
    FreshJob job(s);
    auto start = std::chrono::steady_clock::now();
    auto ran = jobs::run_quick_scan(job.host->app(), job.id, s.check, jobs::new_cancel_flag(), job.state().catalog);
    double took = seconds_since(start);
    if (!ran.ok()) {
      state.SkipWithError(ran.error().c_str());
      break;
    }
    items = ran.value().first.item_count;
    best_end_to_end = std::min(best_end_to_end, took);
  }
  state.counters["candidates"] = static_cast<double>(items);
}

void BM_FindPipeFile(benchmark::State& state) {
  Setup& s = setup();
  bench::time_peer_command(state, "find '" + s.tree + "' -type f | file --mime-type -f - > /dev/null",
                           "`find | file` failed (is the file package installed?)", best_find_file);
}

// The walk and the classification without storing: directories listed
// through the Env, each file classified.
void BM_WalkAndClassify(benchmark::State& state) {
  Setup& s = setup();
  platform::Env& env = platform::Env::real();
  for (auto _ : state) {
    std::vector<RecoveryItem> found;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> pending{s.check.source_path};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      auto listed = env.list_directory(dir);
      if (!listed.ok()) continue;
      for (const platform::DirEntry& e : listed.value()) {
        std::string path = dir + "/" + e.name;
        if (e.type == platform::FileType::Directory) {
          pending.push_back(std::move(path));
          continue;
        }
        auto classified = scan::classify_candidate_file(env, path, s.check.source_path);
        if (classified.ok() && classified->has_value()) found.push_back(std::move((*classified)->recovery_item));
      }
    }
    best_walk = std::min(best_walk, seconds_since(start));
    s.candidates = std::move(found);
  }
  state.counters["candidates"] = static_cast<double>(s.candidates.size());
}

// The same candidates stored alone, in batches of 1,000 under the catalog
// lock, and the log copied back into the file at the end.
void BM_IngestAlone(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    FreshJob job(s);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < s.candidates.size(); at += jobs::kQuickScanBatchSize) {
      std::vector<RecoveryItem> batch(
          s.candidates.begin() + static_cast<std::ptrdiff_t>(at),
          s.candidates.begin() + static_cast<std::ptrdiff_t>(std::min(s.candidates.size(), at + jobs::kQuickScanBatchSize)));
      if (!jobs::flush_scan_batch(jobs::ScanResultSink{job.state().catalog, job.id}, batch).ok()) std::abort();
    }
    // What the batches left in the log is copied back by the scan's closing
    // commit; that belongs to the ingest too.
    auto copied = jobs::with_catalog(job.state().catalog, [](catalog::Connection& conn) {
      return conn.execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
    });
    if (!copied.ok()) std::abort();
    best_ingest = std::min(best_ingest, seconds_since(start));
  }
}

// Each side runs once more than it is counted: the first pass warms the cache.
BENCHMARK(BM_WalkAndClassify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_IngestAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RunQuickScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FindPipeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double halves = std::max(best_walk, best_ingest);
  if (best_end_to_end < std::numeric_limits<double>::infinity() && best_find_file < std::numeric_limits<double>::infinity()) {
    std::printf("run_quick_scan %.3f s, find | file %.3f s for %zu files: %.1fx faster (target 6x)\n", best_end_to_end,
                best_find_file, setup().files, best_find_file / best_end_to_end);
  }
  if (best_end_to_end < std::numeric_limits<double>::infinity() && halves < std::numeric_limits<double>::infinity()) {
    std::printf("walk + classification %.3f s, ingest %.3f s: end to end is %.2fx the larger (target at most 1.15)\n",
                best_walk, best_ingest, best_end_to_end / halves);
  }
  if (best_ingest < std::numeric_limits<double>::infinity() && best_ingest > 0) {
    std::printf("ingest %.0f results/s (target 60,000)\n", static_cast<double>(setup().candidates.size()) / best_ingest);
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
