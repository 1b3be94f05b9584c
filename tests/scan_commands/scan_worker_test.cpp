// The scan worker threads: how a failing, throwing or late-cancelled body
// ends, and the order of "scan-complete" and the registry key's removal.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "app/catalog/results.h"
#include "app/jobs/scan_jobs.h"
#include "app/jobs/scan_worker.h"
#include "app/shell/setup.h"
#include "platform/forwarding_env.h"
#include "src/engines/location/engine_location.h"
#include "src/json/document.h"
#include "tests/support/photorec_images.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs {
namespace {

// Runs scan worker bodies against a fixture application and checks the three traces they leave:
// the catalog row, the events sent and the registry key. WorkerApp sets up the application with
// one job row, and its hook notes whether the key is still registered when "scan-complete"
// arrives. A test registers the key, calls run_scan_worker directly, then reads the row, the
// events and the registry once it returns. A test that replaces the hook has to call the earlier
// one, or that note is lost.
class DataHomeEnv final : public platform::ForwardingEnv {
 public:
  explicit DataHomeEnv(std::string home) : ForwardingEnv(platform::Env::real()), home_(std::move(home)) {}
  // Code that looks up XDG_DATA_HOME lands in the test's own folder, while other names still get
  // the real environment's answer.
  std::optional<std::string> environment_variable(const std::string& name) override {
    if (name == "XDG_DATA_HOME") return home_;
    return base_.environment_variable(name);
  }

 private:
  std::string home_;
};

// Hands every event to the test's hook, then keeps it.
class HookSink final : public shell::EventSink {
 public:
  std::function<void(std::string_view, const json::Value&)> hook;
  // The hook runs before the lock is taken, so it may call named() without deadlock. If it throws,
  // the exception goes on to the sender and the event is not kept.
  void emit(std::string_view name, std::string_view payload) override {
    json::Value value = json::parse_value(payload).value();
    if (hook) hook(name, value);
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(value));
  }
  // Returns copies in the order the events arrived, so the result stays valid while more are
  // emitted.
  std::vector<json::Value> named(std::string_view name) {
    std::lock_guard lock(mutex);
    std::vector<json::Value> out;
    for (auto& [n, v] : events) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json::Value>> events;
};

// Member order matters: env needs data's path, and app needs env, sink and machine. Destruction
// runs in reverse, so state and app go before what they were built from.
struct WorkerApp {
  holven::testing::TempDir data;
  storage::fixture::Machine machine;
  DataHomeEnv env{data.path()};
  std::shared_ptr<HookSink> sink = std::make_shared<HookSink>();
  shell::ApplicationHandle app{std::make_shared<shell::ApplicationCore>(
      env, nullptr, sink, shell::ApplicationOptions{{}, {}, machine.access()})};
  shell::AppState state;
  std::string job_id = "scan-1765500000000-00000abc-00000001";
  // Stays false if no "scan-complete" came at all, so tests that read it also count the events.
  bool registered_at_completion = false;

  WorkerApp() {
    EXPECT_TRUE(shell::setup_app(app).ok());
    state = app.state("test").value();
    EXPECT_TRUE(create_scan_job(state, job_id, "/images/disk.img", "disk_image").ok());
    // The registry has to be read from inside the event, because the key is gone once the run
    // returns. The captured pointer ties the hook to this object's address.
    sink->hook = [this](std::string_view name, const json::Value&) {
      if (name != "scan-complete") return;
      auto registry = state.operations->lock();
      registered_at_completion = (*registry)->contains(job_id);
    };
  }
  // Registers the job's key as a side effect. The empty third field is the quick scan's check, so
  // the plan is what the worker gets to run.
  ScanWorkerContext context(DeepScanPlan plan) {
    CancelFlag flag = register_scan_key(state, job_id).value();
    return ScanWorkerContext{app, job_id, std::nullopt, std::move(plan), flag, state};
  }
  bool registered() {
    auto registry = state.operations->lock();
    return (*registry)->contains(job_id);
  }
  // The row must exist, as the result is dereferenced unchecked. It is returned by value, so
  // nothing depends on the catalog lock afterwards.
  catalog::ScanJob job() {
    auto conn = state.catalog->lock();
    return *catalog::get_job(**conn, job_id).value();
  }
};

TEST(ScanWorker, AFailingBodyFailsTheJobAndReportsOnceBeforeTheKeyGoes) {
  WorkerApp w;
  DeepScanPlan plan;
  plan.image_first = true;  // a live plan without its acquireImage request
  run_scan_worker(w.context(plan));

  const std::string message = "The privileged request attempted to bypass source imaging";
  catalog::ScanJob job = w.job();
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.error_message, message);
  auto done = w.sink->named("scan-complete");
  // Fatal on a mismatch, because the next lines index the first event.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].find("jobId")->as_string(), w.job_id);
  EXPECT_TRUE(done[0].find("summary")->is_null());
  EXPECT_TRUE(done[0].find("warnings")->as_array().empty());
  EXPECT_EQ(done[0].find("error")->find("message")->as_string(), message);
  // Together with the next check this pins the order: the key is present when the event is sent
  // and gone when the run returns.
  EXPECT_TRUE(w.registered_at_completion);
  EXPECT_FALSE(w.registered());
}

TEST(ScanWorker, AnExceptionFromTheBodyIsAFailureLikeAnyOther) {
  WorkerApp w;
  // The capture copies the constructor's hook before the assignment replaces it. Progress events
  // throw before reaching it; "scan-complete" still passes through.
  w.sink->hook = [&w, inner = w.sink->hook](std::string_view name, const json::Value& payload) {
    if (name == "scan-progress") throw std::runtime_error("The page bridge broke down");
    inner(name, payload);
  };
  CancelFlag flag = register_scan_key(w.state, w.job_id).value();
  std::string folder = w.data.mkdir("walk");
  // Gives the quick scan something to walk. The failure under test depends on at least one
  // progress event being sent.
  w.data.write("walk/a.txt", "text");
  ScannedSourceCheck quick{folder, std::string(64, 'a'), "1b2c3d4e-0000-4000-8000-000000000045", 1, 1};
  run_scan_worker(ScanWorkerContext{w.app, w.job_id, quick, std::nullopt, flag, w.state});

  EXPECT_EQ(w.job().status, JobStatus::Failed);
  EXPECT_EQ(w.job().error_message, "The page bridge broke down");
  auto done = w.sink->named("scan-complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].find("error")->find("message")->as_string(), "The page bridge broke down");
  EXPECT_TRUE(w.registered_at_completion);
  EXPECT_FALSE(w.registered());
}

TEST(ScanWorker, AWorkerThatCannotStartFreesItsKeyAndLeavesTheRow) {
  WorkerApp w;
  w.app.runtime().shutdown();  // no thread is made any more
  auto started = start_scan_worker(ScanWorkerContext{w.app, w.job_id, std::nullopt, DeepScanPlan{}, nullptr, w.state},
                                   run_scan_worker);
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().starts_with("The scan worker could not be started: ")) << started.error();
  EXPECT_FALSE(w.registered());
  EXPECT_EQ(w.job().status, JobStatus::Scanning) << "left for the start-up repair";
  // With no event sent, the returned error is how the caller learns of the failure.
  EXPECT_TRUE(w.sink->named("scan-complete").empty());
}

TEST(ScanWorker, ACancelAfterTheLastUnitEndsCancelledWithEveryResult) {
  WorkerApp w;
  holven::testing::TempDir images;
  std::string image = holven::testing::build_photorec_image(images, "fat8");
  // The destination on a listed USB volume (its real size, as the checks compare it).
  w.machine.add_usb_disk(1);
  storage::WindowsVolumeRecord& volume = w.machine.add_usb_volume('E');
  struct statvfs fs {};
  ::statvfs(volume.platform.mount_path.c_str(), &fs);
  // statvfs counts f_blocks in units of f_frsize: 1000 blocks of 4096 bytes make 4096000 bytes.
  // The cast makes the product 64 bits wide.
  volume.capacity_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
  storage::DestinationAccess access = storage::destination_access(w.machine.access());
  // canonical() resolves links and fails on a missing path, so the folder is made first.
  std::string destination = std::filesystem::canonical(w.machine.dir().mkdir("mnt/e/dest")).string();
  DeepScanPlan plan;
  plan.scan_path = image;
  plan.source_path = image;
  plan.acquisition_capacity = std::filesystem::file_size(image);
  plan.photorec_executable = engines::locate_packaged_photorec(platform::Env::real(), std::nullopt);
  // Without a packaged PhotoRec the test fails here; it is not skipped.
  ASSERT_TRUE(plan.photorec_executable.has_value());
  plan.destination = storage::capture_destination_identity(access, destination).value();
  plan.image_workspace = plan.destination;
  plan.output_directory = plan.destination.canonical_path + "/Holvenmarsh Scan 1765500000-00000001";
  ScanWorkerContext context = w.context(plan);
  // Copied out before the context is moved into the run, so that the hook sets the flag the worker
  // holds.
  CancelFlag flag = context.cancel;
  auto inner = w.sink->hook;
  w.sink->hook = [flag, inner](std::string_view name, const json::Value& payload) {
    // Events without a progress object or a phase give null here and pass through untouched.
    const json::Value* phase = payload.find("progress") ? payload.find("progress")->find("phase") : nullptr;
    // Sets the flag from within the last phase's own event, when the carving is done but the job
    // has not ended. If this phase text changes, the flag is never set and the status check below
    // fails.
    if (name == "scan-progress" && phase != nullptr && phase->as_string() == "Deep scan complete") flag->store(true);
    inner(name, payload);
  };
  run_scan_worker(std::move(context));

  catalog::ScanJob job = w.job();
  EXPECT_EQ(job.status, JobStatus::Cancelled) << job.error_message.value_or("");
  EXPECT_GE(job.item_count, 2u) << "both PNGs are stored";
  auto done = w.sink->named("scan-complete");
  ASSERT_EQ(done.size(), 1u);
  // A cancel is not reported as an error: error is null and the summary carries the status, the
  // reverse of a failed run.
  EXPECT_TRUE(done[0].find("error")->is_null());
  EXPECT_EQ(done[0].find("summary")->find("status")->as_string(), "cancelled");
  EXPECT_FALSE(w.registered());
}

}  // namespace
}  // namespace holven::jobs
