// A failing disk with so many bad regions that its map nears the size a map
// file or journal slot holds: the retries end with what was gained, and the
// map saved last still fits.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/forwarding_env.h"
#include "src/acquisition/copy_engine.h"
#include "tests/imaging/imaging_fixtures.h"

namespace holven::acquisition {
namespace {

using namespace testing;
constexpr std::uint64_t K = 1024;
constexpr std::uint64_t kBase = 1'000'000'000'000'000;  // 16-digit offsets
constexpr std::uint64_t kCapacity = 2 * kBase;

// Reads give zeros. Below `late_` every read fails; from it on, only the
// middle 4 KiB of each 16 KiB period reads.
class PatternSource final : public platform::ForwardingEnv {
 public:
  explicit PatternSource(std::uint64_t late) : ForwardingEnv(platform::Env::real()), late_(late) {}
  Result<std::size_t, platform::IoError> read_at(const platform::Fd&, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    const std::uint64_t phase = (offset - kBase - 4 * K) % (16 * K);
    if (offset < late_ || phase < 8 * K || phase >= 12 * K) return Err(platform::IoError::from_errno(EIO, "read"));
    std::size_t n = std::min<std::size_t>(len, 12 * K - phase);
    std::memset(buffer, 0, n);
    return n;
  }
  platform::DevicePresence device_presence(const platform::Fd&) override { return platform::DevicePresence::Present; }

 private:
  std::uint64_t late_;
};

class NullImage final : public ImageSink {
 public:
  Result<std::uint64_t, platform::IoError> length() override { return kCapacity; }
  Result<void, platform::IoError> set_length(std::uint64_t) override { return {}; }
  Result<void, platform::IoError> sync() override { return {}; }
  Result<void, platform::IoError> write_at(std::uint64_t, const void*, std::size_t) override { return {}; }
};

// Keeps the map in memory, refusing what a journal slot would refuse.
class MemoryStore final : public CheckpointStore {
 public:
  explicit MemoryStore(AcquisitionMap start) : map_(std::move(start)) {}
  LoadResult load() override { return std::optional<AcquisitionMap>(map_); }
  MapResult save(const AcquisitionMap& map) override {
    HOLVEN_TRY(map.validate());
    if (map.encode().size() > kMapPayloadLimit) {
      return Err(AcquisitionMapError::invalid("acquisition map exceeds the handle-bound slot size"));
    }
    map_ = map;
    ++saves_;
    return {};
  }
  AcquisitionMap map_;
  int saves_ = 0;
};

TEST(MapLimitInRetries, RetriesEndWithASavableMap) {
  AcquisitionOptions options = options_of(8 * K, 4 * K, 1ull << 40, 3);
  AcquisitionMap m = std::move(AcquisitionMap::create(source_of(kCapacity), destination_of(kCapacity), options)).value();
  m.extents.clear();
  m.extents.push_back({0, kBase + 4 * K, R()});
  std::uint64_t pos = kBase + 4 * K;
  // Early pairs: 4 KiB unreadable (one piece, fails), 4 KiB recovered.
  for (int i = 0; i < 455'000; ++i) {
    m.extents.push_back({pos, 4 * K, U(1)});
    m.extents.push_back({pos + 4 * K, 12 * K, R()});
    pos += 16 * K;
  }
  const std::uint64_t late = pos;
  // Late pairs: 12 KiB unreadable whose middle piece now reads.
  for (int i = 0; i < 8'000; ++i) {
    m.extents.push_back({pos, 4 * K, R()});
    m.extents.back().offset = pos;
    m.extents.push_back({pos + 4 * K, 12 * K, U(1)});
    pos += 16 * K;
  }
  // The late pattern's recovered pieces join their recovered neighbours.
  m.extents.push_back({pos, kCapacity - pos, R()});
  // Merge the first late recovered extent into the last early one.
  m.extents[2 * 455'000].length += 4 * K;
  m.extents.erase(m.extents.begin() + 2 * 455'000 + 1);
  ASSERT_TRUE(m.validate().ok()) << m.validate().error().text();
  ASSERT_LT(m.encoded_size_bound(), kMapPayloadLimit);

  PatternSource source_env(late);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  AcquisitionSource source = std::move(AcquisitionSource::create(platform::Fd(null_fd), source_of(kCapacity))).value();
  NullImage image;
  MemoryStore store(m);
  auto r = run_acquisition(source_env, source, image, destination_of(kCapacity), store, options, [] { return false; },
                           [](const AcquisitionSnapshot&) {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, AcquisitionRunStatus::CompletedWithUnreadableRegions);
  EXPECT_EQ(r->pass, 1);
  EXPECT_EQ(store.saves_, 1);  // the final checkpoint, which fits
  EXPECT_EQ(store.map_.completed_retry_passes, 0);
  // The store refuses a map that does not fit, so this save fitted.
  EXPECT_LT(store.map_.extents.size(), kMaxExtents);
  // Some late regions were split before the limit stopped the pass.
  EXPECT_GT(store.map_.extents.size(), m.extents.size());
  EXPECT_GT(store.map_.count_bytes().recovered_bytes, m.count_bytes().recovered_bytes);
}

}  // namespace
}  // namespace holven::acquisition
