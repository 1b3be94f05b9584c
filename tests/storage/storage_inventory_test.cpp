/*
 * Exercises the storage inventory cache mainly with a real shell script and a scripted clock, so
 * that snapshot ages and producer runs are exact. The script appends its argument to a runs file:
 * a full refresh adds "devices" then "volumes" and a cached answer adds nothing, so comparing that
 * file's text tells which calls read afresh. Tests that go through load_storage_inventory let it
 * read the clock itself, while the start-up tests pass a bare slot and the instants by hand.
 */
#include "app/storage/storage_inventory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/forwarding_env.h"
#include "tests/storage/test_scripts.h"
#include "tests/support/temp_dir.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;
using holven::testing::read_file;
using holven::testing::TempDir;

// A monotonic clock that answers the given instants, one per call (the last repeats).
class ScriptedClockEnv : public platform::ForwardingEnv {
 public:
  explicit ScriptedClockEnv(std::vector<std::uint64_t> instants)
      : ForwardingEnv(platform::Env::real()), instants_(std::move(instants)) {}
  std::uint64_t steady_ms() override {
    // The queued-caller test reads this clock from two threads.
    std::lock_guard<std::mutex> lock(mutex_);
    // The index stops at the last instant however many calls follow. The list must not be empty:
    // size() - 1 would then wrap round and the index would run past the end.
    std::size_t i = std::min(calls_++, instants_.size() - 1);
    return instants_[i];
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> instants_;
  std::size_t calls_ = 0;
};

// A producer that logs each run's script name, prints <dir>/<script>.json,
// fails the device run while <dir>/fail-devices exists, and sleeps while
// <dir>/slow exists (after touching <dir>/started).
struct CountingProducer {
  TempDir dir;
  std::string path;

  CountingProducer() {
    dir.write("devices.json", "[{\"DiskNumber\":1,\"FriendlyName\":\"one\"}]");
    dir.write("volumes.json", "[{\"DiskNumber\":1,\"DriveLetter\":\"D\"}]");
    const std::string d = dir.path();
    // The run is logged before anything can fail or sleep, so a failed run is counted too. The
    // marker and JSON files are looked up during the run, which lets a test change the outcome
    // between calls while keeping the same runner.
    path = storage::testing::write_script(
        dir, "producer",
        "echo \"$1\" >> '" + d + "/runs'\n"
        "if [ \"$1\" = devices ] && [ -e '" + d + "/fail-devices' ]; then echo 'probe of /dev/sdz1 failed' >&2; exit 1; fi\n"
        "if [ -e '" + d + "/slow' ]; then touch '" + d + "/started'; sleep 0.3; fi\n"
        "cat '" + d + "/'\"$1\".json");
  }
  // The file first appears when the script runs, so a missing one means no runs yet.
  std::string runs() const {
    return std::filesystem::exists(dir.file("runs")) ? read_file(dir.file("runs")) : std::string();
  }
  InventoryScriptRunner runner() const { return producer_script_runner(path, 10s); }
};

TEST(StorageInventoryCache, ReusesASnapshotForUnderOneSecondFromTheStartOfItsRefresh) {
  CountingProducer producer;
  // One instant per call. 400 and 999 are under 1,000 ms from the stamp of 0 and reuse it; at 1000
  // the age is exactly 1,000 ms, which is too old, so the script runs again; 1400 is then 400 ms
  // from the new stamp. A second clock read inside a load would shift these pairs.
  ScriptedClockEnv clock({0, 400, 999, 1000, 1400});
  InventoryCache cache;
  auto runner = producer.runner();
  std::vector<std::string> runs_after;
  for (int i = 0; i < 5; ++i) {
    auto r = load_storage_inventory(cache, clock, runner);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().devices.size(), 1u);
    EXPECT_EQ(r.value().volumes.size(), 1u);
    runs_after.push_back(producer.runs());
  }
  const std::string once = "devices\nvolumes\n";
  EXPECT_EQ(runs_after, (std::vector<std::string>{once, once, once, once + once, once + once}));
}

// A caller that mounted volumes a moment ago (the broker bringing an
// earlier run's volumes back) lists afresh within the cached second, and the
// listings after it share what it saw; a fresh read that fails keeps the
// cache.
TEST(StorageInventoryCache, AFreshListingIgnoresTheCachedSecondAndReplacesIt) {
  CountingProducer producer;
  ScriptedClockEnv clock({0, 100, 200, 300});
  InventoryCache cache;
  auto runner = producer.runner();
  ASSERT_TRUE(load_storage_inventory(cache, clock, runner).ok());
  // The volume is mounted again with its letter.
  producer.dir.write("volumes.json", "[{\"DiskNumber\":1,\"DriveLetter\":\"D\"},{\"DiskNumber\":1,\"DriveLetter\":\"E\"}]");
  auto fresh = load_storage_inventory(cache, clock, runner, InventoryListing::Fresh);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh.value().volumes.size(), 2u);
  // Read at 200, 100 ms after the fresh listing's stamp, so it sees two volumes without a third
  // pair of runs.
  auto shared = load_storage_inventory(cache, clock, runner);
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ(shared.value().volumes.size(), 2u);
  EXPECT_EQ(producer.runs(), "devices\nvolumes\ndevices\nvolumes\n");

  // The marker stays in place for the last read too, so that read can succeed only from the cache.
  // Both calls get the instant 300, the last one repeating, 200 ms after the stamp of 100.
  producer.dir.write("fail-devices", "");
  EXPECT_FALSE(load_storage_inventory(cache, clock, runner, InventoryListing::Fresh).ok());
  auto kept = load_storage_inventory(cache, clock, runner);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.value().volumes.size(), 2u);
}

TEST(StorageInventoryCache, CallerQueuedBehindASlowRefreshJudgesAgeFromItsStart) {
  struct Case {
    std::uint64_t queued_now;
    int refreshes;
  };
  for (Case c : {Case{900, 1}, Case{5000, 2}}) {
    CountingProducer producer;
    producer.dir.write("slow", "");
    // The first caller takes 0 and the second takes queued_now. At 900 the snapshot is 900 ms old
    // by its start and is shared, giving one refresh; at 5000 it is too old even though it has
    // only just been finished, giving two.
    ScriptedClockEnv clock({0, c.queued_now});
    InventoryCache cache;
    auto runner = producer.runner();
    std::thread first([&] { EXPECT_TRUE(load_storage_inventory(cache, clock, runner).ok()); });
    // The first caller holds the lock (and has read the clock) once its producer runs.
    for (int i = 0; i < 1000 && !std::filesystem::exists(producer.dir.file("started")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(producer.dir.file("started")));
    auto second = load_storage_inventory(cache, clock, runner);
    first.join();
    ASSERT_TRUE(second.ok()) << second.error();
    std::string expected;
    for (int i = 0; i < c.refreshes; ++i) expected += "devices\nvolumes\n";
    EXPECT_EQ(producer.runs(), expected) << c.queued_now;
  }
}

TEST(StorageInventoryCache, FailedRefreshLeavesTheCacheAsItWas) {
  CountingProducer producer;
  // The instants are 0 for the good read, 1500 for the failed device run, 1900 for the malformed
  // volumes and 2000 for the last read.
  ScriptedClockEnv clock({0, 1500, 1900, 2000});
  InventoryCache cache;
  auto runner = producer.runner();
  ASSERT_TRUE(load_storage_inventory(cache, clock, runner).ok());

  producer.dir.write("fail-devices", "");
  auto failed = load_storage_inventory(cache, clock, runner);
  ASSERT_FALSE(failed.ok());
  // The script's stderr becomes the reason, with its /dev/sdz1 replaced before it reaches the
  // caller.
  EXPECT_EQ(failed.error(), "Could not inspect Windows physical devices: probe of [physical device] failed");
  EXPECT_EQ(producer.runs(), "devices\nvolumes\ndevices\n");  // the volume run was skipped

  // The snapshot kept its stamp of 0: at 1900 it is too old and refreshes.
  std::filesystem::remove(producer.dir.file("fail-devices"));
  producer.dir.write("volumes.json", "[{\"DiskNumber\":1}]");
  // Had the failure at 1500 renewed the stamp, this call would be 400 ms from it and return the
  // old snapshot instead of reading the malformed volumes.
  auto malformed = load_storage_inventory(cache, clock, runner);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error(), "Windows volume metadata was malformed: missing field `DriveLetter`");

  // Empty output means no volumes and is not malformed. This read comes only 100 ms after the
  // malformed one, so reading afresh also shows that the malformed refresh stored nothing.
  producer.dir.write("volumes.json", "");
  auto fresh = load_storage_inventory(cache, clock, runner);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(fresh.value().devices.size(), 1u);
  EXPECT_TRUE(fresh.value().volumes.empty());
}

TEST(StorageInventoryCache, MissingProducerFailsWithTheSystemError) {
  ScriptedClockEnv clock({0});
  InventoryCache cache;
  // The device script is the first of the two to run, so failing to start it is reported under the
  // device prefix.
  auto r = load_storage_inventory(cache, clock, producer_script_runner("/nonexistent/holven-producer", 10s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Could not inspect Windows physical devices: No such file or directory (os error 2)");
}

// Start-up reads at 0; the page asks at `first` and again 400 ms and 1,000 ms
// later: the producer runs listed after each of those three calls.
TEST(StorageInventoryCache, StartupSnapshotAnswersTheFirstListingThenAgesFromIt) {
  const std::string once = "devices\nvolumes\n";
  struct Case {
    const char* name;
    std::uint64_t first;
    std::vector<std::string> runs_after;
  };
  // The runs listed include the start-up pair. With first at 4000 the calls come at 4000, 4400 and
  // 5000: the start-up snapshot answers the first although it is 4,000 ms old, and from then its
  // age counts from 4000, so 4400 reuses it and 5000, a full second on, refreshes. An age equal to
  // kStartupSnapshotMaxAgeMs is already too old.
  const Case cases[] = {
      {"asked within a second", 300, {once, once, once + once}},
      {"asked after a slow window start", 4000, {once, once, once + once}},
      {"asked after the start-up snapshot is too old", kStartupSnapshotMaxAgeMs, {once + once, once + once,
                                                                                  once + once + once}},
  };
  for (const Case& c : cases) {
    CountingProducer producer;
    std::optional<CachedInventory> slot;
    ASSERT_TRUE(refresh_for_startup(slot, 0, producer.runner()).ok()) << c.name;
    EXPECT_EQ(producer.runs(), once) << c.name;
    std::vector<std::string> runs_after;
    for (std::uint64_t at : {c.first, c.first + 400, c.first + 1000}) {
      auto r = inventory_windows_storage(slot, at, producer.runner());
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r.value().devices.size(), 1u) << c.name;
      runs_after.push_back(producer.runs());
    }
    EXPECT_EQ(runs_after, c.runs_after) << c.name;
  }
}

TEST(StorageInventoryCache, FailedStartupReadLeavesTheListingItsOwnRead) {
  CountingProducer producer;
  producer.dir.write("fail-devices", "");
  std::optional<CachedInventory> slot;
  EXPECT_FALSE(refresh_for_startup(slot, 0, producer.runner()).ok());
  // The slot stays empty after a failure, so the listing at 200 does a full read of its own; the
  // lone first "devices" below is the failed start-up run.
  EXPECT_FALSE(slot.has_value());
  std::filesystem::remove(producer.dir.file("fail-devices"));
  auto r = inventory_windows_storage(slot, 200, producer.runner());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(producer.runs(), "devices\ndevices\nvolumes\n");
}

TEST(StorageInventoryCache, AnAbnormalRefreshPoisonsItForGood) {
  ScriptedClockEnv clock({0, 5000, 10000});
  InventoryCache cache;
  // The exception leaves the runner in the middle of a refresh. The caller still gets an error
  // result, not the exception.
  InventoryScriptRunner throwing = [](std::string_view, std::string_view) -> Result<std::string, std::string> {
    throw std::runtime_error("internal failure");
  };
  auto first = load_storage_inventory(cache, clock, throwing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kInventoryCacheUnavailable);

  std::atomic<int> calls{0};
  // This runner would succeed if it were called, since "[]" is a valid empty listing. A count of
  // zero therefore shows that the poisoned cache answers before it reaches the runner.
  InventoryScriptRunner counting = [&](std::string_view, std::string_view) -> Result<std::string, std::string> {
    ++calls;
    return std::string("[]");
  };
  // Asked twice, because reporting the error must not clear the poisoned state.
  for (int i = 0; i < 2; ++i) {
    auto later = load_storage_inventory(cache, clock, counting);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), kInventoryCacheUnavailable);
  }
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace holven::storage
