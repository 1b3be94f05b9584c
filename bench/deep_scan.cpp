// A deep scan through the page's command beside the bare engine, on the
// PhotoRec benchmark's filler image (1 GiB with 20,000 PNGs by default;
// HOLVEN_BENCH_PHOTOREC_MIB sets the size, the PNG count scales with it).
//
//   bare:  the packaged engine with the deep scan's arguments and
//          environment (no partition table, the FAT and ext families off,
//          damaged files kept), started contained, waited for.
//   ours:  "start_scan" (diskImage, deep) on a headless host until its
//          worker has sent "scan-complete": the checks, the catalog job, the
//          output binding, the engine with its progress, every carved file
//          recorded in the catalog.
//
// The two alternate, 5 runs each (HOLVEN_BENCH_PHOTOREC_RUNS), taking turns
// at going first, each after a sync; the medians are compared. Beside them:
// the CPU this process spent during each start_scan (the recording of the
// carved files, the progress and the checks; the engine is a child and not
// counted), per 20,000 carved files, and the load average at the end.
//
// HOLVEN_BENCH_BUSY_LOOPS=<n> starts n busy loops of normal priority (child
// processes of this one, so in its scheduling group) before the first run
// and ends them after the last: both sides then share their cores with other
// work, as on a desktop in use. Pin the whole run with taskset to choose the
// cores.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/command_host.h"
#include "bench/photorec_bench_support.h"
#include "src/engines/location/engine_location.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/source_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

holven::engines::PhotoRecJobRequest bare_request(const std::string& image, const std::string& output) {
  holven::engines::PhotoRecJobRequest request;
  request.source = image;
  request.output_directory = output;
  request.disabled_families = {"ext", "fat"};
  request.partition = holven::engines::PhotoRecPartition::none();
  request.keep_corrupted = true;
  return request;
}

double process_cpu_seconds() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t carved_files_below(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != "report.xml") ++n;
  }
  return n;
}

// One start_scan on a fresh host whose destination is a fixture USB volume
// in `root`; seconds from the call to the worker's end. Adds this process's
// CPU seconds per 20,000 carved files to `cpu_per_20k`.
double run_ours(const std::string& root, const std::string& image, int run, std::vector<double>& cpu_per_20k) {
  holven::storage::fixture::Machine machine;
  machine.add_usb_disk(1);
  holven::storage::WindowsVolumeRecord& volume = machine.add_usb_volume('E');
  struct statvfs fs_info {};
  ::statvfs(volume.platform.mount_path.c_str(), &fs_info);
  volume.capacity_bytes = static_cast<std::uint64_t>(fs_info.f_blocks) * fs_info.f_frsize;
  std::string destination = fs::canonical(machine.dir().mkdir("mnt/e/out")).string();
  std::string data = root + "/data" + std::to_string(run);
  fs::create_directories(data);
  auto host = holven::shell::CommandHost::start({data, &machine.env, {}, {}, machine.access()});
  if (!host.ok()) {
    std::fprintf(stderr, "host: %s\n", host.error().c_str());
    std::exit(1);
  }
  std::string request = "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" +
                        holven::json::to_text(holven::json::Value(image)) +
                        "},\"scanKind\":\"deep\",\"outputPath\":" +
                        holven::json::to_text(holven::json::Value(destination)) +
                        ",\"imageWorkspacePath\":null,\"acknowledgeSystemVolumeRisk\":false,"
                        "\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}";
  double cpu_before = process_cpu_seconds();
  auto start = Clock::now();
  (*host)->invoke("start_scan", request);
  if (!(*host)->wait_idle(std::chrono::minutes(30))) std::fprintf(stderr, "the scan did not end\n");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = process_cpu_seconds() - cpu_before;
  std::uint64_t files = carved_files_below(destination);
  if (files > 0) cpu_per_20k.push_back(cpu * 20'000 / static_cast<double>(files));
  bool ready = false;
  for (const std::string& line : (*host)->lines()) {
    if (line.find("\"scan-complete\"") != std::string::npos && line.find("\"status\":\"ready\"") != std::string::npos) {
      ready = true;
    }
  }
  if (!ready) std::fprintf(stderr, "the scan did not end ready\n");
  return seconds;
}

// n processes that spin until killed; their ids.
std::vector<pid_t> start_busy_loops(long n) {
  std::vector<pid_t> loops;
  for (long i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a benchmark that stopped early
      for (std::uint64_t spin = 0;; ++spin) {
        asm volatile("" : "+r"(spin));  // a loop the compiler keeps
      }
    }
    if (pid > 0) loops.push_back(pid);
  }
  return loops;
}

void end_busy_loops(const std::vector<pid_t>& loops) {
  for (pid_t pid : loops) ::kill(pid, SIGKILL);
  for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  long mib = holven::bench::env_number("HOLVEN_BENCH_PHOTOREC_MIB", 1024);
  long runs = holven::bench::env_number("HOLVEN_BENCH_PHOTOREC_RUNS", 5);
  const char* busy_text = std::getenv("HOLVEN_BENCH_BUSY_LOOPS");
  long busy = busy_text != nullptr ? std::atol(busy_text) : 0;
  auto engine = holven::engines::locate_packaged_photorec(holven::platform::Env::real(), std::nullopt);
  if (!engine) {
    std::fprintf(stderr, "no packaged PhotoRec in this build\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "holven-bench-deep-scan-XXXXXX").string();
  std::string root = ::mkdtemp(pattern.data());
  std::string image = holven::bench::build_filler_image(root, mib);

  // Started before any thread of this process, so a plain fork is safe.
  std::vector<pid_t> loops = start_busy_loops(busy);
  std::vector<double> bare;
  std::vector<double> ours;
  std::vector<double> cpu_per_20k;
  for (long i = 0; i < runs; ++i) {
    std::string out_bare = root + "/bare" + std::to_string(i);
    for (int side = 0; side < 2; ++side) {
      ::sync();
      if ((side + i) % 2 == 0) {
        bare.push_back(holven::bench::run_bare_photorec(*engine, bare_request(image, out_bare)));
      } else {
        ours.push_back(run_ours(root, image, static_cast<int>(i), cpu_per_20k));
      }
    }
    std::printf("run %ld: bare %.3f s, start_scan %.3f s\n", i + 1, bare.back(), ours.back());
    std::error_code ec;
    fs::remove_all(out_bare, ec);
    fs::remove_all(root + "/data" + std::to_string(i), ec);
  }
  end_busy_loops(loops);
  double ratio = holven::bench::median(ours) / holven::bench::median(bare);
  if (busy > 0) std::printf("beside %ld busy loop(s) of normal priority\n", busy);
  std::printf("%ld MiB image: bare median %.3f s, start_scan median %.3f s, ratio %.1f %%\n", mib,
              holven::bench::median(bare), holven::bench::median(ours), ratio * 100);
  if (!cpu_per_20k.empty()) {
    std::printf("start_scan process CPU per 20,000 carved files: median %.3f s\n", holven::bench::median(cpu_per_20k));
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
