// The filesystem analysis's two TestDisk passes (partition list, then deep
// search) through run_testdisk_analysis beside the same two bare TestDisk
// commands, on one 1 GiB image with an MBR: FAT32 in partition 1 and NTFS in
// partition 2 (HOLVEN_BENCH_ANALYSIS_MIB sets the size).
//
//   bare:     each pass prepared like the driver prepares it (same arguments,
//             working folder and environment), started contained, waited for.
//   analysis: run_testdisk_analysis into a fresh analysis folder of a bound
//             destination (fixture inventory), with its checks, progress
//             events (to a sink that drops them) and the watch loop, whose
//             250 ms pause ends when TestDisk exits.
//
// The two alternate, 5 runs each (HOLVEN_BENCH_ANALYSIS_RUNS), taking turns at
// going first, and the medians are compared.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/analysis/testdisk_passes.h"
#include "platform/contained_process.h"
#include "src/engines/testdisk/job.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/testdisk_images.h"

namespace {

using Clock = std::chrono::steady_clock;
using holven::engines::TestDiskPlan;

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? n : fallback;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class DroppingSink final : public holven::shell::EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// Two partitions filling the image: FAT32 on the first half, NTFS on the rest.
bool build_image(const std::string& dir, long mib) {
  const long sectors = mib * 2048;
  const long first = 2048;
  const long first_size = sectors / 2 - first;
  const long second = first + first_size;
  const long second_size = sectors - second;
  const std::string script =
      "set -e; export PATH=$PATH:/usr/sbin:/sbin; cd '" + dir + "'; truncate -s " + std::to_string(mib) +
      "M disk.img; printf 'label: dos\\nstart=" + std::to_string(first) + ", size=" + std::to_string(first_size) +
      ", type=c\\nstart=" + std::to_string(second) + ", size=" + std::to_string(second_size) +
      ", type=7\\n' | sfdisk -q disk.img; mkfs.vfat -F 32 -n BENCHFAT --offset " + std::to_string(first) +
      " disk.img " + std::to_string(first_size / 2) + " >/dev/null 2>&1; truncate -s " +
      std::to_string(second_size * 512) + " part.tmp; mkntfs -F -Q -q -p " + std::to_string(second) +
      " -H 255 -S 63 -L BENCHNTFS part.tmp >/dev/null 2>&1; dd if=part.tmp of=disk.img bs=1M seek=" +
      std::to_string(second * 512) + " oflag=seek_bytes conv=notrunc,sparse status=none; rm part.tmp; chmod 0444 disk.img";
  return std::system(("bash -c \"" + script + "\"").c_str()) == 0;
}

double run_bare(const std::string& engine, const std::string& image, const std::string& folder) {
  auto& env = holven::platform::Env::real();
  auto start = Clock::now();
  std::filesystem::create_directory(folder);
  for (const TestDiskPlan& plan : {TestDiskPlan::partition_list(), TestDiskPlan::search()}) {
    holven::engines::TestDiskJobRequest request;
    request.source = image;
    request.job_directory = folder + (plan == TestDiskPlan::search() ? "/analysis" : "/partition-list");
    request.plan = plan;
    auto job = holven::engines::prepare_testdisk_job(env, request, true);
    if (!job.ok()) {
      std::fprintf(stderr, "prepare: %s\n", job.error().text().c_str());
      std::exit(1);
    }
    auto child = holven::platform::ContainedProcess::launch(env, holven::engines::build_testdisk_command(*job, engine),
                                                            job->stdout_path, job->stderr_path);
    if (!child.ok() || !child->wait_exit().ok()) {
      std::fprintf(stderr, "bare TestDisk did not run\n");
      std::exit(1);
    }
    child->release();
  }
  return seconds_since(start);
}

}  // namespace

int main() {
  const long mib = env_number("HOLVEN_BENCH_ANALYSIS_MIB", 1024);
  const long runs = env_number("HOLVEN_BENCH_ANALYSIS_RUNS", 5);
  holven::storage::testing::BoundDestination destination;
  if (!build_image(destination.dir.path(), mib)) {
    std::fprintf(stderr, "could not build the image\n");
    return 1;
  }
  const std::string image = destination.dir.file("disk.img");
  const std::string engine = holven::testing::testdisk_executable();
  auto core = std::make_shared<holven::shell::ApplicationCore>(destination.env, nullptr, std::make_shared<DroppingSink>(),
                                                               holven::shell::ApplicationOptions{});
  holven::shell::ApplicationHandle app(core);
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  std::vector<double> bare;
  std::vector<double> analysis;
  std::size_t candidates = 0;
  for (long run = 0; run < 2 * runs; ++run) {
    const bool analysis_turn = (run % 2 == 0) == ((run / 2) % 2 == 0);
    const std::string folder = destination.child("run-" + std::to_string(run));
    if (!analysis_turn) {
      bare.push_back(run_bare(engine, image, folder));
      continue;
    }
    auto start = Clock::now();
    auto binding = holven::storage::create_private_output_directory(destination.access, destination.bound, folder,
                                                                    std::nullopt);
    if (!binding.ok()) {
      std::fprintf(stderr, "%s\n", binding.error().c_str());
      return 1;
    }
    holven::analysis::AnalysisDestination target{destination.access, destination.bound, *binding, std::nullopt};
    auto result = holven::analysis::run_testdisk_analysis(app, "bench", image, engine, folder, target,
                                                          TestDiskPlan::search(), false, {},
                                                          holven::analysis::AnalysisLiveSource{}, cancel);
    analysis.push_back(seconds_since(start));
    if (!result.ok()) {
      std::fprintf(stderr, "analysis: %s\n", result.error().c_str());
      return 1;
    }
    candidates = result->candidates.size();
  }
  const double bare_median = median(bare);
  const double analysis_median = median(analysis);
  std::printf("image: %ld MiB, runs: %ld each, candidates found: %zu\n", mib, runs, candidates);
  std::printf("bare testdisk (-lu, then search):  median %.3f s\n", bare_median);
  std::printf("run_testdisk_analysis (search):    median %.3f s\n", analysis_median);
  std::printf("ratio: %.2fx\n", analysis_median / bare_median);
  return 0;
}
