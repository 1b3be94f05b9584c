// The structural walks behind probe_structure, one per container family, and
// the small helpers they share. Internal to src/formats: callers use
// probe_structure, which picks the walk.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "src/core/saturating.h"
#include "src/formats/structural_probe.h"

namespace holven::formats::walks {

using Bytes = std::span<const std::uint8_t>;

// Offsets plus declared sizes saturate, so a huge size simply fails the test
// that the structure fits in the prefix.
using holven::saturating_add;

// REQUIRES: the bytes read lie inside `bytes`.
inline std::uint32_t be16(Bytes bytes, std::uint64_t at) {
  return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1];
}
inline std::uint32_t be32(Bytes bytes, std::uint64_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}
inline std::uint64_t be64(Bytes bytes, std::uint64_t at) {
  return (std::uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}
inline std::uint32_t le16(Bytes bytes, std::uint64_t at) { return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8); }
inline std::uint32_t le32(Bytes bytes, std::uint64_t at) {
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}
// True when `text` (4 ASCII characters) is at `at` in `bytes`.
inline bool has_tag(Bytes bytes, std::uint64_t at, std::string_view text) {
  if (at > bytes.size() || text.size() > bytes.size() - at) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (bytes[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}
inline bool printable_ascii(std::uint8_t byte) { return byte >= 0x20 && byte <= 0x7e; }

// Result builders; each pairs its verdict with the boundary the verdict takes.
constexpr StructuralProbe validated(std::uint64_t end, std::string_view message) {
  return {std::nullopt, ProbeBoundary::exact(end), message, ProbeVerdict::Validated};
}
constexpr StructuralProbe boundary_with_errors(std::uint64_t end, std::string_view message) {
  return {std::nullopt, ProbeBoundary::exact(end), message, ProbeVerdict::BoundaryWithErrors};
}
constexpr StructuralProbe partially_validated(ProbeBoundary boundary, std::string_view message) {
  return {std::nullopt, boundary, message, ProbeVerdict::PartiallyValidated};
}
constexpr StructuralProbe truncated(std::uint64_t needs_at_least, std::string_view message) {
  return {std::nullopt, ProbeBoundary::needs_at_least(needs_at_least), message, ProbeVerdict::Truncated};
}
constexpr StructuralProbe invalid(std::optional<std::uint64_t> failure_offset, std::string_view message) {
  return {failure_offset, ProbeBoundary::none(), message, ProbeVerdict::Invalid};
}
constexpr StructuralProbe not_implemented(std::string_view message) {
  return {std::nullopt, ProbeBoundary::none(), message, ProbeVerdict::NotImplemented};
}

StructuralProbe walk_jpeg_markers(Bytes prefix);
StructuralProbe walk_png_chunks(Bytes prefix);
StructuralProbe walk_iso_bmff_boxes(std::string_view id, Bytes prefix);
StructuralProbe walk_riff_size(std::string_view id, Bytes prefix);
StructuralProbe walk_aiff_form(Bytes prefix);
StructuralProbe walk_mpeg_ts_packets(Bytes prefix);

}  // namespace holven::formats::walks
