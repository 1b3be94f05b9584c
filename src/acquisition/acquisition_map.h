// The extent map of one source image: which byte ranges of the source are
// still pending, which were copied into the image, and which stayed
// unreadable after some number of attempts. The map names its source and its
// image, carries the read sizes and retry budget of its run, and is what makes
// an interrupted image resumable.
//
// Invariants of a valid map (validate()):
//   - format version 1; identities valid; the image size equals the capacity;
//   - block size, minimum retry size and retry budget pass the options rules;
//   - 1 to 1,000,000 extents, non-empty, contiguous from 0, coalesced (no two
//     neighbours in the same state), unreadable ones with at least 1 attempt,
//     the last ending exactly at the capacity.
// apply_update keeps every one of them, and also keeps the map's compact JSON
// encoding within the size a map file or journal slot can hold.
//
// Nothing here does I/O or locks; a map belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/io_error.h"
#include "src/json/error.h"

namespace holven::acquisition {

inline constexpr std::uint64_t kMaxExtents = 1'000'000;
// Largest JSON encoding of a map, in a map file or a journal slot.
inline constexpr std::uint64_t kMapPayloadLimit = 67'108'864;
inline constexpr std::uint64_t kMaxBlockSize = 67'108'864;
inline constexpr std::uint8_t kMaxRetryPasses = 16;
// The interval the map's own options are validated with (it records none).
inline constexpr std::uint64_t kDefaultCheckpointInterval = 268'435'456;

enum class ExtentStateKind : std::uint8_t { Pending, Recovered, Unreadable };

struct AcquisitionExtentState {
  ExtentStateKind kind = ExtentStateKind::Pending;
  std::uint16_t attempts = 0;  // unreadable only

  static AcquisitionExtentState pending() { return {ExtentStateKind::Pending, 0}; }
  static AcquisitionExtentState recovered() { return {ExtentStateKind::Recovered, 0}; }
  static AcquisitionExtentState unreadable(std::uint16_t attempts) { return {ExtentStateKind::Unreadable, attempts}; }

  // Same word and, for unreadable, the same attempt count.
  bool operator==(const AcquisitionExtentState& other) const {
    return kind == other.kind && (kind != ExtentStateKind::Unreadable || attempts == other.attempts);
  }
};

struct AcquisitionExtent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  AcquisitionExtentState state;
  bool operator==(const AcquisitionExtent&) const = default;
};

enum class AcquisitionMapErrorKind : std::uint8_t { Io, Json, Encode, Invalid, UnsupportedVersion };

struct AcquisitionMapError {
  AcquisitionMapErrorKind kind = AcquisitionMapErrorKind::Invalid;
  // Invalid: the validation message; Json and Encode: the JSON message.
  std::string message;
  platform::IoError io;        // Io
  std::uint32_t version = 0;   // UnsupportedVersion

  static AcquisitionMapError invalid(std::string message) {
    return {AcquisitionMapErrorKind::Invalid, std::move(message), {}, 0};
  }
  static AcquisitionMapError io_error(platform::IoError error) {
    return {AcquisitionMapErrorKind::Io, {}, std::move(error), 0};
  }
  static AcquisitionMapError json(const json::JsonError& error) {
    return {AcquisitionMapErrorKind::Json, error.text(), {}, 0};
  }
  static AcquisitionMapError unsupported_version(std::uint32_t version) {
    return {AcquisitionMapErrorKind::UnsupportedVersion, {}, {}, version};
  }

  // "acquisition map is invalid: <message>" and the other kinds' texts.
  std::string text() const;
  bool operator==(const AcquisitionMapError&) const = default;
};

using MapResult = Result<void, AcquisitionMapError>;

struct AcquisitionSourceIdentity {
  std::string media_id;
  std::uint64_t capacity_bytes = 0;
  std::uint32_t logical_sector_size = 0;
  std::string fingerprint;

  MapResult validate() const;
  bool operator==(const AcquisitionSourceIdentity&) const = default;
};

struct AcquisitionDestinationIdentity {
  std::string artifact_id;
  std::uint64_t expected_size_bytes = 0;
  // The UUID of the file system that held the image when its map was first
  // saved (canonical lower-case form), which tells the image apart from a
  // file of another volume at its name. Written only when known ("volumeUuid");
  // maps of earlier builds have none.
  std::optional<std::string> volume_uuid;

  MapResult validate() const;
  bool operator==(const AcquisitionDestinationIdentity&) const = default;
};

struct AcquisitionOptions {
  std::uint64_t block_size = 1'048'576;
  std::uint64_t minimum_retry_size = 4'096;
  std::uint64_t checkpoint_interval = kDefaultCheckpointInterval;
  std::uint8_t retry_passes = 3;
  // How the copy pass reads a block device: around the page cache, or
  // buffered until the first failed read. Retry pieces and every read after
  // a failure are direct either way. Not part of the map.
  bool direct_copy_pass = true;

  // Validates `source` first, then these settings against its sector size.
  MapResult validate(const AcquisitionSourceIdentity& source) const;
};

// The progress of a run. The three byte counts always sum to the capacity
// while the counts match the map.
struct AcquisitionSnapshot {
  std::uint64_t capacity_bytes = 0;
  std::uint64_t recovered_bytes = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t pending_bytes = 0;
  std::uint8_t pass = 0;
  bool operator==(const AcquisitionSnapshot&) const = default;
};

struct AcquisitionWorkItem {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint16_t attempts = 0;
  bool operator==(const AcquisitionWorkItem&) const = default;
};

class AcquisitionMap {
 public:
  std::uint32_t format_version = 1;
  std::uint64_t generation = 0;
  AcquisitionSourceIdentity source;
  AcquisitionDestinationIdentity destination;
  std::uint64_t block_size = 0;
  std::uint64_t minimum_retry_size = 0;
  std::uint8_t configured_retry_passes = 0;
  std::uint8_t completed_retry_passes = 0;
  std::vector<AcquisitionExtent> extents;

  // A new valid map: one pending extent over the whole source, generation 0.
  static Result<AcquisitionMap, AcquisitionMapError> create(AcquisitionSourceIdentity source,
                                                            AcquisitionDestinationIdentity destination,
                                                            const AcquisitionOptions& options);

  // UnsupportedVersion, or the first broken rule as Invalid.
  MapResult validate() const;

  // Compact JSON; keys in declaration order. Does not validate.
  std::string encode() const;
  // Reads one map from JSON text, strictly. Does not validate.
  static Result<AcquisitionMap, json::JsonError> decode(std::string_view text);

  // Records that [offset, offset + length) is now in `state`, and moves the
  // bytes between the snapshot's counters. Refuses, leaving the extents as
  // they were, an update that would break an invariant or make the encoding
  // longer than a map file or journal slot holds.
  MapResult apply_update(std::uint64_t offset, std::uint64_t length, AcquisitionExtentState state,
                         AcquisitionSnapshot& snapshot);

  // The counters summed from the extents (saturating), pass 0.
  AcquisitionSnapshot count_bytes() const;

  // Length of encode() with the generation written at its widest, so that
  // raising the generation never makes a map that fit too long.
  std::uint64_t encoded_size_bound() const;

  bool operator==(const AcquisitionMap& other) const;

 private:
  // Bytes of the extents' encodings plus their separating commas, kept by
  // apply_update once known; recounted when the list was edited directly to
  // another length.
  std::uint64_t extents_encoded_bytes() const;
  mutable std::uint64_t extents_bytes_ = 0;
  mutable std::size_t extents_count_ = 0;
  mutable bool extents_bytes_known_ = false;
};

// Appends `piece` to `list`, joining it to the last extent when that one has
// the same state and ends where the piece begins; an empty piece is dropped.
MapResult push_coalesced_extent(std::vector<AcquisitionExtent>& list, const AcquisitionExtent& piece);

// The work of one pass, in offset order: pending extents (attempts 0) for the
// copy pass, unreadable extents with their attempts for a retry pass.
std::vector<AcquisitionWorkItem> select_pass_extents(const AcquisitionMap& map, bool retry);

// An open source (read-only descriptor) bound to its validated identity.
struct AcquisitionSource {
  AcquisitionSourceIdentity identity;
  platform::Fd handle;

  // Takes both; on failure the descriptor is closed.
  static Result<AcquisitionSource, AcquisitionMapError> create(platform::Fd handle,
                                                               AcquisitionSourceIdentity identity);
};

}  // namespace holven::acquisition
