/*
 * Scores registry entries against a file's first bytes and returns the matches ranked. For
 * FORMAT_REGISTRY, the prefix bytes at offsets 0 and 4 pick buckets of candidate entries; any
 * other registry is scanned in full. Either way a candidate goes through consider, which runs the
 * complete test, so a bucket only narrows the work and never decides a match. A score of 0 means
 * no match throughout, and sorting comes last.
 */
#include "src/formats/signature_match.h"

#include <algorithm>
#include <cstring>

#include "src/formats/mpeg_ts_sync.h"
#include "src/formats/signature_index.h"

namespace holven::formats {
namespace {

using Prefix = std::span<const std::uint8_t>;

// A 4-byte rule at offset 4 needs 8 bytes of prefix: with 7, 4 > 7 - 4 and the rule fails instead
// of reading past the end.
bool rule_holds(const SignatureRule& rule, Prefix prefix) {
  // Written so that offset + length never overflows.
  if (rule.offset > prefix.size() || rule.bytes.size() > prefix.size() - rule.offset) return false;
  return std::memcmp(prefix.data() + rule.offset, rule.bytes.data(), rule.bytes.size()) == 0;
}

// The total rule length of an alternative that holds, or 0.
std::uint64_t alternative_score(const FormatSignature& alternative, Prefix prefix) {
  std::uint64_t total = 0;
  for (const SignatureRule& rule : alternative.rules) {
    // One failed rule discards the lengths already added: two 4-byte rules score 8 together or
    // nothing.
    if (!rule_holds(rule, prefix)) return 0;
    total += rule.bytes.size();
  }
  return total;
}

// The strongest alternative that holds (every alternative is tried), or 0.
std::uint64_t signature_score(const FormatDescriptor& format, Prefix prefix) {
  std::uint64_t best = 0;
  for (const FormatSignature& alternative : format.signatures) best = std::max(best, alternative_score(alternative, prefix));
  return best;
}

// The score of one entry under its detection level, or 0 for no match.
std::uint64_t entry_score(const FormatDescriptor& format, Prefix prefix) {
  switch (format.detection_level) {
    case DetectionLevel::Signature:
      return signature_score(format, prefix);
    case DetectionLevel::RepeatedStructure:
      if (format.id != "mpeg-ts") return 0;
      return mpeg_ts_packet_sync(prefix) ? kMpegTsMatchScore : 0;
    case DetectionLevel::StructureParsing:
    case DetectionLevel::ExtensionOnly:
      return 0;
  }
  return 0;
}

void consider(const FormatDescriptor& format, Prefix prefix, std::vector<FormatMatch>& matches) {
  if (std::uint64_t score = entry_score(format, prefix); score > 0) matches.push_back({&format, score});
}

void consider_bucket(const SignatureIndex::Bucket& bucket, std::span<const FormatDescriptor> registry, Prefix prefix,
                     std::vector<FormatMatch>& matches) {
  for (std::uint8_t position : bucket.positions()) consider(registry[position], prefix, matches);
}

void match_indexed(std::span<const FormatDescriptor> registry, Prefix prefix, std::vector<FormatMatch>& matches) {
  const SignatureIndex& index = format_registry_signature_index();
  consider_bucket(index.by_byte_at_0[prefix[0]], registry, prefix, matches);
  // An entry is filed under one key offset or in unkeyed, and add drops repeats within a bucket,
  // so these lookups never report an entry twice.
  if (prefix.size() > 4) consider_bucket(index.by_byte_at_4[prefix[4]], registry, prefix, matches);
  consider_bucket(index.unkeyed, registry, prefix, matches);
  if (index.mpeg_ts) consider(registry[*index.mpeg_ts], prefix, matches);
}

// std::sort is not stable; the tie-break on id keeps entries of equal score from depending on
// bucket order.
void order_matches(std::vector<FormatMatch>& matches) {
  std::sort(matches.begin(), matches.end(), [](const FormatMatch& a, const FormatMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.format->id < b.format->id;
  });
}

}  // namespace

std::vector<FormatMatch> matching_formats(std::span<const FormatDescriptor> registry, Prefix prefix) {
  std::vector<FormatMatch> matches;
  if (prefix.empty()) return matches;
  // Compares address and size, not contents, because the index stores positions in this very
  // table; a copy or a subspan takes the linear path.
  if (registry.data() == FORMAT_REGISTRY.data() && registry.size() == FORMAT_REGISTRY.size()) {
    match_indexed(registry, prefix, matches);
  } else {
    for (const FormatDescriptor& format : registry) consider(format, prefix, matches);
  }
  order_matches(matches);
  return matches;
}

std::vector<FormatMatch> matching_formats(Prefix prefix) { return matching_formats(FORMAT_REGISTRY, prefix); }

// Skips entry_score, so the detection level is not consulted and the mpeg-ts packet rule plays no
// part.
bool matches_signature(const FormatDescriptor& format, Prefix prefix) { return signature_score(format, prefix) > 0; }

}  // namespace holven::formats
