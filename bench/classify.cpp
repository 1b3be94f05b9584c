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

#include "platform/env.h"
#include "src/scan/candidate_classification.h"

namespace {

namespace fs = std::filesystem;

std::size_t file_count() {
  const char* text = std::getenv("HOLVEN_BENCH_FILES");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 100'000;
}

std::string jpeg_bytes(std::size_t scan) {
  std::string out("\xff\xd8\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00", 15);
  out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  for (std::size_t i = 0; i < scan; ++i) out.push_back(static_cast<char>(i % 251));
  return out + std::string("\xff\xd9", 2);
}

std::string docx_like() {
  // A stored ZIP with the Word main part: local header, central header, end record.
  std::string name = "word/document.xml";
  std::string local = std::string("PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14) +
                      std::string(12, '\0') + static_cast<char>(name.size()) + std::string("\x00\x00\x00", 3) + name;
  std::string central = std::string("PK\x01\x02\x14\x00\x14\x00", 8) + std::string(20, '\0') +
                        static_cast<char>(name.size()) + std::string(17, '\0') + name;
  std::string end = std::string("PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00", 12);
  for (std::uint32_t v : {static_cast<std::uint32_t>(central.size()), static_cast<std::uint32_t>(local.size())}) {
    for (int i = 0; i < 4; ++i) end.push_back(static_cast<char>(v >> (8 * i)));
  }
  return local + central + end + std::string(2, '\0');
}

// The mix: name pattern and content, by position modulo 20.
std::pair<std::string, std::string> sample(std::size_t i) {
  std::string n = std::to_string(i);
  switch (i % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5: return {"IMG_" + n + ".jpg", jpeg_bytes(600 + i % 900)};
    case 6: case 7: return {"scan-" + n + ".pdf", "%PDF-1.7\n" + std::string(700, 'p') + "\n%%EOF\n"};
    case 8: case 9: case 10: return {"notes-" + n + ".txt", std::string(400 + i % 500, 'a') + "\n"};
    case 11: return {"clip-" + n + ".mp4", std::string("\x00\x00\x00\x14""ftypisom\x00\x00\x02\x00isom", 20)};
    case 12: return {"report-" + n + ".docx", docx_like()};
    case 13: return {"photo-" + n + ".png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(900, '\x11')};
    case 14: return {"source-" + n + ".ts", "export const n = " + n + ";\n"};
    default: return {"blob-" + n + ".dat" + n, std::string(800, 'z')};
  }
}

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  std::string command = "file --mime-type -b -f '" + c.list_file + "' > /dev/null";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("`file` failed (is the package installed?)");
      break;
    }
    best_libmagic = std::min(best_libmagic, seconds_since(start));
  }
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
