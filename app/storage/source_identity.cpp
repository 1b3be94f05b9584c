/*
 * Derives stable SHA-256 names for media, volumes and disks, and keyed tokens that tie a selection
 * to the facts it was made from. Each digest starts with its own label, so equal inputs for
 * different purposes give different results. The order of the updates, the separators and the
 * labels are all part of the result: changing one changes every id or token derived through it.
 */
#include "app/storage/source_identity.h"

#include <algorithm>

#include "app/storage/classification.h"
#include "platform/sha256.h"
#include "src/core/ascii.h"

namespace holven::storage {
namespace {

// Writes the lowest byte first by shifting, so the digest does not depend on the host's byte
// order: 258 goes in as 02 01 and six zero bytes.
void put_u64(platform::Sha256& h, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  h.update(bytes, sizeof bytes);
}

// The length goes in first so that neighbouring fields cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void put_framed(platform::Sha256& h, std::string_view text) {
  put_u64(h, text.size());
  h.update(text);
}

// The kind appears in the text but is not hashed; the label keeps volume and disk digests apart.
// The key comes last and needs no separator after it.
std::string attachment_id(std::string_view label, std::string_view platform, std::string_view kind,
                          std::string_view key) {
  platform::Sha256 h;
  h.update(label);
  h.update("\0", 1);
  h.update(platform);
  h.update("\0", 1);
  h.update(key);
  return std::string(platform) + std::string(kind) + h.finish_hex().substr(0, 32);
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The serial number is left out for removable media, so without a usable unique id such a medium
// gets no identity.
std::optional<std::string> physical_media_identity(std::optional<std::uint64_t> capacity, std::string_view unique_id,
                                                   std::string_view serial_number, bool removable) {
  std::vector<std::string> keys;
  if (auto unique = normalize_hardware_identifier(unique_id)) keys.push_back("unique:" + *unique);
  if (!removable) {
    if (auto serial = normalize_hardware_identifier(serial_number)) keys.push_back("serial:" + *serial);
  }
  return physical_media_identity_digest(kPlatformWord, capacity, keys);
}

std::optional<std::string> physical_media_identity_digest(std::string_view platform,
                                                          std::optional<std::uint64_t> capacity,
                                                          const std::vector<std::string>& keys) {
  std::vector<std::string> kept = normalize_identity_keys(keys);
  // Sorting makes the digest independent of the order of the keys, and brings equal keys together
  // for the deduplication that follows.
  std::sort(kept.begin(), kept.end());
  dedup_sorted_strings(kept);
  if (kept.empty()) return std::nullopt;
  platform::Sha256 h;
  h.update("Holvenmarsh physical media identity v1");
  h.update("\0", 1);
  h.update(platform);
  h.update("\0", 1);
  // An unknown capacity hashes the same as a capacity of 0.
  put_u64(h, capacity.value_or(0));
  for (const std::string& key : kept) put_framed(h, key);
  return h.finish_hex();
}

// The letter's case does not matter: disk 1 with "C" or "c" gives "physicaldrive1:c".
std::string volume_key(std::uint32_t disk_number, std::string_view drive_letter) {
  return "physicaldrive" + std::to_string(disk_number) + ":" + ascii_lower(drive_letter);
}

std::string device_key(std::uint32_t disk_number) { return "windows:physicaldrive" + std::to_string(disk_number); }

std::string logical_volume_attachment_id(std::string_view platform, std::string_view key) {
  return attachment_id("Holvenmarsh logical volume attachment id v1", platform, ":volume:", key);
}

std::string physical_attachment_id(std::string_view platform, std::string_view key) {
  return attachment_id("Holvenmarsh physical attachment id v1", platform, ":device:", key);
}

bool is_opaque_source_id(std::string_view text) {
  std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view platform = text.substr(0, first);
  std::string_view kind = text.substr(first + 1, second - first - 1);
  // Everything after the second colon counts as digits, so a further colon or trailing text fails
  // the length or hex test.
  std::string_view digits = text.substr(second + 1);
  if (platform != "windows" && platform != "macos") return false;
  if (kind != "volume" && kind != "device") return false;
  return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), lower_hex);
}

std::string derive_selection_token(const SelectionKey& key, const SelectionTokenInputs& in) {
  platform::Sha256 h;
  h.update("holvenmarsh/source-selection/v1");
  h.update(key.data(), key.size());
  const std::uint8_t kind = static_cast<std::uint8_t>(in.kind);
  h.update(&kind, 1);
  put_framed(h, in.id);
  put_framed(h, in.backing_device_id);
  put_framed(h, in.media_identity.value_or(""));
  // A UUID given for a physical device is ignored, so it cannot change the token. A volume without
  // one hashes as an empty field.
  put_framed(h, in.kind == SourceKind::PhysicalDevice ? std::string() : in.volume_uuid.value_or(""));
  put_u64(h, in.capacity_bytes.value_or(0));
  return h.finish_hex();
}

// Recomputes the token from the current inputs, so a change in any hashed fact refuses the old
// one. Both failures return the same message.
Result<void, std::string> verify_selection_token(const SelectionKey& key, const SelectionTokenInputs& inputs,
                                                 std::string_view presented) {
  std::string expected = derive_selection_token(key, inputs);
  if (presented.size() != expected.size()) return Err(std::string(kSelectionRefusal));
  unsigned difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences are collected without leaving early, so the loop's length does not show where
    // the first mismatch is. The size check above keeps both indexes in range.
    difference |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(presented[i]);
  }
  if (difference != 0) return Err(std::string(kSelectionRefusal));
  return {};
}

}  // namespace holven::storage
