// Quick-scan classification of a folder of small files, beside libmagic's
// `file --mime-type -b -f <list>` on the same files in the same run.
//
// The folder is built once in a temporary directory: HOLVEN_BENCH_FILES
// files (100,000 by default) of a realistic mix (photos, PDFs, text, video,
// Office documents, and files no extension selects). Both sides are timed
// with a warm page cache; at the end the ratio of the best times is printed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "bench/classification_mix.h"
#include "bench/peer_command.h"
#include "platform/env.h"
#include "src/scan/candidate_classification.h"

namespace {

namespace fs = std::filesystem;

std::size_t file_count() {
  const char* text = std::getenv("HOLVEN_BENCH_FILES");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 100'000;
}

using holven::bench::sample;

struct Corpus {
  std::string root;
  std::vector<std::string> paths;
  std::string list_file;

  Corpus() {
    std::string pattern = (fs::temp_directory_path() / "holven-bench-classify-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    std::size_t count = file_count();
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto [name, bytes] = sample(i);
      std::string folder = std::to_string(i / 1000);
      fs::path dir = fs::path(root) / folder.insert(0, 1, 'd');
      if (i % 1000 == 0) fs::create_directories(dir);
      std::string path = (dir / name).string();
      std::ofstream(path, std::ios::binary) << bytes;
      paths.push_back(path);
    }
    list_file = root + ".list";
    std::ofstream list(list_file);
    for (const auto& path : paths) list << path << '\n';
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(list_file, ec);
  }
};

Corpus& corpus() {
  static Corpus instance;
  return instance;
}

double best_ours = std::numeric_limits<double>::infinity();
double best_libmagic = std::numeric_limits<double>::infinity();

using holven::bench::seconds_since;

void BM_ClassifyFolder(benchmark::State& state) {
  Corpus& c = corpus();
  auto& env = holven::platform::Env::real();
  std::size_t candidates = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    candidates = 0;
    for (const auto& path : c.paths) {
      auto classified = holven::scan::classify_candidate_file(env, path, c.root);
      if (classified.ok() && classified->has_value()) ++candidates;
    }
    best_ours = std::min(best_ours, seconds_since(start));
  }
  state.counters["files"] = static_cast<double>(c.paths.size());
  state.counters["candidates"] = static_cast<double>(candidates);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.paths.size()));
}

void BM_LibmagicMimeType(benchmark::State& state) {
  Corpus& c = corpus();
  holven::bench::time_peer_command(state, "file --mime-type -b -f '" + c.list_file + "' > /dev/null",
                                   "`file` failed (is the package installed?)", best_libmagic);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * c.paths.size()));
}

// The first pass of each warms the page cache and is not counted.
BENCHMARK(BM_ClassifyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_LibmagicMimeType)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_ours > 0 && best_ours < std::numeric_limits<double>::infinity() &&
      best_libmagic < std::numeric_limits<double>::infinity()) {
    std::printf("classification %.3f s, libmagic %.3f s for %zu files: ours is %.1fx faster (target 5x)\n", best_ours,
                best_libmagic, corpus().paths.size(), best_libmagic / best_ours);
  }
  return 0;
}
