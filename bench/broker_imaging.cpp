// The real broker imaging a 1 GiB read-only ext4 loop volume (filled with
// random bytes) into a workspace on another loop disk, beside the engine run
// in this process on the same device with its copy pass direct and buffered,
// `dd bs=1M conv=fsync` plain and with iflag=direct, and `ddrescue`
// (followed by `sync`), each copying into the same workspace; the page cache
// is dropped before each copy. The broker's time runs from its launch to its
// result, so it includes its checks of source, destination, image and
// journal. Root only.
//
// The broker is the desktop's own executable, which a person's machine holds
// in memory while the desktop runs; after the page cache is dropped it is
// started once untimed (its refusing daemon switch) so that its libraries
// are read back, as they would be resident. HOLVEN_BENCH_BROKER_COLD=1 leaves
// them out, so the broker's time also holds reading them from disk.
//
//   bench_broker_imaging            (HOLVEN_BENCH_BROKER_MIB=n for another size)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/privileged/client/follow.h"
#include "bench/imaging_bench_support.h"
#include "tests/support/root_machine.h"

using namespace holven;
using holven::bench::Clock;

namespace {

double timed_command(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return holven::bench::seconds_since(start);
}

// The engine as the broker runs it, in this process, into a plain map.
double engine_copy(const std::string& device, const std::string& dir, std::uint64_t capacity, bool direct_copy) {
  double t = holven::bench::time_engine_copy(device, dir + "/engine.img", dir + "/engine.map.json", capacity, direct_copy);
  std::remove((dir + "/engine.img").c_str());
  std::remove((dir + "/engine.map.json").c_str());
  return t;
}

// Reads the broker's executable and libraries back into the page cache.
void warm_broker() {
  if (std::system((std::string(HOLVEN_BROKER_EXECUTABLE) + " --privileged-broker-daemon").c_str()) == -1) {
    std::fprintf(stderr, "the broker could not be started\n");
  }
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("bench_broker_imaging needs root (loop devices and mounts)\n");
    return 0;
  }
  const char* size_text = std::getenv("HOLVEN_BENCH_BROKER_MIB");
  const bool cold_broker = std::getenv("HOLVEN_BENCH_BROKER_COLD") != nullptr;
  const unsigned mib = size_text != nullptr && std::atoi(size_text) > 0 ? static_cast<unsigned>(std::atoi(size_text)) : 1024;
  holven::testing::TempDir scratch;
  const std::string content = scratch.file("content.bin");
  holven::bench::make_random_source(content, mib * 7 / 8, 7);
  broker_testing::RootMachine m(mib, mib * 3 + 512, 0, "", content);
  if (!m.ready) {
    std::printf("the loop devices could not be set up\n");
    return 1;
  }
  std::vector<double> ours, direct, buffered, dd, dd_direct, ddrescue;
  for (int round = 0; round < 3; ++round) {
    holven::bench::settle();
    if (!cold_broker) warm_broker();
    protocol::BrokerOperation op = m.acquire_operation();
    client::BrokerSession session = m.open_session(op);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto start = Clock::now();
    auto result = client::follow_broker_acquisition_run(m.destinations(), session, cancel, m.source_bytes,
                                                        [](std::string_view, const std::string&) {},
                                                        broker_testing::kRootJobId);
    ours.push_back(holven::bench::seconds_since(start));
    if (!result.ok()) {
      std::printf("broker run failed: %s\n", result.error().c_str());
      return 1;
    }
    session.remove(m.env);
    std::remove(m.image_path().c_str());
    std::remove((m.workspace_dir() + "/" + acquisition::journal_file_name(broker_testing::kRootJobId)).c_str());

    holven::bench::settle();
    direct.push_back(engine_copy(m.source_loop->path(), m.workspace_dir(), m.source_bytes, true));
    holven::bench::settle();
    buffered.push_back(engine_copy(m.source_loop->path(), m.workspace_dir(), m.source_bytes, false));

    const std::string copy = m.workspace_dir() + "/peer.img";
    const std::string dd_command = "dd if=" + m.source_loop->path() + " of='" + copy + "' bs=1M conv=fsync status=none";
    holven::bench::settle();
    dd.push_back(timed_command(dd_command));
    std::remove(copy.c_str());
    holven::bench::settle();
    dd_direct.push_back(timed_command(dd_command + " iflag=direct"));
    std::remove(copy.c_str());
    holven::bench::settle();
    ddrescue.push_back(timed_command("ddrescue -q " + m.source_loop->path() + " '" + copy + "' '" + copy +
                                     ".map' && sync"));
    std::remove(copy.c_str());
    std::remove((copy + ".map").c_str());
    std::printf("round %d: broker %.2f s, engine direct %.2f s, engine buffered %.2f s, dd %.2f s, dd direct %.2f s, "
                "ddrescue %.2f s\n",
                round + 1, ours.back(), direct.back(), buffered.back(), dd.back(), dd_direct.back(), ddrescue.back());
  }
  using holven::bench::median;
  const double o = median(ours), e = median(direct), b = median(buffered), d = median(dd), dx = median(dd_direct),
               r = median(ddrescue);
  std::printf("median of %u MiB: broker %.2f s, engine direct %.2f s, engine buffered %.2f s, dd %.2f s, dd direct "
              "%.2f s, ddrescue %.2f s\n",
              mib, o, e, b, d, dx, r);
  std::printf("throughput relative to dd (target >= 90 %%): broker %.0f %%, engine direct %.0f %%, engine buffered "
              "%.0f %%, dd direct %.0f %%, ddrescue %.0f %%\n",
              100 * d / o, 100 * d / e, 100 * d / b, 100 * d / dx, 100 * d / r);
  return 0;
}
