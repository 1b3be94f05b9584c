/*
 * Judges lists of partition candidates and turns single candidates into the view shown to the
 * person. Validation walks the list with shared sets of ids, sector ranges and partition numbers,
 * so it finds duplicates across the list, and it stops at the first broken rule. Leaving out
 * candidates past the image edits the list in place and has to come before validation, which
 * refuses the whole list for one of them. The view takes both its undelete flag and its limitation
 * text from one grouping of filesystems.
 */
#include "app/analysis/record/candidate_rules.h"

#include <set>
#include <string>
#include <utility>

namespace holven::analysis {
namespace {

using engines::TestDiskFilesystem;
using engines::TestDiskPartitionCandidate;
using engines::TestDiskPass;

constexpr std::size_t kMaxIdBytes = 128;
constexpr std::size_t kMaxTextCharacters = 256;

// How far undelete goes for a filesystem: Automatic can be offered, InteractiveOnly and Apfs each
// have a text saying why not, and Other is refused without one.
enum class UndeleteGroup { Automatic, InteractiveOnly, Apfs, Other };

// Filesystems not listed, including any added to the enum later, fall into Other and get no
// undelete.
UndeleteGroup group_of(TestDiskFilesystem filesystem) {
  switch (filesystem) {
    case TestDiskFilesystem::Ntfs: return UndeleteGroup::Automatic;
    case TestDiskFilesystem::ExFat:
    case TestDiskFilesystem::Fat12:
    case TestDiskFilesystem::Fat16:
    case TestDiskFilesystem::Fat32:
    case TestDiskFilesystem::Ext2: return UndeleteGroup::InteractiveOnly;
    case TestDiskFilesystem::Apfs: return UndeleteGroup::Apfs;
    default: return UndeleteGroup::Other;
  }
}

// Characters are Unicode scalar values; the texts come from UTF-8 strings,
// so every byte that does not continue a sequence starts one.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the top bits 10. For "é", bytes C3 A9, C3 is counted and A9 is not,
    // giving one character.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The limit is in characters, so valid text may take up to 1024 bytes. Empty text passes; the
// description is tested for that separately, while a label may be empty.
bool sane_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && character_count(text) <= kMaxTextCharacters;
}

// True when the product fits. On false, `out` holds a wrapped value and must not be used.
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

Result<void, std::string> fail(std::string_view message) { return Err(std::string(message)); }

// The three sets carry what earlier candidates used, so one list must be checked with the same
// sets throughout. Entries added before a later rule fails do not matter, as the caller stops
// there.
Result<void, std::string> check_candidate(const TestDiskPartitionCandidate& c, std::uint64_t capacity,
                                          std::set<std::string>& ids,
                                          std::set<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                                          std::set<std::uint32_t>& numbers) {
  // The id must be the one computed from the start and count, so it cannot disagree with the
  // sectors it stands for.
  if (c.id.empty() || c.id.size() > kMaxIdBytes || c.id.find('\0') != std::string::npos ||
      c.id != engines::testdisk_candidate_id(c.start_sector, c.sector_count)) {
    return fail("A filesystem candidate has an invalid identity");
  }
  if (!ids.insert(c.id).second || !ranges.emplace(c.start_sector, c.sector_count).second) {
    return fail("The filesystem analysis contains duplicate candidates");
  }
  // A missing number is allowed, but a present one must be nonzero and unique in the list.
  if (c.index && (*c.index == 0 || !numbers.insert(*c.index).second)) {
    return fail("A filesystem candidate has an invalid partition number");
  }
  // Sectors 2048 to 4095 need a count of 4095 - 2048 + 1 = 2048. Testing the order first keeps the
  // subtraction from wrapping; a range over all 64-bit values wraps to 0, which no nonzero count
  // equals.
  if (c.sector_count == 0 || c.end_sector < c.start_sector || c.end_sector - c.start_sector + 1 != c.sector_count) {
    return fail("A filesystem candidate has an invalid sector range");
  }
  if (!c.virtual_only) return fail("A persisted filesystem candidate must remain virtual-only");
  if (c.found_by != TestDiskPass::PartitionList && c.found_by != TestDiskPass::Analyze &&
      c.found_by != TestDiskPass::Search) {
    return fail("A filesystem candidate came from an unexpected operation");
  }
  if (c.description.empty() || !sane_text(c.description) || (c.label && !sane_text(*c.label))) {
    return fail("A filesystem candidate contains invalid text");
  }
  if (c.sector_size) {
    const std::uint32_t s = *c.sector_size;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
    // is 1024 and is refused.
    if (s < 512 || s > 65'536 || (s & (s - 1)) != 0) return fail("A filesystem candidate has an invalid sector size");
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t end = 0;
    // With a sector size, both byte fields must be present and exact. Start 2048 and count 2048 at
    // 512 bytes give offset and length 1,048,576 each, so the image needs at least 2,097,152
    // bytes. The presence tests stand first because the later terms dereference the fields.
    const bool fits = c.byte_offset && c.byte_length && multiply(c.start_sector, s, offset) &&
                      multiply(c.sector_count, s, length) && *c.byte_offset == offset && *c.byte_length == length &&
                      !__builtin_add_overflow(offset, length, &end) && end <= capacity;
    if (!fits) return fail("A filesystem candidate has an invalid byte range for this image");
  } else if (c.byte_offset || c.byte_length) {
    // A candidate with neither byte field passes without a sector size, and is then not compared
    // with the capacity.
    return fail("A filesystem candidate has byte offsets without a sector size");
  }
  return {};
}

}  // namespace

Result<void, std::string> validate_partition_candidates(const std::vector<TestDiskPartitionCandidate>& candidates,
                                                        std::uint64_t image_capacity) {
  if (candidates.size() > kMaxPartitionCandidates) {
    return fail("The filesystem analysis produced too many partition candidates");
  }
  std::set<std::string> ids;
  std::set<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::set<std::uint32_t> numbers;
  for (const TestDiskPartitionCandidate& candidate : candidates) {
    HOLVEN_TRY(check_candidate(candidate, image_capacity, ids, ranges, numbers));
  }
  return {};
}

std::vector<std::string> leave_out_candidates_past_image(std::vector<TestDiskPartitionCandidate>& candidates,
                                                         std::uint64_t image_capacity) {
  std::vector<std::string> lines;
  std::erase_if(candidates, [&](const TestDiskPartitionCandidate& c) {
    // Without a sector size the end in bytes is unknown, so the candidate stays.
    if (!c.sector_size) return false;
    std::uint64_t sectors_end = 0;
    std::uint64_t end = 0;
    // In an image of 2048 sectors of 512 bytes, a volume of 2048 sectors starting at 6 ends at
    // sector 2054, byte 1,051,648, which is 3072 past the end.
    const bool counted = !__builtin_add_overflow(c.start_sector, c.sector_count, &sectors_end) &&
                         multiply(sectors_end, *c.sector_size, end);
    // Ending exactly at the capacity is allowed. An end too large for 64 bits counts as past the
    // image, and the line then gives no byte figure.
    if (counted && end <= image_capacity) return false;
    std::string line = "Left out " + std::string(records::view_word(c.filesystem));
    if (c.label) line += " \"" + *c.label + "\"";
    line += " at sectors " + std::to_string(c.start_sector) + " to " + std::to_string(c.end_sector) + ": it ends ";
    line += counted ? std::to_string(end - image_capacity) + " bytes past the end of the image"
                    : std::string("past the end of the image");
    lines.push_back(std::move(line));
    return true;
  });
  return lines;
}

// Being found in the partition table is required first: a number on a candidate from another pass
// is not accepted, even if it is nonzero.
Result<std::uint32_t, std::string> current_partition_number(const TestDiskPartitionCandidate& candidate) {
  if (candidate.found_by != TestDiskPass::PartitionList) {
    return Err(std::string(
        "Automatic undelete requires a current partition-table candidate; search-only virtual partitions remain "
        "read-only"));
  }
  if (candidate.index && *candidate.index != 0) return *candidate.index;
  return Err(std::string("TestDisk did not provide a safe current partition number for this candidate"));
}

records::PartitionCandidateView describe_partition_candidate(const TestDiskPartitionCandidate& c,
                                                            bool analysis_complete,
                                                            const std::optional<std::string>& undelete_block_reason) {
  records::PartitionCandidateView view;
  view.id = c.id;
  view.index = c.index;
  view.status = std::string(records::view_word(c.status));
  view.filesystem = std::string(records::view_word(c.filesystem));
  view.label = c.label;
  view.start_sector = c.start_sector;
  view.end_sector = c.end_sector;
  view.sector_count = c.sector_count;
  view.sector_size = c.sector_size;
  view.byte_offset = c.byte_offset;
  view.byte_length = c.byte_length;
  view.confidence = std::string(records::view_word(c.confidence));
  view.found_by = std::string(records::view_word(c.found_by));
  view.virtual_only = c.virtual_only;
  view.description = c.description;

  const UndeleteGroup group = group_of(c.filesystem);
  // When this is true, none of the limitation branches below applies.
  view.undelete_supported = !undelete_block_reason && analysis_complete && group == UndeleteGroup::Automatic &&
                            current_partition_number(c).ok();

  const bool undeletable_kind = group == UndeleteGroup::Automatic || group == UndeleteGroup::InteractiveOnly;
  // The first matching reason wins. A given block reason goes before everything, even for
  // filesystems that otherwise get no text; a FAT32 candidate found by search is told about the
  // search, not about interactive undelete.
  if (undelete_block_reason) {
    view.undelete_limitation = *undelete_block_reason;
  } else if (group == UndeleteGroup::Apfs) {
    view.undelete_limitation = std::string(kApfsLimitation);
  } else if (!undeletable_kind) {
    // others: no limitation, complete or not
  } else if (!analysis_complete) {
    view.undelete_limitation = std::string(kIncompleteAnalysisLimitation);
  } else if (c.found_by != TestDiskPass::PartitionList) {
    view.undelete_limitation = std::string(kSearchOnlyLimitation);
  } else if (!c.index) {
    view.undelete_limitation = std::string(kNoPartitionNumberLimitation);
  } else if (group == UndeleteGroup::InteractiveOnly) {
    view.undelete_limitation = std::string(kInteractiveOnlyLimitation);
  }
  return view;
}

}  // namespace holven::analysis
