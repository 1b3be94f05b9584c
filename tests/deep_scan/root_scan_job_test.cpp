// The image-first deep scan of a live volume with the real broker: a loop
// volume that the fixture inventory lists on a USB disk, the image workspace
// and the recovery destination on two other loop volumes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/jobs/scan_job_runner.h"
#include "app/privileged/client/follow.h"
#include "src/acquisition/map_files.h"
#include "src/engines/location/engine_location.h"
#include "tests/deep_scan/deep_scan_support.h"
#include "tests/support/photorec_images.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::jobs {
namespace {

using broker_testing::kRootJobId;
using broker_testing::RootMachine;
using broker_testing::sha256_of;

// A job prepared as the start command leaves it: the row scanning, the
// acquisition bound and queued, the image and its journal created, the plan
// with its acquireImage request.
struct LiveScan {
  // Held by reference, so the machine has to outlive this object. The host gets a pointer to
  // m.env, which lets a test change the environment after construction and still have the run see
  // it.
  RootMachine& m;
  testing::TempDir data;
  // Declared after data, so it is destroyed first: the host is gone before the folder it was
  // started on is deleted.
  std::unique_ptr<shell::CommandHost> host;
  DeepScanPlan plan;
  CancelFlag cancel = new_cancel_flag();

  explicit LiveScan(RootMachine& machine) : m(machine) {
    auto started = shell::CommandHost::start({data.path(), &m.env, {}, {}, m.storage()});
    // A constructor has no result to return and the rest of it dereferences host, so a failed
    // start has to throw.
    if (!started.ok()) throw std::runtime_error(started.error());
    host = std::move(started).value();
    protocol::BrokerOperation op = m.acquire_operation();
    storage::ResolvedSource source = m.source();
    acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
    catalog::AcquisitionBinding binding;
    binding.scope = std::string(facts.scope());
    binding.image_path = m.image_path();
    // The journal name is derived from the job id. The killed-broker test builds the same path
    // again to load the map, so the two have to stay in step.
    binding.map_path = platform::join_path(m.workspace_dir(), acquisition::journal_file_name(kRootJobId));
    binding.artifact_identity = m.artifact_identity;
    binding.source_fingerprint = m.source_fingerprint;
    // The optional facts are dereferenced unchecked here and below: the machine's source has to
    // report a capacity, a media identity and a volume UUID.
    binding.source_capacity_bytes = *facts.capacity_bytes;
    binding.source_volume_uuid = facts.volume_uuid;
    {
      // The catalog lock lives only as long as this block, so it is released before the plan is
      // filled in and the job runs. The row is created first because the calls after it refer to
      // it by job id.
      auto conn = state().catalog->lock();
      EXPECT_TRUE(catalog::create_job(**conn, kRootJobId, m.source_mount_dir(), "device").ok());
      EXPECT_TRUE(catalog::update_job_status(**conn, kRootJobId, JobStatus::Scanning, std::nullopt).ok());
      EXPECT_TRUE(catalog::bind_source_media_identity(**conn, kRootJobId, *facts.media_identity,
                                                      *facts.media_capacity_bytes).ok());
      // The volume is bound with the capacity from its own page, while the media binding above
      // uses the capacity of the medium that carries it.
      EXPECT_TRUE(catalog::bind_source_volume_identity(**conn, kRootJobId, *facts.volume_uuid,
                                                       *source.volume()->page.capacity_bytes).ok());
      EXPECT_TRUE(catalog::bind_acquisition(**conn, kRootJobId, binding).ok());
    }
    plan.acquisition_capacity = facts.capacity_bytes;
    plan.source = source;
    plan.source_path = m.source_mount_dir();
    plan.mount_roots = {{m.source_mount_dir(), false}};
    // Workspace and destination are captured as identities, not just as paths. Both folders have
    // to exist at this point, and must() unwraps the two results.
    plan.image_workspace = broker_testing::must(storage::capture_destination_identity(m.destinations(), m.workspace_dir()));
    plan.destination = broker_testing::must(storage::capture_destination_identity(m.destinations(), m.destination_dir()));
    plan.broker_operation = op;
    plan.image_first = true;
    // The folder is named here but not created. Its existence after a run therefore tells the
    // tests whether the job got as far as carving.
    plan.output_directory = m.destination_dir() + "/Holvenmarsh Scan 1765500000-00000007";
    plan.photorec_executable = engines::locate_packaged_photorec(platform::Env::real(), std::nullopt);
  }

  shell::AppState state() const { return host->app().state("test").value(); }
  // The run works on this object's plan and changes it: afterwards image_first is cleared and
  // scan_path names the finished image. Use a new LiveScan for each run that is to start from the
  // imaging stage.
  Result<ScanOutcome, records::CommandError> run() {
    return run_scan_job(host->app(), kRootJobId, plan, cancel, state());
  }
  catalog::ScanJob job() const { return deep_scan_test::job_row(state().catalog, kRootJobId); }
  // Lists the broker's control folders left in the workspace. The tests expect none after a run,
  // whether it succeeded, was cancelled or was refused.
  std::vector<std::string> control_folders() const {
    std::vector<std::string> out;
    for (const std::string& name : broker_testing::directory_names(m.workspace_dir())) {
      if (name.starts_with(".holvenmarsh-broker-")) out.push_back(name);
    }
    return out;
  }
};

TEST(RootScanJob, ALiveVolumeIsImagedThenTheImageIsCarved) {
  HOLVEN_REQUIRE_ROOT();
  testing::TempDir files;
  std::string png = files.file("photo.png");
  testing::write_test_png(png, 60000, 9);
  RootMachine m(64, 512, 0, "", png, false, 256);
  ASSERT_TRUE(m.ready);
  // Taken before LiveScan exists, so the later comparisons cover the preparation of the job as
  // well as the run.
  const std::string source_before = sha256_of(m.source_image);
  LiveScan scan(m);

  auto outcome = scan.run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_FALSE(outcome->cancelled);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{});
  // The source counts once here, although the progress total below counts it twice.
  EXPECT_EQ(outcome->bytes_examined, m.source_bytes);

  // The device is read around its page cache (where the mounted file system
  // keeps metadata it never writes back), so the image equals the medium as
  // stored: the backing file, which stays unchanged.
  EXPECT_EQ(sha256_of(m.image_path()), source_before);
  EXPECT_EQ(sha256_of(m.source_image), source_before);
  catalog::ScanJob job = scan.job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  EXPECT_TRUE(scan.control_folders().empty());
  // LiveScan set this to true. The run clears it once the image is there and points scan_path at
  // the image, which is then what gets carved.
  EXPECT_FALSE(scan.plan.image_first);
  EXPECT_EQ(scan.plan.scan_path, m.image_path());
  // Imaging and carving share one progress scale of two source lengths. With a source of 1000
  // bytes the carving stage starts from 1000 and the total is 2000.
  EXPECT_EQ(scan.plan.progress_base, m.source_bytes);
  EXPECT_EQ(scan.plan.progress_total, 2 * m.source_bytes);

  bool carved = false;
  // One result with the bytes of the planted picture is enough. Other carved files are allowed,
  // since the volume also holds its file system's own data.
  for (const RecoveryItem& item : deep_scan_test::DeepScanHost::results_of(scan.state().catalog, kRootJobId)) {
    if (item.extension == "png" && sha256_of(item.source_path) == sha256_of(png)) carved = true;
  }
  EXPECT_TRUE(carved);
  EXPECT_EQ(job.working_output_path, scan.plan.output_directory);
}

// A broker whose result names other artifacts or other accounting than what
// lies on disk: nothing is carved, the image stays paused and resumable.
TEST(RootScanJob, TheBrokersResultMustMatchTheImageAndItsMap) {
  HOLVEN_REQUIRE_ROOT();
  struct Row {
    const char* name;
    const char* patch;  // Python over `r`, the acquisition result
    std::string error;  // empty: accepted
  };
  // The rows are ordered from harmless to subtle. A trailing separator still names the same file
  // and is accepted, but a change of letter case is not. In the last row 512 bytes move from
  // recovered to pending, so the sum is unchanged and only a comparison with the map's separate
  // counts can notice it.
  const std::vector<Row> rows = {
      {"trailing separator", "r['imagePath'] += '/'", ""},
      {"name upper-cased", "d, n = os.path.split(r['imagePath']); r['imagePath'] = os.path.join(d, n.upper())",
       "The privileged broker returned unexpected acquisition artifacts"},
      {"capacity + 512", "r['sourceCapacityBytes'] += 512",
       "The privileged broker returned unexpected acquisition artifacts"},
      {"another image identity", "r['artifactIdentity'] = 'windows:1:1'",
       "The acquired image identity does not match the broker result"},
      {"512 bytes moved to pending", "r['recoveredBytes'] -= 512; r['pendingBytes'] += 512",
       "The acquired image, map, and broker accounting do not match"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own machine, because a run leaves an image, a map and a changed job row
    // behind.
    RootMachine m(16, 512, 0, "", "", false, 256);
    ASSERT_TRUE(m.ready);
    const std::string source_before = sha256_of(m.source_image);
    LiveScan scan(m);
    // The script searches the JSON depth first for the first object with an imagePath key, so it
    // does not depend on how deep the result is nested. The row's patch then runs on that object
    // as `r`. The file is truncated and written in place, which keeps its inode, owner and mode,
    // so only the content differs from what the broker wrote.
    const std::string patcher = m.machine.dir().write(
        "patch.py",
        "import json, os, sys\n"
        "path = sys.argv[1]\n"
        "doc = json.load(open(path))\n"
        "def find(v):\n"
        "    if isinstance(v, dict):\n"
        "        if 'imagePath' in v: return v\n"
        "        for x in v.values():\n"
        "            f = find(x)\n"
        "            if f is not None: return f\n"
        "    return None\n"
        "r = find(doc)\n" +
            std::string(row.patch) +
            "\n"
            "with open(path, 'r+') as out:\n"
            "    out.truncate(0)\n"
            "    json.dump(doc, out, separators=(',', ':'))\n");
    // The wrapper runs the real broker with the same arguments, then patches the result.json that
    // lies in the folder of the second argument. It saves the broker's exit code before starting
    // Python and returns that code, so the altered result is the only thing the job can object to.
    const std::string wrapper = m.machine.dir().write(
        "broker.sh", "#!/bin/sh\n'" + std::string(HOLVEN_BROKER_EXECUTABLE) +
                         "' \"$@\"\ncode=$?\npython3 '" + patcher + "' \"$(dirname \"$2\")/result.json\"\nexit $code\n");
    ::chmod(wrapper.c_str(), 0755);
    // Set after LiveScan has started its host. It still takes effect because the host was given a
    // pointer to this environment, not a copy.
    m.env.executable = wrapper;

    auto outcome = scan.run();
    if (row.error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message;
      EXPECT_EQ(scan.job().acquisition_status, AcquisitionStatus::Completed);
      EXPECT_TRUE(std::filesystem::exists(scan.plan.output_directory));
    } else {
      // The broker itself succeeded and the image is complete on disk, so this refusal comes from
      // checking the reported result.
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().message, row.error);
      EXPECT_EQ(scan.job().acquisition_status, AcquisitionStatus::Paused);
      // No output folder means that carving did not begin, and the image next to it is kept for a
      // later resume.
      EXPECT_FALSE(std::filesystem::exists(scan.plan.output_directory));
      EXPECT_TRUE(std::filesystem::exists(m.image_path()));
    }
    EXPECT_TRUE(scan.control_folders().empty());
    EXPECT_EQ(sha256_of(m.source_image), source_before);
  }
}

// Waits until the host has shown copied bytes of the imaging.
bool imaging_under_way(const LiveScan& scan) {
  // Polls the lines the host has emitted, for up to 60 seconds, and returns false if none of them
  // qualifies in that time.
  return testing::eventually(
      [&] {
        for (const std::string& line : scan.host->lines()) {
          std::smatch found;
          // All conditions have to hold on the same line. A line with "processedBytes":0 matches
          // the pattern but not the comparison, so the wait goes on; one with
          // "processedBytes":4096 ends it.
          if (line.find("\"scan-progress\"") != std::string::npos &&
              line.find("Creating a safe source image") != std::string::npos &&
              std::regex_search(line, found, std::regex("\"processedBytes\":([0-9]+)")) &&
              std::stoull(found[1].str()) > 0) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60));
}

// The pid of the broker process running in `workspace`, or 0.
pid_t broker_pid(const std::string& workspace) {
  // Process folders in /proc have names made of digits alone; the other entries are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    // The arguments in cmdline are separated by NUL bytes. Building the string from iterators
    // keeps them, and find() searches past them. If the process ended in the meantime, the file
    // cannot be read, the string is empty and nothing matches.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The workspace path singles out this test's broker when another one runs on the same machine.
    if (cmdline.find("--privileged-broker") != std::string::npos && cmdline.find(workspace) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// A job imaging a slow source (every read delayed), run on a thread of its
// own and caught once the imaging has copied bytes.
struct ImagingUnderWay {
  RootMachine m{32, 512, 20, "", "", false, 256};
  std::string source_before;
  // A pointer, because the job can only be prepared once the machine is known to be ready.
  std::unique_ptr<LiveScan> scan;
  // Must stay declared after m and scan. Members are destroyed in reverse order, and the
  // destructor of a future from std::async waits for its thread, so the run has ended before the
  // objects it uses go away. A test that stops early therefore still waits for the imaging to
  // finish.
  std::future<Result<ScanOutcome, records::CommandError>> running;
  bool started = false;

  ImagingUnderWay() {
    // Leaves scan null and started false. The tests assert started before they touch scan or
    // running.
    if (!m.ready) return;
    source_before = sha256_of(m.source_image);
    scan = std::make_unique<LiveScan>(m);
    // std::launch::async forces a new thread. With the default policy the call could be deferred
    // until get(), and the wait below would see no progress.
    running = std::async(std::launch::async, [this] { return scan->run(); });
    started = imaging_under_way(*scan);
  }
};

TEST(RootScanJob, ACancelledImageLeavesAResumableJob) {
  HOLVEN_REQUIRE_ROOT();
  ImagingUnderWay run;
  ASSERT_TRUE(run.started);
  // The flag is shared with the run on the other thread, which has to notice it by itself.
  run.scan->cancel->store(true);
  // get() also joins the run, so the plan, the job row and the folders can be read afterwards
  // without a race.
  auto outcome = run.running.get();
  // A cancel is a successful outcome with cancelled set, not an error. The killed broker in the
  // next test is reported as an error instead.
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{std::string(kIncompleteImageWarning)});
  // Both counts stay zero although some bytes were copied: an incomplete image is not carved, so
  // nothing counts as examined.
  EXPECT_EQ(outcome->scanned_entries, 0u);
  EXPECT_EQ(outcome->bytes_examined, 0u);
  catalog::ScanJob job = run.scan->job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Paused);
  // value_or(0) makes a missing count fail in the same way as a count of zero.
  EXPECT_GT(job.acquisition_pending_bytes.value_or(0), 0u);
  EXPECT_FALSE(std::filesystem::exists(run.scan->plan.output_directory));
  EXPECT_TRUE(run.scan->control_folders().empty());
  EXPECT_EQ(sha256_of(run.m.source_image), run.source_before);
}

TEST(RootScanJob, AKilledBrokerLeavesTheImagePausedWithItsMapsCounts) {
  HOLVEN_REQUIRE_ROOT();
  ImagingUnderWay run;
  ASSERT_TRUE(run.started);
  pid_t pid = broker_pid(run.m.workspace_dir());
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the broker gets no chance to write a result or to tidy up.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto outcome = run.running.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_FALSE(outcome.error().message.empty());
  catalog::ScanJob job = run.scan->job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Paused);
  // The map is loaded from the journal on disk and counted again. The job row has to agree with
  // it, because a killed broker has no final result from which the counts could come.
  auto map = acquisition::load_acquisition_map(
      platform::Env::real(), platform::join_path(run.m.workspace_dir(), acquisition::journal_file_name(kRootJobId)));
  ASSERT_TRUE(map.ok() && map->has_value());
  acquisition::AcquisitionSnapshot counts = acquisition::summarize_acquisition_map(**map);
  EXPECT_EQ(job.acquisition_recovered_bytes, counts.recovered_bytes);
  EXPECT_EQ(job.acquisition_unreadable_bytes, counts.unreadable_bytes);
  EXPECT_EQ(job.acquisition_pending_bytes, counts.pending_bytes);
  // Proves that the kill landed before the imaging was done; otherwise the checks above would say
  // nothing about an interrupted image.
  EXPECT_GT(counts.pending_bytes, 0u);
  EXPECT_FALSE(std::filesystem::exists(run.scan->plan.output_directory));

  // The killed broker left the volume dismounted with its restore record: a
  // resumed run remounts it and removes the record.
  protocol::BrokerOperation resume = run.m.acquire_operation(true);
  // The broker session is driven directly here, not through run_scan_job, so the finished run is
  // not followed by carving. It gets a new cancel flag and ignores the progress.
  client::BrokerSession session = run.m.open_session(resume);
  auto finished = client::follow_broker_acquisition_run(run.m.destinations(), session, new_cancel_flag(), run.m.source_bytes,
                                                        [](std::string_view, const std::string&) {}, kRootJobId);
  EXPECT_TRUE(finished.ok());
  session.remove(run.m.env);
  // Shows that the resumed broker restored the mount, which the killed one could not do.
  EXPECT_TRUE(broker_testing::mounted_at(run.m.source_mount_dir()));
  EXPECT_EQ(sha256_of(run.m.source_image), run.source_before);
}

}  // namespace
}  // namespace holven::jobs
