// Extent updates against a per-byte model, the worked cases, the refusals,
// and the pass work lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "src/acquisition/acquisition_map.h"
#include "tests/imaging/imaging_fixtures.h"

namespace holven::acquisition {
namespace {

using namespace testing;

// Runs range updates on small maps and compares the resulting extent lists exactly. map_of swaps a
// hand-written list into a freshly created map without validating it, so a test can start from any
// layout, even an empty one. An update needs a snapshot beside the map: it shifts bytes between
// the snapshot's counters as it rewrites extents, which is why tests take count_bytes first and
// recount afterwards. The later tests push the list to its count and size limits, then check which
// extents a pass picks and how neighbours are joined.
AcquisitionMap map_of(std::uint64_t capacity, std::vector<AcquisitionExtent> extents) {
  AcquisitionMap m = new_map(capacity, options_of(512, 512, 1, 3));
  // With a sector of one byte, offsets such as 50 or 91 still fall on a sector boundary.
  m.source.logical_sector_size = 1;
  m.extents = std::move(extents);
  return m;
}

std::uint64_t digits(std::uint64_t v) { return std::to_string(v).size(); }

TEST(ExtentUpdate, WorkedExampleAndCounters) {
  // The update covers bytes 50 to 70, so it takes the last 10 bytes of the unreadable extent and
  // the first 10 of the pending one. Recovered goes 40 + 20 = 60, unreadable 20 - 10 = 10, pending
  // 40 - 10 = 30, and the sum stays 100.
  AcquisitionMap m = map_of(100, {{0, 40, R()}, {40, 20, U(1)}, {60, 40, P()}});
  AcquisitionSnapshot s = m.count_bytes();
  ASSERT_TRUE(m.apply_update(50, 20, R(), s).ok());
  EXPECT_EQ(m.extents, (std::vector<AcquisitionExtent>{{0, 40, R()}, {40, 10, U(1)}, {50, 20, R()}, {70, 30, P()}}));
  EXPECT_EQ(s.recovered_bytes, 60u);
  EXPECT_EQ(s.unreadable_bytes, 10u);
  EXPECT_EQ(s.pending_bytes, 30u);
}

struct Step {
  std::uint64_t offset, length;
  AcquisitionExtentState state;
};
struct Scenario {
  const char* name;
  std::vector<AcquisitionExtent> start;
  std::vector<Step> steps;
  std::vector<AcquisitionExtent> expected;
};

TEST(ExtentUpdate, Scenarios) {
  // The zero-length row pairs an offset past the capacity with zero attempts, each refused for a
  // non-empty range, so an empty update has to return before those checks. The hole row must join
  // on both sides: three extents become one.
  const Scenario cases[] = {
      {"whole source recovered", {{0, 100, P()}}, {{0, 100, R()}}, {{0, 100, R()}}},
      {"middle, then right after extends", {{0, 100, P()}}, {{20, 10, R()}, {30, 10, R()}},
       {{0, 20, P()}, {20, 20, R()}, {40, 60, P()}}},
      {"spanning recovered into pending merges", {{0, 50, R()}, {50, 50, P()}}, {{40, 20, R()}},
       {{0, 60, R()}, {60, 40, P()}}},
      {"attempt split", {{0, 100, U(1)}}, {{30, 20, U(2)}}, {{0, 30, U(1)}, {30, 20, U(2)}, {50, 50, U(1)}}},
      {"same state changes nothing", {{0, 30, R()}, {30, 70, P()}}, {{0, 10, R()}}, {{0, 30, R()}, {30, 70, P()}}},
      {"ends exactly at capacity", {{0, 100, P()}}, {{90, 10, R()}}, {{0, 90, P()}, {90, 10, R()}}},
      {"back to pending", {{0, 100, R()}}, {{0, 50, P()}}, {{0, 50, P()}, {50, 50, R()}}},
      {"zero length anywhere", {{0, 100, P()}}, {{500, 0, U(0)}}, {{0, 100, P()}}},
      {"fills a hole between equals", {{0, 10, R()}, {10, 10, P()}, {20, 80, R()}}, {{10, 10, R()}}, {{0, 100, R()}}},
  };
  for (const Scenario& c : cases) {
    AcquisitionMap m = map_of(100, c.start);
    AcquisitionSnapshot s = m.count_bytes();
    // One snapshot is carried through all steps of a case, so an error in any step's counter
    // changes still shows in the recount below.
    for (const Step& st : c.steps) ASSERT_TRUE(m.apply_update(st.offset, st.length, st.state, s).ok()) << c.name;
    EXPECT_EQ(m.extents, c.expected) << c.name;
    AcquisitionSnapshot recount = m.count_bytes();
    EXPECT_EQ(s, recount) << c.name;
  }
}

TEST(ExtentUpdate, Refusals) {
  struct Case {
    std::uint64_t offset, length;
    AcquisitionExtentState state;
    const char* message;
  };
  // The second row breaks two rules and expects the attempts message, which fixes the order of the
  // checks. In the third, the end wraps round to 4, which a plain comparison with the capacity of
  // 100 would accept. In the last, 91 + 10 = 101 is one byte too far.
  const Case cases[] = {
      {0, 1, U(0), "an unreadable extent must record at least one attempt"},
      {~0ull - 5, 10, U(0), "an unreadable extent must record at least one attempt"},
      {~0ull - 5, 10, R(), "acquisition update overflows u64"},
      {91, 10, R(), "acquisition update exceeds source capacity"},
  };
  for (const Case& c : cases) {
    AcquisitionMap m = map_of(100, {{0, 100, P()}});
    AcquisitionSnapshot s = m.count_bytes();
    auto r = m.apply_update(c.offset, c.length, c.state, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().text(), std::string("acquisition map is invalid: ") + c.message);
    EXPECT_EQ(m.extents, (std::vector<AcquisitionExtent>{{0, 100, P()}}));
    EXPECT_EQ(s, m.count_bytes());
  }
  // The range fits the capacity, but there is no extent for it to replace.
  AcquisitionMap empty = map_of(100, {});
  AcquisitionSnapshot s{};
  EXPECT_EQ(empty.apply_update(0, 1, R(), s).error().message, "acquisition update does not overlap the extent map");

  // Counters too small for the bytes moved: refused, extents kept.
  AcquisitionMap m = map_of(100, {{0, 100, P()}});
  AcquisitionSnapshot small{100, 0, 0, 5, 0};
  EXPECT_EQ(m.apply_update(0, 10, R(), small).error().message, "incremental acquisition progress underflowed");
  EXPECT_EQ(m.extents, (std::vector<AcquisitionExtent>{{0, 100, P()}}));
  // Now the 100 pending bytes can give up 10, but the recovered counter is already at the u64
  // maximum and cannot take them. The map can be reused because the refusal before left it as it
  // was.
  AcquisitionSnapshot full{100, ~0ull, 0, 100, 0};
  EXPECT_EQ(m.apply_update(0, 10, R(), full).error().message, "incremental acquisition progress overflowed");
}

// Random updates against a byte-per-byte model: the map always matches the
// model, stays valid, its counters match a recount, and the tracked encoding
// length matches the real one.
TEST(ExtentUpdate, MatchesPerByteModel) {
  constexpr std::uint64_t kCap = 4096;
  // The fixed seed repeats the same updates on each run, so a failure can be reproduced.
  std::mt19937_64 rng(1234);
  for (int round = 0; round < 20; ++round) {
    AcquisitionMap m = map_of(kCap, {{0, kCap, P()}});
    std::vector<AcquisitionExtentState> model(kCap, P());
    AcquisitionSnapshot s = m.count_bytes();
    for (int i = 0; i < 300; ++i) {
      std::uint64_t off = rng() % kCap;
      // The length runs from 0 to the bytes left, so the update must succeed. At offset 4090 that
      // is 0 to 6, and a short draw of 7 below is cut to 6.
      std::uint64_t len = rng() % (kCap - off + 1);
      if (rng() % 4 == 0) len = std::min<std::uint64_t>(rng() % 8, kCap - off);
      AcquisitionExtentState st;
      switch (rng() % 4) {
        case 0: st = P(); break;
        case 1: st = R(); break;
        // Attempt counts of 1 to 3 put unreadable neighbours side by side that must stay separate
        // extents.
        default: st = U(static_cast<std::uint16_t>(1 + rng() % 3)); break;
      }
      ASSERT_TRUE(m.apply_update(off, len, st, s).ok());
      for (std::uint64_t b = off; b < off + len; ++b) model[b] = st;
      ASSERT_TRUE(m.validate().ok()) << m.validate().error().text();
      // This loop sees only bytes that an extent covers; uncovered ones are left to the validate
      // call above.
      for (const AcquisitionExtent& e : m.extents) {
        for (std::uint64_t b = e.offset; b < e.offset + e.length; ++b) ASSERT_EQ(model[b], e.state) << b;
      }
      ASSERT_EQ(s, m.count_bytes());
      // The bound counts the generation at 20 digits, the longest a u64 can be. With a one-digit
      // generation it is therefore 19 above the real size.
      ASSERT_EQ(m.encoded_size_bound(), m.encode().size() + 20 - digits(m.generation));
    }
  }
}

TEST(ExtentUpdate, ExtentCountLimit) {
  // 999,999 extents, then one split that adds two more is refused; one that
  // adds one reaches the limit exactly.
  AcquisitionMap m = map_of(2'000'000, {});
  // Alternating states keep the one-byte neighbours from being equal, so the list is one that
  // merging could not shorten.
  for (std::uint64_t i = 0; i < 999'998; ++i) m.extents.push_back({i, 1, i % 2 == 0 ? R() : P()});
  m.extents.push_back({999'998, 2'000'000 - 999'998, U(1)});
  ASSERT_TRUE(m.validate().ok());
  AcquisitionSnapshot s = m.count_bytes();
  auto before = m.extents;
  // A byte inside the last extent turns one extent into three, giving 1,000,001.
  auto r = m.apply_update(1'500'000, 1, R(), s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "acquisition map exceeded the extent safety limit");
  EXPECT_EQ(m.extents, before);
  EXPECT_EQ(s, m.count_bytes());
  // The last byte of the source leaves no remainder on its right, so one extent becomes only two.
  ASSERT_TRUE(m.apply_update(1'999'999, 1, R(), s).ok());
  EXPECT_EQ(m.extents.size(), 1'000'000u);
}

// On a large source the encoding outgrows a map file or journal slot before
// the count limit: the update that would pass it is refused, so every map
// the engine holds can still be saved.
TEST(ExtentUpdate, EncodedSizeLimitBeforeCountLimit) {
  const std::uint64_t kCap = 1ull << 47;  // 15-digit offsets
  AcquisitionMap m = map_of(kCap, {});
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < 900'000; ++i) {
    m.extents.push_back({pos, 1ull << 20, i % 2 == 0 ? R() : U(1)});
    pos += 1ull << 20;
  }
  m.extents.push_back({pos, kCap - pos, P()});
  ASSERT_TRUE(m.validate().ok());
  AcquisitionSnapshot s = m.count_bytes();
  // Each accepted update marks 1 MiB and skips the next, so after the first, every one cuts the
  // pending tail in the middle and adds two extents until a refusal ends the loop.
  MapResult r;
  while ((r = m.apply_update(pos, 1 << 20, U(3), s)).ok()) pos += 2 << 20;
  EXPECT_EQ(r.error().message, "acquisition map exceeded the extent safety limit");
  // Both limits give the same message; a count still below the maximum shows that the size was
  // what refused.
  EXPECT_LT(m.extents.size(), kMaxExtents);
  EXPECT_LE(m.encode().size(), kMapPayloadLimit);
  // The refusal must not come early: two more extents at 70 bytes each would have passed the
  // limit.
  EXPECT_GT(m.encode().size() + 2 * 70, kMapPayloadLimit);
  EXPECT_EQ(s, m.count_bytes());
}

TEST(PassSelection, CopyAndRetryLists) {
  AcquisitionMap fresh = map_of(100, {{0, 100, P()}});
  // The flag picks the state: false lists pending extents, true lists unreadable ones with their
  // attempt counts. Recovered extents are in neither list.
  EXPECT_EQ(select_pass_extents(fresh, false), (std::vector<AcquisitionWorkItem>{{0, 100, 0}}));
  EXPECT_TRUE(select_pass_extents(fresh, true).empty());
  AcquisitionMap m = map_of(100, {{0, 10, U(2)}, {10, 20, R()}, {30, 5, P()}, {35, 5, U(7)}, {40, 60, P()}});
  EXPECT_EQ(select_pass_extents(m, true), (std::vector<AcquisitionWorkItem>{{0, 10, 2}, {35, 5, 7}}));
  EXPECT_EQ(select_pass_extents(m, false), (std::vector<AcquisitionWorkItem>{{30, 5, 0}, {40, 60, 0}}));
}

TEST(CoalescedPush, JoinsDropsAndGuards) {
  std::vector<AcquisitionExtent> list;
  ASSERT_TRUE(push_coalesced_extent(list, {0, 0, R()}).ok());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(push_coalesced_extent(list, {0, 5, R()}).ok());
  // Starts at 0 + 5, where the last extent ends, and has the same state, so that extent grows to
  // 10.
  ASSERT_TRUE(push_coalesced_extent(list, {5, 5, R()}).ok());
  ASSERT_TRUE(push_coalesced_extent(list, {10, 5, U(1)}).ok());
  EXPECT_EQ(list, (std::vector<AcquisitionExtent>{{0, 10, R()}, {10, 5, U(1)}}));
  // The pushed extent touches this one and shares its state, so the joined length would pass the
  // u64 maximum.
  std::vector<AcquisitionExtent> big{{0, ~0ull - 1, R()}};
  EXPECT_EQ(push_coalesced_extent(big, {~0ull - 1, 5, R()}).error().message, "coalesced extent overflows u64");
  // Here the extent already in the list is the bad one: its end wraps round to 9, so it is refused
  // before any joining.
  std::vector<AcquisitionExtent> over{{10, ~0ull, R()}};
  EXPECT_EQ(push_coalesced_extent(over, {5, 5, R()}).error().message, "acquisition extent overflows u64");
}

}  // namespace
}  // namespace holven::acquisition
