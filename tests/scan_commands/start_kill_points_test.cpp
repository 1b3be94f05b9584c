// An image-first deep scan killed at each point of its start, then the next
// session: deleting the job leaves no file of it, retention (by age and by
// the newer jobs) leaves no file that no job names, and a resume either
// runs to the end or is not offered; no job stays "scanning" with nothing
// running. A kill is an exception from the Env right after the call it
// follows (nothing after it runs), or, right after the binding, the
// registry refusing the worker's key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>

#include "app/acquisition/source_imaging.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/jobs/scan_jobs.h"
#include "app/privileged/protocol/authorization.h"
#include "app/privileged/protocol/frames.h"
#include "src/acquisition/map_files.h"
#include "platform/crash_env.h"
#include "platform/forwarding_env.h"
#include "tests/support/crash_vfs.h"
#include "tests/support/fake_engine.h"
#include "tests/support/photorec_images.h"
#include "tests/support/scan_commands_support.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs {
namespace {

using scan_commands_test::ScanMachine;
using scan_commands_test::SpaceEnv;
using scan_commands_test::tree;

struct Killed {};

class KillEnv final : public platform::ForwardingEnv {
 public:
  explicit KillEnv(platform::Env& base) : ForwardingEnv(base) {}

  std::string after_create_suffix;  // the next new file whose path ends so
  bool after_allocate = false;      // the next allocation
  std::string after_mkdir_prefix;   // the next folder whose name starts so
  std::chrono::seconds clock_ahead{0};

  // Opens of a FIFO that would wait for a writer: refused here (as if they
  // had hung), and counted.
  std::atomic<int> blocking_fifo_opens{0};
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    struct stat st {};
    if (!options.non_blocking && !options.path_only && ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      ++blocking_fifo_opens;
      return Err(platform::IoError::from_errno(EAGAIN, "would wait for a writer"));
    }
    if (options.create_new && path.ends_with("/request.json") && broker_launch_armed.exchange(false)) {
      at_broker_launch();
      return Err(platform::IoError::from_errno(EIO, "killed"));
    }
    auto opened = base_.open(path, options);
    if (opened.ok() && options.create_new && !after_create_suffix.empty() && path.ends_with(after_create_suffix)) {
      after_create_suffix.clear();
      throw Killed{};
    }
    return opened;
  }
  Result<void, platform::IoError> allocate(const platform::Fd& fd, std::uint64_t size) override {
    auto done = base_.allocate(fd, size);
    if (done.ok() && after_allocate) {
      after_allocate = false;
      throw Killed{};
    }
    return done;
  }
  Result<void, platform::IoError> create_directory(const std::string& path, std::uint32_t mode) override {
    auto made = base_.create_directory(path, mode);
    if (made.ok() && !after_mkdir_prefix.empty() &&
        std::filesystem::path(path).filename().string().starts_with(after_mkdir_prefix)) {
      after_mkdir_prefix.clear();
      throw Killed{};
    }
    return made;
  }
  std::chrono::system_clock::time_point system_time() override { return base_.system_time() + clock_ahead; }
  // Run once, when the next broker's request is written (on the worker's
  // thread), just before that broker would be launched; the request then
  // fails. Set before the start, then armed.
  std::function<void()> at_broker_launch;
  std::atomic<bool> broker_launch_armed{false};

  // From the n-th removal or folder flush on (1: the first), each fails
  // without effect, as if the process had died before it; 0: none.
  std::uint64_t removals_die_from = 0;
  bool removal_died = false;
  Result<void, platform::IoError> remove_file(const std::string& path) override {
    if (dies()) return Err(death());
    return base_.remove_file(path);
  }
  Result<void, platform::IoError> remove_file_at(const platform::Fd& dir, const std::string& name) override {
    if (dies()) return Err(death());
    return base_.remove_file_at(dir, name);
  }
  Result<void, platform::IoError> remove_directory(const std::string& path) override {
    if (dies()) return Err(death());
    return base_.remove_directory(path);
  }
  Result<void, platform::IoError> sync_directory(const std::string& path) override {
    if (dies()) return Err(death());
    return base_.sync_directory(path);
  }

 private:
  std::uint64_t removals_seen_ = 0;
  bool dies() {
    if (removals_die_from == 0 || ++removals_seen_ < removals_die_from) return false;
    removal_died = true;
    return true;
  }
  static platform::IoError death() { return platform::IoError::from_errno(EIO, "killed"); }
};

// One machine whose application is started again over the same catalog.
// The workspace's disk keeps what was flushed at a power cut (`crash`, where
// a removal lasts once its folder is flushed); the catalog lies on another
// disk (`catalog_disk`).
struct Sessions {
  holven::testing::CrashVfs catalog_disk;
  ScanMachine m;
  holven::testing::TempDir data;
  holven::testing::TempDir spare;
  std::unique_ptr<platform::CrashEnv> crash;
  std::unique_ptr<KillEnv> env;
  std::string ws;
  std::string out;

  Sessions() {
    m.env = std::make_unique<SpaceEnv>(m.machine.env);
    m.env->free_bytes = std::int64_t{1} << 50;
    crash = std::make_unique<platform::CrashEnv>(*m.env);
    crash->keep_removals_until_flushed(spare.path());
    env = std::make_unique<KillEnv>(*crash);
    next_session();
    ws = m.folder('G', "ws");
    out = m.folder('G', "out");
  }
  // The application closes (or was killed) and starts again: start-up's
  // repair, accounting, sweep and retention run.
  void next_session() {
    m.host.reset();
    m.host = std::make_unique<testing::JobsHost>(m.machine, env.get(), data.path());
  }
  // The power goes and comes back: the application dies at once, the
  // workspace's disk loses what was not flushed, the catalog's disk loses
  // its unflushed writes too or (`catalog_kept`) had written them all.
  void power_cut(bool catalog_kept) {
    catalog_disk.cut();
    crash->stop_after(1);
    m.host.reset();
    ASSERT_TRUE(crash->crash().ok());
    catalog_disk.restore(!catalog_kept);
    next_session();
  }
  ~Sessions() { m.host.reset(); }
  catalog::ScanJob only_job() {
    std::vector<catalog::ScanJob> jobs = m.jobs();
    EXPECT_EQ(jobs.size(), 1u);
    return jobs.empty() ? catalog::ScanJob{} : jobs[0];
  }
  std::vector<std::string> files() {
    std::vector<std::string> all;
    for (const std::string& e : tree(ws)) all.push_back("ws/" + e);
    for (const std::string& e : tree(out)) all.push_back("out/" + e);
    return all;
  }
  std::string start_request() { return ScanMachine::request(m.logical_volume('E'), "deep", out, ws); }
};

// A device job whose image of a small FAT file system is complete, its
// carving planned into `out`, as a start leaves it once imaging is done.
std::string imaged_job(Sessions& s) {
  const std::string job_id = "scan-1765500000000-00000abc-00000009";
  static holven::testing::TempDir images;
  static const std::string source = holven::testing::build_photorec_image(images, "fat8");
  const std::uint64_t size = std::filesystem::file_size(source);
  acquisition::AcquisitionSourceFacts facts;
  facts.capacity_bytes = size;
  facts.media_identity = std::string(64, 'a');
  facts.media_capacity_bytes = 8'000'000'000;
  facts.backing_device_id = "windows:device:0123456789abcdef0123456789abcdef";
  facts.device_path = source;
  s.m.host->add_job(job_id, "SanDisk Ultra", "device");
  {
    auto conn = s.m.host->state().catalog->lock();
    EXPECT_TRUE(catalog::bind_source_media_identity(**conn, job_id, *facts.media_identity, *facts.media_capacity_bytes).ok());
    EXPECT_TRUE(catalog::set_output_paths(**conn, job_id, std::nullopt, s.out + "/Holvenmarsh Scan 1765500000-00000009").ok());
  }
  storage::DestinationAccess access =
      storage::destination_access(s.m.host->host().app().core().storage_override().value());
  platform::Fd fd = s.m.env->open(source, platform::OpenOptions::read_only()).value();
  acquisition::ImagingJobContext context{s.m.host->app(), job_id, storage::capture_destination_identity(access, s.ws).value(),
                                         std::make_shared<std::atomic<bool>>(false), s.m.host->state().catalog,
                                         std::nullopt, access};
  EXPECT_TRUE(std::holds_alternative<acquisition::ImageReady>(acquisition::acquire_source_image(facts, std::move(fd), context)));
  auto conn = s.m.host->state().catalog->lock();
  EXPECT_TRUE(catalog::update_job_status(**conn, job_id, JobStatus::Failed, std::string("stopped")).ok());
  return job_id;
}

struct KillPoint {
  const char* name;
  std::function<void(Sessions&)> kill;  // leaves one job, killed
  bool bound;                           // the image is the job's when it dies
};

void kill_start(Sessions& s) { EXPECT_NE(s.m.host->rejection("start_scan", s.start_request()), ""); }

std::vector<KillPoint> kill_points() {
  return {
      {"after the image file is made", [](Sessions& s) { s.env->after_create_suffix = ".img"; kill_start(s); }, false},
      {"after the journal file is made", [](Sessions& s) { s.env->after_create_suffix = ".map.bin"; kill_start(s); },
       false},
      {"after the journal is allocated", [](Sessions& s) { s.env->after_allocate = true; kill_start(s); }, false},
      {"after the binding",
       [](Sessions& s) {
         // A poisoned registry refuses the worker's key: the start ends right
         // after its last catalog write.
         try {
           [[maybe_unused]] auto held = s.m.host->state().operations->lock();
           throw Killed{};
         } catch (const Killed&) {
         }
         EXPECT_EQ(s.m.host->rejection("start_scan", s.start_request()), "Scan state is unavailable");
       },
       true},
      {"after the carving's output folder is made",
       [](Sessions& s) {
         const std::string id = imaged_job(s);
         s.env->after_mkdir_prefix = "Holvenmarsh Scan ";
         ASSERT_EQ(s.m.host->call("resume_scan", testing::job_args(id)).kind, "reply");
         ASSERT_TRUE(std::filesystem::is_directory(s.out + "/Holvenmarsh Scan 1765500000-00000009"));
       },
       true},
  };
}

// After the kill and the next start: what the job offers, and that nothing
// claims to run.
void expect_settled(Sessions& s, const KillPoint& kill) {
  catalog::ScanJob job = s.only_job();
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_TRUE(s.m.registry_empty());
  EXPECT_EQ(job.acquisition_image_path.has_value(), kill.bound);
  EXPECT_EQ(job.acquisition_resume_available, kill.bound);
  // A bound job holds no working path the carving's output binding would refuse.
  if (kill.bound) {
    EXPECT_FALSE(job.working_output_path.has_value()) << *job.working_output_path;
  }
  if (!kill.bound) {
    EXPECT_EQ(s.m.host->rejection("resume_scan", testing::job_args(job.id)),
              "This recovery job has no safely resumable acquisition stage");
  }
}

// Every file left is named by the job, which is still there.
void expect_no_stray_files(Sessions& s, const std::string& id) {
  std::optional<catalog::ScanJob> job = s.m.host->job(id);
  std::vector<std::string> named;
  if (job && job->acquisition_image_path && job->acquisition_map_path) {
    named = {"ws/" + std::filesystem::path(*job->acquisition_image_path).filename().string(),
             "ws/" + std::filesystem::path(*job->acquisition_map_path).filename().string()};
  }
  if (job && job->final_output_path) named.push_back("out/" + std::filesystem::path(*job->final_output_path).filename().string());
  for (const std::string& f : s.files()) {
    EXPECT_NE(std::find(named.begin(), named.end(), f), named.end()) << f << " is named by no job";
  }
}

TEST(StartKillPoints, DeletingTheJobInTheNextSessionLeavesNoFile) {
  for (const KillPoint& kill : kill_points()) {
    SCOPED_TRACE(kill.name);
    Sessions s;
    kill.kill(s);
    ASSERT_FALSE(s.files().empty()) << "the kill left nothing to clear";
    s.next_session();
    expect_settled(s, kill);
    testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(s.only_job().id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    EXPECT_TRUE(deleted.value.as_bool());
    EXPECT_EQ(s.files(), std::vector<std::string>{});
    EXPECT_TRUE(s.m.jobs().empty());
  }
}

TEST(StartKillPoints, RetentionByAgeAndByNewerJobsLeavesNoFileThatNoJobNames) {
  for (bool by_age : {true, false}) {
    for (const KillPoint& kill : kill_points()) {
      SCOPED_TRACE(std::string(kill.name) + (by_age ? ", 90 days later" : ", 100 newer jobs"));
      Sessions s;
      kill.kill(s);
      s.next_session();
      const std::string id = s.only_job().id;
      if (by_age) {
        s.env->clock_ahead = std::chrono::hours(24 * 91);
      } else {
        s.env->clock_ahead = std::chrono::seconds(1);
        for (int i = 0; i < 100; ++i) {
          const std::string newer = "scan-newer-" + std::to_string(i);
          s.m.host->add_job(newer, "/newer", "folder");
          auto conn = s.m.host->state().catalog->lock();
          ASSERT_TRUE(catalog::update_job_status(**conn, newer, JobStatus::Ready, std::nullopt).ok());
        }
      }
      s.next_session();
      // A bound image keeps its job (and so its files) from retention.
      EXPECT_EQ(s.m.host->job(id).has_value(), kill.bound);
      expect_no_stray_files(s, id);
    }
  }
}

// A kill once the image is complete: the resume carves it to the end (the
// empty folder the killed run made is made anew), and the job's delete then
// leaves the person's carved files alone.
TEST(StartKillPoints, AResumeAfterTheCarvingsFolderWasMadeRunsToTheEnd) {
  const KillPoint kill = kill_points()[4];
  Sessions s;
  kill.kill(s);
  s.next_session();
  expect_settled(s, kill);
  const std::string id = s.only_job().id;
  testing::Answer resumed = s.m.host->call("resume_scan", testing::job_args(id));
  ASSERT_EQ(resumed.kind, "reply") << json::to_text(resumed.value);
  auto done = s.m.completions();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(*done[0].find("error"));
  catalog::ScanJob job = *s.m.host->job(id);
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  EXPECT_GE(job.item_count, 1u);
  EXPECT_EQ(job.working_output_path, std::optional<std::string>(s.out + "/Holvenmarsh Scan 1765500000-00000009"));
  EXPECT_TRUE(s.m.registry_empty());
}

// An earlier build bound the image and gave back the workspace path in two
// commits; a kill between them left the path, which the carving's output
// binding refused for good ("already partially or fully bound"). The
// resume carries on from the bound state.
TEST(StartKillPoints, AWorkspacePathLeftBesideTheBoundImageDoesNotSpoilTheResume) {
  Sessions s;
  const std::string id = imaged_job(s);
  {
    auto conn = s.m.host->state().catalog->lock();
    const std::optional<std::string> final_path = catalog::get_job(**conn, id).value()->final_output_path;
    ASSERT_TRUE(catalog::set_output_paths(**conn, id, s.ws, final_path).ok());
  }
  s.next_session();
  ASSERT_TRUE(s.only_job().acquisition_resume_available);
  testing::Answer resumed = s.m.host->call("resume_scan", testing::job_args(id));
  ASSERT_EQ(resumed.kind, "reply") << json::to_text(resumed.value);
  auto done = s.m.completions();
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(*done[0].find("error"));
  catalog::ScanJob job = *s.m.host->job(id);
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  EXPECT_GE(job.item_count, 1u);
}

// A resume that fails (here, its output folder holds a file nobody bound)
// ends failed, every time, never "scanning".
TEST(StartKillPoints, AFailedResumeNeverLeavesTheJobScanning) {
  const KillPoint kill = kill_points()[4];
  Sessions s;
  kill.kill(s);
  s.next_session();
  const std::string id = s.only_job().id;
  const std::string folder = s.out + "/Holvenmarsh Scan 1765500000-00000009";
  std::ofstream(folder + "/planted") << "x";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(s.m.host->call("resume_scan", testing::job_args(id)).kind, "reply");
    auto done = s.m.completions();
    ASSERT_EQ(done.size(), static_cast<std::size_t>(attempt));
    EXPECT_EQ(done.back().find("error")->find("message")->as_string(), "The private output directory already exists");
    catalog::ScanJob job = *s.m.host->job(id);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_TRUE(job.acquisition_resume_available);
    EXPECT_TRUE(s.m.registry_empty());
  }
  EXPECT_TRUE(std::filesystem::exists(folder + "/planted"));
}

// A job that offers a resume still has both its files: a resume never
// fails at once for want of them.
void expect_no_failing_resume(Sessions& s) {
  for (const catalog::ScanJob& job : s.m.jobs()) {
    if (!job.acquisition_resume_available) continue;
    ASSERT_TRUE(job.acquisition_image_path && job.acquisition_map_path) << job.id;
    EXPECT_TRUE(std::filesystem::exists(*job.acquisition_image_path)) << job.id << " offers a resume without its image";
    EXPECT_TRUE(std::filesystem::exists(*job.acquisition_map_path)) << job.id << " offers a resume without its journal";
  }
}

// Deleting every job there is leaves no file of any.
void expect_deletes_leave_nothing(Sessions& s) {
  for (const catalog::ScanJob& job : s.m.jobs()) {
    testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(job.id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    EXPECT_TRUE(deleted.value.as_bool());
  }
  EXPECT_EQ(s.files(), std::vector<std::string>{});
  EXPECT_TRUE(s.m.jobs().empty());
}

// A job whose delete stopped part way is refused a resume in the delete's
// own words, which no retry of the resume changes.
void expect_resume_refused_for_the_delete(Sessions& s) {
  for (const catalog::ScanJob& job : s.m.jobs()) {
    if (job.acquisition_resume_available) continue;
    testing::Answer resumed = s.m.host->call("resume_scan", testing::job_args(job.id));
    ASSERT_EQ(resumed.kind, "reject") << job.id;
    EXPECT_EQ(resumed.value.find("message")->as_string(), kDeleteUnfinished);
    EXPECT_FALSE(resumed.value.find("retryable")->as_bool());
  }
}

std::vector<KillPoint> bound_kill_points() {
  std::vector<KillPoint> bound;
  for (const KillPoint& kill : kill_points()) {
    if (kill.bound) bound.push_back(kill);
  }
  return bound;
}

std::vector<KillPoint> unbound_kill_points() {
  std::vector<KillPoint> unbound;
  for (const KillPoint& kill : kill_points()) {
    if (!kill.bound) unbound.push_back(kill);
  }
  return unbound;
}

// A delete killed after each of its file-system steps in turn (the image's
// unlink, the journal's, the folder's flush, ...): the next session offers
// no resume that must fail, and deleting the job again leaves nothing.
TEST(InterruptedDelete, EveryStopLeavesNoFailingResumeAndTheNextDeleteFinishes) {
  for (const KillPoint& kill : bound_kill_points()) {
    for (std::uint64_t step = 1;; ++step) {
      SCOPED_TRACE(std::string(kill.name) + "; the delete killed before its file-system step " + std::to_string(step));
      Sessions s;
      kill.kill(s);
      s.next_session();
      const std::string id = s.only_job().id;
      s.crash->stop_after(step);
      (void)s.m.host->call("delete_scan_job", testing::job_args(id));
      const bool killed = s.crash->stopped();
      s.crash->stop_after(0);
      s.next_session();
      expect_no_failing_resume(s);
      expect_no_stray_files(s, id);
      expect_resume_refused_for_the_delete(s);
      expect_deletes_leave_nothing(s);
      if (!killed) break;
      ASSERT_LT(step, 40u) << "the delete never ran to its end";
    }
  }
}

// Retention of a job a start left unbound, killed at each step: the next
// session's retention finishes it, and no file is left that no job names.
TEST(InterruptedRetention, EveryStopIsFinishedByTheNextSession) {
  for (const KillPoint& kill : unbound_kill_points()) {
    for (std::uint64_t step = 1;; ++step) {
      SCOPED_TRACE(std::string(kill.name) + "; retention killed before its file-system step " + std::to_string(step));
      Sessions s;
      kill.kill(s);
      s.next_session();
      const std::string id = s.only_job().id;
      s.env->clock_ahead = std::chrono::hours(24 * 91);
      s.env->removals_die_from = step;
      s.next_session();
      const bool killed = s.env->removal_died;
      s.env->removals_die_from = 0;
      // The row that stays names the workspace its files lie in.
      if (!s.m.host->job(id)) {
        EXPECT_EQ(s.files(), std::vector<std::string>{});
      }
      s.next_session();
      EXPECT_EQ(s.files(), std::vector<std::string>{});
      EXPECT_TRUE(s.m.jobs().empty());
      if (!killed) break;
      ASSERT_LT(step, 40u) << "retention never ran to its end";
    }
  }
}

// A delete, then the power goes within seconds: the workspace's disk keeps
// only what was flushed, the catalog's disk (another one) all of its
// writes or only its flushed ones. No file comes back; a row that came
// back offers no resume and its delete leaves nothing.
TEST(PowerCut, ADeleteThenACutLeavesNoFile) {
  for (bool catalog_kept : {true, false}) {
    for (const KillPoint& kill : bound_kill_points()) {
      SCOPED_TRACE(std::string(kill.name) + (catalog_kept ? "; the catalog's writes all kept" : "; the catalog's unflushed writes lost"));
      Sessions s;
      kill.kill(s);
      s.next_session();
      testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(s.only_job().id));
      ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
      s.power_cut(catalog_kept);
      EXPECT_EQ(s.files(), std::vector<std::string>{});
      expect_no_failing_resume(s);
      expect_deletes_leave_nothing(s);
    }
  }
}

// Retention of a stopped start's job, then a cut: nothing comes back that
// no job names.
TEST(PowerCut, ARetentionThenACutLeavesNoFile) {
  for (bool catalog_kept : {true, false}) {
    for (const KillPoint& kill : unbound_kill_points()) {
      SCOPED_TRACE(std::string(kill.name) + (catalog_kept ? "; the catalog's writes all kept" : "; the catalog's unflushed writes lost"));
      Sessions s;
      kill.kill(s);
      s.next_session();
      const std::string id = s.only_job().id;
      s.env->clock_ahead = std::chrono::hours(24 * 91);
      s.next_session();
      ASSERT_FALSE(s.m.host->job(id).has_value());
      s.env->clock_ahead = std::chrono::seconds(0);
      s.power_cut(catalog_kept);
      expect_no_stray_files(s, id);
      expect_deletes_leave_nothing(s);
    }
  }
}

// A start whose files are made, then a cut: the next session has the row
// that names them, or neither.
TEST(PowerCut, AStartCutAfterItsFilesAreMadeLeavesTheRowWithThemOrNeither) {
  for (bool catalog_kept : {true, false}) {
    for (const KillPoint& kill : kill_points()) {
      if (std::string_view(kill.name) == "after the carving's output folder is made") continue;
      SCOPED_TRACE(std::string(kill.name) + (catalog_kept ? "; the catalog's writes all kept" : "; the catalog's unflushed writes lost"));
      Sessions s;
      kill.kill(s);
      ASSERT_FALSE(s.files().empty());
      s.power_cut(catalog_kept);
      if (!s.files().empty()) {
        EXPECT_EQ(s.m.jobs().size(), 1u) << "files are left that no row names";
      }
      expect_no_failing_resume(s);
      expect_deletes_leave_nothing(s);
    }
  }
}

// A quick scan that ended (its "scan-complete" sent) just before the power
// went, the catalog's disk keeping only what was synced: on the first start
// of the application (the catalog made in that same session), and beside a
// job of an earlier session, the next start lists the scan as it ended.
TEST(PowerCut, AQuickScanThatEndedJustBeforeIsListedAfterTheRestart) {
  for (bool earlier_job : {false, true}) {
    SCOPED_TRACE(earlier_job ? "beside an earlier session's job" : "on the first start");
    Sessions s;
    const std::string photos = s.m.folder('E', "photos");
    for (int i = 0; i < 5; ++i) std::ofstream(photos + "/p" + std::to_string(i) + ".txt") << "photo " << i;
    auto scan = [&s, &photos] {
      testing::Answer started =
          s.m.host->call("start_scan", ScanMachine::request(s.m.folder_source(photos, 'E'), "quick"));
      EXPECT_EQ(started.kind, "reply") << json::to_text(started.value);
      EXPECT_FALSE(s.m.host->events("scan-complete").empty()) << "the call waits for the scan's end";
    };
    if (earlier_job) {
      scan();
      s.next_session();
    }
    scan();
    const std::vector<catalog::ScanJob> ended = s.m.jobs();
    ASSERT_EQ(ended.size(), earlier_job ? 2u : 1u);
    ASSERT_EQ(ended.front().status, JobStatus::Ready);

    s.power_cut(false);
    const std::vector<catalog::ScanJob> listed = s.m.jobs();
    ASSERT_EQ(listed.size(), ended.size()) << "a scan reported complete is listed after a power cut";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].id, ended[i].id);
      EXPECT_EQ(listed[i].status, JobStatus::Ready);
      EXPECT_EQ(listed[i].item_count, ended[i].item_count);
    }
  }
}

// What a broker has done by its first checkpoint: the start of the image
// written and the journal saved with it, both flushed.
void write_first_checkpoint(Sessions& s, const catalog::ScanJob& job) {
  ASSERT_TRUE(job.acquisition_image_path && job.acquisition_map_path) << "the broker is launched before the binding";
  const std::uint64_t capacity = *job.acquisition_source_capacity_bytes;
  const std::uint64_t written = std::min<std::uint64_t>(capacity, 65'536);
  platform::OpenOptions rw;
  rw.access = platform::Access::ReadWrite;
  platform::Fd image = s.env->open(*job.acquisition_image_path, rw).value();
  const std::vector<unsigned char> data(written, 0x5a);
  ASSERT_TRUE(s.env->write_all_at(image, data.data(), data.size(), 0).ok());
  ASSERT_TRUE(s.env->flush(image).ok());
  auto journal = acquisition::AcquisitionCheckpoint::open_existing(*s.env, s.env->open(*job.acquisition_map_path, rw).value());
  ASSERT_TRUE(journal.ok());
  auto map = acquisition::AcquisitionMap::create(
      {*job.source_media_identity, capacity, acquisition::kAcquisitionSectorSize, *job.acquisition_source_fingerprint},
      {*job.acquisition_artifact_identity, capacity}, acquisition::AcquisitionOptions{});
  ASSERT_TRUE(map.ok());
  acquisition::AcquisitionSnapshot sums = map.value().count_bytes();
  ASSERT_TRUE(map.value().apply_update(0, written, acquisition::AcquisitionExtentState::recovered(), sums).ok());
  map.value().generation = 1;
  ASSERT_TRUE(journal.value().store(map.value()).ok());
}

struct ImageFirstStart {
  const char* name;
  std::function<testing::Answer(Sessions&)> start;
  bool resumable;  // a deep scan's image is resumed; an analysis's is deleted
};

// The power goes once the broker has written its first checkpoint into the
// image the start bound, the catalog (on the same disk as the workspace)
// keeping only its synced writes. The next session has the row bound to its
// image: a deep scan offers the resume, and deleting the job leaves nothing.
TEST(PowerCut, AtTheBrokersFirstCheckpointTheRowStillNamesItsImage) {
  const std::vector<ImageFirstStart> starts = {
      {"deep scan", [](Sessions& s) { return s.m.host->call("start_scan", s.start_request()); }, true},
      {"filesystem analysis",
       [](Sessions& s) {
         return s.m.host->call("start_filesystem_analysis",
                               "{\"request\":{\"source\":" + s.m.logical_volume('E') +
                                   ",\"workspacePath\":" + scan_commands_test::quoted(s.ws) + ",\"thorough\":false}}");
       },
       false},
  };
  for (const ImageFirstStart& start : starts) {
    SCOPED_TRACE(start.name);
    Sessions s;
    s.env->at_broker_launch = [&s] {
      write_first_checkpoint(s, s.only_job());
      s.catalog_disk.cut();
      s.crash->stop_after(1);
    };
    s.env->broker_launch_armed = true;
    testing::Answer started = start.start(s);
    ASSERT_EQ(started.kind, "reply") << json::to_text(started.value);
    ASSERT_TRUE(holven::testing::eventually([&] { return s.m.registry_empty(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(s.catalog_disk.is_cut()) << "no broker was launched";
    s.m.host.reset();
    ASSERT_TRUE(s.crash->crash().ok());
    s.catalog_disk.restore(true);
    s.next_session();

    catalog::ScanJob job = s.only_job();
    ASSERT_TRUE(job.acquisition_image_path.has_value()) << "the binding was lost";
    EXPECT_NE(job.status, JobStatus::Scanning);
    if (start.resumable) {
      EXPECT_TRUE(job.acquisition_resume_available);
    }
    expect_no_failing_resume(s);
    expect_no_stray_files(s, job.id);
    expect_deletes_leave_nothing(s);
  }
}

// A start stopped once its files were made and before their binding, whose
// image a person then removed by hand (to free space, or led there by the
// delete's refusal of what is not a file of ours), beside the control folder
// of a broker run that ended: the journal and the folder are the job's all
// the same, and go with its row.
void image_removed_by_hand(Sessions& s) {
  kill_points()[2].kill(s);  // the image and its allocated journal, unbound
  const std::string id = s.only_job().id;
  ASSERT_TRUE(std::filesystem::remove(s.ws + "/" + acquisition::image_file_name(id)));
  ASSERT_TRUE(std::filesystem::exists(s.ws + "/" + acquisition::journal_file_name(id)));
  const std::string folder = s.ws + "/" + std::string(protocol::kControlDirectoryPrefix) + std::string(24, 'c');
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::ofstream(folder + "/request.json") << "{}";
  std::ofstream(folder + "/status.json") << "{}";
}

TEST(ImageRemovedByHand, DeleteAndRetentionLeaveNothingAndDropTheRow) {
  for (bool by_retention : {false, true}) {
    SCOPED_TRACE(by_retention ? "retention, 90 days later" : "delete");
    Sessions s;
    image_removed_by_hand(s);
    s.next_session();
    const std::string id = s.only_job().id;
    if (by_retention) {
      s.env->clock_ahead = std::chrono::hours(24 * 91);
      s.next_session();
    } else {
      testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(id));
      ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
      EXPECT_TRUE(deleted.value.as_bool());
    }
    EXPECT_EQ(s.files(), std::vector<std::string>{});
    EXPECT_TRUE(s.m.jobs().empty());
  }
}

// Killed before each of its file-system steps in turn: the row stays while
// anything of the job does, refuses a resume in the delete's own words, and
// the next delete leaves nothing.
TEST(ImageRemovedByHand, EveryStopOfTheDeleteIsFinishedByTheNextDelete) {
  for (std::uint64_t step = 1;; ++step) {
    SCOPED_TRACE("the delete killed before its file-system step " + std::to_string(step));
    Sessions s;
    image_removed_by_hand(s);
    s.next_session();
    const std::string id = s.only_job().id;
    s.crash->stop_after(step);
    testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(id));
    const bool killed = s.crash->stopped();
    s.crash->stop_after(0);
    if (deleted.kind == "reply") {
      EXPECT_EQ(s.files(), std::vector<std::string>{}) << "the delete answered done";
    }
    s.next_session();
    if (!s.files().empty()) {
      EXPECT_TRUE(s.m.host->job(id).has_value()) << "files are left that no row names";
    }
    expect_resume_refused_for_the_delete(s);
    expect_deletes_leave_nothing(s);
    if (!killed) break;
    ASSERT_LT(step, 40u) << "the delete never ran to its end";
  }
}

// The power goes right after the delete answered: nothing comes back.
TEST(ImageRemovedByHand, ADeleteThenACutBringsNothingBack) {
  for (bool catalog_kept : {true, false}) {
    SCOPED_TRACE(catalog_kept ? "the catalog's writes all kept" : "the catalog's unflushed writes lost");
    Sessions s;
    image_removed_by_hand(s);
    s.next_session();
    testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(s.only_job().id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    s.power_cut(catalog_kept);
    EXPECT_EQ(s.files(), std::vector<std::string>{});
    expect_deletes_leave_nothing(s);
  }
}

// A control folder of an ended broker run that cannot be removed (a file in
// it that Holvenmarsh did not put there) beside the job whose image was
// removed by hand: the run's request says whose it was. Another job's stays,
// is said, and keeps no row; this job's keeps the row with the reason.
TEST(ImageRemovedByHand, AStuckControlFolderKeepsOnlyItsOwnJobsRow) {
  struct Case {
    const char* name;
    bool this_jobs;
    bool by_retention;
  };
  const std::vector<Case> cases = {
      {"another job's run, delete", false, false},
      {"another job's run, retention", false, true},
      {"this job's run, delete", true, false},
      {"this job's run, retention", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions s;
    image_removed_by_hand(s);
    s.next_session();
    const std::string id = s.only_job().id;
    const std::string name = std::string(protocol::kControlDirectoryPrefix) + std::string(24, 'e');
    const std::string folder = s.ws + "/" + name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    protocol::BrokerRequestEnvelope request;
    request.protocol_version = protocol::kBrokerProtocolVersion;
    request.request_id = "request-" + std::string(24, 'e');
    request.operation.value = protocol::CancelOperation{c.this_jobs ? id : std::string("scan-of-another-job")};
    std::ofstream(folder + "/request.json") << protocol::encode_request_frame(request).value();
    std::ofstream(folder + "/status.json") << "{}";
    std::ofstream(folder + "/notes.txt") << "a person's";

    ::testing::internal::CaptureStderr();
    std::string refusal;
    if (c.by_retention) {
      s.env->clock_ahead = std::chrono::hours(24 * 91);
      s.next_session();
    } else {
      testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(id));
      if (deleted.kind == "reply") {
        EXPECT_TRUE(deleted.value.as_bool());
      }
      refusal = holven::testing::rejection_message(deleted);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> stuck = {"ws/" + name, "ws/" + name + "/notes.txt",
                                            "ws/" + name + "/request.json"};
    if (c.this_jobs) {
      EXPECT_TRUE(s.m.host->job(id).has_value()) << "the row of the folder's own job went";
      if (!c.by_retention) {
        EXPECT_EQ(refusal, acquisition::kControlFolderKept);
      }
    } else {
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(s.m.jobs().empty()) << "another run's folder kept the row";
      EXPECT_EQ(s.files(), stuck) << "only the stuck folder stays, with the request that names its job";
      EXPECT_NE(said.find("/" + name + " of an earlier administrator run could not be removed"),
                std::string::npos)
          << said;
    }
  }
}

// A FIFO at one of a job's names (which a plain open would wait on until
// something wrote to it): start-up, delete, cancel and resume answer at
// once, the delete in the words it uses for a link or a folder there.
TEST(FifoAtAJobsName, EveryCommandAnswersAtOnce) {
  struct Case {
    const char* name;
    std::size_t kill;         // of kill_points()
    const char* suffix;       // the job's name that becomes a FIFO
    std::string refusal;      // the delete's
  };
  const std::vector<Case> cases = {
      {"the journal of a bound job", 3, ".map.bin", "The acquisition checkpoint is not a safe regular file"},
      {"the image of a bound job", 3, ".img", "The acquisition image is not a safe regular file"},
      {"the journal of an unbound job", 2, ".map.bin", std::string(acquisition::kUnboundFileNotOurs)},
      {"the image of an unbound job", 2, ".img", std::string(acquisition::kUnboundFileNotOurs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions s;
    kill_points()[c.kill].kill(s);
    const std::string id = s.only_job().id;
    const std::string name = s.ws + "/" + ".Holvenmarsh Acquisition " + id + c.suffix;
    ASSERT_TRUE(std::filesystem::remove(name));
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    s.next_session();
    EXPECT_EQ(s.env->blocking_fifo_opens.load(), 0) << "start-up";

    EXPECT_EQ(s.m.host->rejection("delete_scan_job", testing::job_args(id)), c.refusal);
    EXPECT_TRUE(s.m.host->job(id).has_value());
    EXPECT_EQ(s.env->blocking_fifo_opens.load(), 0) << "delete";

    testing::Answer cancelled = s.m.host->call("cancel_scan", testing::job_args(id));
    ASSERT_EQ(cancelled.kind, "reply") << json::to_text(cancelled.value);
    EXPECT_FALSE(cancelled.value.as_bool());
    EXPECT_EQ(s.env->blocking_fifo_opens.load(), 0) << "cancel";

    (void)s.m.host->call("resume_scan", testing::job_args(id));
    ASSERT_TRUE(holven::testing::eventually([&] { return s.m.registry_empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(s.env->blocking_fifo_opens.load(), 0) << "resume";
    EXPECT_NE(s.m.host->job(id)->status, JobStatus::Scanning);
    struct stat st {};
    EXPECT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO is not ours to remove";
  }
}

// A job whose binding never reached the catalog (an earlier build's start
// cut by the power once its broker wrote) while its broker had written the
// image and advanced the journal. Its delete removes all of it and the row,
// or, while a broker still holds the journal or a name holds what is not a
// file of ours, keeps both and says why; it never answers done with files
// left.
TEST(UnboundJobDelete, AWrittenImageGoesWithTheRowOrBothStayWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(Sessions&, std::optional<platform::Fd>&)> leave;
    std::string refusal;  // empty: the delete finishes
  };
  const std::vector<Case> cases = {
      {"nothing holds the files", [](Sessions&, std::optional<platform::Fd>&) {}, ""},
      {"a broker still holds the journal",
       [](Sessions& s, std::optional<platform::Fd>& broker) {
         broker = s.env->open(s.ws + "/" + acquisition::journal_file_name(s.only_job().id),
                              platform::OpenOptions::read_only())
                      .value();
         ASSERT_TRUE(s.env->try_lock_exclusive(*broker).value());
       },
       std::string(acquisition::kDeleteWhileImaging)},
      {"the plain map's name holds a link",
       [](Sessions& s, std::optional<platform::Fd>&) {
         const std::string link = s.ws + "/" + acquisition::plain_map_file_name(s.only_job().id);
         ASSERT_EQ(::symlink((s.out + "/elsewhere").c_str(), link.c_str()), 0);
       },
       std::string(acquisition::kUnboundFileNotOurs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sessions s;
    kill_points()[2].kill(s);  // files made, the binding never committed
    s.next_session();
    catalog::ScanJob job = s.only_job();
    ASSERT_FALSE(job.acquisition_image_path.has_value());
    job.acquisition_image_path = s.ws + "/" + acquisition::image_file_name(job.id);
    job.acquisition_map_path = s.ws + "/" + acquisition::journal_file_name(job.id);
    job.acquisition_source_capacity_bytes = std::filesystem::file_size(*job.acquisition_image_path) > 0
                                                ? std::filesystem::file_size(*job.acquisition_image_path)
                                                : 1'048'576;
    job.source_media_identity = std::string(64, 'e');
    job.acquisition_source_fingerprint = std::string(64, 'f');
    job.acquisition_artifact_identity = "windows:00000001:0000000000000001";
    write_first_checkpoint(s, job);
    std::optional<platform::Fd> broker;
    c.leave(s, broker);
    const std::vector<std::string> before = s.files();

    testing::Answer deleted = s.m.host->call("delete_scan_job", testing::job_args(job.id));
    if (c.refusal.empty()) {
      ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
      EXPECT_TRUE(deleted.value.as_bool());
      EXPECT_EQ(s.files(), std::vector<std::string>{});
      EXPECT_TRUE(s.m.jobs().empty());
      continue;
    }
    ASSERT_EQ(deleted.kind, "reject") << json::to_text(deleted.value);
    EXPECT_EQ(json::to_text(deleted.value), json::to_text(json::Value(c.refusal)));
    EXPECT_EQ(s.files(), before);
    EXPECT_TRUE(s.m.host->job(job.id).has_value());
  }
}

}  // namespace
}  // namespace holven::jobs
