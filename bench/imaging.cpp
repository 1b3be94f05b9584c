// The imaging engine beside `dd bs=1M` and `ddrescue` with its defaults,
// copying one file of HOLVEN_BENCH_IMAGING_MIB MiB (2,048 by default). Every
// timing includes the final flush of the copy (ours: its last checkpoint;
// dd: conv=fsync; ddrescue: followed by `sync` of the copy). Five rounds, the
// three tools interleaved within each in a turning order; medians. As root the
// page cache is dropped before every copy, so each reads the source from disk.
//
// Ours runs as its callers run it: a plain map file, 1 MiB blocks, 4 KiB
// minimum retry size, a checkpoint every 256 MiB, three retry passes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/imaging_bench_support.h"
#include "platform/env.h"
#include "src/acquisition/copy_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;
using bench::Clock;
using bench::run_timed_command;
using bench::seconds_since;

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

}  // namespace

int main() {
  const std::uint64_t mib = bench::imaging_size_mib();
  std::string pattern = (fs::temp_directory_path() / "holven-bench-imaging-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  const std::string source = root + "/source.bin";
  const std::string out = root + "/out";
  const std::string dd_command = "dd if='" + source + "' of='" + out + "/dd.img' bs=1M conv=fsync status=none";
  bench::make_random_source(source, mib, 11);
  std::printf("imaging %llu MiB; page cache %s\n", static_cast<unsigned long long>(mib),
              ::geteuid() == 0 ? "dropped before each copy" : "kept (not root)");
  std::vector<double> ours, dd, ddrescue;
  // One untimed copy each first: the first copy after the source was written
  // is slowed by the file system's own catching up, whichever tool makes it.
  bench::clear_directory(out);
  bench::settle();
  run_ours(source, out, mib << 20);
  bench::clear_directory(out);
  bench::settle();
  run_timed_command(dd_command);
  // The order of the three turns from round to round, so that none always
  // follows the same neighbour's deletions and flushes.
  for (int round = 0; round < 5; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      bench::clear_directory(out);
      bench::settle();
      switch ((round + turn) % 3) {
        case 0: ours.push_back(run_ours(source, out, mib << 20)); break;
        case 1: dd.push_back(run_timed_command(dd_command)); break;
        default:
          ddrescue.push_back(run_timed_command("ddrescue -q '" + source + "' '" + out + "/ddrescue.img' '" + out +
                                                  "/ddrescue.map' && sync '" + out + "/ddrescue.img'"));
          break;
      }
    }
    std::printf("round %d: ours %.2f s, dd %.2f s, ddrescue %.2f s\n", round + 1, ours.back(), dd.back(),
                ddrescue.back());
    std::fflush(stdout);
  }
  const double o = bench::median(ours), d = bench::median(dd), r = bench::median(ddrescue);
  std::printf("median: ours %.2f s, dd %.2f s, ddrescue %.2f s\n", o, d, r);
  std::printf("throughput relative to dd: %.0f %%, to ddrescue: %.0f %% (target >= 90 %%)\n", 100 * d / o, 100 * r / o);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
