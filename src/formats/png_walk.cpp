// PNG chunk walk: every chunk's header, length and CRC-32 are checked in order
// up to IEND. A CRC mismatch, image data split by another chunk or a palette
// image without a palette still reach IEND but do not validate.
#include <zlib.h>

#include <algorithm>

#include "src/formats/probe_walks.h"

namespace holven::formats::walks {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};

bool ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// Sample depths PNG permits for each colour type. Palette indexes (type 3) stop at 8 bits, and an
// unknown colour type fails at every depth.
bool bit_depth_allowed(std::uint8_t colour_type, std::uint8_t depth) {
  switch (colour_type) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 2: return depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// The CRC covers the type and the data but not the length field, so it starts at p + 4. The caller
// must already know that the whole chunk lies in the prefix.
std::uint32_t chunk_crc(Bytes prefix, std::uint64_t p, std::uint64_t n) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, prefix.data() + p + 4, 4);
  // A null buffer would make zlib return its initial value, so skip empty data.
  if (n != 0) crc = crc32_z(crc, prefix.data() + p + 8, static_cast<z_size_t>(n));
  return static_cast<std::uint32_t>(crc);
}

struct PngWalk {
  Bytes prefix;
  std::uint64_t len = prefix.size();
  std::uint64_t chunk_count = 0;
  std::uint8_t colour_type = 0;
  bool palette_seen = false;
  bool image_data_seen = false;
  // Set by an ancillary chunk after the first IDAT. It does no harm unless another IDAT follows,
  // so a text chunk between the last IDAT and IEND still validates.
  bool ancillary_after_image_data = false;
  // Once set it stays set: the walk goes on to find the end, but the result can no longer be
  // validated.
  bool defect = false;

  // Reads up to p + 20, so the caller must first have checked that the length is 13 and the chunk
  // fits. Width and height must be nonzero, compression and filter methods 0, and interlace 0 or
  // 1.
  bool ihdr_fields_valid(std::uint64_t p) const {
    const std::uint8_t depth = prefix[p + 16];
    const std::uint8_t colour = prefix[p + 17];
    return be32(prefix, p + 8) != 0 && be32(prefix, p + 12) != 0 && prefix[p + 18] == 0 && prefix[p + 19] == 0 &&
           prefix[p + 20] <= 1 && bit_depth_allowed(colour, depth);
  }

  // A palette has 1 to 256 entries of three bytes, hence the 768 limit. It must come once, before
  // image data, and greyscale types 0 and 4 may not have one.
  bool palette_invalid(std::uint64_t n) const {
    return palette_seen || image_data_seen || n == 0 || n > 768 || n % 3 != 0 || colour_type == 0 || colour_type == 4;
  }

  // Applies the rules of one chunk type; returns a failure or nothing.
  std::optional<StructuralProbe> check_type(std::uint64_t p, std::string_view type, std::uint64_t n) {
    if (type == "IHDR") {
      if (chunk_count != 0 || n != 13) return invalid(p, "duplicate or malformed PNG IHDR");
      if (!ihdr_fields_valid(p)) return invalid(p, "invalid PNG IHDR fields");
      colour_type = prefix[p + 17];
    } else if (type == "PLTE") {
      if (palette_invalid(n)) return invalid(p, "invalid PNG palette placement or length");
      palette_seen = true;
    } else if (type == "IDAT") {
      // An earlier ancillary chunk means the image data is split, which spoils validation without
      // stopping the walk.
      defect = defect || ancillary_after_image_data;
      image_data_seen = true;
    } else if (type == "IEND") {
      // closes the walk below
    } else if (type[0] >= 'A' && type[0] <= 'Z') {
      // An uppercase first letter marks a chunk a decoder must understand, so an unknown one ends
      // the walk. Lowercase ones are skipped.
      return invalid(p, "unknown critical PNG chunk");
    } else if (image_data_seen) {
      ancillary_after_image_data = true;
    }
    return std::nullopt;
  }

  StructuralProbe close_at_iend(std::uint64_t n, std::uint64_t end) const {
    const bool palette_ok = colour_type != 3 || palette_seen;
    // The palette can only be judged here, since its absence is certain only once all chunks have
    // been read.
    if (n == 0 && image_data_seen && !defect && palette_ok) {
      return validated(end, "PNG chunks and CRCs close with IEND");
    }
    return boundary_with_errors(end, "PNG boundary found but structural or CRC checks failed");
  }

  StructuralProbe run() {
    if (len < 8 || !std::equal(kPngSignature, kPngSignature + 8, prefix.begin())) {
      return invalid(std::nullopt, "missing PNG signature");
    }
    // The loop ends only by returning. Each pass moves p on by at least 12 bytes, so a finite
    // prefix is always used up.
    for (std::uint64_t p = 8;;) {
      if (saturating_add(p, 8) > len) return truncated(p + 8, "truncated PNG chunk header");
      for (std::uint64_t t = p + 4; t < p + 8; ++t) {
        if (!ascii_letter(prefix[t])) return invalid(p, "invalid PNG chunk type");
      }
      const std::string_view type(reinterpret_cast<const char*>(prefix.data() + p + 4), 4);
      const std::uint64_t n = be32(prefix, p);
      // The 12 bytes are length, type and CRC. An IHDR at 8 with 13 data bytes ends at 8 + 12 + 13
      // = 33.
      const std::uint64_t end = saturating_add(saturating_add(p, 12), n);
      if (end == std::numeric_limits<std::uint64_t>::max()) return invalid(std::nullopt, "PNG boundary overflow");
      // Must precede check_type and chunk_crc, which read the chunk's data without bounds tests of
      // their own.
      if (end > len) return truncated(end, "PNG chunk exceeds available bytes");
      if (chunk_count == 0 && (type != "IHDR" || n != 13)) return invalid(p, "PNG does not begin with a valid IHDR");
      if (auto failure = check_type(p, type, n)) return *failure;
      // A mismatch is only recorded, so a damaged picture still yields its end offset.
      if (chunk_crc(prefix, p, n) != be32(prefix, p + 8 + n)) defect = true;
      // Counted after check_type, which relies on zero to recognise the first IHDR.
      ++chunk_count;
      if (type == "IEND") return close_at_iend(n, end);
      p = end;
    }
  }
};

}  // namespace

StructuralProbe walk_png_chunks(Bytes prefix) { return PngWalk{prefix}.run(); }

}  // namespace holven::formats::walks
