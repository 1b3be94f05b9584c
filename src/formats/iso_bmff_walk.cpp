// ISO BMFF top-level box walk: boxes are chained by their sizes and an "ftyp"
// box must carry a brand the registry entry accepts. Only the top level is
// bounded; the media and item graphs inside are not validated.
#include "src/formats/ftyp_brands.h"
#include "src/formats/probe_walks.h"

namespace holven::formats::walks {
namespace {

constexpr std::string_view kBadFtyp = "invalid ISO ftyp payload or unexpected brand";

struct IsoBmffWalk {
  std::string_view id;
  Bytes prefix;
  std::uint64_t len = prefix.size();
  std::uint64_t box_count = 0;
  bool ftyp_accepted = false;
  std::uint64_t i = 0;

  bool type_printable() const {
    for (std::uint64_t t = i + 4; t < i + 8; ++t) {
      if (!printable_ascii(prefix[t])) return false;
    }
    return true;
  }

  bool is_ftyp() const { return has_tag(prefix, i + 4, "ftyp"); }

  // A box of declared size 0 runs to the end of the source; the walk ends.
  StructuralProbe box_to_source_end() const {
    const StructuralProbe extends = partially_validated(ProbeBoundary::extends_to_source_end(),
                                                        "ISO box extends to the source's external EOF");
    if (is_ftyp()) {
      return ftyp_brands_acceptable(id, prefix.subspan(i), len - i, 8) ? extends : invalid(i, kBadFtyp);
    }
    return ftyp_accepted ? extends : invalid(i, "zero-sized ISO box appears before a valid ftyp");
  }

  // One box at i: advances past it, or gives the final result.
  std::optional<StructuralProbe> step() {
    const std::uint32_t size32 = be32(prefix, i);
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 1) {
      if (saturating_add(i, 16) > len) return truncated(i + 16, "truncated extended ISO box size");
      size = be64(prefix, i + 8);
      header = 16;
    } else if (size32 == 0) {
      return box_to_source_end();
    }
    if (size < header) return invalid(i, "ISO box is smaller than its header");
    if (size > std::numeric_limits<std::uint64_t>::max() - i) return invalid(std::nullopt, "ISO box size overflow");
    if (i + size > len) return truncated(i + size, "ISO box exceeds available bytes");
    if (is_ftyp()) {
      if (!ftyp_brands_acceptable(id, prefix.subspan(i, size), size, header)) return invalid(i, kBadFtyp);
      ftyp_accepted = true;
    }
    ++box_count;
    i += size;
    return std::nullopt;
  }

  StructuralProbe run() {
    while (i < len) {
      if (saturating_add(i, 8) > len) {
        if (box_count > 0) {
          return partially_validated(ProbeBoundary::validated_prefix(i),
                                     "valid ISO boxes precede trailing or incomplete bytes");
        }
        return truncated(8, "truncated ISO box header");
      }
      if (!type_printable()) break;
      if (auto result = step()) return *result;
    }
    if (box_count > 0 && ftyp_accepted) {
      return partially_validated(ProbeBoundary::validated_prefix(i),
                                 "top-level ISO boxes are bounded; media/item graphs still require validation");
    }
    return invalid(i, "no valid ISO ftyp box");
  }
};

}  // namespace

StructuralProbe walk_iso_bmff_boxes(std::string_view id, Bytes prefix) { return IsoBmffWalk{id, prefix}.run(); }

}  // namespace holven::formats::walks
