// recover_selected end to end (a real catalog, a quick-scan job, select-all
// through the command table) beside `cp -r` followed by `sync -f` of the
// destination, in the same run, from a warm cache. Three sets: many small
// files with one big file, the small files alone, the big file alone. The
// destination is a folder beside the source (one file system) and, as root,
// also a file system of its own on a loop device.
//
// HOLVEN_BENCH_RECOVERY_LOOP_FS: that file system: ext4 (journaled; the
// default), xfs, btrfs, ntfs (through ntfs-3g, FUSE) or exfat (through
// exfat-fuse, FUSE, as a desktop without the kernel's driver mounts it).
// HOLVEN_BENCH_RECOVERY_SMALL: number of small files (10,000; 4 to 64 KiB).
// HOLVEN_BENCH_RECOVERY_BIG_MIB: size of the big file (1,024 MiB).
// HOLVEN_BENCH_RECOVERY_ROUNDS: interleaved rounds (6; an odd number is
// raised by one): each round runs every set and destination once with
// recover_selected and once with cp + sync, recover_selected first in even
// rounds and cp + sync first in odd ones, so each side runs first equally
// often. Before every timed run the destination's file system is written
// 256 MiB and flushed (HOLVEN_BENCH_RECOVERY_PRIME=0: not), and the set's
// source is read once more, so that neither side pays for what the pair
// before it left.
// Printed per set: the ratio of the median cp + sync time over the median
// recover_selected time over all rounds, and the same ratio over the rounds
// where recover_selected ran first and where cp + sync did; the median µs a
// file of each side and, for recover_selected, the median µs a file its
// threads spent copying, naming, flushing groups and in the catalog (each
// step on the thread that ran it: they overlap, and need not add up to the
// whole), and waited: the copiers for room in the backlog and for the next
// claimed batch, the flusher for something to flush; then the mean time of
// the untimed source read before the first and the second run of a pair,
// and the load average at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/catalog/bindings.h"
#include "app/catalog/jobs.h"
#include "app/catalog/results.h"
#include "app/jobs/recover_selected.h"
#include "app/jobs/recovery/step_clock.h"
#include "app/records/replies.h"
#include "app/records/scan_requests.h"
#include "app/shell/command_host.h"
#include "app/storage/source_resolution.h"
#include "tests/support/loop_mount.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/result_items.h"
#include "tests/support/source_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;

std::string loop_fs() {
  const char* fs = std::getenv("HOLVEN_BENCH_RECOVERY_LOOP_FS");
  return fs != nullptr && *fs != '\0' ? fs : "ext4";
}

// How the destinations are named in the figures.
std::string where_name(bool on_loop) { return on_loop ? "/" + loop_fs() + "-loop" : "/same-fs"; }

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  long long n = text != nullptr ? std::atoll(text) : 0;
  return n > 0 ? static_cast<std::uint64_t>(n) : fallback;
}

void write_random(const std::string& path, std::uint64_t size, std::mt19937_64& gen) {
  std::string chunk(std::min<std::uint64_t>(size, 1 << 20), '\0');
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < size;) {
    std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - done);
    for (std::size_t k = 0; k + 8 <= n; k += 8) {
      std::uint64_t v = gen();
      std::memcpy(chunk.data() + k, &v, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A made-up machine (the source on a USB stick, the destination on the
// startup disk) over real folders, and one job per file set.
struct Bench {
  storage::fixture::Machine machine;
  std::unique_ptr<shell::CommandHost> host;
  holven::testing::TempDir data;
  std::string source_root;
  std::string local_destinations;  // on the file system of the source
  std::unique_ptr<holven::testing::LoopDevice> loop;
  std::unique_ptr<holven::testing::Mount> loop_mount;
  std::unique_ptr<holven::testing::MountedDrive> fuse_drive;  // exfat
  // The destination on a file system of its own; empty without root.
  std::string own_fs_dir() const {
    if (fuse_drive) return fuse_drive->mount_point();
    return loop_mount ? loop_mount->dir() : std::string();
  }
  std::map<std::string, std::vector<RecoveryItem>> sets;
  int jobs = 0;
  // Where recover_selected's steps spent their time, summed over every run.
  std::shared_ptr<jobs::RecoveryStepClock> steps = std::make_shared<jobs::RecoveryStepClock>();

  Bench() {
    machine.add_startup_disk();
    local_destinations = machine.add_startup_volume('C', true).platform.mount_path;
    if (::geteuid() == 0 && loop_fs() == "exfat") {
      fuse_drive = std::make_unique<holven::testing::MountedDrive>(holven::testing::DriveKind::ExfatFuse,
                                                                   machine.dir().path(), 4096);
      if (!fuse_drive->ok()) throw std::runtime_error("exfat: " + fuse_drive->error());
      machine.add_startup_volume('D', false).platform.mount_path = fuse_drive->mount_point();
      fill_once(fuse_drive->mount_point());
    } else if (::geteuid() == 0) {
      const std::string fs = loop_fs();
      std::string image = holven::testing::make_image(machine.dir().file(fs + ".img"), 4096);
      if (fs == "ext4") {
        // Inode tables and journal written now: left lazy, the kernel zeroes
        // them in the background after the mount, through the first rounds' writes.
        holven::testing::run_or_fail("mkfs.ext4",
                                     {"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
      } else if (fs == "xfs" || fs == "btrfs") {
        holven::testing::run_or_fail("mkfs." + fs, {"-q", "-f", image});
      } else if (fs == "ntfs") {
        holven::testing::run_or_fail("mkntfs", {"-q", "-Q", "-F", image});
      } else {
        throw std::runtime_error("HOLVEN_BENCH_RECOVERY_LOOP_FS: ext4, xfs, btrfs, ntfs or exfat, not " + fs);
      }
      loop = std::make_unique<holven::testing::LoopDevice>(image);
      loop_mount = std::make_unique<holven::testing::Mount>(loop->path(), machine.dir().file(fs), fs == "ntfs");
      machine.add_startup_volume('D', false).platform.mount_path = loop_mount->dir();
      fill_once(loop_mount->dir());
    }
    machine.add_usb_disk(1);
    machine.add_usb_volume('E');
    source_root = fs::canonical(machine.mount("e")).string();
    make_sets();
    auto started = shell::CommandHost::start({data.path(), nullptr, {}, {}, machine.access()});
    if (!started.ok()) throw std::runtime_error(started.error());
    host = std::move(started).value();
    // The command as the table runs it, its runs' steps timed on the
    // bench's clock.
    host->add_async("recover_selected", [clock = steps](shell::Invocation call, const shell::ApplicationHandle& app) {
      auto state = app.state(call.command);
      auto request = records::deserialize_recover_request(call.args);
      if (!state.ok() || !request.ok()) return std::move(call.reply).reject_text("the bench's request was refused");
      jobs::recover_selected(
          app, state.value(), std::move(request).value(),
          [reply = std::move(call.reply)](Result<records::RecoveryRunResult, std::string> outcome) mutable {
            if (outcome.ok()) return std::move(reply).reply(records::serialize_recovery_run_result(outcome.value()));
            std::move(reply).reject_text(std::move(outcome).error());
          },
          clock);
    });
  }

  // A new image file is sparse, and a new loop device's writeback has no
  // history yet: the first gigabytes written through it cost whoever writes
  // them first several times what they cost later, which no disk a person
  // recovers onto charges. One fill of the file system before the rounds
  // spares both sides.
  static void fill_once(const std::string& dir) {
    std::uint64_t mib = fs::space(dir).available / 10 * 9 >> 20;
    std::string fill = dir + "/fill";
    std::string command = "dd if=/dev/zero of='" + fill + "' bs=1M count=" + std::to_string(mib) +
                          " conv=fsync status=none";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not fill " + dir);
    fs::remove(fill);
    std::system(("sync -f '" + dir + "'").c_str());
  }

  void make_sets() {
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<std::uint64_t> size(4096, 65536);
    std::uint64_t small = setting("HOLVEN_BENCH_RECOVERY_SMALL", 10'000);
    std::uint64_t big = setting("HOLVEN_BENCH_RECOVERY_BIG_MIB", 1024) << 20;
    fs::create_directories(source_root + "/small");
    fs::create_directories(source_root + "/big");
    for (std::uint64_t i = 0; i < small; ++i) {
      std::string path = source_root + "/small/IMG_" + std::to_string(10'000 + i) + ".JPG";
      std::uint64_t n = size(gen);
      write_random(path, n, gen);
      sets["small"].push_back(item(path, n));
    }
    std::string path = source_root + "/big/clip.mov";
    write_random(path, big, gen);
    sets["big"].push_back(item(path, big));
    sets["mixed"] = sets["small"];
    sets["mixed"].push_back(sets["big"].front());
    warm("mixed");
  }

  RecoveryItem item(const std::string& path, std::uint64_t size) {
    return holven::testing::item_named("file-" + std::to_string(std::hash<std::string>{}(path)), path, size);
  }

  // A new folder job over the source holding `set`; returns its id.
  std::string job_for(const std::string& set) {
    std::string id = "scan-bench-" + std::to_string(++jobs);
    storage::StorageAccess access = machine.access();
    auto resolved = storage::resolve_folder_volume(access, source_root).value();
    auto state = host->app().state("bench").value();
    auto guard = state.catalog->lock();
    catalog::Connection& c = **guard;
    (void)catalog::create_job(c, id, source_root, "folder");
    (void)catalog::bind_source_media_identity(c, id, *resolved.volume.media_identity,
                                              *resolved.volume.media_capacity_bytes);
    (void)catalog::bind_source_volume_identity(c, id, *resolved.volume.volume_uuid,
                                               *resolved.volume.page.capacity_bytes);
    (void)catalog::insert_results(c, id, sets[set]);
    return id;
  }

  std::string fresh(const std::string& root, const std::string& name) {
    std::string dir = root + "/" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::system("sync");
    return dir;
  }

  // Seconds of one select-all recovery, or a negative value on failure.
  double recover(const std::string& set, const std::string& destination) {
    std::string job = job_for(set);
    std::string args = R"({"request":{"jobId":")" + job +
                       R"(","selection":{"kind":"allMatching","filter":{"includeExistingFiles":true}},)"
                       R"("destinationPath":")" + destination + R"("}})";
    auto start = std::chrono::steady_clock::now();
    std::uint64_t call = host->invoke("recover_selected", args);
    host->wait_idle(std::chrono::hours(1));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string prefix = "{\"id\":" + std::to_string(call) + ",\"command\":\"recover_selected\",\"reply\":";
    for (const std::string& line : host->lines()) {
      if (line.starts_with(prefix)) return seconds;
    }
    return -1;
  }

  // Seconds of reading the set's source files once, untimed by the pair,
  // here through one buffer. cat maps a new buffer for every file and drops
  // it again, which on the virtual machines we measure on costs about a
  // millisecond a file (two minutes for 100,000 files before every run).
  double warm(const std::string& set) {
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(1 << 20);
    auto start = std::chrono::steady_clock::now();
    for (const RecoveryItem& item : sets[set]) {
      int fd = ::open(item.source_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("could not read " + item.source_path);
      while (::read(fd, buffer.get(), 1 << 20) > 0) {
      }
      ::close(fd);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Writes 256 MiB into `root` and flushes them, untimed. The kernel limits
  // the dirty pages of each device by its share of recent writeback, and the
  // pair on the other file system just before took that share away: the first
  // run of a pair would otherwise be held back until its device earns it again.
  static void prime(const std::string& root) {
    std::string file = root + "/prime";
    std::string command = "dd if=/dev/zero of='" + file + "' bs=1M count=256 conv=fsync status=none && rm -f '" +
                          file + "' && sync -f '" + root + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("could not prime " + root);
  }

  // Seconds of `cp -r` of the set's files and `sync -f` of the destination.
  double cp_sync(const std::string& set, const std::string& destination) {
    std::string from = set == "big" ? source_root + "/big/." : set == "small" ? source_root + "/small/." : "";
    std::string command = set == "mixed" ? "cp -r '" + source_root + "/small/.' '" + source_root + "/big/.' '" +
                                               destination + "/'"
                                         : "cp -r '" + from + "' '" + destination + "/'";
    command += " && sync -f '" + destination + "'";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// By "{set}/{where}/{side}" and, for the per-order figures, with "/ours-first"
// or "/cp-first" after it.
std::map<std::string, std::vector<double>> samples;
// recover_selected's steps, µs a file, by "{set}/{where}/{step}".
std::map<std::string, std::vector<double>> step_samples;
// The source read before a run, by "first" or "second" in its pair.
std::map<std::string, std::vector<double>> warm_reads;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run(benchmark::State& state, const std::string& set, bool on_loop, bool ours, bool ours_first) {
  Bench& b = bench();
  if (on_loop && b.own_fs_dir().empty()) {
    state.SkipWithError("needs root for the loop device");
    return;
  }
  std::string root = on_loop ? b.own_fs_dir() : b.local_destinations;
  std::string key = set + where_name(on_loop) + (ours ? "/recover_selected" : "/cp+sync");
  for (auto _ : state) {
    std::string destination = b.fresh(root, "out");
    const char* prime = std::getenv("HOLVEN_BENCH_RECOVERY_PRIME");
    if (prime == nullptr || std::string(prime) != "0") Bench::prime(root);
    warm_reads[ours == ours_first ? "first" : "second"].push_back(b.warm(set));
    jobs::RecoveryStepTimes before = b.steps->times();
    double seconds = ours ? b.recover(set, destination) : b.cp_sync(set, destination);
    jobs::RecoveryStepTimes after = b.steps->times();
    if (seconds < 0) {
      state.SkipWithError("the copy failed");
      break;
    }
    state.SetIterationTime(seconds);
    samples[key].push_back(seconds);
    samples[key + (ours_first ? "/ours-first" : "/cp-first")].push_back(seconds);
    if (ours) {
      double files = static_cast<double>(b.sets[set].size());
      std::string where = set + where_name(on_loop);
      auto per_file = [&](std::uint64_t from, std::uint64_t to) { return static_cast<double>(to - from) / 1e3 / files; };
      step_samples[where + "/copy"].push_back(per_file(before.copy_ns, after.copy_ns));
      step_samples[where + "/rename"].push_back(per_file(before.rename_ns, after.rename_ns));
      step_samples[where + "/flush"].push_back(per_file(before.flush_ns, after.flush_ns));
      step_samples[where + "/catalog"].push_back(per_file(before.catalog_ns, after.catalog_ns));
      step_samples[where + "/backlog-wait"].push_back(per_file(before.backlog_wait_ns, after.backlog_wait_ns));
      step_samples[where + "/claim-wait"].push_back(per_file(before.claim_wait_ns, after.claim_wait_ns));
      step_samples[where + "/flusher-idle"].push_back(per_file(before.flusher_idle_ns, after.flusher_idle_ns));
    }
  }
}

// Rounds interleave the two tools so that a change in the machine's load
// falls on both.
void register_all() {
  std::uint64_t rounds = setting("HOLVEN_BENCH_RECOVERY_ROUNDS", 6);
  rounds += rounds % 2;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    for (std::string set : {"mixed", "small", "big"}) {
      for (bool loop : {false, true}) {
        // Which side runs first alternates from round to round: whatever the
        // first run of a pair meets (the sync before it, what the last pair
        // left in the caches) falls on both sides alike.
        bool ours_first = round % 2 == 0;
        for (bool ours : {ours_first, !ours_first}) {
          std::string name = set + where_name(loop) + "/" + (ours ? "recover_selected" : "cp+sync");
          benchmark::RegisterBenchmark(name.c_str(),
                                       [set, loop, ours, ours_first](benchmark::State& s) {
                                         run(s, set, loop, ours, ours_first);
                                       })
              ->Unit(benchmark::kMillisecond)
              ->UseManualTime()
              ->Iterations(1);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  for (std::string set : {"mixed", "small", "big"}) {
    for (std::string where : {where_name(false), where_name(true)}) {
      std::string ours = set + where + "/recover_selected", cp = set + where + "/cp+sync";
      if (samples.count(ours) && samples.count(cp)) {
        double a = median(samples[cp]), b = median(samples[ours]);
        std::printf("%-16s median cp+sync %.3f s, recover_selected %.3f s (%zu rounds): %.0f %%", (set + where).c_str(),
                    a, b, samples[ours].size(), 100.0 * a / b);
        for (std::string order : {"/ours-first", "/cp-first"}) {
          if (samples.count(ours + order) && samples.count(cp + order)) {
            std::printf("; %s %.0f %%", order.c_str() + 1,
                        100.0 * median(samples[cp + order]) / median(samples[ours + order]));
          }
        }
        double files = static_cast<double>(bench().sets[set].size());
        std::printf("\n%-16s µs a file: cp+sync %.1f, recover_selected %.1f (copy %.1f, rename %.1f, group flush %.1f, "
                    "catalog %.1f)\n",
                    "", 1e6 * a / files, 1e6 * b / files, median(step_samples[set + where + "/copy"]),
                    median(step_samples[set + where + "/rename"]), median(step_samples[set + where + "/flush"]),
                    median(step_samples[set + where + "/catalog"]));
        std::printf("%-16s waits, µs a file: copiers for room in the backlog %.1f, for the next claim %.1f; the "
                    "flusher idle %.1f\n",
                    "", median(step_samples[set + where + "/backlog-wait"]),
                    median(step_samples[set + where + "/claim-wait"]), median(step_samples[set + where + "/flusher-idle"]));
      }
    }
  }
  for (std::string place : {"first", "second"}) {
    const std::vector<double>& reads = warm_reads[place];
    double sum = 0;
    for (double r : reads) sum += r;
    if (!reads.empty()) std::printf("source read before the %s run of a pair: mean %.3f s\n", place.c_str(), sum / reads.size());
  }
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchmark::Shutdown();
}
