/*
 * Judges disks, media and paths by word tests on loosely formatted texts.
 * assess_device_availability is the centre: it runs an ordered chain of checks that draws on the
 * health, bus and name tests, and device_ready_ignoring_health runs the same chain on an altered
 * copy of the record. The identifier and path helpers stand apart from that chain. Nothing here
 * keeps state, and the detail texts are views of string literals, so they stay valid for the whole
 * run.
 */
#include "app/storage/classification.h"

#include <algorithm>
#include <initializer_list>

#include "src/core/white_space.h"
#include "src/core/ascii.h"

namespace holven::storage {
namespace {

// Matches anywhere in the text, also inside longer words: "raid" is found in "raid5". The words
// must be lower case, as the callers pass lowered text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool equals_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

constexpr std::string_view kCompositeText =
    "This disk is presented by a RAID, Storage Spaces, or clustered composite device. Select one physical member "
    "outside the composite set";
constexpr std::string_view kRemoteOrVirtualText =
    "This is a virtual or remotely presented disk, not one directly attached physical recovery source";

// Splits at both kinds of separator and drops empty pieces, so "C:\Data//x/" gives "C:", "Data"
// and "x". The pieces are views into `path`, which must outlive them.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// The pieces lose a leading separator, so rootedness is compared on its own; otherwise "/a" and
// "a" would count as the same path.
bool same_listed_path(std::string_view a, std::string_view b) {
  bool a_rooted = !a.empty() && (a[0] == '/' || a[0] == '\\');
  bool b_rooted = !b.empty() && (b[0] == '/' || b[0] == '\\');
  return a_rooted == b_rooted && path_pieces(a) == path_pieces(b);
}

}  // namespace

std::string comparison_form(std::string_view text) { return ascii_lower(trim_white_space(text)); }

bool health_status_failing(std::string_view status) {
  return contains_any(comparison_form(status),
                      {"warning", "unhealthy", "critical", "failing", "failed", "predictive failure"});
}

// "error" counts only as a whole comma-separated entry, while the other words count anywhere. "OK,
// Error" splits into "ok" and " error", and the trimmed second entry matches; "No error" does not.
bool operational_status_failing(std::string_view status) {
  std::string form = comparison_form(status);
  if (contains_any(form, {"degraded", "stressed", "predictive failure", "non-recoverable error", "critical",
                          "failing", "failed"})) {
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = form.find(',', start);
    std::string_view piece = std::string_view(form).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (trim_white_space(piece) == "error") return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

// One failing text of the four is enough. An empty text matches no word, so a status that was not
// reported does not count as failing.
bool media_health_failing(const WindowsDeviceRecord& d) {
  return health_status_failing(d.health_status) || health_status_failing(d.physical_health_status) ||
         operational_status_failing(d.operational_status) || operational_status_failing(d.physical_operational_status);
}

std::string_view bus_topology_text(BusTopology topology) {
  return topology == BusTopology::Composite ? kCompositeText : kRemoteOrVirtualText;
}

// The cluster flag outranks the bus text, and composite words outrank remote ones. No result means
// only that neither group matched; it does not confirm a direct attachment, which
// is_directly_attached_bus decides.
std::optional<BusTopology> classify_bus_topology(std::string_view bus, bool clustered) {
  if (clustered) return BusTopology::Composite;
  std::string form = comparison_form(bus);
  if (contains_any(form, {"raid", "spaces", "storage space"})) return BusTopology::Composite;
  if (contains_any(form, {"virtual", "file backed", "iscsi", "fibre channel"})) return BusTopology::RemoteOrVirtual;
  return std::nullopt;
}

bool is_virtual_device_name(std::string_view friendly_name) {
  return contains_any(ascii_lower(friendly_name), {"virtual", "vmware", "vbox", "qemu"});
}

// Compares the whole text, since a substring test would accept "iscsi" for containing "scsi".
bool is_directly_attached_bus(std::string_view bus) {
  return equals_any(comparison_form(bus), {"sd", "usb", "sas", "mmc", "ata", "sata", "nvme", "scsi", "1394"});
}

MediaClass classify_media_type(std::string_view bus, std::string_view media, std::optional<std::string_view> drive_type) {
  MediaClass out;
  std::string bus_form = comparison_form(bus);
  out.removable = comparison_form(drive_type.value_or("")).find("removable") != std::string::npos ||
                  equals_any(bus_form, {"sd", "usb", "mmc", "1394", "firewire"});
  // Internal is the opposite of removable, but only where the bus is known. "USB" gives removable
  // and not internal; an empty or "unknown" bus leaves internal unset, even when the drive type
  // says removable.
  if (!bus_form.empty() && bus_form != "unknown") out.internal = !out.removable;
  std::string media_form = comparison_form(media);
  if (contains_any(media_form, {"ssd", "solid"})) {
    out.solid_state = true;
  } else if (contains_any(media_form, {"hdd", "hard disk"})) {
    out.solid_state = false;
  }
  return out;
}

DeviceAvailability assess_device_availability(const WindowsDeviceRecord& d,
                                              const std::optional<std::string>& media_identity) {
  using K = DeviceAvailabilityKind;
  std::string status = comparison_form(d.operational_status);
  // A size of 0 means an empty reader, while an absent size means an unknown capacity. The "no
  // media" text is tested here too, so an empty reader without a size is not reported as
  // unreadable.
  if ((d.size_bytes && *d.size_bytes == 0) || status.find("no media") != std::string::npos) {
    return {K::NoMedia, "The reader is present, but Windows reports no media in it"};
  }
  if (!d.size_bytes) {
    return {K::CapacityUnknown, "Windows could not determine this device's capacity, so raw recovery is disabled"};
  }
  if (d.is_offline || contains_any(status, {"offline", "lost communication"})) {
    return {K::Offline, "Windows reports this disk as offline. Bring it online outside Holvenmarsh, then refresh"};
  }
  if (media_health_failing(d)) {
    return {K::Unsupported,
            "Windows reports that this media is failing, critical, degraded, or at predictive-failure risk. Do not run "
            "a direct full-device scan; create a fault-tolerant resumable image first"};
  }
  if (!d.mount_inventory_complete) {
    return {K::Unsupported,
            "Windows could not completely inspect this disk's partitions and mount points, so it cannot be quiesced "
            "safely"};
  }
  if (d.has_locked_volume) {
    return {K::Locked, "At least one volume on this disk is locked. Unlock it in Windows, then refresh"};
  }
  // Asked before the list of direct buses, so that "iSCSI" gets the remote-disk explanation
  // instead of the general one below.
  if (auto topology = classify_bus_topology(d.bus_type, d.is_clustered)) {
    return {*topology == BusTopology::Composite ? K::Composite : K::RemoteOrVirtual, bus_topology_text(*topology)};
  }
  if (is_virtual_device_name(d.friendly_name)) {
    return {K::RemoteOrVirtual,
            "Windows identifies this as virtual storage, not one directly attached physical recovery source"};
  }
  if (!is_directly_attached_bus(d.bus_type)) {
    return {K::Unsupported, "Windows could not confirm that this is a directly attached local physical device"};
  }
  if (d.has_unsupported_mounts) {
    return {K::Unsupported,
            "This disk has mounted volumes without a drive letter. Holvenmarsh cannot safely quiesce and restore "
            "those mount points"};
  }
  // Only the presence of the identity is tested, not its content; callers must pass none when
  // there is no usable one.
  if (media_identity) return {K::Ready, "Ready for read-only whole-device recovery and partition analysis"};
  return {K::NoStableIdentity,
          "Windows did not expose a stable media identifier. Recovery is disabled so a replaced disk cannot be "
          "mistaken for the selected source"};
}

// Overwriting the operational status also hides "offline" and "no media" in that text. Those
// states are then seen only through the offline flag and the size.
bool device_ready_ignoring_health(const WindowsDeviceRecord& device, const std::optional<std::string>& media_identity) {
  WindowsDeviceRecord copy = device;
  copy.health_status = "Healthy";
  copy.physical_health_status = "Healthy";
  copy.operational_status = "OK";
  copy.physical_operational_status = "OK";
  return assess_device_availability(copy, media_identity).kind == DeviceAvailabilityKind::Ready;
}

std::optional<std::string> normalize_hardware_identifier(std::string_view identifier) {
  std::string_view trimmed = trim_white_space(identifier);
  if (trimmed.empty()) return std::nullopt;
  std::string lowered = ascii_lower(trimmed);
  std::string alnum;
  for (char c : lowered) {
    if (is_alnum(c)) alnum += c;
  }
  // Counts letters and digits only, so "A-1" has two and is dropped. It also drops texts without
  // any, which the all-zero test below would otherwise match.
  if (alnum.size() < 4) return std::nullopt;
  if (alnum.find_first_not_of('0') == std::string::npos || alnum.find_first_not_of('f') == std::string::npos) {
    return std::nullopt;
  }
  // These match only as the whole text, because several could be part of a real serial number:
  // "123456789" is dropped, "WX123456789" is kept. The longer phrases in the next test are dropped
  // wherever they occur.
  if (equals_any(lowered, {"na", "n/a", "none", "null", "unknown", "no media", "undefined", "123456789",
                           "0123456789", "unavailable", "not present", "not available", "not specified",
                           "default string", "not applicable", "to be filled by oem", "system serial number",
                           "to be filled by o.e.m."})) {
    return std::nullopt;
  }
  if (contains_any(lowered, {"unknown", "not available", "not specified", "default string", "system serial number",
                             "placeholder", "to be filled by o.e.m", "to be filled by oem"})) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::vector<std::string> normalize_identity_keys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    std::string_view trimmed = trim_white_space(key);
    if (!trimmed.empty()) out.push_back(ascii_lower(trimmed));
  }
  return out;
}

std::string normalize_volume_path(std::string_view path) {
  std::string out = ascii_lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  // The slashes are already turned, so "//?/Volume{AB}/" loses its prefix too and becomes
  // "volume{ab}\".
  if (out.size() > 3 && out.compare(0, 4, "\\\\?\\") == 0) out.erase(0, 4);
  return out;
}

std::string redact_device_path(std::string_view message, std::string_view device_path) {
  // An empty needle would be found at every position without moving `i` on, and the loop would
  // never end.
  if (device_path.empty()) return std::string(message);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t hit = message.find(device_path, i);
    if (hit == std::string_view::npos) break;
    out.append(message.substr(i, hit - i));
    out += "[physical device]";
    i = hit + device_path.size();
  }
  out.append(message.substr(i));
  return out;
}

void dedup_sorted_strings(std::vector<std::string>& sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

void dedup_sorted_paths(std::vector<std::string>& sorted) {
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const std::string& a, const std::string& b) { return same_listed_path(a, b); }),
               sorted.end());
}

// Orders piece by piece, so "a/b" comes before "a-b", although "-" sorts before "/" as a byte.
// With equal pieces the unrooted path comes first. Neither path is less exactly when
// same_listed_path holds, so sorting by this order puts the entries that dedup_sorted_paths merges
// next to each other.
bool path_order_less(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = path_pieces(a);
  std::vector<std::string_view> pb = path_pieces(b);
  if (pa != pb) return std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end());
  bool a_rooted = !a.empty() && (a[0] == '/' || a[0] == '\\');
  bool b_rooted = !b.empty() && (b[0] == '/' || b[0] == '\\');
  return !a_rooted && b_rooted;
}

}  // namespace holven::storage
