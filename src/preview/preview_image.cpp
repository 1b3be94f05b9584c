/*
 * Decides from the complete bytes of a file whether an image of a known type is whole enough to
 * show, answering with nothing for yes and with the refusal's words for no. JPEG and PNG rest on
 * the registry's structural probe alone, WebP and AVIF must pass the probe and then a walk over
 * their chunks or boxes, and GIF and BMP are checked entirely here. One table, indexed by the enum
 * value, ties each type to its names and registry ids. No pixels are decoded; the walks follow
 * declared lengths and require them to fit the file.
 */
#include "src/preview/preview_image.h"

#include <algorithm>
#include <array>

#include "src/formats/registry.h"
#include "src/formats/structural_probe.h"

namespace holven::preview {
namespace {

using Bytes = std::span<const std::uint8_t>;

struct ImageTypeInfo {
  std::string_view label;
  std::string_view mime_type;
  std::string_view registry_id;  // the entry that is probed; empty when checked here
  std::string_view matched_id;   // the registry id whose match selects the type
};

// In PreviewImageType order.
constexpr std::array<ImageTypeInfo, 6> kImageTypes = {{
    {"JPEG", "image/jpeg", "jpeg", "jpeg"},
    {"PNG", "image/png", "png", "png"},
    {"GIF", "image/gif", "", "gif"},
    {"WebP", "image/webp", "webp", "webp"},
    {"BMP", "image/bmp", "", ""},
    {"AVIF", "image/avif", "avif", "avif"},
}};

// The index is not checked: the table must have one entry per enum value, in the same order.
// image_type_for_registry_id relies on that order too when it casts an index back.
const ImageTypeInfo& info(PreviewImageType type) { return kImageTypes[static_cast<std::size_t>(type)]; }

constexpr std::string_view kAbsentFromRegistry = "the detected image format is absent from the registry";
constexpr std::string_view kWebpNoBitstream = "WebP container has no complete image bitstream chunk";
constexpr std::string_view kAvifIncomplete = "AVIF container lacks complete metadata/media boxes";
constexpr std::string_view kGifInvalid = "GIF block structure is incomplete or invalid";
constexpr std::string_view kBmpInvalid = "BMP header or declared bounds are invalid";

// These readers do not check bounds; each caller must first make sure that the bytes exist. tag_at
// does its own check.
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
bool tag_at(Bytes b, std::size_t at, std::string_view tag) {
  // Written as a subtraction after the first test, so that a large offset cannot wrap around.
  if (at > b.size() || b.size() - at < tag.size()) return false;
  return std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char t, std::uint8_t x) { return static_cast<std::uint8_t>(t) == x; });
}

// Runs the registry probe of `id`; none when it ends as `expected` at the
// file's length, else the refusal message.
std::optional<std::string> probe_refusal(std::string_view id, Bytes bytes, formats::ProbeVerdict expected,
                                         formats::ProbeBoundary::Kind boundary) {
  const formats::FormatDescriptor* format = formats::find_format_by_id(id);
  if (format == nullptr) return std::string(kAbsentFromRegistry);
  const formats::StructuralProbe probe = formats::probe_structure(*format, bytes);
  // The boundary must equal the file length, so the right verdict is not enough: a 1000-byte file
  // whose probe ends at 990 is refused.
  if (probe.verdict == expected && probe.boundary == formats::ProbeBoundary{boundary, bytes.size()}) {
    return std::nullopt;
  }
  return std::string(probe.message);
}

// --- WebP: the chunks after the RIFF header close at the end and carry a bitstream.

bool complete_bitstream_chunk(Bytes b, std::size_t at, std::uint32_t size) {
  // The caller has already checked that the declared payload lies inside the file, so comparing
  // the size is enough. The space in "VP8 " is part of the four-byte tag.
  return (tag_at(b, at, "VP8X") && size == 10) || (tag_at(b, at, "VP8L") && size >= 5) ||
         (tag_at(b, at, "VP8 ") && size >= 10);
}

bool webp_chunks_valid(Bytes b) {
  const std::size_t n = b.size();
  // 20 bytes are the 12-byte RIFF header and one 8-byte chunk header.
  if (n < 20 || !tag_at(b, 0, "RIFF") || !tag_at(b, 8, "WEBP")) return false;
  bool bitstream = false;
  std::size_t at = 12;
  while (at < n) {
    if (n - at < 8) return false;
    const std::uint32_t size = le32(b, at + 4);
    if (n - at - 8 < size) return false;
    bitstream = bitstream || complete_bitstream_chunk(b, at, size);
    // Chunks are padded to an even length: a payload of 11 bytes advances 8 + 11 + 1 = 20. If that
    // last pad byte is absent, `at` ends at n + 1 and the final comparison refuses the file.
    at += 8 + std::size_t{size} + (size & 1);
  }
  return at == n && bitstream;
}

// --- AVIF: the top-level boxes close at the end with metadata and media.

bool avif_boxes_complete(Bytes b) {
  const std::size_t n = b.size();
  bool metadata = false;
  bool media = false;
  std::size_t at = 0;
  while (at < n) {
    if (n - at < 8) return false;
    const std::uint32_t size = be32(b, at);
    // A box size counts its own 8-byte header, so the lower limit also guarantees that the walk
    // advances. The special sizes 0 (to the end of the file) and 1 (64-bit size follows) are
    // refused with it.
    if (size < 8 || size > n - at) return false;
    metadata = metadata || tag_at(b, at + 4, "meta") || tag_at(b, at + 4, "moov");
    media = media || tag_at(b, at + 4, "mdat");
    at += size;
  }
  return metadata && media;
}

// --- GIF: blocks from the header to a final trailer, with at least one image.

std::size_t colour_table_size(std::uint8_t packed) {
  // The top bit says whether a table follows, the low three bits its size: 0x80 gives 2 colours
  // and 6 bytes, 0x87 gives 256 colours and 768 bytes.
  return (packed & 0x80) != 0 ? 3 * (std::size_t{2} << (packed & 0x07)) : 0;
}

// Skips data sub-blocks up to and including the zero terminator.
bool skip_sub_blocks(Bytes b, std::size_t& at) {
  // Moves the caller's position: from the bytes 02 AA BB 00 it advances 4. After a failure the
  // position means nothing.
  for (;;) {
    if (at >= b.size()) return false;
    const std::size_t length = b[at++];
    if (length == 0) return true;
    if (b.size() - at < length) return false;
    at += length;
  }
}

bool skip_image(Bytes b, std::size_t& at) {
  const std::size_t n = b.size();
  // `at` stands on the 0x2c byte, and the descriptor is 10 bytes with it: width at 5, height at 7,
  // packed flags at 9.
  if (n - at < 10 || le16(b, at + 5) == 0 || le16(b, at + 7) == 0) return false;
  const std::size_t table = colour_table_size(b[at + 9]);
  at += 10;
  // Equality fails too, because the code-size byte read next must exist after the table.
  if (n - at <= table) return false;
  at += table;
  const std::uint8_t lzw_minimum = b[at++];
  if (lzw_minimum < 2 || lzw_minimum > 12) return false;
  return skip_sub_blocks(b, at);
}

bool gif_blocks_valid(Bytes b) {
  const std::size_t n = b.size();
  if (n < 14 || !(tag_at(b, 0, "GIF87a") || tag_at(b, 0, "GIF89a"))) return false;
  if (le16(b, 6) == 0 || le16(b, 8) == 0) return false;
  // The colour table may reach past the end; the loop is then never entered and the file is
  // refused.
  std::size_t at = 13 + colour_table_size(b[10]);
  std::size_t images = 0;
  while (at < n) {
    const std::uint8_t block = b[at];
    // The trailer must be the very last byte, so data appended to a GIF refuses it.
    if (block == 0x3b) return images > 0 && at == n - 1;
    if (block == 0x21) {
      if (n - at < 2) return false;
      // Steps over the introducer and the label. Every extension, whatever its label, is then
      // skipped as a chain of sub-blocks.
      at += 2;
      if (!skip_sub_blocks(b, at)) return false;
    } else if (block == 0x2c) {
      if (!skip_image(b, at)) return false;
      ++images;
    } else {
      return false;
    }
  }
  return false;
}

// --- BMP: the file header's declared bounds and the info header's fields.

bool bmp_header_valid(Bytes b) {
  const std::uint64_t n = b.size();
  // 26 bytes are the 14-byte file header and the smallest, 12-byte info header. The declared file
  // size must equal the real one.
  if (n < 26 || !tag_at(b, 0, "BM") || le32(b, 2) != n) return false;
  const std::uint64_t pixels = le32(b, 10);
  const std::uint64_t header = le32(b, 14);
  // In 64 bits the sum cannot wrap. Pixel data must start after both headers: with a 40-byte info
  // header, at 54 or later. Since it must also start inside the file, the reads below up to offset
  // 29 are within bounds.
  if (pixels >= n || header < 12 || pixels < 14 + header) return false;
  if (header == 12) return le16(b, 18) != 0 && le16(b, 20) != 0 && le16(b, 22) == 1;
  if (header < 40) return false;
  // Read as signed: a negative height marks rows stored top-down and is accepted, a negative width
  // is not.
  const auto width = static_cast<std::int32_t>(le32(b, 18));
  const auto height = static_cast<std::int32_t>(le32(b, 22));
  const std::uint32_t bits = le16(b, 28);
  const bool bits_ok = bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  return width > 0 && height != 0 && le16(b, 26) == 1 && bits_ok;
}

std::optional<std::string> refuse_unless(bool valid, std::string_view message) {
  return valid ? std::nullopt : std::optional<std::string>(message);
}

}  // namespace

std::string_view image_type_label(PreviewImageType type) { return info(type).label; }
std::string_view image_type_mime_type(PreviewImageType type) { return info(type).mime_type; }

std::optional<PreviewImageType> image_type_for_registry_id(std::string_view id) {
  for (std::size_t i = 0; i < kImageTypes.size(); ++i) {
    // BMP's matched_id is empty, so without the first test an empty id would select BMP.
    if (!id.empty() && kImageTypes[i].matched_id == id) return static_cast<PreviewImageType>(i);
  }
  return std::nullopt;
}

std::optional<std::string> validate_preview_image(PreviewImageType type, Bytes bytes) {
  using formats::ProbeVerdict;
  using Kind = formats::ProbeBoundary::Kind;
  switch (type) {
    case PreviewImageType::Jpeg:
    case PreviewImageType::Png:
      return probe_refusal(info(type).registry_id, bytes, ProbeVerdict::Validated, Kind::Exact);
    case PreviewImageType::WebP:
      // The probe goes first, so its message wins over the one of the chunk walk.
      if (auto refusal = probe_refusal("webp", bytes, ProbeVerdict::Validated, Kind::Exact)) return refusal;
      return refuse_unless(webp_chunks_valid(bytes), kWebpNoBitstream);
    case PreviewImageType::Avif:
      // For AVIF the accepted verdict is only a partial one, so the box walk afterwards must still
      // find both metadata and media.
      if (auto refusal = probe_refusal("avif", bytes, ProbeVerdict::PartiallyValidated, Kind::ValidatedPrefix)) {
        return refusal;
      }
      return refuse_unless(avif_boxes_complete(bytes), kAvifIncomplete);
    case PreviewImageType::Gif:
      return refuse_unless(gif_blocks_valid(bytes), kGifInvalid);
    case PreviewImageType::Bmp:
      return refuse_unless(bmp_header_valid(bytes), kBmpInvalid);
  }
  // Reached only by a value outside the enum, which must end in a refusal because an empty result
  // means the image is accepted.
  return std::string(kBmpInvalid);
}

}  // namespace holven::preview
