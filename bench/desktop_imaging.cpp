// The desktop's in-process imaging (acquire_source_image: fingerprint,
// workspace checks, catalog binding and accounting, gated events, the copy
// engine behind the workspace cadence, the seal) beside `dd bs=1M
// conv=fsync`, copying one file of HOLVEN_BENCH_IMAGING_MIB MiB (2,048 by
// default). Five rounds, the two interleaved within each, who goes first
// alternating; medians. As root the page cache is dropped before every copy.
//
// The workspace lies on a listed volume of its own disk (a fixed volume
// lookup stands for the inventory), the catalog is a real SQLite file.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/acquisition/source_imaging.h"
#include "app/catalog/bindings.h"
#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/runtime/event_sink.h"
#include "bench/imaging_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace holven;
using namespace holven::bench;

const std::string kSourceMedia(64, 'a');
const std::string kWorkspaceMedia(64, 'b');

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double run_ours(const std::string& source_path, const std::string& out_dir, std::uint64_t capacity) {
  platform::Env& env = platform::Env::real();
  const std::string workspace = out_dir + "/workspace";
  fs::create_directories(workspace);
  auto conn = catalog::open_catalog(out_dir + "/catalog.sqlite3", env);
  if (!conn.ok()) fail("catalog: " + conn.error().text());
  const std::string job = "scan-1-1-1";
  if (!catalog::create_job(conn.value(), job, source_path, "volume").ok() ||
      !catalog::bind_source_media_identity(conn.value(), job, kSourceMedia, capacity).ok()) {
    fail("job");
  }
  storage::DestinationAccess access{&env, [&env](const std::string& canonical)
                                              -> Result<storage::HoldingVolumeFacts, storage::StorageError> {
                                        auto space = env.free_space(canonical);
                                        return storage::HoldingVolumeFacts{
                                            "windows:physicaldrive2", kWorkspaceMedia, 500'000'000'000,
                                            "0e3f5a2c-1111-4222-8333-444455556666",
                                            space.ok() ? std::optional(space.value().total_bytes) : std::nullopt};
                                      }};
  auto captured = storage::capture_destination_identity(access, workspace);
  if (!captured.ok()) fail("workspace: " + captured.error());
  shell::ApplicationHandle app(std::make_shared<shell::ApplicationCore>(env, nullptr, std::make_shared<shell::RecordingSink>(),
                                                                        shell::ApplicationOptions{}));
  acquisition::ImagingJobContext context{app,
                                         job,
                                         captured.value(),
                                         std::make_shared<std::atomic<bool>>(false),
                                         std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn).value()),
                                         std::nullopt,
                                         access};
  acquisition::AcquisitionSourceFacts facts;
  facts.capacity_bytes = capacity;
  facts.media_identity = kSourceMedia;
  facts.media_capacity_bytes = capacity;
  facts.backing_device_id = "windows:device:0123456789abcdef0123456789abcdef";
  facts.device_path = source_path;

  auto start = Clock::now();
  auto source = env.open(source_path, platform::OpenOptions::read_only());
  if (!source.ok()) fail("source");
  auto result = acquisition::acquire_source_image(facts, std::move(source).value(), context);
  double t = seconds_since(start);
  auto* ready = std::get_if<acquisition::ImageReady>(&result);
  if (ready == nullptr || ready->unreadable_bytes != 0) {
    auto* failed = std::get_if<acquisition::ImagingFailed>(&result);
    fail("imaging failed: " + (failed ? failed->message : std::string("not complete")));
  }
  return t;
}

}  // namespace

int main() {
  const std::uint64_t mib = imaging_size_mib();
  std::string pattern = (fs::temp_directory_path() / "holven-bench-desktop-imaging-XXXXXX").string();
  const std::string root = ::mkdtemp(pattern.data());
  const std::string source = root + "/source.bin";
  const std::string out = root + "/out";
  make_random_source(source, mib, 17);
  std::printf("desktop imaging of %llu MiB; page cache %s\n", static_cast<unsigned long long>(mib),
              ::geteuid() == 0 ? "dropped before each copy" : "kept (not root)");
  std::vector<double> ours, dd;
  auto copy_ours = [&] {
    clear_directory(out);
    settle();
    ours.push_back(run_ours(source, out, mib << 20));
  };
  auto copy_dd = [&] {
    clear_directory(out);
    settle();
    dd.push_back(run_timed_command("dd if='" + source + "' of='" + out + "/dd.img' bs=1M conv=fsync status=none"));
  };
  // One untimed copy each first: the first copy after the source was written
  // is slowed by the file system's own catching up, whichever tool makes it.
  copy_ours();
  copy_dd();
  ours.clear();
  dd.clear();
  for (int round = 0; round < 5; ++round) {
    // Who goes first alternates, so that neither always meets a fresh system.
    if (round % 2 == 0) {
      copy_ours();
      copy_dd();
    } else {
      copy_dd();
      copy_ours();
    }
    std::printf("round %d: acquire_source_image %.2f s, dd %.2f s\n", round + 1, ours.back(), dd.back());
    std::fflush(stdout);
  }
  const double o = median(ours), d = median(dd);
  std::printf("median: acquire_source_image %.2f s, dd %.2f s\n", o, d);
  std::printf("throughput relative to dd: %.0f %% (target >= 85 %%)\n", 100 * d / o);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
