// Every crash point of an imaging run: the run is stopped at each mutating
// call in turn, the files are brought back to what a crash would leave
// (only flushed data, or a torn subset of the rest), and what is left must
// be consistent and resumable.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "platform/crash_env.h"
#include "platform/fault_env.h"
#include "src/acquisition/copy_engine.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition {
namespace {

using namespace testing;
using platform::CrashEnv;
using platform::Env;
using platform::FaultEnv;

constexpr std::uint64_t kCrashKiB = 1024;
constexpr std::uint64_t kSize = 3 * kCrashKiB * kCrashKiB;
const AcquisitionOptions kOptions = options_of(64 * kCrashKiB, 4 * kCrashKiB, 256 * kCrashKiB, 3);
// Heals after one failure; the other never does (and is one last-pass piece).
constexpr std::uint64_t kHealing = 1024 * kCrashKiB + 4 * kCrashKiB, kHealingLength = 16 * kCrashKiB;
constexpr std::uint64_t kBad = 2048 * kCrashKiB + 40 * kCrashKiB, kBadLength = 8 * kCrashKiB;

// The crash model keeps track of durability itself, so the files below it
// need no real flushes; this keeps hundreds of runs fast.
class NoSyncEnv final : public platform::ForwardingEnv {
 public:
  NoSyncEnv() : ForwardingEnv(Env::real()) {}
  Result<void, platform::IoError> flush(const platform::Fd&) override { return {}; }
  Result<void, platform::IoError> flush_data(const platform::Fd&) override { return {}; }
  Result<void, platform::IoError> sync_directory(const std::string&) override { return {}; }
  Result<void, platform::IoError> rename_replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(platform::IoError::from_errno(errno, "rename"));
    return {};
  }
};
NoSyncEnv& no_sync() {
  static NoSyncEnv env;
  return env;
}

class CrashHarness {
 public:
  explicit CrashHarness(bool journal) : files_(kSize, 11), journal_(journal) {
    journal_path_ = files_.dir.file(".Holvenmarsh Acquisition 1.map.bin");
    if (journal_) {
      platform::OpenOptions o = platform::OpenOptions::new_private_file();
      auto j = AcquisitionCheckpoint::create_new(Env::real(), std::move(Env::real().open(journal_path_, o)).value());
      EXPECT_TRUE(j.ok());
    }
  }

  // Empty image, no map, faults armed afresh.
  void reset() {
    // A new file rather than a truncated one: ext4 writes a file truncated
    // to zero back at once when it is closed, which would slow every point.
    (void)Env::real().remove_file(files_.image_path);
    files_.dir.write(platform::file_name(files_.image_path), "");
    (void)Env::real().remove_file(files_.map_path);
    if (journal_) {
      platform::Fd fd = open_file(Env::real(), journal_path_, true);
      const std::string zeros(kSlotHeaderSize, '\0');
      EXPECT_TRUE(Env::real().write_all_at(fd, zeros.data(), zeros.size(), 0).ok());
      EXPECT_TRUE(Env::real().write_all_at(fd, zeros.data(), zeros.size(), kSlotStride).ok());
    }
    faults_ = std::make_unique<FaultEnv>(Env::real());
    platform::Fd fd = open_file(Env::real(), files_.source_path, false);
    faults_->fail_reads(fd, kHealing, kHealingLength, EIO, 1);
    faults_->fail_reads(fd, kBad, kBadLength, EIO, 0);
  }

  // One run with the image and the map behind `image_env`.
  Result<AcquisitionOutcome, AcquisitionError> run(Env& image_env, std::optional<AcquisitionSnapshot>* last = nullptr) {
    AcquisitionSource source = files_.source(*faults_);
    platform::Fd image_fd = open_file(image_env, files_.image_path, true);
    FileImageSink image(image_env, image_fd);
    auto observe = [&](const AcquisitionSnapshot& s) {
      if (last) *last = s;
    };
    if (journal_) {
      auto j = AcquisitionCheckpoint::open_existing(image_env, open_file(image_env, journal_path_, true));
      EXPECT_TRUE(j.ok());
      JournalStore store(*j);
      return run_acquisition(*faults_, source, image, files_.destination(), store, kOptions, [] { return false; }, observe);
    }
    MapFileStore store(image_env, files_.map_path);
    return run_acquisition(*faults_, source, image, files_.destination(), store, kOptions, [] { return false; }, observe);
  }

  std::optional<AcquisitionMap> durable_map() {
    auto m = load_acquisition_map(Env::real(), journal_ ? journal_path_ : files_.map_path);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? *m : std::nullopt;
  }

  // What every durable state must satisfy.
  void check_durable(const std::optional<AcquisitionMap>& map, const std::string& where) {
    const std::string image = files_.image();
    if (!map) {
      EXPECT_EQ(image.size(), 0u) << where;
      return;
    }
    ASSERT_TRUE(image.size() == kSize || (image.empty() && map->generation == 0)) << where << " size " << image.size();
    for (const AcquisitionExtent& e : map->extents) {
      if (e.state.kind != ExtentStateKind::Recovered) continue;
      ASSERT_TRUE(image.compare(e.offset, e.length, files_.content, e.offset, e.length) == 0)
          << where << ": recovered bytes at " << e.offset << " differ from the source";
    }
  }

  // A run to the end that must leave the source's bytes everywhere but the
  // permanent bad range, which stays zeros and unreadable.
  void check_finishes(const std::string& where) {
    auto r = run(no_sync());
    ASSERT_TRUE(r.ok()) << where << ": " << r.error().text();
    EXPECT_EQ(r->status, AcquisitionRunStatus::CompletedWithUnreadableRegions) << where;
    auto map = durable_map();
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->extents, (std::vector<AcquisitionExtent>{{0, kBad, R()}, {kBad, kBadLength, U(4)},
                                                            {kBad + kBadLength, kSize - kBad - kBadLength, R()}}))
        << where;
    std::string expected = files_.content;
    expected.replace(kBad, kBadLength, std::string(kBadLength, '\0'));
    EXPECT_TRUE(files_.image() == expected) << where;
  }

  EngineFiles files_;
  bool journal_;
  std::string journal_path_;
  std::unique_ptr<FaultEnv> faults_;
};

struct Mode {
  const char* name;
  bool journal;
  bool torn;
};

class CrashPoints : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashPoints, EveryPointLeavesAConsistentResumableImage) {
  const Mode mode = GetParam();
  CrashHarness h(mode.journal);
  h.reset();
  std::uint64_t total = 0;
  {
    CrashEnv counting(no_sync());
    ASSERT_TRUE(h.run(counting).ok());
    total = counting.mutating_calls();
  }
  ASSERT_GT(total, 100u);
  std::printf("%s: %llu crash points\n", mode.name, static_cast<unsigned long long>(total));
  for (std::uint64_t k = 1; k <= total; ++k) {
    const std::string where = std::string(mode.name) + " point " + std::to_string(k);
    h.reset();
    std::optional<AcquisitionSnapshot> last;
    {
      CrashEnv crash(no_sync());
      crash.stop_after(k);
      auto r = h.run(crash, &last);
      ASSERT_FALSE(r.ok()) << where;
      ASSERT_TRUE(crash.stopped()) << where;
      ASSERT_TRUE(crash.crash(mode.torn ? std::optional<std::uint64_t>(k) : std::nullopt).ok());
    }
    auto map = h.durable_map();
    h.check_durable(map, where);
    if (HasFatalFailure()) return;
    // The copy pass redoes at most two intervals and the block in flight: a
    // checkpoint's flush runs while the next interval is copied, and the
    // checkpoint after it waits until that one is saved.
    if (map && last) {
      const std::uint64_t pending = map->count_bytes().pending_bytes;
      EXPECT_LE(pending - std::min(pending, last->pending_bytes),
                2 * kOptions.checkpoint_interval + kOptions.block_size)
          << where;
    }
    h.check_finishes(where);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, CrashPoints,
                         ::testing::Values(Mode{"map file, unflushed dropped", false, false},
                                           Mode{"map file, torn", false, true},
                                           Mode{"journal, unflushed dropped", true, false},
                                           Mode{"journal, torn", true, true}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.journal ? "Journal" : "MapFile") +
                                  (param_info.param.torn ? "Torn" : "Dropped");
                         });

// Crash after crash on one image: what is durable only ever grows.
TEST(CrashSeries, GenerationAndRecoveredBytesNeverFall) {
  for (bool journal : {false, true}) {
    CrashHarness h(journal);
    h.reset();
    std::mt19937 rng(journal ? 9 : 3);
    std::uint64_t generation = 0;
    std::uint64_t recovered = 0;
    bool finished = false;
    for (int round = 0; round < 200 && !finished; ++round) {
      CrashEnv crash(no_sync());
      crash.stop_after(1 + rng() % 40);
      auto r = h.run(crash);
      finished = !crash.stopped();
      if (finished) {
        ASSERT_TRUE(r.ok()) << r.error().text();
      }
      ASSERT_TRUE(crash.crash(rng()).ok());
      auto map = h.durable_map();
      h.check_durable(map, "series round " + std::to_string(round));
      if (!map) continue;
      EXPECT_GE(map->generation, generation);
      EXPECT_GE(map->count_bytes().recovered_bytes, recovered);
      generation = map->generation;
      recovered = map->count_bytes().recovered_bytes;
    }
    ASSERT_TRUE(finished);
    h.check_finishes(journal ? "journal series" : "map file series");
  }
}

}  // namespace
}  // namespace holven::acquisition
