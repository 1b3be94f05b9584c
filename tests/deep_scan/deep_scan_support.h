// Pieces the deep-scan tests share: a catalog in a temporary folder with one
// deep job, and a bound destination with a private output directory in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/results.h"
#include "app/runtime/app_state.h"
#include "app/storage/output_directories.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::deep_scan_test {

inline shell::CatalogHandle open_test_catalog(const testing::TempDir& dir) {
  auto connection = catalog::open_catalog(dir.file("catalog.sqlite3"));
  EXPECT_TRUE(connection.ok()) << connection.error().text();
  return std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(connection).value());
}

// Poisons the handle's lock for good: a holder fails while it holds it.
inline void poison(const shell::CatalogHandle& catalog) {
  try {
    auto guard = catalog->lock();
    throw 1;
  } catch (int) {
  }
}

inline catalog::ScanJob job_row(const shell::CatalogHandle& catalog, const std::string& id) {
  auto guard = catalog->lock();
  auto job = catalog::get_job(**guard, id);
  EXPECT_TRUE(job.ok() && job->has_value());
  return job.ok() && job->has_value() ? **job : catalog::ScanJob{};
}

inline std::uint64_t stored_results(const shell::CatalogHandle& catalog, const std::string& id) {
  auto guard = catalog->lock();
  auto page = catalog::list_results_page(**guard, id, ResultFilter{}, 0, 1000);
  EXPECT_TRUE(page.ok());
  return page.ok() ? page->results.size() : 0;
}

struct CatalogWithJob {
  testing::TempDir dir;
  shell::CatalogHandle catalog = open_test_catalog(dir);
  std::string job_id = "scan-0000000000001-00000001-00000001";

  CatalogWithJob() {
    auto guard = catalog->lock();
    EXPECT_TRUE(catalog::create_job(**guard, job_id, "/images/disk.img", "disk_image").ok());
  }
};

// A destination and the deep scan's private output directory inside it.
struct DestinationWithOutput : storage::testing::BoundDestination {
  storage::OutputDirectoryBinding output =
      storage::create_private_output_directory(access, bound, child("Holvenmarsh Scan 1-00000001"), std::nullopt)
          .value();

  // Moves the destination away and puts a new folder at its path.
  void replace_destination() {
    std::filesystem::rename(path, path + ".old");
    std::filesystem::create_directory(path);
  }
};

}  // namespace holven::jobs::deep_scan_test

#include <sys/statvfs.h>

#include <atomic>
#include <functional>
#include <future>

#include "app/jobs/deep_scan.h"
#include "app/shell/command_host.h"
#include "platform/forwarding_env.h"
#include "src/json/document.h"
#include "tests/support/fake_engine.h"
#include "tests/support/source_fixture.h"

namespace holven::jobs::deep_scan_test {

// The OS seam of a deep-scan host: free space and the steady clock the test
// moves (the periodic checks run every 3 s of it).
class ScanEnv final : public platform::ForwardingEnv {
 public:
  explicit ScanEnv(platform::Env& base = platform::Env::real()) : ForwardingEnv(base) {}
  std::atomic<std::uint64_t> clock_offset{0};
  std::atomic<std::int64_t> free_bytes{-1};  // below 0: the real figure

  std::uint64_t steady_ms() override { return base_.steady_ms() + clock_offset.load(); }
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    auto real = base_.free_space(path);
    if (real.ok() && free_bytes.load() >= 0) real.value().free_bytes = static_cast<std::uint64_t>(free_bytes.load());
    return real;
  }
  // Past the next periodic check.
  void skip_ahead() { clock_offset += 4000; }
};

using holven::testing::kWaitFor;

// A headless application over a made-up machine whose USB volume E: (a
// temporary folder, with the real size of the file system under it) holds
// the destination, a deep job in status scanning, and its plan over a small
// disk image.
class DeepScanHost {
 public:
  // `base`: the seam under the host's own (the real one unless a row models
  // a drive). `drive`: a mounted drive that is E: in place of a folder.
  explicit DeepScanHost(platform::Env& base = platform::Env::real(), const std::string& drive = "") : env(base) {
    machine.add_usb_disk(1);
    storage::WindowsVolumeRecord& volume = machine.add_usb_volume('E');
    if (!drive.empty()) volume.platform.mount_path = drive;
    struct statvfs fs {};
    ::statvfs(volume.platform.mount_path.c_str(), &fs);
    volume.capacity_bytes = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    if (!drive.empty()) machine.measure(volume);
    std::filesystem::create_directories(volume.platform.mount_path + "/dest");
    destination_path = std::filesystem::canonical(volume.platform.mount_path + "/dest").string();
    storage::StorageAccess access = machine.access();
    access.env = &env;
    access.load_inventory = [load = access.load_inventory,
                             hook = inventory_hook]() -> Result<storage::StorageInventory, std::string> {
      if (*hook) {
        HOLVEN_TRY((*hook)());
      }
      return load();
    };
    auto started = shell::CommandHost::start({data.path(), &env, {}, {}, access});
    if (!started.ok()) throw std::runtime_error(started.error());
    host = std::move(started).value();
    {
      auto conn = state().catalog->lock();
      EXPECT_TRUE(catalog::create_job(**conn, job_id, image_path(), "disk_image").ok());
      EXPECT_TRUE(catalog::update_job_status(**conn, job_id, JobStatus::Scanning, std::nullopt).ok());
    }
    plan.scan_path = machine.dir().write("disk.img", std::string(1 << 20, '\0'));
    plan.source_path = plan.scan_path;
    plan.acquisition_capacity = 1 << 20;
    auto captured = storage::capture_destination_identity(storage::destination_access(access), destination_path);
    if (!captured.ok()) throw std::runtime_error(captured.error());
    plan.destination = captured.value();
    plan.output_directory = destination_path + "/Holvenmarsh Scan 1700000000-00000001";
  }

  std::string image_path() const { return machine.dir().file("disk.img"); }
  std::string out(const std::string& name = "") const {
    return name.empty() ? plan.output_directory : plan.output_directory + "/" + name;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(out(name)); }
  void touch(const std::string& name) const { std::ofstream(out(name)).put('\n'); }

  // The fake engine: `body` runs in the output directory.
  void engine(std::string_view body) {
    plan.photorec_executable =
        holven::testing::write_script(scripts, "photorec_win.exe", std::string(kWaitFor) + std::string(body));
  }

  shell::AppState state() const { return host->app().state("test").value(); }
  Result<ScanOutcome, records::CommandError> run() {
    return run_deep_scan(host->app(), job_id, plan, cancel, state());
  }
  // The run on a thread of its own, which launches and drives the engine.
  std::future<Result<ScanOutcome, records::CommandError>> start() {
    return std::async(std::launch::async, [this] { return run(); });
  }
  // Waits for the engine to create `name` in the output directory.
  void wait_for(const std::string& name) const {
    ASSERT_TRUE(holven::testing::eventually([&] { return exists(name); })) << name;
  }

  std::vector<RecoveryItem> results() const { return results_of(state().catalog, job_id); }
  static std::vector<RecoveryItem> results_of(const shell::CatalogHandle& catalog, const std::string& job_id) {
    auto conn = catalog->lock();
    auto page = catalog::list_results_page(**conn, job_id, ResultFilter{}, 0, 1000);
    EXPECT_TRUE(page.ok());
    std::vector<RecoveryItem> items;
    if (page.ok()) {
      for (const catalog::ResultPageEntry& entry : page->results) items.push_back(entry.item);
    }
    return items;
  }
  catalog::ScanJob job() const { return job_row(state().catalog, job_id); }
  // The payloads of the "scan-progress" events so far.
  std::vector<json::Value> progress_events() const {
    std::vector<json::Value> out;
    for (const std::string& line : host->lines()) {
      auto parsed = json::parse_value(line);
      if (!parsed.ok()) continue;
      const json::Value* name = parsed.value().find("event");
      if (name == nullptr || name->as_string() != "scan-progress") continue;
      out.push_back(*parsed.value().find("payload")->find("progress"));
    }
    return out;
  }

  // Runs before every read of the machine's inventory; a failure is the read's.
  using InventoryHook = std::function<Result<void, std::string>()>;
  std::shared_ptr<InventoryHook> inventory_hook = std::make_shared<InventoryHook>();

  storage::fixture::Machine machine;
  ScanEnv env;
  holven::testing::TempDir data;
  holven::testing::TempDir scripts;
  std::unique_ptr<shell::CommandHost> host;
  std::string destination_path;
  std::string job_id = "scan-1700000000000-00000001-00000001";
  DeepScanPlan plan;
  CancelFlag cancel = new_cancel_flag();
};

}  // namespace holven::jobs::deep_scan_test
