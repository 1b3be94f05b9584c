// StorageError and the small text helpers the storage code shares: the
// canonical form of a volume GUID, the hiding of raw device references in
// texts shown to people, and the one way a system error is written inside a
// storage message. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace holven::storage {

enum class StorageErrorKind : std::uint8_t {
  General = 0,
  UnsupportedVolume = 1,  // a folder or destination lies on no listed volume
  NeedsElevation = 2,     // read access to a raw path was refused
};

struct StorageError {
  std::string message;
  StorageErrorKind kind = StorageErrorKind::General;

  static StorageError general(std::string message) { return {std::move(message), StorageErrorKind::General}; }
  // The text form is the message alone.
  const std::string& text() const { return message; }

  bool operator==(const StorageError&) const = default;
};

// 36 lower-case characters 8-4-4-4-12, from a bare UUID, one in braces or a
// volume name ("\\?\Volume{...}\"); nothing for anything else.
std::optional<std::string> parse_volume_guid(std::optional<std::string_view> text);

// Replaces every raw device reference ("\\.\PhysicalDrive3", "/dev/disk2",
// "\\.\E:", "/dev/sdb1", ...) by "[physical device]".
std::string redact_device_references(std::string_view message);


}  // namespace holven::storage
