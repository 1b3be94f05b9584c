// The structural probe: walks the container structure of a bounded prefix of a
// file (already in memory) and says whether it closes, where the file ends if
// that can be told, and why it failed otherwise. The walk is chosen by the
// descriptor's boundary strategy (and, for repeated frames, its probe family):
// JPEG markers, PNG chunks, ISO BMFF top-level boxes, RIFF size, AIFF FORM size
// and MPEG transport-stream packets; every other strategy answers
// NotImplemented. A probe never fails and never reads outside the prefix:
// malformed bytes give a verdict. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/formats/registry.h"

namespace holven::formats {

enum class ProbeVerdict : std::uint8_t {
  Validated,           // the structure closes inside the prefix; every test passed
  PartiallyValidated,  // well formed as far as read, but only bounded
  BoundaryWithErrors,  // the closing structure was found after a failed test
  Truncated,           // the structure continues beyond the prefix
  Invalid,             // the bytes contradict the format
  NotImplemented,      // no probe for this strategy or descriptor
};

// What a probe learned about the end of the file.
struct ProbeBoundary {
  enum class Kind : std::uint8_t {
    Exact,               // the file ends at `value` (exclusive)
    ValidatedPrefix,     // the bytes before `value` are well formed
    NeedsAtLeast,        // the prefix must be at least `value` bytes long
    ExtendsToSourceEnd,  // an ISO BMFF box of size 0 runs to the source's end
    NoBoundary,
  };
  Kind kind = Kind::NoBoundary;
  std::uint64_t value = 0;  // meaningful for the first three kinds only

  static constexpr ProbeBoundary exact(std::uint64_t end) { return {Kind::Exact, end}; }
  static constexpr ProbeBoundary validated_prefix(std::uint64_t end) { return {Kind::ValidatedPrefix, end}; }
  static constexpr ProbeBoundary needs_at_least(std::uint64_t len) { return {Kind::NeedsAtLeast, len}; }
  static constexpr ProbeBoundary extends_to_source_end() { return {Kind::ExtendsToSourceEnd, 0}; }
  static constexpr ProbeBoundary none() { return {Kind::NoBoundary, 0}; }

  bool operator==(const ProbeBoundary&) const = default;
};

// The outcome of one probe. Verdict and boundary always pair the same way:
// Validated and BoundaryWithErrors carry Exact; PartiallyValidated carries
// ValidatedPrefix or ExtendsToSourceEnd; Truncated carries NeedsAtLeast and no
// failure offset; Invalid and NotImplemented carry NoBoundary.
struct StructuralProbe {
  std::optional<std::uint64_t> failure_offset;  // where the structure failed, when known
  ProbeBoundary boundary;
  std::string_view message;  // one fixed English phrase (static storage)
  ProbeVerdict verdict = ProbeVerdict::NotImplemented;

  bool operator==(const StructuralProbe&) const = default;
};

// Probes `prefix` (byte 0 is the first byte of the file) as `format`. Reads the
// descriptor's id, boundary strategy and probe family only.
StructuralProbe probe_structure(const FormatDescriptor& format, std::span<const std::uint8_t> prefix);

}  // namespace holven::formats
