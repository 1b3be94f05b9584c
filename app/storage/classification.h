// The fixed rules that turn the inventory's free-form texts and flags into
// decisions: failing media, composite or remote/virtual buses, removable /
// internal / solid-state media, a disk's availability for whole-device work,
// usable hardware identifiers, the comparison form of volume paths and the
// hiding of raw device paths. Pure functions of their inputs.
//
// Word tests work on a text's comparison form: Unicode white space trimmed
// from both ends, then ASCII letters lowered.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/storage/inventory_records.h"

namespace holven::storage {

std::string comparison_form(std::string_view text);

bool health_status_failing(std::string_view status);
bool operational_status_failing(std::string_view status);
bool media_health_failing(const WindowsDeviceRecord& device);

enum class BusTopology : std::uint8_t { Composite, RemoteOrVirtual };
std::string_view bus_topology_text(BusTopology topology);
std::optional<BusTopology> classify_bus_topology(std::string_view bus, bool clustered);

// A virtual machine's disk by its model name.
bool is_virtual_device_name(std::string_view friendly_name);
bool is_directly_attached_bus(std::string_view bus);

struct MediaClass {
  bool removable = false;
  std::optional<bool> internal;     // none: unknown
  std::optional<bool> solid_state;  // none: unknown

  bool operator==(const MediaClass&) const = default;
};
MediaClass classify_media_type(std::string_view bus, std::string_view media,
                               std::optional<std::string_view> drive_type = std::nullopt);

// The order is fixed: the page word is looked up by it.
enum class DeviceAvailabilityKind : std::uint8_t {
  Ready,
  NoMedia,
  CapacityUnknown,
  Offline,
  Locked,
  Composite,
  RemoteOrVirtual,
  NoStableIdentity,
  Unsupported,
};
inline constexpr std::array<std::string_view, 9> kDeviceAvailabilityWords = {
    "ready", "noMedia", "unreadable", "offline", "locked", "unsupportedComposite", "unsupported", "unreadable",
    "unsupported"};
constexpr std::string_view page_word(DeviceAvailabilityKind kind) {
  return kDeviceAvailabilityWords[static_cast<std::size_t>(kind)];
}

struct DeviceAvailability {
  DeviceAvailabilityKind kind = DeviceAvailabilityKind::Unsupported;
  std::string_view detail;

  bool operator==(const DeviceAvailability&) const = default;
};

// The first matching rule wins: no media, unknown capacity, offline, failing
// media, incomplete mount inventory, locked volume, bus topology, virtual
// name, not directly attached, unsupported mounts, then ready when a media
// identity is given and no stable identity otherwise.
DeviceAvailability assess_device_availability(const WindowsDeviceRecord& device,
                                              const std::optional<std::string>& media_identity);
// Whether the disk would be ready but for its health and status texts.
bool device_ready_ignoring_health(const WindowsDeviceRecord& device, const std::optional<std::string>& media_identity);

// A UniqueId or SerialNumber usable as a media key: trimmed, letter case
// kept; none for blanks, placeholders, all-zero or all-F values.
std::optional<std::string> normalize_hardware_identifier(std::string_view identifier);
// Media-identity keys trimmed, blanks dropped, ASCII-lowered (not sorted).
std::vector<std::string> normalize_identity_keys(const std::vector<std::string>& keys);

// "/" becomes "\", ASCII lowered, a leading "\\?\" dropped (on texts longer than three).
std::string normalize_volume_path(std::string_view path);

// Every occurrence of `device_path` in `message` becomes "[physical device]".
std::string redact_device_path(std::string_view message, std::string_view device_path);
// Adjacent byte-equal entries of a sorted list reduced to the first.
void dedup_sorted_strings(std::vector<std::string>& sorted);
// Adjacent entries equal as paths (component by component; a trailing
// separator makes no difference) reduced to the first.
void dedup_sorted_paths(std::vector<std::string>& sorted);

}  // namespace holven::storage
