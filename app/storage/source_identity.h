// The identities that let a listed source be recognised again:
//   - the physical media identity: a digest of a disk's capacity and usable
//     hardware identifiers, stable across reboots and re-plugging;
//   - the opaque ids "<platform>:volume:<32 hex>" and "<platform>:device:<32
//     hex>", short non-revealing names of a volume or disk attachment;
//   - the selection token: a digest keyed with the run's selection key over
//     the facts that identify a listed source, valid for one run only.
// All are SHA-256 over a versioned label and length-framed fields, written in
// lower-case hexadecimal; their byte layouts must never change, because
// stored media identities are compared with fresh ones. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holven::storage {

inline constexpr std::string_view kPlatformWord = "windows";
inline constexpr std::string_view kSelectionRefusal =
    "The selected source contains replacement media or changed since it was selected. Refresh the device list and "
    "explicitly reselect it";

// The run's 32 random bytes; the caller owns them (the application state).
using SelectionKey = std::array<std::uint8_t, 32>;

enum class SourceKind : std::uint8_t { LogicalVolume = 1, PhysicalDevice = 2 };

// A removable disk counts only its UniqueId; a fixed one its UniqueId and
// SerialNumber. None when no identifier is usable, whatever the capacity.
std::optional<std::string> physical_media_identity(std::optional<std::uint64_t> capacity, std::string_view unique_id,
                                                   std::string_view serial_number, bool removable);
std::optional<std::string> physical_media_identity_digest(std::string_view platform,
                                                          std::optional<std::uint64_t> capacity,
                                                          const std::vector<std::string>& keys);

// "physicaldrive<disk>:<letter lowered>" and "windows:physicaldrive<disk>".
std::string volume_key(std::uint32_t disk_number, std::string_view drive_letter);
std::string device_key(std::uint32_t disk_number);

std::string logical_volume_attachment_id(std::string_view platform, std::string_view volume_key);
std::string physical_attachment_id(std::string_view platform, std::string_view device_key);
bool is_opaque_source_id(std::string_view text);

// The facts a token covers. A volume: its id, its backingDeviceId, its media
// identity, its volume UUID and its own capacity. A disk: its id, its
// backingDeviceId, its media identity, no fourth text, its media capacity.
struct SelectionTokenInputs {
  SourceKind kind = SourceKind::LogicalVolume;
  std::string id;
  std::string backing_device_id;
  std::optional<std::string> media_identity;
  std::optional<std::string> volume_uuid;
  std::optional<std::uint64_t> capacity_bytes;
};

std::string derive_selection_token(const SelectionKey& key, const SelectionTokenInputs& inputs);
// Recomputes the token and compares all 64 bytes without an early exit (only
// a wrong length ends early); kSelectionRefusal on any difference.
Result<void, std::string> verify_selection_token(const SelectionKey& key, const SelectionTokenInputs& inputs,
                                                 std::string_view presented);

}  // namespace holven::storage
