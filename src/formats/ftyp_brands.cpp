/*
 * Decides whether an ftyp box suits a registry entry by comparing four-byte brands.
 * ftyp_brands_acceptable cuts the payload out of the box, checks its shape and picks the brand
 * list for the id; the lookups then scan the major brand and the compatible ones.
 */
#include "src/formats/ftyp_brands.h"

#include <algorithm>

namespace holven::formats {
namespace {

bool brand_at(std::span<const std::uint8_t> payload, std::size_t at, std::string_view brand) {
  // The length test also bounds the read: callers guarantee only four bytes from `at`.
  return brand.size() == 4 && std::equal(brand.begin(), brand.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                                         [](char b, std::uint8_t p) { return static_cast<std::uint8_t>(b) == p; });
}

bool well_formed(std::span<const std::uint8_t> payload) { return payload.size() >= 8 && payload.size() % 4 == 0; }

}  // namespace

bool ftyp_has_brand(std::span<const std::uint8_t> payload, std::string_view brand) {
  if (!well_formed(payload)) return false;
  if (brand_at(payload, 0, brand)) return true;
  // Starts at 8 because bytes 4 to 7 hold the minor version, which must not match as a brand. A
  // 16-byte payload is compared at 0, 8 and 12.
  for (std::size_t at = 8; at + 4 <= payload.size(); at += 4) {
    if (brand_at(payload, at, brand)) return true;
  }
  return false;
}

bool ftyp_has_any_brand(std::span<const std::uint8_t> payload, std::initializer_list<std::string_view> brands) {
  return std::any_of(brands.begin(), brands.end(), [&](std::string_view b) { return ftyp_has_brand(payload, b); });
}

bool ftyp_brands_acceptable(std::string_view id, std::span<const std::uint8_t> box, std::uint64_t box_size,
                            std::uint64_t header_size) {
  const std::uint64_t available = std::min<std::uint64_t>(box_size, box.size());
  // Without this test the unsigned subtraction below would wrap. With box_size 24, 20 bytes held
  // and a header of 8, the payload is 12 bytes.
  if (available < header_size) return false;
  const auto payload = box.subspan(header_size, available - header_size);
  if (!well_formed(payload)) return false;
  if (id == "avif") return ftyp_has_any_brand(payload, {"avif", "avis"});
  if (id == "heif") return ftyp_has_any_brand(payload, {"heic", "heix", "hevc", "hevx", "mif1", "msf1"});
  if (id == "motion-jpeg-2000") return ftyp_has_any_brand(payload, {"mjp2", "mj2s"});
  if (id == "canon-cr3") return ftyp_has_brand(payload, "crx ");
  return std::all_of(payload.begin(), payload.begin() + 4, [](std::uint8_t b) { return b >= 0x20 && b <= 0x7e; });
}

}  // namespace holven::formats
