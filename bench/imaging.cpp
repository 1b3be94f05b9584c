// The imaging engine beside `dd bs=1M` and `ddrescue` with its defaults,
// copying one file of HOLVEN_BENCH_IMAGING_MIB MiB (2,048 by default). Every
// timing includes the final flush of the copy (ours: its last checkpoint;
// dd: conv=fsync; ddrescue: followed by `sync` of the copy). Five rounds, the
// three tools interleaved within each in a turning order; medians. As root the
// page cache is dropped before every copy, so each reads the source from disk.
//
// Ours runs as its callers run it: a plain map file, 1 MiB blocks, 4 KiB
// minimum retry size, a checkpoint every 256 MiB, three retry passes.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/env.h"
#include "src/acquisition/copy_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;
using Clock = std::chrono::steady_clock;

std::uint64_t size_mib() {
  const char* text = std::getenv("HOLVEN_BENCH_IMAGING_MIB");
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : 2048;
}

void make_source(const std::string& path, std::uint64_t mib) {
  std::mt19937_64 gen(11);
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
void settle() {
  if (std::system("sync") != 0) std::fprintf(stderr, "sync failed\n");
  if (::geteuid() == 0) {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
  }
}

void clear(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_ours(const std::string& source_path, const std::string& out_dir, std::uint64_t capacity) {
  platform::Env& env = platform::Env::real();
  const std::string image_path = out_dir + "/image.img";
  platform::OpenOptions create = platform::OpenOptions::new_private_file();
  platform::Fd image_fd = std::move(env.open(image_path, create)).value();
  auto start = Clock::now();
  platform::Fd source_fd = std::move(env.open(source_path, platform::OpenOptions::read_only())).value();
  acquisition::AcquisitionSourceIdentity identity{"bench:source", capacity, 512, "bench:fingerprint"};
  auto source = std::move(acquisition::AcquisitionSource::create(std::move(source_fd), identity)).value();
  acquisition::FileImageSink image(env, image_fd);
  acquisition::MapFileStore store(env, out_dir + "/image.map.json");
  auto r = acquisition::run_acquisition(env, source, image, acquisition::AcquisitionDestinationIdentity{"bench:image", capacity},
                                        store, acquisition::AcquisitionOptions{}, [] { return false; },
                                        [](const acquisition::AcquisitionSnapshot&) {});
  double t = seconds_since(start);
  if (!r.ok() || r->status != acquisition::AcquisitionRunStatus::Completed) {
    std::fprintf(stderr, "imaging failed: %s\n", r.ok() ? "unreadable regions" : r.error().text().c_str());
    std::exit(1);
  }
  return t;
}

double run_command(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::uint64_t mib = size_mib();
  std::string pattern = (fs::temp_directory_path() / "holven-bench-imaging-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  const std::string source = root + "/source.bin";
  const std::string out = root + "/out";
  make_source(source, mib);
  std::printf("imaging %llu MiB; page cache %s\n", static_cast<unsigned long long>(mib),
              ::geteuid() == 0 ? "dropped before each copy" : "kept (not root)");
  std::vector<double> ours, dd, ddrescue;
  // One untimed copy each first: the first copy after the source was written
  // is slowed by the file system's own catching up, whichever tool makes it.
  clear(out);
  settle();
  run_ours(source, out, mib << 20);
  clear(out);
  settle();
  run_command("dd if='" + source + "' of='" + out + "/dd.img' bs=1M conv=fsync status=none");
  // The order of the three turns from round to round, so that none always
  // follows the same neighbour's deletions and flushes.
  for (int round = 0; round < 5; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      clear(out);
      settle();
      switch ((round + turn) % 3) {
        case 0: ours.push_back(run_ours(source, out, mib << 20)); break;
        case 1:
          dd.push_back(run_command("dd if='" + source + "' of='" + out + "/dd.img' bs=1M conv=fsync status=none"));
          break;
        default:
          ddrescue.push_back(run_command("ddrescue -q '" + source + "' '" + out + "/ddrescue.img' '" + out +
                                         "/ddrescue.map' && sync '" + out + "/ddrescue.img'"));
          break;
      }
    }
    std::printf("round %d: ours %.2f s, dd %.2f s, ddrescue %.2f s\n", round + 1, ours.back(), dd.back(),
                ddrescue.back());
    std::fflush(stdout);
  }
  const double o = median(ours), d = median(dd), r = median(ddrescue);
  std::printf("median: ours %.2f s, dd %.2f s, ddrescue %.2f s\n", o, d, r);
  std::printf("throughput relative to dd: %.0f %%, to ddrescue: %.0f %% (target >= 90 %%)\n", 100 * d / o, 100 * r / o);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
