// Byte builders for the formats tests: the smallest well-formed files of each
// container family, written by the tests themselves so that every field the
// walks read is under the test's control.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace holven::formats::fixtures {

using Bytes = std::vector<std::uint8_t>;

// Taking int lets a list mix character literals, hex values and run-time ints without narrowing
// errors; each value is cut to its low 8 bits.
inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// A literal passed here ends at its first NUL, because string_view measures it that way; lit below
// keeps embedded zeros.
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A string literal's bytes, embedded zeros included (without the final NUL).
template <std::size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the final NUL, so "a\0b" has N = 4 and gives 3 bytes.
  return Bytes(s, s + N - 1);
}
inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// out and more must be different vectors, since inserting a vector's own range into itself is
// undefined.
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view more) { out.insert(out.end(), more.begin(), more.end()); }
// Keeps the low 16 bits and drops the rest: 0x1234 becomes 12 34, and 0x51234 does too.
inline void put_be16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(Bytes& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xffff);
}
inline void put_le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, the reverse of put_be32: 0x01020304 becomes 04 03 02 01.
inline void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v & 0xffff);
  put_le16(out, v >> 16);
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) append(out, p);
  return out;
}

// --- PNG

inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  // The length field counts the data alone, while the CRC covers type and data. The type must have
  // four characters, as the CRC call reads exactly four bytes from it.
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  append(out, type);
  append(out, data);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib treats a null buffer as a request for the initial value, so skip empty data.
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}
inline Bytes png_ihdr(std::uint32_t w, std::uint32_t h, int depth, int colour, int interlace = 0) {
  Bytes d;
  put_be32(d, w);
  put_be32(d, h);
  // Compression and filter method are 0. With the two dimensions this makes 13 data bytes, so the
  // whole chunk takes 25.
  append(d, bytes({depth, colour, 0, 0, interlace}));
  return png_chunk("IHDR", d);
}
inline Bytes png_signature() { return bytes({0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a}); }
// The compressed scan line of a 1x1 8-bit grey image.
inline Bytes png_idat() {
  // Filter type 0 for the line, then its single grey sample.
  const Bytes raw = bytes({0x00, 0x7f});
  Bytes packed(64);
  // compress reads size as the buffer's capacity and overwrites it with the packed length, so the
  // resize below drops the unused rest of the 64 bytes.
  uLongf size = packed.size();
  compress(packed.data(), &size, raw.data(), raw.size());
  packed.resize(size);
  return png_chunk("IDAT", packed);
}
inline Bytes png_iend() { return png_chunk("IEND", {}); }
inline Bytes minimal_png() { return concat({png_signature(), png_ihdr(1, 1, 8, 0), png_idat(), png_iend()}); }

// --- JPEG

inline Bytes jpeg_segment(int marker, const Bytes& payload) {
  Bytes out = bytes({0xff, marker});
  // The length counts its own two bytes but not the marker: a 9-byte payload is declared as 11.
  put_be16(out, static_cast<std::uint32_t>(payload.size() + 2));
  append(out, payload);
  return out;
}
// 8-bit precision, height 1, width 1 and one component with id 1; the scan header below refers to
// that id.
inline Bytes jpeg_frame_header() { return jpeg_segment(0xc0, bytes({8, 0, 1, 0, 1, 1, 1, 0x11, 0})); }
inline Bytes jpeg_scan_header() { return jpeg_segment(0xda, bytes({1, 1, 0, 0, 0x3f, 0})); }
inline Bytes jpeg_soi() { return bytes({0xff, 0xd8}); }
inline Bytes jpeg_eoi() { return bytes({0xff, 0xd9}); }
// SOI, APP0, DQT-like filler, SOF0, SOS, entropy data with stuffing and a restart, EOI.
inline Bytes minimal_jpeg() {
  // In the scan data, ff 00 is an escaped ff byte and ff d3 a restart marker. Neither ends the
  // scan, so a walk has to pass both before it reaches the real ff d9.
  return concat({jpeg_soi(), jpeg_segment(0xe0, bytes({'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0})), jpeg_frame_header(),
                 jpeg_segment(0xc4, bytes({0, 1})), jpeg_scan_header(), bytes({0x12, 0xff, 0x00, 0x34, 0xff, 0xd3, 0x56}),
                 jpeg_eoi()});
}

// --- ISO BMFF

inline Bytes iso_box(std::string_view type, const Bytes& payload) {
  Bytes out;
  // The size includes the 8 header bytes, so an 8-byte payload is declared as 16. The type must be
  // four characters for that sum to hold.
  put_be32(out, static_cast<std::uint32_t>(payload.size() + 8));
  append(out, type);
  append(out, payload);
  return out;
}
inline Bytes ftyp(std::string_view major, std::initializer_list<std::string_view> compatible = {}) {
  // Major brand, a zero minor version, then the compatible brands. "avif" with one compatible
  // brand has a 12-byte payload and forms a 20-byte box.
  Bytes payload = text(major);
  append(payload, bytes({0, 0, 0, 0}));
  for (std::string_view b : compatible) append(payload, b);
  return iso_box("ftyp", payload);
}

// --- RIFF / AIFF

inline Bytes riff(std::string_view form, const Bytes& body, std::string_view magic = "RIFF") {
  Bytes out = text(magic);
  // Counts the form type and the body, but not the magic or the size field itself.
  put_le32(out, static_cast<std::uint32_t>(body.size() + 4));
  append(out, form);
  append(out, body);
  return out;
}
inline Bytes riff_chunk(std::string_view id, const Bytes& data) {
  Bytes out = text(id);
  put_le32(out, static_cast<std::uint32_t>(data.size()));
  append(out, data);
  // Chunks are padded to an even length, and the size field leaves the pad out: 5 data bytes are
  // declared as 5 and occupy 6.
  if (data.size() % 2 == 1) out.push_back(0);
  return out;
}
inline Bytes aiff(std::string_view form, const Bytes& body) {
  Bytes out = text("FORM");
  // Same count as in riff, but IFF stores it in big-endian order.
  put_be32(out, static_cast<std::uint32_t>(body.size() + 4));
  append(out, form);
  append(out, body);
  return out;
}

// --- MPEG transport stream

// `count` packets of `size` bytes whose headers sit `lead` bytes into each packet.
inline Bytes ts_packets(int count, int size = 188, int lead = 0) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    // The 0xff fill contains no stray 0x47 that could pass for a sync byte. The header carries
    // packet identifier 0x100 and a payload-only flag; lead + 4 must not exceed size. Size 192
    // with lead 4 gives the variant with four extra bytes before each packet.
    Bytes packet(static_cast<std::size_t>(size), 0xff);
    packet[lead] = 0x47;
    packet[lead + 1] = 0x01;
    packet[lead + 2] = 0x00;
    packet[lead + 3] = 0x10;
    append(out, packet);
  }
  return out;
}

// --- ZIP (stored entries)

struct ZipEntry {
  std::string name;
  std::string data;
};

inline Bytes zip_archive(std::initializer_list<ZipEntry> entries) {
  Bytes out;
  Bytes central;
  for (const ZipEntry& e : entries) {
    // Taken before the header is appended, because the central entry must point at the local
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // An empty std::string still has a non-null data pointer, so the guard needed in png_chunk is
    // not needed here, and the CRC of empty data comes out as 0.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    append(out, bytes({0x50, 0x4b, 0x03, 0x04}));
    // Version 20, then flags, method, time and date, all zero. Method 0 means stored, which is why
    // both size fields below hold the same number.
    put_le16(out, 20), put_le16(out, 0), put_le16(out, 0), put_le16(out, 0), put_le16(out, 0);
    put_le32(out, crc), put_le32(out, static_cast<std::uint32_t>(e.data.size()));
    put_le32(out, static_cast<std::uint32_t>(e.data.size()));
    put_le16(out, static_cast<std::uint32_t>(e.name.size())), put_le16(out, 0);
    append(out, e.name);
    append(out, e.data);
    append(central, bytes({0x50, 0x4b, 0x01, 0x02}));
    put_le16(central, 20), put_le16(central, 20), put_le16(central, 0), put_le16(central, 0);
    put_le16(central, 0), put_le16(central, 0);
    put_le32(central, crc), put_le32(central, static_cast<std::uint32_t>(e.data.size()));
    put_le32(central, static_cast<std::uint32_t>(e.data.size()));
    put_le16(central, static_cast<std::uint32_t>(e.name.size())), put_le16(central, 0), put_le16(central, 0);
    put_le16(central, 0), put_le16(central, 0), put_le32(central, 0), put_le32(central, offset);
    append(central, e.name);
  }
  // Read before the directory is appended; afterwards out.size() would give its end.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  append(out, central);
  append(out, bytes({0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0}));
  // The entry count appears twice, for this disk and for the whole archive. With no entries, the
  // output is just this 22-byte end record.
  put_le16(out, static_cast<std::uint32_t>(entries.size())), put_le16(out, static_cast<std::uint32_t>(entries.size()));
  put_le32(out, static_cast<std::uint32_t>(central.size())), put_le32(out, directory_offset);
  put_le16(out, 0);
  return out;
}

}  // namespace holven::formats::fixtures
