/*
 * Turns source and volume records into JSON text through a streaming json::Writer. The two object
 * writers append to a writer their caller owns, so the same volume object can be nested in a
 * source, listed on its own or placed inside a resolution reply. The three functions that return
 * text create the writer, open and close the outer array or object, and take the finished string
 * last. Nothing is kept between calls. Key order is call order, so moving a member call changes
 * the text that is sent.
 */
#include "app/records/source_lists.h"

namespace holven::records {

// Appends one complete object, so the writer must stand where a value may come: inside an open
// array or straight after a key. The key strings are spelled out apart from the C++ field names:
// renaming a field leaves the JSON unchanged, while editing a string changes what the reader
// receives.
void serialize_source_volume(const SourceVolume& v, json::Writer& out) {
  out.begin_object()
      .member("id", v.id)
      .member("physicalDeviceId", v.physical_device_id)
      .member("selectionToken", v.selection_token)
      .member("label", v.label)
      .member("mountPoint", v.mount_point)
      .member("mountPoints", v.mount_points)
      .member("filesystem", v.filesystem)
      .member("capacityBytes", v.capacity_bytes)
      .member("removable", v.removable)
      .member("internal", v.internal)
      .member("solidState", v.solid_state)
      .member("systemVolume", v.system_volume)
      .member("readOnly", v.read_only)
      .member("encrypted", v.encrypted)
      .member("failingMedia", v.failing_media)
      .member("acquisitionSupported", v.acquisition_supported)
      .member("rawScanSupported", v.raw_scan_supported)
      .member("deletedSpaceScanSupported", v.deleted_space_scan_supported)
      .member("canReadRawDevice", v.can_read_raw_device)
      .member("requiresElevation", v.requires_elevation)
      .member("permissionDetail", v.permission_detail)
      .member("trimRisk", word(v.trim_risk))
      .member("scanScopeDescription", v.scan_scope_description)
      .member("safetyDetail", v.safety_detail)
      .end_object();
}

// The chain stops after mountPoints with the object still open, because the nested volumes need a
// loop.
void serialize_recovery_source(const RecoverySource& s, json::Writer& out) {
  out.begin_object()
      .member("id", s.id)
      .member("selectionToken", s.selection_token)
      .member("label", s.label)
      .member("model", s.model)
      .member("capacityBytes", s.capacity_bytes)
      .member("removable", s.removable)
      .member("internal", s.internal)
      .member("solidState", s.solid_state)
      .member("systemDisk", s.system_disk)
      .member("readOnly", s.read_only)
      .member("containsEncryptedVolume", s.contains_encrypted_volume)
      .member("encryptionInventoryComplete", s.encryption_inventory_complete)
      .member("encryptionDetail", s.encryption_detail)
      .member("failingMedia", s.failing_media)
      .member("acquisitionSupported", s.acquisition_supported)
      .member("unknownEncryptionCarveEligible", s.unknown_encryption_carve_eligible)
      .member("connection", s.connection)
      .member("availability", word(s.availability))
      .member("availabilityDetail", s.availability_detail)
      .member("analysisSupported", s.analysis_supported)
      .member("wholeDeviceCarveSupported", s.whole_device_carve_supported)
      .member("canReadRawDevice", s.can_read_raw_device)
      .member("requiresElevation", s.requires_elevation)
      .member("permissionDetail", s.permission_detail)
      .member("mountPoints", s.mount_points);
  // A source without volumes still gets the key, with an empty array.
  out.key("volumes").begin_array();
  for (const auto& volume : s.volumes) serialize_source_volume(volume, out);
  // Closes the inner array first, then the object opened at the top of the function.
  out.end_array().end_object();
}

// An empty list gives [] rather than an empty text.
std::string serialize_recovery_sources(const std::vector<RecoverySource>& sources) {
  json::Writer out;
  out.begin_array();
  for (const auto& source : sources) serialize_recovery_source(source, out);
  out.end_array();
  return out.take();
}

std::string serialize_source_volumes(const std::vector<SourceVolume>& volumes) {
  json::Writer out;
  out.begin_array();
  for (const auto& volume : volumes) serialize_source_volume(volume, out);
  out.end_array();
  return out.take();
}

std::string serialize_resolved_source_volume(const SourceVolumeResolution& r) {
  json::Writer out;
  out.begin_object()
      .member("selectedPath", r.selected_path)
      .member("folderHint", r.folder_hint)
      .member("pathFilterAvailable", r.path_filter_available)
      .member("availableBytes", r.available_bytes);
  // The key must be followed at once by its value, which the volume writer supplies as a whole
  // object.
  out.key("volume");
  serialize_source_volume(r.volume, out);
  out.end_object();
  return out.take();
}

}  // namespace holven::records
