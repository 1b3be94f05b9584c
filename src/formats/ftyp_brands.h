// The brand rule of an ISO BMFF "ftyp" box: which major and compatible brands
// a registry entry accepts. The payload (after the box header) must be at
// least 8 bytes and a multiple of 4: major brand, minor version, then
// compatible brands. Pure; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace holven::formats {

// True when `brand` (4 bytes) is the major brand or a compatible brand of the
// well-formed ftyp `payload`.
bool ftyp_has_brand(std::span<const std::uint8_t> payload, std::string_view brand);
bool ftyp_has_any_brand(std::span<const std::uint8_t> payload, std::initializer_list<std::string_view> brands);

// The brand rule for descriptor `id`, on an ftyp box whose bytes start at
// `box` (at least `box_size` of them available, or fewer: the payload is
// clamped to what `box` holds). avif: "avif" or "avis"; heif: any of heic,
// heix, hevc, hevx, mif1, msf1; motion-jpeg-2000: "mjp2" or "mj2s";
// canon-cr3: "crx "; any other id: a printable-ASCII major brand.
bool ftyp_brands_acceptable(std::string_view id, std::span<const std::uint8_t> box, std::uint64_t box_size,
                            std::uint64_t header_size);

}  // namespace holven::formats
