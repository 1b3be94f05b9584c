#include "src/formats/mpeg_ts_sync.h"

#include <array>

namespace holven::formats {
namespace {

struct PacketLayout {
  std::uint64_t packet_size;
  std::uint64_t first_offset;
};

// Tried in this order; the first whose five headers hold decides.
constexpr std::array<PacketLayout, 3> kLayouts = {{{188, 0}, {192, 4}, {204, 0}}};
constexpr std::uint64_t kHeadersNeeded = 5;

// The prefix length a layout needs: its fifth header must fit whole.
constexpr std::uint64_t needed_length(const PacketLayout& layout) {
  return layout.first_offset + (kHeadersNeeded - 1) * layout.packet_size + 4;
}

bool layout_holds(std::span<const std::uint8_t> prefix, const PacketLayout& layout) {
  if (prefix.size() < needed_length(layout)) return false;
  for (std::uint64_t j = 0; j < kHeadersNeeded; ++j) {
    if (!mpeg_ts_header_plausible(prefix, layout.first_offset + j * layout.packet_size)) return false;
  }
  return true;
}

}  // namespace

bool mpeg_ts_header_plausible(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return bytes[offset] == 0x47 && bytes[offset + 1] < 0x80 && (bytes[offset + 3] & 0x30) != 0;
}

std::optional<MpegTsSync> mpeg_ts_packet_sync(std::span<const std::uint8_t> prefix) {
  for (const PacketLayout& layout : kLayouts) {
    if (layout_holds(prefix, layout)) return MpegTsSync{layout.packet_size, layout.first_offset, kMpegTsMatchScore};
  }
  return std::nullopt;
}

}  // namespace holven::formats
