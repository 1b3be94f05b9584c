// Shared pieces of the desktop imaging tests: a real catalog with one job, a
// workspace folder captured as a destination on its own disk, a source file
// standing for a disk of another medium, an application whose events are
// recorded, and an Env whose steady clock and free space a test may set
// (stacked over a FaultEnv for read failures).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/runtime/application.h"
#include "app/runtime/event_sink.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_facts.h"
#include "platform/fault_env.h"
#include "platform/forwarding_env.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "tests/support/temp_dir.h"

namespace holven::acquisition::testing {

// Builds one imaging job in a temporary directory and gives tests switches that bend its run. The
// fixture stacks ImagingEnv over a FaultEnv over the real Env and hands that one Env to the
// application, the catalog, the source file and the destination access, so a field set on it can
// take effect through each of them. A test sets those fields, calls acquire(), which opens the
// source and captures the workspace anew, and then looks at the job row, the update counter and
// the recorded event lines.
inline const std::string kSourceMedia(64, 'a');
inline const std::string kWorkspaceMedia(64, 'b');
inline constexpr const char* kWorkspaceUuid = "0e3f5a2c-1111-4222-8333-444455556666";
inline constexpr const char* kSourceUuid = "7a1b2c3d-aaaa-4bbb-8ccc-ddddeeeeffff";
inline constexpr const char* kJobId = "scan-1765500000000-42-1";
// Size of the whole medium, kept apart from the source's own capacity, which facts() takes from
// the content.
inline constexpr std::uint64_t kSourceMediaCapacity = 8'000'000'000;

// Thrown by ImagingEnv to stand for the process being killed: nothing after
// the call that throws runs.
struct ProcessKilled {};

// With its fields at their defaults each override returns just what the base Env returns; a test
// switches on one behaviour by setting its field.
class ImagingEnv final : public platform::ForwardingEnv {
 public:
  explicit ImagingEnv(platform::Env& base) : ForwardingEnv(base) {}

  std::uint64_t steady_ms() override {
    if (!clock_ms) return base_.steady_ms();
    // A set clock moves only when it is read: with clock_ms 1000 and clock_step_ms 250 the calls
    // return 1000, 1250, 1500. A step of 0 holds time still.
    std::uint64_t now = *clock_ms;
    *clock_ms += clock_step_ms;
    return now;
  }
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    auto real = base_.free_space(path);
    // Only the free bytes are replaced; the total stays real, and a failed query is passed on as
    // it is.
    if (real.ok() && free_bytes) real.value().free_bytes = *free_bytes;
    return real;
  }

  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    // Both refusals come before the base is called, so a refused open leaves nothing on disk. The
    // empty() tests are needed because every path ends with an empty suffix. A suffix of ".img"
    // picks out image_path(), ".map.json" picks out map_path().
    if (!fail_create_suffix.empty() && options.create_new && path.ends_with(fail_create_suffix)) {
      return Err(platform::IoError::from_errno(EACCES, "open " + path));
    }
    if (!unreadable_suffix.empty() && path.ends_with(unreadable_suffix)) {
      return Err(platform::IoError::from_errno(EIO, "open " + path));
    }
    auto opened = base_.open(path, options);
    // The base has already created the file here, so it stays on disk while the caller never
    // receives its descriptor.
    if (opened.ok() && options.create_new && !kill_after_create_suffix.empty() &&
        path.ends_with(kill_after_create_suffix)) {
      // Cleared before the throw, so a later run through the same Env gets past this point.
      kill_after_create_suffix.clear();
      throw ProcessKilled{};
    }
    return opened;
  }
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    auto n = base_.read_at(fd, buffer, len, offset);
    // Counts each read through this Env, whatever the file and even if the read failed. With 3,
    // the third read still returns its own result but sets the flag first; the count then rests at
    // 0 and the flag is not set again.
    if (stop_after_reads > 0 && --stop_after_reads == 0 && stop_flag) stop_flag->store(true);
    return n;
  }

  std::string fail_create_suffix;  // creating a new file whose path ends so fails
  std::string unreadable_suffix;   // opening any file whose path ends so fails with EIO
  std::string kill_after_create_suffix;  // creating a file whose path ends so "kills" (once)
  int stop_after_reads = 0;        // sets stop_flag after this many reads
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<std::uint64_t> clock_ms;  // none: the real steady clock
  std::uint64_t clock_step_ms = 0;        // added after every reading
  std::optional<std::uint64_t> free_bytes;
};

// Marks the test as failed and then throws, since EXPECT alone would let the caller go on without
// a value. The result is moved from, even when the caller passed a named variable.
template <class R>
auto must(R&& result, const char* what = "operation") {
  EXPECT_TRUE(result.ok()) << what;
  if (!result.ok()) throw std::runtime_error(what);
  // A void result has no value to hand back; without this branch being dropped at compile time,
  // must() would not build for such calls.
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(result).value();
}

// Lets error_of() take results whose error is a plain string, which has no text() member; for
// those this overload wins over the template.
inline std::string text_of(const std::string& s) { return s; }
template <class E>
std::string text_of(const E& e) {
  return e.text();
}
template <class R>
std::string error_of(const R& result) {
  if (result.ok()) return "<succeeded>";
  return text_of(result.error());
}

inline std::string result_text(const DesktopImagingResult& result) {
  if (auto* failed = std::get_if<ImagingFailed>(&result)) return failed->message;
  if (std::holds_alternative<ImagePaused>(result)) return "<paused>";
  return "<ready>";
}

// Counts the rows of jobs that UPDATE statements change, through a
// temporary trigger of the test's own connection.
inline void install_update_counter(catalog::Connection& conn) {
  // The trigger fires once per row, so one statement that changes two rows adds 2, and a row
  // rewritten with the same values still counts. Inserts and deletes do not. Being temporary, it
  // sees only updates made through this connection.
  auto done = conn.execute_batch(
      "CREATE TEMP TABLE job_updates(n INTEGER NOT NULL); INSERT INTO job_updates VALUES (0);"
      "CREATE TEMP TRIGGER count_job_updates AFTER UPDATE ON main.jobs "
      "BEGIN UPDATE job_updates SET n = n + 1; END;");
  EXPECT_TRUE(done.ok()) << done.error().text();
}

// The order of the members matters: faults is passed to env and env to app, so each must be built
// before the next. The directory comes first and is therefore destroyed last.
struct DesktopFixture {
  holven::testing::TempDir dir;
  platform::FaultEnv faults{platform::Env::real()};
  ImagingEnv env{faults};
  std::string workspace_path;
  std::string source_path;
  std::string content;
  shell::CatalogHandle catalog;
  std::shared_ptr<shell::RecordingSink> sink = std::make_shared<shell::RecordingSink>();
  shell::ApplicationHandle app{std::make_shared<shell::ApplicationCore>(env, nullptr, sink, shell::ApplicationOptions{})};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Copied at each lookup by access(), so a test may change it between runs to make the workspace
  // appear to be on another volume.
  storage::HoldingVolumeFacts workspace_volume{"windows:physicaldrive2", kWorkspaceMedia, 500'000'000'000,
                                               kWorkspaceUuid, std::nullopt};
  // Set to make the lookup answer the source's own medium (a workspace on the source disk).
  bool workspace_on_source_disk = false;

  explicit DesktopFixture(std::string source_content) : content(std::move(source_content)) {
    workspace_path = dir.mkdir("workspace");
    source_path = dir.write("source.bin", content);
    auto conn = must(catalog::open_catalog(dir.file("catalog.sqlite3"), env), "open catalog");
    must(catalog::create_job(conn, kJobId, source_path, "volume"), "create job");
    must(catalog::bind_source_media_identity(conn, kJobId, kSourceMedia, kSourceMediaCapacity), "bind media");
    // Installed after the job is created and bound, so those writes are not counted and
    // job_updates() starts at 0.
    install_update_counter(conn);
    catalog = std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn));
    // The job context gets this same flag, which is how stop_after_reads asks a run to stop
    // between its reads. The fixture never sets it back to false.
    env.stop_flag = stop;
  }

  // The lookup captures this fixture and reads its fields when called, not when access() is
  // called, so the fixture must outlive the returned object.
  storage::DestinationAccess access() {
    return storage::DestinationAccess{&env, [this](const std::string& canonical)
                                                -> Result<storage::HoldingVolumeFacts, storage::StorageError> {
                                          storage::HoldingVolumeFacts out = workspace_volume;
                                          // Only the medium's identity and size change; the device
                                          // and volume facts stay those of workspace_volume.
                                          if (workspace_on_source_disk) {
                                            out.media_identity = kSourceMedia;
                                            out.media_capacity_bytes = kSourceMediaCapacity;
                                          }
                                          // Asks the real Env, so a free_bytes or fault set on env
                                          // has no part in the capacity. If the query fails, the
                                          // value from workspace_volume stays.
                                          auto space = platform::Env::real().free_space(canonical);
                                          if (space.ok()) out.capacity_bytes = space.value().total_bytes;
                                          return out;
                                        }};
  }

  RecoveryDestinationIdentity workspace() { return must(storage::capture_destination_identity(access(), workspace_path), "capture"); }

  // A given capacity replaces the content size but leaves the medium's size alone: 4096 bytes of
  // content give a capacity of 4096 on a medium of 8,000,000,000.
  AcquisitionSourceFacts facts(std::optional<std::uint64_t> capacity = std::nullopt) const {
    AcquisitionSourceFacts f;
    f.capacity_bytes = capacity ? capacity : std::optional<std::uint64_t>(content.size());
    f.media_identity = kSourceMedia;
    f.media_capacity_bytes = kSourceMediaCapacity;
    f.backing_device_id = "windows:device:0123456789abcdef0123456789abcdef";
    f.device_path = source_path;
    return f;
  }

  // Opened through env, so unreadable_suffix applies to the source as well.
  platform::Fd open_source() { return must(env.open(source_path, platform::OpenOptions::read_only()), "open source"); }

  // Captures the workspace at the time of the call, so changes to workspace_volume must be made
  // before it to be part of the captured identity.
  ImagingJobContext context(std::optional<catalog::ScanJob> paused = std::nullopt) {
    return ImagingJobContext{app, kJobId, workspace(), stop, catalog, std::move(paused), access()};
  }

  DesktopImagingResult acquire(std::optional<catalog::ScanJob> paused = std::nullopt) {
    return acquire_source_image(facts(), open_source(), context(std::move(paused)));
  }

  // Rows of jobs updated since the last reset.
  int job_updates() {
    auto locked = catalog->lock();
    auto stmt = must((*locked)->prepare("SELECT n FROM job_updates"));
    EXPECT_TRUE(must(stmt.step()));
    return static_cast<int>(must(stmt.integer(0)));
  }
  void reset_job_updates() {
    auto locked = catalog->lock();
    // Updates the counter's one row in place; the trigger watches jobs, so this does not count
    // itself.
    must((*locked)->execute_batch("UPDATE job_updates SET n = 0"));
  }

  catalog::ScanJob job() {
    auto locked = catalog->lock();
    return must(catalog::get_job(**locked, kJobId), "get job").value();
  }

  std::string image_path() const { return workspace_path + "/.Holvenmarsh Acquisition " + kJobId + ".img"; }
  std::string map_path() const { return workspace_path + "/.Holvenmarsh Acquisition " + kJobId + ".map.json"; }

  // The "scan-progress" payloads emitted so far.
  std::vector<json::Value> progress_events() const {
    std::vector<json::Value> out;
    for (const std::string& line : sink->lines()) {
      auto value = json::parse_value(line);
      // Lines that do not parse and events of other names are passed over; the rest keep the order
      // in which they were recorded.
      if (!value.ok()) continue;
      const json::Value* name = value.value().find("event");
      if (name == nullptr || !name->is_string() || name->as_string() != "scan-progress") continue;
      out.push_back(*value.value().find("payload"));
    }
    return out;
  }
};

}  // namespace holven::acquisition::testing
