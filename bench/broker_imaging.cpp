// The real broker imaging a 1 GiB read-only ext4 loop volume (filled with
// random bytes) into a workspace on another loop disk, beside `dd bs=1M
// conv=fsync` and `ddrescue` (followed by `sync`) copying the same device
// into the same workspace; the page cache is dropped before each copy.
// The broker's time runs from its launch to its result, so it includes its
// checks of source, destination, image and journal. Root only.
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

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("bench_broker_imaging needs root (loop devices and mounts)\n");
    return 0;
  }
  const char* size_text = std::getenv("HOLVEN_BENCH_BROKER_MIB");
  const unsigned mib = size_text != nullptr && std::atoi(size_text) > 0 ? static_cast<unsigned>(std::atoi(size_text)) : 1024;
  holven::testing::TempDir scratch;
  const std::string content = scratch.file("content.bin");
  holven::bench::make_random_source(content, mib * 7 / 8, 7);
  broker_testing::RootMachine m(mib, mib * 3 + 512, 0, "", content);
  if (!m.ready) {
    std::printf("the loop devices could not be set up\n");
    return 1;
  }
  std::vector<double> ours, dd, ddrescue;
  for (int round = 0; round < 3; ++round) {
    holven::bench::settle();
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

    const std::string copy = m.workspace_dir() + "/peer.img";
    holven::bench::settle();
    dd.push_back(timed_command("dd if=" + m.source_loop->path() + " of='" + copy + "' bs=1M conv=fsync status=none"));
    std::remove(copy.c_str());
    holven::bench::settle();
    ddrescue.push_back(timed_command("ddrescue -q " + m.source_loop->path() + " '" + copy + "' '" + copy +
                                     ".map' && sync"));
    std::remove(copy.c_str());
    std::remove((copy + ".map").c_str());
    std::printf("round %d: broker %.2f s, dd %.2f s, ddrescue %.2f s\n", round + 1, ours.back(), dd.back(),
                ddrescue.back());
  }
  const double o = holven::bench::median(ours), d = holven::bench::median(dd), r = holven::bench::median(ddrescue);
  std::printf("median of %u MiB: broker %.2f s, dd %.2f s, ddrescue %.2f s\n", mib, o, d, r);
  std::printf("throughput relative to dd: %.0f %%, to ddrescue: %.0f %% (target >= 90 %% of dd)\n", 100 * d / o,
              100 * r / o);
  return 0;
}
