// Transport-stream packet walk: once five coherent headers establish the
// packet layout, every further packet header in the prefix must stay
// plausible. The file's end cannot be told; only the prefix is vouched for.
#include "src/formats/mpeg_ts_sync.h"
#include "src/formats/probe_walks.h"

namespace holven::formats::walks {
namespace {

constexpr std::string_view kMissingSync = "missing repeated MPEG transport-stream packet synchronization";

StructuralProbe walk_synchronised(Bytes prefix, const MpegTsSync& sync) {
  const std::uint64_t len = prefix.size();
  for (std::uint64_t j = 0;; ++j) {
    if (j > (std::numeric_limits<std::uint64_t>::max() - sync.first_sync_offset) / sync.packet_size) {
      return invalid(std::nullopt, "MPEG transport-stream packet offset overflow");
    }
    const std::uint64_t header = sync.first_sync_offset + j * sync.packet_size;
    if (saturating_add(header, 4) > len) {
      return partially_validated(ProbeBoundary::validated_prefix(len / sync.packet_size * sync.packet_size),
                                 "validated repeated MPEG transport-stream packet headers in the bounded prefix");
    }
    if (!mpeg_ts_header_plausible(prefix, header)) {
      return invalid(header, "MPEG transport-stream packet synchronization was interrupted");
    }
  }
}

// Without five coherent headers: a plausible first header in a short prefix
// only needs more bytes; anything else has no synchronisation.
StructuralProbe judge_unsynchronised(Bytes prefix) {
  const std::uint64_t len = prefix.size();
  if (len < 4) return invalid(std::nullopt, kMissingSync);
  std::optional<std::uint64_t> needed;
  if (mpeg_ts_header_plausible(prefix, 0)) {
    needed = 0 + 4 * 188 + 4;
  } else if (len >= 8 && mpeg_ts_header_plausible(prefix, 4)) {
    needed = 4 + 4 * 192 + 4;
  }
  if (needed && len < *needed) return truncated(*needed, "MPEG transport stream ended before five coherent packet headers");
  return invalid(std::nullopt, kMissingSync);
}

}  // namespace

StructuralProbe walk_mpeg_ts_packets(Bytes prefix) {
  if (auto sync = mpeg_ts_packet_sync(prefix)) return walk_synchronised(prefix, *sync);
  return judge_unsynchronised(prefix);
}

}  // namespace holven::formats::walks
