// The two commands a person waits on most, on a machine with many block
// devices and no udev, with the real inventory producer, run by root and by
// a user who may not open the devices (uid 65534 through setpriv), beside a
// snapshot taken once (the peer: the same commands with no producer run).
//
//   start:    "start_scan" (diskImage, deep) of a small image holding three
//             PNGs, destination a folder on the machine's own volume, from
//             the call to the engine's first "scan-progress" event;
//   recovery: "recover_selected" of the three carved files from that job
//             into a fresh folder, from the call to the end of the copy.
//
// Needs root: 20 loop devices (HOLVEN_BENCH_LOOPS) over small ext4 images
// are attached for the run (two of them mounted) and detached at the end,
// also when a step fails. Run it under the shared lock of the root rows.
// HOLVEN_BENCH_START_ROUNDS: rounds (5), each running every side, taking
// turns at going first. Printed: the medians per side and command, how many
// producer runs each command of a real side caused, and one run's time.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/command_host.h"
#include "app/storage/storage_access.h"
#include "app/storage/storage_inventory.h"
#include "bench/photorec_bench_support.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "tests/support/loop_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;
using Clock = std::chrono::steady_clock;

std::string json_text(const std::string& text) { return json::to_text(json::Value(text)); }

// The devices the run adds to the machine, undone in reverse order.
struct ManyDevices {
  std::vector<std::unique_ptr<holven::testing::LoopDevice>> loops;
  std::vector<std::unique_ptr<holven::testing::Mount>> mounts;

  ManyDevices(const std::string& root, long count) {
    for (long i = 0; i < count; ++i) {
      std::string image = holven::testing::make_image(root + "/loops/d" + std::to_string(i) + ".img", 16);
      holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", image});
      loops.push_back(std::make_unique<holven::testing::LoopDevice>(image));
      if (loops.back()->path().empty()) throw std::runtime_error("losetup failed");
      if (i < 2) mounts.push_back(std::make_unique<holven::testing::Mount>(loops.back()->path(),
                                                                         root + "/mnt" + std::to_string(i)));
    }
  }
  ~ManyDevices() {
    while (!mounts.empty()) mounts.pop_back();
    while (!loops.empty()) loops.pop_back();
  }
};

enum class Producer { Root, Unprivileged, Saved };
constexpr Producer kProducers[] = {Producer::Root, Producer::Unprivileged, Producer::Saved};
const char* name_of(Producer p) {
  return p == Producer::Root ? "root producer" : p == Producer::Unprivileged ? "user producer" : "saved snapshot";
}

// The producer as a user without access to the devices.
std::string unprivileged_producer(const std::string& root) {
  std::string path = root + "/producer-as-user";
  std::ofstream(path) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups '"
                      << storage::find_inventory_producer(platform::Env::real()) << "' \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// One side's host: the inventory through a cache of its own, counting the
// producer runs (real sides) or answering from one snapshot (peer side).
struct Side {
  std::unique_ptr<shell::CommandHost> host;
  storage::InventoryCache cache;
  std::atomic<int> producer_runs{0};
  std::vector<double> run_seconds;  // of each producer run (refreshes never overlap)
  std::optional<storage::StorageInventory> saved;

  Side(const std::string& data, Producer producer, const std::string& as_user) {
    platform::Env& env = platform::Env::real();
    storage::StorageAccess access = storage::StorageAccess::process(env);
    const storage::InventoryScriptRunner runner = storage::producer_script_runner(
        producer == Producer::Unprivileged ? as_user : storage::find_inventory_producer(env),
        std::chrono::seconds(30));
    const bool real = producer != Producer::Saved;
    storage::InventoryScriptRunner counted = [this, runner](std::string_view script, std::string_view purpose) {
      ++producer_runs;
      auto started = Clock::now();
      auto output = runner(script, purpose);
      run_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
      return output;
    };
    if (real) {
      access.load_inventory = [this, counted] {
        return storage::load_storage_inventory(cache, platform::Env::real(), counted);
      };
    } else {
      auto once = storage::load_storage_inventory(cache, env, runner);
      if (!once.ok()) throw std::runtime_error(once.error());
      saved = once.value();
      access.load_inventory = [this]() -> Result<storage::StorageInventory, std::string> { return *saved; };
    }
    auto started = shell::CommandHost::start({data, nullptr, {}, {}, access});
    if (!started.ok()) throw std::runtime_error(started.error());
    host = std::move(started).value();
  }

  // Seconds from the call until a line holding `needle` appears after it.
  double until(std::uint64_t& call, const std::string& command, const std::string& args, const std::string& needle) {
    std::size_t seen = host->lines().size();
    auto start = Clock::now();
    call = host->invoke(command, args);
    for (int i = 0; i < 60'000; ++i) {
      std::vector<std::string> lines = host->lines();
      for (std::size_t k = seen; k < lines.size(); ++k) {
        if (lines[k].find("\"reject\"") != std::string::npos) throw std::runtime_error(lines[k]);
        if (lines[k].find(needle) != std::string::npos) {
          return std::chrono::duration<double>(Clock::now() - start).count();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error(command + " did not reach " + needle);
  }
};

struct Figures {
  std::vector<double> start;
  std::vector<double> recovery;
  std::vector<int> start_runs;
  std::vector<int> recovery_runs;
  std::vector<double> producer_run;
};

void one_round(const std::string& root, const std::string& image, Producer producer, int round, Figures& out) {
  std::string tag = std::to_string(static_cast<int>(producer)) + "-" + std::to_string(round);
  std::string data = root + "/data-" + tag;
  std::string destination = root + "/dest-" + tag;
  std::string copies = destination + "-copies";
  fs::create_directories(data);
  fs::create_directories(destination);
  fs::create_directories(copies);
  Side side(data, producer, unprivileged_producer(root));
  std::uint64_t call = 0;
  int before = side.producer_runs;
  std::string start_args = "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" + json_text(image) +
                           "},\"scanKind\":\"deep\",\"outputPath\":" + json_text(destination) +
                           ",\"imageWorkspacePath\":null,\"acknowledgeSystemVolumeRisk\":false,"
                           "\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}";
  out.start.push_back(side.until(call, "start_scan", start_args, "\"event\":\"scan-progress\""));
  out.start_runs.push_back(side.producer_runs - before);
  if (!side.host->wait_idle(std::chrono::minutes(5))) throw std::runtime_error("the scan did not end");
  std::string job;
  for (const std::string& line : side.host->lines()) {
    std::string prefix = "{\"id\":" + std::to_string(call) + ",\"command\":\"start_scan\",\"reply\":\"";
    if (line.starts_with(prefix)) job = line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size());
  }
  if (job.empty()) throw std::runtime_error("start_scan gave no job id");

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a cold inventory cache, as after reading
  before = side.producer_runs;
  std::string recover_args = "{\"request\":{\"jobId\":" + json_text(job) +
                             ",\"selection\":{\"kind\":\"allMatching\",\"filter\":{\"includeExistingFiles\":true}},"
                             "\"destinationPath\":" + json_text(copies) + "}}";
  std::size_t lines_before = side.host->lines().size();
  auto started = Clock::now();
  side.host->invoke("recover_selected", recover_args);
  if (!side.host->wait_idle(std::chrono::minutes(5))) throw std::runtime_error("the recovery did not end");
  out.recovery.push_back(std::chrono::duration<double>(Clock::now() - started).count());
  out.recovery_runs.push_back(side.producer_runs - before);
  std::vector<std::string> lines = side.host->lines();
  for (std::size_t k = lines_before; k < lines.size(); ++k) {
    if (lines[k].find("\"reject\"") != std::string::npos) throw std::runtime_error(lines[k]);
  }
  out.producer_run.insert(out.producer_run.end(), side.run_seconds.begin(), side.run_seconds.end());
  std::size_t copied = 0;
  for (const auto& entry : fs::recursive_directory_iterator(copies)) copied += entry.is_regular_file() ? 1 : 0;
  if (copied != 3) std::fprintf(stderr, "round %d: %zu files recovered, not 3\n", round, copied);
}

int run(const std::string& root, const std::string& image, long loops, long rounds) {
  ManyDevices devices(root, loops);
  std::map<Producer, Figures> figures;
  for (long round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 3; ++turn) {
      Producer producer = kProducers[(turn + round) % 3];
      ::sync();
      one_round(root, image, producer, static_cast<int>(round), figures[producer]);
    }
    std::printf("round %ld:", round + 1);
    for (Producer p : kProducers) {
      std::printf(" %s start %.3f s, recovery %.3f s;", name_of(p), figures[p].start.back(),
                  figures[p].recovery.back());
    }
    std::printf("\n");
  }
  std::printf("%ld loop devices, %ld rounds, medians:\n", loops, rounds);
  for (Producer p : kProducers) {
    std::printf("  %-14s start to first progress %.3f s, recovery of 3 files %.3f s", name_of(p),
                bench::median(figures[p].start), bench::median(figures[p].recovery));
    if (p != Producer::Saved) {
      std::printf(" (producer runs per start %d, per recovery %d; one run %.1f ms)", figures[p].start_runs.back(),
                  figures[p].recovery_runs.back(), 1000 * bench::median(figures[p].producer_run));
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root for the loop devices\n");
    return 1;
  }
  long loops = bench::env_number("HOLVEN_BENCH_LOOPS", 20);
  long rounds = bench::env_number("HOLVEN_BENCH_START_ROUNDS", 5);
  std::string pattern = (fs::temp_directory_path() / "holven-bench-start-XXXXXX").string();
  std::string root = ::mkdtemp(pattern.data());
  int code = 1;
  try {
    std::string build = "HOLVEN_FILLER_MIB=8 HOLVEN_FILLER_PNGS=3 '" +
                        (fs::path(__FILE__).parent_path().parent_path() /
                         "tests/support/photorec_images/build_image.sh").string() +
                        "' filler '" + root + "'";
    if (std::system(build.c_str()) != 0) throw std::runtime_error("the image could not be built");
    code = run(root, root + "/filler.img", loops, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return code;
}
