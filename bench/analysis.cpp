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
//
// As root, then the undelete: 2,000 deleted 100 KB files (HOLVEN_BENCH_UNDELETE_FILES,
// HOLVEN_BENCH_UNDELETE_KB) in the NTFS partition of an MBR image of 512 MiB
// or as large as they need, restored through the
// "start_filesystem_undelete" command of a headless host (until its
// completion event) beside bare TestDisk allundelete followed by sync -f on
// the output folder; 5 runs each, alternating, medians compared.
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
#include "app/shell/command_host.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/source_fixture.h"
#include "platform/contained_process.h"
#include "src/engines/testdisk/job.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/testdisk_images.h"

namespace {

using Clock = std::chrono::steady_clock;
using holven::engines::TestDiskPlan;

// An unset variable, text without a leading number, zero and a negative number all give the
// fallback. The result is therefore at least 1 as long as the fallback is, which the medians rely
// on for their run counts.
long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  long n = text != nullptr ? std::atol(text) : 0;
  return n > 0 ? n : fallback;
}

// Takes a copy, so the caller's samples keep their run order. The list must not be empty, since
// the even branch would then index before its start. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives
// 2.5.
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
  // One MiB is 2,048 sectors of 512 bytes. For 1,024 MiB the image has 2,097,152 sectors: FAT32
  // starts at 2,048 with 1,046,528 sectors, and NTFS starts at 1,048,576 with the remaining
  // 1,048,576.
  const long sectors = mib * 2048;
  const long first = 2048;
  const long first_size = sectors / 2 - first;
  const long second = first + first_size;
  const long second_size = sectors - second;
  // The script is later wrapped in double quotes for bash -c, so it quotes with single quotes
  // only. mkfs.vfat takes its offset in sectors but its size in 1 KiB blocks, hence first_size /
  // 2. NTFS is made in a file of its own and copied in at a byte offset; notrunc keeps dd from
  // cutting the image, and sparse skips blocks of zeros.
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

// One TestDisk job prepared like the driver prepares it (same arguments,
// working folder and environment), started contained and waited for.
void run_bare_job(holven::platform::Env& env, const std::string& engine,
                  const holven::engines::TestDiskJobRequest& request) {
  auto job = holven::engines::prepare_testdisk_job(env, request, true);
  if (!job.ok()) {
    std::fprintf(stderr, "prepare: %s\n", job.error().text().c_str());
    // Ending the program here keeps a job that never ran from adding a misleadingly short time to
    // the medians.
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

// Runs both passes one after the other and returns their total time. The clock starts before the
// folder is created, because the analysis side is also timed from before its output folder exists.
double run_bare(const std::string& engine, const std::string& image, const std::string& folder) {
  auto& env = holven::platform::Env::real();
  auto start = Clock::now();
  std::filesystem::create_directory(folder);
  for (const TestDiskPlan& plan : {TestDiskPlan::partition_list(), TestDiskPlan::search()}) {
    holven::engines::TestDiskJobRequest request;
    request.source = image;
    // Each pass gets a job directory of its own, so the files of the search do not mix with those
    // of the partition list.
    request.job_directory = folder + (plan == TestDiskPlan::search() ? "/analysis" : "/partition-list");
    request.plan = plan;
    run_bare_job(env, engine, request);
  }
  return seconds_since(start);
}

// 512 MiB, MBR, one NTFS partition from sector 2048 holding `files` deleted
// files of 100 KB (written with ntfs-3g on the partition file first).
bool build_undelete_image(const std::string& dir, long files, long kb) {
  // Room for the files, their records and slack; 512 MiB at least.
  const long mib = std::max(512L, files * (kb + 2) / 1024 * 5 / 4 + 64);
  // With 2,000 files of 100 KB the formula gives 199 * 5 / 4 + 64 = 312 MiB, so the minimum of 512
  // applies. With 4,000 files of 200 KB it gives 789 * 5 / 4 + 64 = 1,050 MiB. The divisions are
  // integer ones, taken from left to right.
  const std::string size = std::to_string(mib);
  // This script goes to a file instead of through bash -c, because it holds double quotes and
  // variables such as $m and $i that an outer shell would expand too early. The partition file is
  // 2048 * 512 bytes, or 1 MiB, shorter than the image, which is why dd places it with seek=1 at a
  // 1M block size. The sync before rm writes the file contents out while the files still exist;
  // their data is what the undelete has to find.
  const std::string script =
      "set -e\nexport PATH=$PATH:/usr/sbin:/sbin\ncd '" + dir +
      "'\ntruncate -s " + size + "M disk.img\nprintf 'label: dos\\nstart=2048, type=7\\n' | sfdisk -q disk.img\n"
      "truncate -s $((" + size + "*1024*1024 - 2048*512)) part.tmp\nmkntfs -F -Q -q -p 2048 -H 255 -S 63 part.tmp >/dev/null 2>&1\n"
      "m=$(mktemp -d)\nntfs-3g part.tmp \"$m\"\nmkdir \"$m/d\"\nfor i in $(seq 1 " +
      std::to_string(files) +
      "); do head -c " + std::to_string(kb * 1024) + " /dev/urandom > \"$m/d/f$i.bin\"; done\nsync\nrm -r \"$m/d\"\numount \"$m\"\nrmdir \"$m\"\n"
      "dd if=part.tmp of=disk.img bs=1M seek=1 conv=notrunc,sparse status=none\nrm part.tmp\nchmod 0444 disk.img\n";
  const std::string path = dir + "/build.sh";
  // If the file cannot be opened, bash has no script to run and its nonzero status makes the
  // function return false.
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  }
  return std::system(("bash '" + path + "'").c_str()) == 0;
}

// Like run_bare, it times the preparation along with the job. Creating "out" also creates the
// run's folder, in which the capture directory is placed beside the restored files.
double run_bare_undelete(const std::string& engine, const std::string& image, const std::string& folder) {
  auto& env = holven::platform::Env::real();
  auto start = Clock::now();
  std::filesystem::create_directories(folder + "/out");
  holven::engines::TestDiskJobRequest request;
  request.source = image;
  request.job_directory = folder + "/capture";
  request.recovery_destination = folder + "/out";
  request.plan = TestDiskPlan::undelete_all(
      holven::engines::TestDiskUndeleteRequest{holven::engines::TestDiskUndeleteFilesystem::Ntfs, 1});
  run_bare_job(env, engine, request);
  // The sync falls inside the timed part, so restored data still waiting in the page cache is paid
  // for before the clock is read.
  if (std::system(("sync -f '" + folder + "/out'").c_str()) != 0) std::exit(1);
  return seconds_since(start);
}

// The one answer of a synchronous call, or the text of its rejection.
std::string answer(holven::shell::CommandHost& host, std::uint64_t id, bool& ok) {
  // Replies and events share one list of lines, so the search goes by id and passes over lines
  // that do not parse or have no id. A matching line without "reply" must hold "reject", which is
  // dereferenced unchecked. The result is JSON text, so a string comes back with its quotes on and
  // callers strip them.
  for (const std::string& line : host.lines()) {
    auto parsed = holven::json::parse_value(line);
    if (!parsed.ok() || parsed->find("id") == nullptr || parsed->find("id")->as_number().as_unsigned() != id) continue;
    ok = parsed->find("reply") != nullptr;
    return holven::json::to_text(ok ? *parsed->find("reply") : *parsed->find("reject"));
  }
  ok = false;
  return "no answer";
}

// Runs one untimed analysis first, because the undelete command names its target by an analysis
// job id and a candidate id. The timed loop then reuses those two ids for every command run. A
// failed step ends the benchmark with 1 and prints no medians.
int run_undelete_bench(long runs) {
  const long files = env_number("HOLVEN_BENCH_UNDELETE_FILES", 2000);
  const long kb = env_number("HOLVEN_BENCH_UNDELETE_KB", 100);
  holven::storage::fixture::Machine machine;
  // The first volume holds the image and the host's data; the second receives the output of both
  // kinds of run.
  machine.add_usb_disk(1);
  const std::string home = machine.add_usb_volume('E').platform.mount_path;
  machine.add_usb_disk(2);
  const std::string destination = machine.add_usb_volume('F').platform.mount_path;
  if (!build_undelete_image(home, files, kb)) {
    std::fprintf(stderr, "could not build the undelete image (root and ntfs-3g)\n");
    return 1;
  }
  const std::string image = home + "/disk.img";
  const std::string engine = holven::testing::testdisk_executable();
  // The host is given a pointer to the machine's env, so the machine has to outlive it. Declaring
  // the machine earlier ensures that, as locals are destroyed in reverse order.
  auto started = holven::shell::CommandHost::start({home + "/data", &machine.env, {}, {}, machine.access()});
  if (!started.ok()) return 1;
  holven::shell::CommandHost& host = **started;
  bool ok = false;
  std::string job = answer(host,
                           host.invoke("start_filesystem_analysis",
                                       "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" +
                                           holven::json::to_text(holven::json::Value(image)) + "},\"thorough\":false}}"),
                           ok);
  if (!ok || !host.wait_idle(std::chrono::minutes(10))) {
    std::fprintf(stderr, "analysis: %s\n", job.c_str());
    return 1;
  }
  // The reply is a JSON string such as "abc" with its quotes; this leaves abc, which is put
  // between new quotes in the undelete request below.
  job = job.substr(1, job.size() - 2);
  std::string candidate;
  // The candidates arrive in the payload of an event, not in the reply to the command. Events
  // without a report are passed over, and if several candidates support undelete, the last one
  // seen is kept.
  for (const std::string& line : host.lines()) {
    auto parsed = holven::json::parse_value(line);
    if (!parsed.ok() || parsed->find("event") == nullptr) continue;
    const holven::json::Value* report = parsed->find("payload") ? parsed->find("payload")->find("report") : nullptr;
    if (report == nullptr || report->is_null()) continue;
    for (const holven::json::Value& c : report->find("candidates")->as_array()) {
      if (c.find("undeleteSupported")->as_bool()) candidate = c.find("id")->as_string();
    }
  }
  if (candidate.empty()) {
    std::fprintf(stderr, "no undeletable NTFS partition found\n");
    return 1;
  }

  std::vector<double> bare;
  std::vector<double> command;
  for (long run = 0; run < 2 * runs; ++run) {
    // Every pair of runs holds one of each kind, with the order swapped from pair to pair:
    // command, bare, bare, command, command, bare, and so on. So 2 * runs turns give each side
    // exactly `runs` samples, and neither always profits from what the other left in the page
    // cache.
    const bool command_turn = (run % 2 == 0) == ((run / 2) % 2 == 0);
    if (!command_turn) {
      bare.push_back(run_bare_undelete(engine, image, destination + "/bare-" + std::to_string(run)));
      continue;
    }
    // The time covers the call and the wait until the host is idle, since the command's reply only
    // carries the id of a job that goes on working.
    auto start = Clock::now();
    std::string id = answer(host,
                            host.invoke("start_filesystem_undelete",
                                        "{\"request\":{\"analysisJobId\":\"" + job + "\",\"candidateId\":\"" +
                                            candidate + "\",\"destinationPath\":" +
                                            holven::json::to_text(holven::json::Value(destination)) + "}}"),
                            ok);
    if (!ok || !host.wait_idle(std::chrono::minutes(10))) {
      std::fprintf(stderr, "undelete: %s\n", id.c_str());
      return 1;
    }
    command.push_back(seconds_since(start));
    // The job id, without its JSON quotes, is the last part of the output folder's name. Finding
    // and counting the files comes after the time was taken, so it does not weigh on the command.
    const std::string folder = destination + "/Holvenmarsh Recovery " + id.substr(1, id.size() - 2);
    std::size_t restored = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) restored += entry.is_regular_file();
    // Run 0 is a command turn in the schedule above, so this line is printed once for each
    // benchmark that gets through its first run.
    if (run == 0) std::printf("files restored by the command: %zu of %ld\n", restored, files);
  }
  const double bare_median = median(bare);
  const double command_median = median(command);
  std::printf("undelete, %ld files of %ld KB, runs: %ld each\n", files, kb, runs);
  std::printf("bare testdisk allundelete + sync -f:   median %.3f s\n", bare_median);
  std::printf("start_filesystem_undelete (to event):  median %.3f s\n", command_median);
  // Above 1 the command is slower: 12 s against 10 s prints 1.20x.
  std::printf("ratio: %.2fx\n", command_median / bare_median);
  return 0;
}

}  // namespace

int main() {
  const long mib = env_number("HOLVEN_BENCH_ANALYSIS_MIB", 1024);
  const long runs = env_number("HOLVEN_BENCH_ANALYSIS_RUNS", 5);
  // Holds the image as well as the run folders, so both sides read from and write to the same
  // place.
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
  // Nothing here sets the flag, so one can be shared by all the analysis runs.
  auto cancel = std::make_shared<std::atomic<bool>>(false);

  std::vector<double> bare;
  std::vector<double> analysis;
  std::size_t candidates = 0;
  for (long run = 0; run < 2 * runs; ++run) {
    // The same schedule as in the undelete benchmark: of the first eight runs, 0, 3, 4 and 7 are
    // analysis turns.
    const bool analysis_turn = (run % 2 == 0) == ((run / 2) % 2 == 0);
    // The number counts runs of both kinds, so no two runs share a folder and none finds output
    // left by an earlier one.
    const std::string folder = destination.child("run-" + std::to_string(run));
    if (!analysis_turn) {
      bare.push_back(run_bare(engine, image, folder));
      continue;
    }
    // Creating the bound output folder is part of the analysis time, as creating the plain folder
    // is part of the bare time.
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
    // The time is taken before the result is checked, but a failed analysis returns below, so its
    // sample never reaches the median.
    analysis.push_back(seconds_since(start));
    if (!result.ok()) {
      std::fprintf(stderr, "analysis: %s\n", result.error().c_str());
      return 1;
    }
    // Overwritten by each analysis turn; the count printed at the end is that of the last one.
    candidates = result->candidates.size();
  }
  const double bare_median = median(bare);
  const double analysis_median = median(analysis);
  std::printf("image: %ld MiB, runs: %ld each, candidates found: %zu\n", mib, runs, candidates);
  std::printf("bare testdisk (-lu, then search):  median %.3f s\n", bare_median);
  std::printf("run_testdisk_analysis (search):    median %.3f s\n", analysis_median);
  std::printf("ratio: %.2fx\n", analysis_median / bare_median);
  // Without root the program still ends with 0, because the analysis figures above are complete by
  // themselves.
  if (::geteuid() != 0) {
    std::printf("undelete: skipped (needs root for ntfs-3g)\n");
    return 0;
  }
  // The undelete uses the same number of runs as the analysis, and its result becomes the exit
  // status.
  return run_undelete_bench(runs);
}
