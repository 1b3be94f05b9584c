/*
 * Flattens a resolved volume or disk into one plain value, and pairs the medium's identity with
 * its capacity when both are present.
 */
#include "app/storage/source_facts.h"

namespace holven::acquisition {

std::optional<storage::SourceMediaBinding> AcquisitionSourceFacts::media_binding() const {
  // Tests presence, not value: a known capacity of 0 still yields a binding.
  if (!media_identity || !media_capacity_bytes) return std::nullopt;
  return storage::SourceMediaBinding{*media_identity, *media_capacity_bytes};
}

AcquisitionSourceFacts source_facts_of(const storage::ResolvedSource& source) {
  AcquisitionSourceFacts facts;
  if (const storage::ListedVolume* volume = source.volume()) {
    facts.logical_volume = true;
    facts.capacity_bytes = volume->platform.device_bytes;
    facts.media_identity = volume->media_identity;
    facts.media_capacity_bytes = volume->media_capacity_bytes;
    facts.volume_uuid = volume->volume_uuid;
    facts.backing_device_id = volume->page.physical_device_id;
    facts.device_path = volume->platform.device_path;
  } else if (const storage::ListedDisk* disk = source.disk()) {
    facts.capacity_bytes = disk->capacity_bytes;
    facts.media_identity = disk->media_identity;
    facts.media_capacity_bytes = disk->media_capacity_bytes;
    // A whole disk is its own backing device, whereas a volume names the disk that holds it.
    // volume_uuid stays unset here and logical_volume keeps its false default.
    facts.backing_device_id = disk->id;
    facts.device_path = disk->platform.device_path;
  }
  return facts;
}

}  // namespace holven::acquisition
