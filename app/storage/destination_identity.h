// RecoveryDestinationIdentity: a destination directory that was verified, with
// what identifies it and the storage under it: its canonical path, its
// directory identity, the physical medium that holds it (64 lower-case hex
// digits of a digest, with the medium's capacity) and its volume (canonical
// lower-case UUID, with the volume's capacity). Copied whole; a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "app/storage/directory_identity.h"

namespace holven {

struct RecoveryDestinationIdentity {
  std::string canonical_path;
  DirectoryIdentity directory;
  std::string media_identity;
  std::uint64_t media_capacity_bytes = 0;
  std::string volume_uuid;
  std::uint64_t volume_capacity_bytes = 0;

  bool operator==(const RecoveryDestinationIdentity&) const = default;
};

}  // namespace holven
