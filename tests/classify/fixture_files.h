// Small real files of several formats, built byte by byte for the
// classification tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace holven::testing::fixtures {

// SOI, a baseline frame header, a scan header, `scan_bytes` zero bytes of
// entropy-coded data and EOI, then `trailing` bytes after it.
std::string jpeg(std::size_t scan_bytes = 16, std::string_view trailing = "");
// A 1x1 greyscale PNG whose chunks and CRCs close with IEND.
std::string png();
std::string gif();
// A RIFF/WEBP file whose size field closes the file.
std::string webp();
// A ZIP archive of stored entries with a closing central directory.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries);
// `packets` 188-byte transport-stream packets.
std::string mpeg_ts(std::size_t packets);
// An ftyp box with major brand `brand` and an 8-byte mdat box.
std::string iso_bmff(std::string_view brand);
std::string pdf();
// A little-endian TIFF header and an empty IFD.
std::string tiff();

}  // namespace holven::testing::fixtures
