// The imaging engine beside `dd bs=1M` (plain and iflag=direct) and
// `ddrescue` with its defaults, copying one source of HOLVEN_BENCH_IMAGING_MIB
// MiB (2,048 by default). As root the source is a read-only loop device over
// a file, read as a disk is: ours with its copy pass direct (around the page
// cache) and buffered, dd plain and direct. Without root the source is the
// file itself, which the engine always reads buffered. Every timing includes
// the final flush of the copy (ours: its last checkpoint; dd: conv=fsync;
// ddrescue: followed by `sync` of the copy). Five rounds, the tools
// interleaved within each in a turning order; medians. As root the page
// cache is dropped before every copy, so each reads the source from disk.
//
// Ours runs as its callers run it: a plain map file, 1 MiB blocks, 4 KiB
// minimum retry size, a checkpoint every 256 MiB, three retry passes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/imaging_bench_support.h"
#include "tests/support/faulty_device.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;
using bench::Clock;
using bench::run_timed_command;
using bench::seconds_since;

double run_ours(const std::string& source, const std::string& out_dir, std::uint64_t capacity, bool direct_copy) {
  return bench::time_engine_copy(source, out_dir + "/image.img", out_dir + "/image.map.json", capacity, direct_copy);
}

struct Tool {
  const char* name;
  std::function<double()> run;
  std::vector<double> times;
};

}  // namespace

int main() {
  const std::uint64_t mib = bench::imaging_size_mib();
  std::string pattern = (fs::temp_directory_path() / "holven-bench-imaging-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  const std::string file = root + "/source.bin";
  const std::string out = root + "/out";
  bench::make_random_source(file, mib, 11);
  const bool as_root = ::geteuid() == 0;
  std::unique_ptr<holven::testing::ReadOnlyLoopDevice> loop;
  if (as_root) {
    loop = std::make_unique<holven::testing::ReadOnlyLoopDevice>(file);
    if (!loop->ok()) {
      std::fprintf(stderr, "no loop device: %s\n", loop->error().c_str());
      return 1;
    }
  }
  const std::string source = loop ? loop->path() : file;
  const std::uint64_t capacity = mib << 20;
  const std::string dd = "dd if='" + source + "' of='" + out + "/dd.img' bs=1M conv=fsync status=none";
  std::printf("imaging %llu MiB from %s; page cache %s\n", static_cast<unsigned long long>(mib),
              loop ? "a read-only loop device" : "a file", as_root ? "dropped before each copy" : "kept (not root)");
  std::vector<Tool> tools;
  tools.push_back({"ours direct", [&] { return run_ours(source, out, capacity, true); }, {}});
  if (loop) tools.push_back({"ours buffered", [&] { return run_ours(source, out, capacity, false); }, {}});
  tools.push_back({"dd", [&] { return run_timed_command(dd); }, {}});
  if (loop) tools.push_back({"dd direct", [&] { return run_timed_command(dd + " iflag=direct"); }, {}});
  tools.push_back({"ddrescue", [&] {
                     return run_timed_command("ddrescue -q '" + source + "' '" + out + "/ddrescue.img' '" + out +
                                              "/ddrescue.map' && sync '" + out + "/ddrescue.img'");
                   },
                   {}});
  // One untimed copy each first: the first copy after the source was written
  // is slowed by the file system's own catching up, whichever tool makes it.
  for (Tool& tool : tools) {
    bench::clear_directory(out);
    bench::settle();
    tool.run();
  }
  // The order turns from round to round, so that none always follows the
  // same neighbour's deletions and flushes.
  const std::size_t n = tools.size();
  for (std::size_t round = 0; round < 5; ++round) {
    for (std::size_t turn = 0; turn < n; ++turn) {
      Tool& tool = tools[(round + turn) % n];
      bench::clear_directory(out);
      bench::settle();
      tool.times.push_back(tool.run());
    }
    std::printf("round %zu:", round + 1);
    for (const Tool& tool : tools) std::printf(" %s %.2f s;", tool.name, tool.times.back());
    std::printf("\n");
    std::fflush(stdout);
  }
  const double d = bench::median(tools[loop ? 2 : 1].times);
  std::printf("median:");
  for (const Tool& tool : tools) std::printf(" %s %.2f s;", tool.name, bench::median(tool.times));
  std::printf("\nthroughput relative to dd (target >= 90 %%):");
  for (const Tool& tool : tools) std::printf(" %s %.0f %%;", tool.name, 100 * d / bench::median(tool.times));
  std::printf("\n");
  loop.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
