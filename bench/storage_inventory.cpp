// One storage inventory refresh (the producer's "devices" and "volumes" runs,
// read into records) beside what it stands on: lsblk with the columns it
// reads plus one `blkid -p` over the probed devices, in the same run. At the end the ratio of the
// mean wall times is printed. Run as root to see loop devices probed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "app/storage/hidden_command.h"
#include "app/storage/inventory_reader.h"
#include "app/storage/storage_inventory.h"
#include "app/storage/sysfs_block.h"
#include "platform/command_runner.h"

namespace {

using namespace holven;
using namespace std::chrono_literals;

void BM_InventoryRefresh(benchmark::State& state) {
  const std::string producer = storage::find_inventory_producer(platform::Env::real());
  for (auto _ : state) {
    storage::InventoryCache cache;  // never warm: every round refreshes
    auto inventory = storage::load_storage_inventory(cache, platform::Env::real(),
                                                     storage::producer_script_runner(producer, 30s));
    if (!inventory.ok()) {
      state.SkipWithError(inventory.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(inventory.value().devices.size());
  }
}
BENCHMARK(BM_InventoryRefresh)->UseRealTime()->Unit(benchmark::kMillisecond);

// The tools alone, in one shell: lsblk, then blkid once over the devices the
// producer probes (partitions, and disks without partitions).
void BM_LsblkAndOneBlkid(benchmark::State& state) {
  auto devices = storage::read_block_devices(platform::Env::real());
  if (!devices.ok()) {
    state.SkipWithError("cannot list block devices");
    return;
  }
  std::string script = "lsblk -J -b -o NAME,KNAME,TRAN,SERIAL,MODEL,WWN,FSTYPE,UUID,LABEL,PARTUUID >/dev/null";
  std::string probed;
  for (const storage::BlockDevice& d : devices.value()) {
    bool has_partitions = false;
    for (const storage::BlockDevice& p : devices.value()) has_partitions |= p.is_partition && p.disk == d.name;
    bool skipped = d.name.rfind("zram", 0) == 0 || (d.name.rfind("loop", 0) == 0 && d.loop_backing_file.empty());
    if (d.is_partition || (!has_partitions && !skipped)) probed += " /dev/" + d.name;
  }
  if (!probed.empty()) script += "; blkid -p -o export" + probed;
  for (auto _ : state) {
    platform::CommandOutcome run = platform::run_command({"sh", {"-c", script}}, 30s);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_LsblkAndOneBlkid)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's mean wall time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) means_[run.benchmark_name()] = run.real_accumulated_time / run.iterations;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> means_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = reporter.means_["BM_InventoryRefresh/real_time"];
  double peer = reporter.means_["BM_LsblkAndOneBlkid/real_time"];
  if (ours > 0 && peer > 0) {
    std::printf("inventory refresh / (lsblk + one blkid) = %.2f (%.1f ms / %.1f ms)\n", ours / peer,
                ours * 1e3, peer * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
