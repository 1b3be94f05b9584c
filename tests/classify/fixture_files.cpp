/*
 * Assembles the sample files in memory from their headers, sizes and checksums, so that the tests
 * need no binary files on disk. The helpers append integers in the byte order of each format:
 * big-endian for PNG and ISO boxes, little-endian for RIFF and ZIP. CRCs come from zlib. Literals
 * with zero bytes are given an explicit length, because a string built from the bare literal would
 * end at the first zero.
 */
#include "tests/classify/fixture_files.h"

#include <zlib.h>

namespace holven::testing::fixtures {
namespace {

// Appends the highest byte first; the cast to char keeps the low eight bits of each shifted value.
void be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void le16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The length counts the data alone, but the CRC covers type and data together, which is why the
// two are joined first.
void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  be32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type) + std::string(data);
  out += typed;
  be32(out, crc_of(typed));
}

}  // namespace

// With the defaults this gives 2 + 13 + 10 + 16 + 2 = 43 bytes. The scan data is all zeros and so
// cannot contain a 0xff that would read as a marker.
std::string jpeg(std::size_t scan_bytes, std::string_view trailing) {
  std::string out("\xff\xd8", 2);
  out += std::string("\xff\xc0\x00\x0b\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13);
  out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
  out += std::string(scan_bytes, '\0');
  out += std::string("\xff\xd9", 2);
  out += trailing;
  return out;
}

std::string png() {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  png_chunk(out, "IHDR", std::string("\x00\x00\x00\x01\x00\x00\x00\x01\x08\x00\x00\x00\x00", 13));
  png_chunk(out, "IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
  png_chunk(out, "IEND", "");
  return out;
}

std::string gif() { return std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14); }

std::string webp() {
  std::string out = "RIFF";
  // Counts everything after this field: 4 for WEBP, 4 for VP8L, 4 for the chunk size and 4 of
  // payload make 16, in a file of 24 bytes.
  le32(out, 16);
  out += "WEBPVP8L";
  le32(out, 4);
  out += std::string("\x2f\x00\x00\x00", 4);
  return out;
}

// Local entries and the central directory grow side by side in one pass and are joined at the end.
std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string local, central;
  for (const auto& [name, data] : entries) {
    // Taken before the entry is appended, since the central directory must point to the start of
    // its local header.
    std::uint32_t offset = static_cast<std::uint32_t>(local.size());
    std::uint32_t crc = crc_of(data);
    local += "PK\x03\x04";
    le16(local, 20), le16(local, 0), le16(local, 0), le16(local, 0), le16(local, 0);
    // Entries are stored without compression, so both size fields hold the same value.
    le32(local, crc), le32(local, static_cast<std::uint32_t>(data.size()));
    le32(local, static_cast<std::uint32_t>(data.size()));
    le16(local, static_cast<std::uint32_t>(name.size())), le16(local, 0);
    local += name + data;
    central += "PK\x01\x02";
    le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
    le32(central, crc), le32(central, static_cast<std::uint32_t>(data.size()));
    le32(central, static_cast<std::uint32_t>(data.size()));
    le16(central, static_cast<std::uint32_t>(name.size())), le16(central, 0), le16(central, 0);
    le16(central, 0), le16(central, 0), le32(central, 0), le32(central, offset);
    central += name;
  }
  std::string out = local + central + "PK\x05\x06";
  le16(out, 0), le16(out, 0);
  le16(out, static_cast<std::uint32_t>(entries.size())), le16(out, static_cast<std::uint32_t>(entries.size()));
  // The directory follows the local entries directly, so its offset equals their total length.
  le32(out, static_cast<std::uint32_t>(central.size())), le32(out, static_cast<std::uint32_t>(local.size()));
  le16(out, 0);
  return out;
}

std::string mpeg_ts(std::size_t packets) {
  std::string out;
  for (std::size_t i = 0; i < packets; ++i) {
    std::string packet(188, '\xff');
    // Each packet starts with the sync byte 0x47, which puts one at every multiple of 188.
    packet[0] = 0x47, packet[1] = 0x00, packet[2] = 0x11, packet[3] = 0x10;
    out += packet;
  }
  return out;
}

// The brand has to be four characters long, because the box size is fixed: 4 + 4 + 4 + 4 + 4 = 20.
std::string iso_bmff(std::string_view brand) {
  std::string out;
  be32(out, 20);
  out += "ftyp" + std::string(brand) + std::string("\x00\x00\x02\x00", 4) + std::string(brand);
  be32(out, 16);
  out += "mdat" + std::string(8, '\x01');
  return out;
}

std::string pdf() { return "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"; }

std::string tiff() { return std::string("II*\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14); }

}  // namespace holven::testing::fixtures
