/*
 * Reads the page's source reference from JSON and answers which selection token it carries. The
 * tag is resolved first to an index into the list of kinds; that index picks a record spec, and
 * the spec's type decides which alternative of the variant is filled. The tables are constexpr and
 * hold no state, so a change of form is mostly a change of table.
 */
#include "app/storage/source_ref.h"

#include <array>

#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tagged.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;
using Folder = RecoverySourceRef::Folder;
using LogicalVolume = RecoverySourceRef::LogicalVolume;
using PhysicalDevice = RecoverySourceRef::PhysicalDevice;
using DiskImage = RecoverySourceRef::DiskImage;

// The order is a contract with the switch in read_recovery_source_ref: "physicalDevice" is at
// index 2, so case 2 must read with kPhysicalDevice.
constexpr std::array<std::string_view, 4> kKinds = {"folder", "logicalVolume", "physicalDevice", "diskImage"};
constexpr json::TagSpec kTag{"kind", kKinds, "internally tagged enum RecoverySourceRef"};

// Only the path must be given; an absent expectation stays nullopt, which selection_token()
// reports as no token.
constexpr json::FieldSpec<Folder> kFolderFields[] = {
    {"path", field<&Folder::path, json::read_text>, Presence::Required},
    {"expectedVolumeId", field<&Folder::expected_volume_id, json::read_optional_text>, Presence::Defaulted},
    {"expectedSelectionToken", field<&Folder::expected_selection_token, json::read_optional_text>,
     Presence::Defaulted},
};
constexpr json::FieldSpec<LogicalVolume> kLogicalVolumeFields[] = {
    {"volumeId", field<&LogicalVolume::volume_id, json::read_text>, Presence::Required},
    {"selectionToken", field<&LogicalVolume::selection_token, json::read_text>, Presence::Required},
};
constexpr json::FieldSpec<PhysicalDevice> kPhysicalDeviceFields[] = {
    {"deviceId", field<&PhysicalDevice::device_id, json::read_text>, Presence::Required},
    {"selectionToken", field<&PhysicalDevice::selection_token, json::read_text>, Presence::Required},
};
constexpr json::FieldSpec<DiskImage> kDiskImageFields[] = {
    {"path", field<&DiskImage::path, json::read_text>, Presence::Required},
};

// Refusing unknown keys keeps the kinds apart: a "folder" that carries "deviceId" is an error, not
// a folder with the extra key ignored.
constexpr json::RecordSpec<Folder> kFolder{"struct variant RecoverySourceRef::Folder", kFolderFields,
                                           json::UnknownKeys::Refuse};
constexpr json::RecordSpec<LogicalVolume> kLogicalVolume{"struct variant RecoverySourceRef::LogicalVolume",
                                                         kLogicalVolumeFields, json::UnknownKeys::Refuse};
constexpr json::RecordSpec<PhysicalDevice> kPhysicalDevice{"struct variant RecoverySourceRef::PhysicalDevice",
                                                           kPhysicalDeviceFields, json::UnknownKeys::Refuse};
constexpr json::RecordSpec<DiskImage> kDiskImage{"struct variant RecoverySourceRef::DiskImage", kDiskImageFields,
                                                 json::UnknownKeys::Refuse};

// Variant is deduced from the spec, so the spec alone selects the alternative; a read error
// returns early, before any reference is built.
template <class Variant>
Result<RecoverySourceRef, json::JsonError> body(const json::Value& content, const json::RecordSpec<Variant>& spec) {
  HOLVEN_TRY_ASSIGN(Variant variant, json::read_variant_body(content, spec));
  return RecoverySourceRef{std::move(variant)};
}

}  // namespace

std::optional<std::string_view> RecoverySourceRef::selection_token() const {
  if (const auto* folder = std::get_if<Folder>(&value)) {
    // Tests presence, not content: a token given as empty text comes back as an empty view, not as
    // nullopt.
    if (folder->expected_selection_token) return std::string_view(*folder->expected_selection_token);
    return std::nullopt;
  }
  if (const auto* volume = std::get_if<LogicalVolume>(&value)) return std::string_view(volume->selection_token);
  if (const auto* device = std::get_if<PhysicalDevice>(&value)) return std::string_view(device->selection_token);
  // A disk image has no token field and ends here, as would a new alternative without its own
  // branch.
  return std::nullopt;
}

Result<RecoverySourceRef, json::JsonError> read_recovery_source_ref(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kTag));
  switch (tagged.variant) {
    case 0: return body(tagged.body, kFolder);
    case 1: return body(tagged.body, kLogicalVolume);
    case 2: return body(tagged.body, kPhysicalDevice);
    default: break;
  }
  // Index 3, the disk image, arrives through default; a fifth kind would also be read as one
  // unless given its own case.
  return body(tagged.body, kDiskImage);
}

}  // namespace holven::records
