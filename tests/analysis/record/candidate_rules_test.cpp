/*
 * Exercises the rules for partition candidates: which lists are accepted for an image of a given
 * size, which candidates are dropped beforehand for ending past it, which undelete limitation a
 * candidate is shown with, and when its partition number may be used. Cases start from a valid
 * candidate made by the shared helper and then change it, so the exact message expected points to
 * one rule. The tables run in a loop and print the row name when a row fails. The tests share no
 * state beyond the size constant.
 */
#include "app/analysis/record/candidate_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/analysis/analysis_test_support.h"

namespace holven::analysis {
namespace {

using engines::TestDiskFilesystem;
using engines::TestDiskPartitionCandidate;
using engines::TestDiskPass;
using test::candidate;

// One MiB holds 2,048 sectors of 512 bytes; the ranges below are easiest to follow in that unit.
constexpr std::uint64_t kMiB = 1'048'576;

TEST(CandidateRules, EdgeCases) {
  using Patch = std::function<void(std::vector<TestDiskPartitionCandidate>&)>;
  struct Row {
    const char* name;
    Patch patch;
    std::uint64_t capacity;
    const char* message;  // nullptr: passes
  };
  // Turns a change to one candidate into a change to the list. The change is captured by copy
  // because the patch runs later, in the loop, when this call's argument is gone.
  auto first = [](std::function<void(TestDiskPartitionCandidate&)> change) -> Patch {
    return [change](std::vector<TestDiskPartitionCandidate>& list) { change(list.front()); };
  };
  // Rebuilding through the helper moves the id, end sector and byte fields along with the new
  // sectors. Setting the sectors alone would leave the old id behind, and the identity rule could
  // refuse the row instead.
  auto retarget = [](TestDiskPartitionCandidate& c, std::uint64_t start, std::uint64_t count) {
    c = candidate(start, count, c.index);
  };
  const char* identity = "A filesystem candidate has an invalid identity";
  // Start and count decide what a duplicate is. The copy in that row gets index 7, so a repeated
  // partition number cannot be what refuses it.
  const char* duplicate = "The filesystem analysis contains duplicate candidates";
  const char* number = "A filesystem candidate has an invalid partition number";
  const char* range = "A filesystem candidate has an invalid sector range";
  // The rows expecting this change the size alone, which also puts the byte fields out of step
  // with the sectors, so the size must be checked before the byte range. The sizes 256 and 131072
  // are the powers of two next to the accepted 512 and 65536, and 1000 lies between those but is
  // no power of two.
  const char* sector_size = "A filesystem candidate has an invalid sector size";
  const char* byte_range = "A filesystem candidate has an invalid byte range for this image";
  // A NUL byte makes a text invalid. An empty label passes, while an empty description does not.
  const char* text = "A filesystem candidate contains invalid text";
  // The patches apply to a candidate at sectors 10 to 109 with index 1, and the capacity is in
  // bytes.
  const Row rows[] = {
      {"valid", [](auto&) {}, kMiB, nullptr},
      {"empty list", [](auto& l) { l.clear(); }, kMiB, nullptr},
      {"leading zero in id", first([](auto& c) { c.id = "testdisk:02048:2048"; }), 64 * kMiB, identity},
      {"trailing space in id", first([](auto& c) { c.id += " "; }), 64 * kMiB, identity},
      {"id of another form", first([](auto& c) { c.id = "partition-1"; }), 64 * kMiB, identity},
      {"same start and count, other index", [](auto& l) { l.push_back(l.front()); l.back().index = 7; }, kMiB, duplicate},
      {"two index 1", [](auto& l) { l.push_back(candidate(100, 10, 1)); }, kMiB, number},
      {"index 0", first([](auto& c) { c.index = 0; }), kMiB, number},
      {"many without index", [](auto& l) {
         // A missing number cannot repeat, so three candidates without one pass together. Sectors
         // 100 to 109 also lie inside the first candidate's range, which shows that overlap is not
         // refused.
         l.front().index.reset();
         l.push_back(candidate(100, 10));
         l.push_back(candidate(200, 10));
       }, kMiB, nullptr},
      {"one sector", first([&](auto& c) { retarget(c, 10, 1); }), kMiB, nullptr},
      {"zero sectors", first([](auto& c) {
         // The id and the byte fields agree with a count of zero (10 * 512 = 5120), which leaves
         // the sector range as the thing to refuse.
         c.id = "testdisk:10:0";
         c.start_sector = 10;
         c.end_sector = 10;
         c.sector_count = 0;
         c.byte_offset = 5120;
         c.byte_length = 0;
       }), kMiB, range},
      {"end before start", first([](auto& c) {
         // One sector at 10 also ends at 10, so 9 is the nearest wrong end.
         c = candidate(10, 1);
         c.end_sector = 9;
       }), kMiB, range},
      {"not virtual", first([](auto& c) { c.virtual_only = false; }), kMiB,
       "A persisted filesystem candidate must remain virtual-only"},
      {"file-list pass", first([](auto& c) { c.found_by = TestDiskPass::List; }), kMiB,
       "A filesystem candidate came from an unexpected operation"},
      {"undelete pass", first([](auto& c) { c.found_by = TestDiskPass::Undelete; }), kMiB,
       "A filesystem candidate came from an unexpected operation"},
      {"256 four-byte characters", first([](auto& c) {
         // These are 1,024 bytes, yet they pass, while 257 one-byte characters are refused: the
         // limit counts characters.
         c.description.clear();
         for (int i = 0; i < 256; ++i) c.description += "\xF0\x9F\x98\x80";
       }), kMiB, nullptr},
      {"257 characters", first([](auto& c) { c.description = std::string(257, 'd'); }), kMiB, text},
      {"empty description", first([](auto& c) { c.description.clear(); }), kMiB, text},
      {"NUL in label", first([](auto& c) { c.label = std::string("a\0b", 3); }), kMiB, text},
      {"empty label", first([](auto& c) { c.label = ""; }), kMiB, nullptr},
      {"sector size 4096", first([](auto& c) {
         // The byte fields must follow the new sector size: 10 * 4096 = 40,960 and 100 * 4096 =
         // 409,600.
         c.sector_size = 4096;
         c.byte_offset = c.start_sector * 4096;
         c.byte_length = c.sector_count * 4096;
       }), 64 * kMiB, nullptr},
      {"sector size 65536", first([](auto& c) {
         // The 110 sectors up to the end of the usual candidate would reach byte 7,208,960 at this
         // size, past the 1 MiB image, so the row uses one sector at 0.
         c = candidate(0, 1);
         c.sector_size = 65'536;
         c.byte_offset = 0;
         c.byte_length = 65'536;
       }), kMiB, nullptr},
      {"sector size 256", first([](auto& c) { c.sector_size = 256; }), kMiB, sector_size},
      {"sector size 1000", first([](auto& c) { c.sector_size = 1000; }), kMiB, sector_size},
      {"sector size 131072", first([](auto& c) { c.sector_size = 131'072; }), kMiB, sector_size},
      {"sector size without offset", first([](auto& c) { c.byte_offset.reset(); }), kMiB, byte_range},
      {"length without sector size", first([](auto& c) {
         c.sector_size.reset();
         c.byte_offset.reset();
       }), kMiB, "A filesystem candidate has byte offsets without a sector size"},
      {"no sector size, no bytes", first([](auto& c) {
         // With no sector size there is no byte end to hold against the capacity, so the sector
         // numbers are accepted as they are.
         c.sector_size.reset();
         c.byte_offset.reset();
         c.byte_length.reset();
       }), kMiB, nullptr},
      {"ends exactly at the image end", first([&](auto& c) { retarget(c, 1024, 1024); }), kMiB, nullptr},
      {"one sector past the end", first([&](auto& c) { retarget(c, 1024, 1025); }), kMiB, byte_range},
      {"offset overflows 64 bits", first([](auto& c) {
         // The start is 2^55, and 2^55 * 512 = 2^64 wraps to 0 in 64 bits. The offset is set to
         // that wrapped value, so the row would pass if the multiplication were not checked for
         // overflow.
         c = candidate(UINT64_MAX / 512 + 1, 1);
         c.byte_offset = 0;
       }), UINT64_MAX, byte_range},
  };
  for (const Row& row : rows) {
    // The list is built anew for each row, so no patch carries over to the next one.
    std::vector<TestDiskPartitionCandidate> list{candidate(10, 100, 1)};
    row.patch(list);
    auto checked = validate_partition_candidates(list, row.capacity);
    if (row.message == nullptr) {
      EXPECT_TRUE(checked.ok()) << row.name << ": " << checked.error();
    } else {
      // A fatal check is needed here because the next line reads the error, which an accepted list
      // does not have.
      ASSERT_FALSE(checked.ok()) << row.name;
      EXPECT_EQ(checked.error(), row.message) << row.name;
    }
  }
}

TEST(CandidateRules, TheIdentityMustBeWhatTheSectorsImply) {
  auto c = candidate(2048, 2048);
  EXPECT_EQ(c.id, "testdisk:2048:2048");
  EXPECT_TRUE(validate_partition_candidates({c}, 64 * kMiB).ok());
}

TEST(CandidateRules, TheCountLimitComesFirst) {
  std::vector<TestDiskPartitionCandidate> list;
  // Even starts of one sector each give distinct ids, and no indexes are set, so neither the
  // duplicate nor the number rule gets in the way.
  for (std::uint64_t i = 0; i < kMaxPartitionCandidates; ++i) list.push_back(candidate(i * 2, 1));
  EXPECT_TRUE(validate_partition_candidates(list, 64 * kMiB).ok());
  list.push_back(list.front());  // a duplicate, but the count is checked first
  EXPECT_EQ(validate_partition_candidates(list, 64 * kMiB).error(),
            "The filesystem analysis produced too many partition candidates");
}

// Only a candidate whose sectors end past the image leaves, with a line
// that names it and says by how much; the others stay in order, and one
// whose byte fields disagree with its sectors stays for the rules to refuse.
TEST(CandidateRules, CandidatesPastTheImageAreLeftOutWithALine) {
  const std::uint64_t capacity = 64 * kMiB;  // 131072 sectors of 512 bytes
  auto fat32 = [](std::uint64_t start, std::uint64_t count) {
    TestDiskPartitionCandidate c = candidate(start, count);
    c.filesystem = TestDiskFilesystem::Fat32;
    c.label = "CAMERA";
    return c;
  };
  // Sectors 4096 to 4103 lie inside the image and only the byte length is wrong, so leaving out
  // must go by the sectors.
  TestDiskPartitionCandidate wrong_bytes = candidate(4096, 8);
  wrong_bytes.byte_length = 64 * kMiB;
  // Sector 200,000 would be past 131,072 sectors of 512 bytes, but without a sector size the end
  // in bytes is unknown and the candidate stays.
  TestDiskPartitionCandidate no_sector_size = candidate(200'000, 8);
  no_sector_size.sector_size.reset();
  no_sector_size.byte_offset.reset();
  no_sector_size.byte_length.reset();
  // The last sector is 1 + (2^64 - 2) - 1 = 2^64 - 2. Its end in bytes does not fit 64 bits, so
  // the line for it gives no amount.
  TestDiskPartitionCandidate huge = candidate(1, ~std::uint64_t{0} - 1);
  huge.filesystem = TestDiskFilesystem::Unknown;
  // The first and last entries end exactly at the image end and must stay.
  std::vector<TestDiskPartitionCandidate> list = {fat32(0, 131072), fat32(6, 131072), wrong_bytes, no_sector_size,
                                                  huge, candidate(131071, 1)};

  std::vector<std::string> lines = leave_out_candidates_past_image(list, capacity);

  // Start 6 plus 131,072 sectors ends 6 sectors late, and 6 * 512 = 3072 bytes.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Left out FAT32 \"CAMERA\" at sectors 6 to 131077: it ends 3072 bytes past the end of the image",
                       "Left out Unknown filesystem at sectors 1 to 18446744073709551614: it ends past the end of "
                       "the image"}));
  std::vector<std::string> kept;
  for (const auto& c : list) kept.push_back(c.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"testdisk:0:131072", "testdisk:4096:8", "testdisk:200000:8",
                                            "testdisk:131071:1"}));
  // The candidate with the wrong byte length is still in the list, so the rules refuse what is
  // left.
  EXPECT_EQ(validate_partition_candidates(list, capacity).error(),
            "A filesystem candidate has an invalid byte range for this image");
}

TEST(CandidateRules, LimitationRows) {
  // The rows hold string views into this text, so it must outlive the table.
  const std::string reason = "blocked for this source";
  struct Row {
    const char* name;
    TestDiskFilesystem filesystem;
    TestDiskPass found_by;
    std::optional<std::uint32_t> index;
    bool complete;
    bool with_reason;
    bool supported;
    std::optional<std::string_view> limitation;
  };
  using F = TestDiskFilesystem;
  using P = TestDiskPass;
  // The leading number in a name ranks the rules, and the lower one decides. Row 6 for exFAT has
  // no index either, yet reports the search limitation before the missing number of row 7. NTFS is
  // supported here only with a complete analysis, a partition-list origin, a nonzero index and no
  // blocking reason. Unsupported does not imply a text: ext4, HFS and index 0 get none.
  const Row rows[] = {
      {"1 reason wins over NTFS", F::Ntfs, P::PartitionList, 2, true, true, false, reason},
      {"1 reason wins over ext4", F::Ext4, P::PartitionList, 2, false, true, false, reason},
      {"2 incomplete APFS", F::Apfs, P::PartitionList, 2, false, false, false, kApfsLimitation},
      {"3 incomplete NTFS", F::Ntfs, P::PartitionList, 2, false, false, false, kIncompleteAnalysisLimitation},
      {"3 incomplete FAT32", F::Fat32, P::PartitionList, 2, false, false, false, kIncompleteAnalysisLimitation},
      {"4 incomplete ext4", F::Ext4, P::PartitionList, 2, false, false, false, std::nullopt},
      {"5 complete APFS", F::Apfs, P::PartitionList, 2, true, false, false, kApfsLimitation},
      {"6 NTFS by deep search", F::Ntfs, P::Search, 2, true, false, false, kSearchOnlyLimitation},
      {"6 exFAT by analysis", F::ExFat, P::Analyze, std::nullopt, true, false, false, kSearchOnlyLimitation},
      {"7 NTFS without index", F::Ntfs, P::PartitionList, std::nullopt, true, false, false,
       kNoPartitionNumberLimitation},
      {"7 FAT32 without index", F::Fat32, P::PartitionList, std::nullopt, true, false, false,
       kNoPartitionNumberLimitation},
      {"8 FAT32 with index", F::Fat32, P::PartitionList, 1, true, false, false, kInteractiveOnlyLimitation},
      {"9 NTFS with index", F::Ntfs, P::PartitionList, 2, true, false, true, std::nullopt},
      {"9 NTFS with index 0", F::Ntfs, P::PartitionList, 0, true, false, false, std::nullopt},
      {"10 HFS", F::Hfs, P::Search, std::nullopt, true, false, false, std::nullopt},
      {"10 unknown", F::Unknown, P::PartitionList, 1, true, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    auto c = candidate(2048, 2048, row.index);
    c.filesystem = row.filesystem;
    c.found_by = row.found_by;
    auto view = describe_partition_candidate(c, row.complete, row.with_reason ? std::optional(reason) : std::nullopt);
    EXPECT_EQ(view.undelete_supported, row.supported) << row.name;
    // The view is turned into an owned string so that both sides are optionals of the same type,
    // and an absent limitation compares as absent.
    EXPECT_EQ(view.undelete_limitation, row.limitation ? std::optional<std::string>(*row.limitation) : std::nullopt)
        << row.name;
  }
}

TEST(CandidateRules, TheViewCarriesDisplayWords) {
  auto c = candidate(2048, 2048, 3);
  // The words differ from the enum names: a search becomes "deep-search", and HFS+ gets its plus
  // sign.
  c.filesystem = TestDiskFilesystem::HfsPlus;
  c.found_by = TestDiskPass::Search;
  c.label = "DATA";
  auto view = describe_partition_candidate(c, true, std::nullopt);
  EXPECT_EQ(view.filesystem, "HFS+");
  EXPECT_EQ(view.found_by, "deep-search");
  EXPECT_EQ(view.status, "primary");
  EXPECT_EQ(view.confidence, "high");
  EXPECT_EQ(view.index, 3u);
  EXPECT_EQ(view.label, "DATA");
  EXPECT_EQ(view.byte_offset, 2048u * 512);
}

TEST(CandidateRules, CurrentPartitionNumber) {
  auto listed = candidate(2048, 2048, 2);
  EXPECT_EQ(current_partition_number(listed).value(), 2u);
  // The copy keeps index 2, so the refusal can come only from the pass that found it.
  auto searched = listed;
  searched.found_by = TestDiskPass::Search;
  EXPECT_EQ(current_partition_number(searched).error(),
            "Automatic undelete requires a current partition-table candidate; search-only virtual partitions remain "
            "read-only");
  // Index 0 is treated like no index at all.
  for (std::optional<std::uint32_t> index : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0)}) {
    auto numberless = listed;
    numberless.index = index;
    EXPECT_EQ(current_partition_number(numberless).error(),
              "TestDisk did not provide a safe current partition number for this candidate");
  }
}

}  // namespace
}  // namespace holven::analysis
