// The two durable forms of an acquisition map.
//
//   - The plain map file: the map's compact JSON as the whole file, replaced
//     atomically on every save (written to a ".<name>.<pid>.<ns>.<n>.pending"
//     sibling, flushed, renamed over the target, directory flushed). At every
//     moment the file holds the previous or the new map.
//   - The checkpoint journal: one preallocated file of exactly 134,217,856
//     bytes, two slots of a 64-byte header and a 64 MiB payload area. A map of
//     generation g goes to slot g mod 2: payload first, flush, then header,
//     flush. A crash during a save leaves the other slot, the previous save,
//     valid; a slot whose header does not match its payload is ignored.
//
// Slot header: "HLM-MAP-SLOT-v1!" (16 bytes), generation (u64 LE), payload
// length (u64 LE), SHA-256 of the payload (32 bytes). An all-zero header is
// an empty slot.
//
// Every map read back has passed validation; every map written is validated
// first. Nothing here locks: one save at a time per file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/env.h"
#include "src/acquisition/acquisition_map.h"

namespace holven::acquisition {

inline constexpr std::uint64_t kSlotHeaderSize = 64;
inline constexpr std::uint64_t kSlotStride = kSlotHeaderSize + kMapPayloadLimit;  // 67,108,928
inline constexpr std::uint64_t kJournalLength = 2 * kSlotStride;                   // 134,217,856

using LoadResult = Result<std::optional<AcquisitionMap>, AcquisitionMapError>;

// Reads a plain map file or, for a file of exactly the journal length, a
// journal. Absent when nothing is at the path or the journal is empty.
LoadResult load_acquisition_map(platform::Env& env, const std::string& path);

// Replaces the plain map file at `path` with `map`.
MapResult persist_acquisition_map(platform::Env& env, const std::string& path, const AcquisitionMap& map);

// Removes the ".<name>.<digits>.<digits>.<digits>.pending" siblings of the
// plain map file at `path` that a killed save left behind: regular files
// only, never a link or another name. Every removal is tried; the first
// failure is returned.
Result<void, platform::IoError> remove_stale_map_siblings(platform::Env& env, const std::string& path);

struct PendingFile {
  std::string path;
  platform::Fd fd;
};
// Creates ".<name>.<process id>.<nanoseconds>.<counter>.pending" in `parent`,
// new and write-only, trying up to 32 counter values.
Result<PendingFile, platform::IoError> create_unique_pending_file(platform::Env& env, const std::string& parent,
                                                                 const std::string& name);

// A journal bound to its open read-write descriptor, which it owns.
class AcquisitionCheckpoint {
 public:
  // Turns an empty regular file into an empty journal (preallocated, so no
  // save ever needs new space). The descriptor is closed on failure.
  static Result<AcquisitionCheckpoint, AcquisitionMapError> create_new(platform::Env& env, platform::Fd fd);
  // Binds an existing journal of the exact length. The descriptor is closed
  // on failure.
  static Result<AcquisitionCheckpoint, AcquisitionMapError> open_existing(platform::Env& env, platform::Fd fd);

  // The valid slot with the highest generation (slot 1 on a tie); absent
  // when both slots are empty.
  LoadResult load();
  // Writes `map` into slot generation mod 2, payload before header.
  MapResult store(const AcquisitionMap& map);

 private:
  AcquisitionCheckpoint(platform::Env& env, platform::Fd fd) : env_(&env), fd_(std::move(fd)) {}
  static Result<AcquisitionCheckpoint, AcquisitionMapError> bind(platform::Env& env, platform::Fd fd, bool fresh);

  platform::Env* env_;
  platform::Fd fd_;
};

}  // namespace holven::acquisition
