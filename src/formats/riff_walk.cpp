// RIFF and AIFF size walks: the outer chunk's declared size bounds the file.
// An AVI may continue in OpenDML "AVIX" RIFF segments, which extend the bound.
#include <algorithm>
#include <variant>

#include "src/formats/probe_walks.h"

namespace holven::formats::walks {
namespace {

constexpr std::string_view kChunkExceeds = "RIFF chunk exceeds available bytes";
constexpr std::string_view kInvalidSize = "invalid RIFF size";

// The form a registry id expects at offset 8, or empty.
std::string_view expected_riff_form(std::string_view id) {
  if (id == "webp") return "WEBP";
  if (id == "wav") return "WAVE";
  if (id == "avi") return "AVI ";
  return {};
}

std::uint64_t round_up_to_even(std::uint64_t n) { return n + (n & 1); }

// Follows "AVIX" segments from e; returns the new end or a final result.
std::variant<std::uint64_t, StructuralProbe> follow_avix_segments(Bytes prefix, std::uint64_t e) {
  const std::uint64_t len = prefix.size();
  while (saturating_add(e, 12) <= len && has_tag(prefix, e, "RIFF")) {
    const std::uint64_t t = le32(prefix, e + 4);
    if (t < 4) return invalid(e, kInvalidSize);
    if (!has_tag(prefix, e + 8, "AVIX")) break;
    if (t > std::numeric_limits<std::uint64_t>::max() - (e + 8)) return invalid(std::nullopt, "RIFF size overflow");
    const std::uint64_t end = e + 8 + t;
    if (end > len) return truncated(end, kChunkExceeds);
    e = round_up_to_even(end);
  }
  return e;
}

}  // namespace

StructuralProbe walk_riff_size(std::string_view id, Bytes prefix) {
  const std::uint64_t len = prefix.size();
  if (!has_tag(prefix, 0, "RIFF")) return invalid(std::nullopt, "missing RIFF marker");
  const std::string_view form = expected_riff_form(id);
  if (form.empty()) return not_implemented("RIFF probe has no expected form for this catalog entry");
  if (len < 12) return truncated(12, "truncated RIFF header");
  if (!has_tag(prefix, 8, form)) return invalid(8, "RIFF form does not match the requested format");
  const std::uint64_t s = le32(prefix, 4);
  if (s < 4) return invalid(0, kInvalidSize);
  if (8 + s > len) return truncated(8 + s, kChunkExceeds);
  std::uint64_t e = round_up_to_even(8 + s);
  if (id == "avi") {
    auto followed = follow_avix_segments(prefix, e);
    if (auto* final_result = std::get_if<StructuralProbe>(&followed)) return *final_result;
    e = std::get<std::uint64_t>(followed);
  }
  // The pad byte of an odd-sized last chunk may lie just past the prefix.
  return validated(std::min(e, len), "RIFF size fields provide a closed boundary");
}

StructuralProbe walk_aiff_form(Bytes prefix) {
  const std::uint64_t len = prefix.size();
  if (len < 12) return truncated(12, "truncated FORM header");
  if (!has_tag(prefix, 0, "FORM") || !(has_tag(prefix, 8, "AIFF") || has_tag(prefix, 8, "AIFC"))) {
    return invalid(std::nullopt, "invalid AIFF FORM header");
  }
  const std::uint64_t end = std::uint64_t{be32(prefix, 4)} + 8;
  if (end > len) return truncated(end, "AIFF FORM exceeds available bytes");
  return validated(end, "AIFF FORM size provides a closed boundary");
}

}  // namespace holven::formats::walks
