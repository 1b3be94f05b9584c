// JPEG marker walk: segments are skipped by their lengths, entropy-coded data
// after a scan header is stepped through byte by byte, and the walk closes at
// EOI. A frame header (SOFn) and a scan header (SOS) must both be seen for the
// image to count as validated.
#include "src/formats/probe_walks.h"

namespace holven::formats::walks {
namespace {

constexpr std::string_view kEndedBeforeEoi = "JPEG ended before EOI";

struct JpegWalk {
  Bytes prefix;
  std::uint64_t len = prefix.size();
  std::uint64_t p = 2;
  bool in_scan = false;
  bool frame_seen = false;
  bool scan_seen = false;

  // What one step decided: keep walking, or the final result.
  std::optional<StructuralProbe> result;

  void finish(StructuralProbe probe) { result = probe; }

  void end_of_image(std::uint64_t end) {
    if (frame_seen && scan_seen) {
      finish(validated(end, "JPEG frame and scan structures close with EOI"));
    } else {
      finish(boundary_with_errors(end, "JPEG EOI found, but a frame or scan header is missing"));
    }
  }

  void check_not_past_end() {
    if (!result && p >= len) finish(truncated(p, kEndedBeforeEoi));
  }

  static bool is_restart(std::uint8_t code) { return code >= 0xd0 && code <= 0xd7; }
  static bool is_frame_header(std::uint8_t code) {
    return code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc;
  }

  // One step inside entropy-coded data.
  void step_in_scan() {
    if (prefix[p] != 0xff) {
      p += 1;
    } else if (p + 1 == len) {
      return finish(truncated(p + 2, "truncated JPEG entropy marker"));
    } else {
      const std::uint8_t next = prefix[p + 1];
      if (next == 0x00 || is_restart(next)) {
        p += 2;
      } else if (next == 0xff) {
        p += 1;
      } else if (next == 0xd9) {
        return end_of_image(p + 2);
      } else {
        return read_marker();
      }
    }
    check_not_past_end();
  }

  // A marker at p (prefix[p] is FF).
  void read_marker() {
    std::uint64_t c = p;
    while (c < len && prefix[c] == 0xff) ++c;
    if (c == len) return finish(truncated(len + 1, "truncated JPEG marker"));
    const std::uint8_t code = prefix[c];
    if (code == 0x01 || is_restart(code)) {
      in_scan = false;
      p = c + 1;
      return check_not_past_end();
    }
    if (code == 0xd8) return finish(invalid(c, "duplicate JPEG SOI marker"));
    if (code == 0xd9) return end_of_image(c + 1);
    read_segment(c, code);
  }

  // A marker segment whose code is at c, with a two-byte length after it.
  void read_segment(std::uint64_t c, std::uint8_t code) {
    if (c + 3 > len) return finish(truncated(c + 3, "truncated JPEG segment length"));
    const std::uint64_t length = be16(prefix, c + 1);
    if (length < 2) return finish(invalid(c + 1, "invalid JPEG segment length"));
    if (is_frame_header(code) && length < 8) return finish(invalid(c + 1, "JPEG frame header is too short"));
    if (code == 0xda && length < 6) return finish(invalid(c + 1, "JPEG scan header is too short"));
    const std::uint64_t end = c + 1 + length;
    if (end > len) return finish(truncated(end, "JPEG segment exceeds available bytes"));
    frame_seen = frame_seen || is_frame_header(code);
    scan_seen = scan_seen || code == 0xda;
    in_scan = code == 0xda;
    p = end;
    check_not_past_end();
  }

  void step_outside_scan() {
    if (prefix[p] != 0xff) return finish(invalid(p, "expected JPEG marker prefix"));
    read_marker();
  }

  StructuralProbe run() {
    if (len < 2 || prefix[0] != 0xff || prefix[1] != 0xd8) return invalid(std::nullopt, "missing JPEG SOI marker");
    if (len == 2) return truncated(2, kEndedBeforeEoi);
    while (!result) {
      if (in_scan) {
        step_in_scan();
      } else {
        step_outside_scan();
      }
    }
    return *result;
  }
};

}  // namespace

StructuralProbe walk_jpeg_markers(Bytes prefix) { return JpegWalk{prefix}.run(); }

}  // namespace holven::formats::walks
