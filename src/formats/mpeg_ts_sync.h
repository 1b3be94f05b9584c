// The MPEG transport-stream packet rule: five consecutive plausible packet
// headers in one of three layouts. Shared by signature matching (the only
// content rule of a RepeatedStructure entry) and the transport-stream probe.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace holven::formats {

struct MpegTsSync {
  std::uint64_t packet_size = 0;        // 188, 192 or 204
  std::uint64_t first_sync_offset = 0;  // 4 for 192-byte packets, else 0
  std::uint64_t score = 20;

  bool operator==(const MpegTsSync&) const = default;
};

inline constexpr std::uint64_t kMpegTsMatchScore = 20;

// A header at `offset` is plausible when byte 0 is 0x47, the transport-error
// bit of byte 1 is clear and the adaptation-field control of byte 3 is not 00.
// REQUIRES: offset + 4 <= bytes.size()
bool mpeg_ts_header_plausible(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Tries 188-byte packets from 0 (prefix >= 756 bytes), else 192-byte packets
// from 4 (>= 776), else 204-byte packets from 0 (>= 820); the first layout
// whose five headers are plausible decides. None otherwise.
std::optional<MpegTsSync> mpeg_ts_packet_sync(std::span<const std::uint8_t> prefix);

}  // namespace holven::formats
