// Output and acquisition bindings of a job: what it writes to and, for an
// image-first scan, the source image it works on. They let a resumed job prove
// that it still works on the same source and writes into the same directory.
//
// Invariants (kept by these operations, and by the schema's triggers for any
// writer of the file):
//   - output: the five identity columns are all NULL or all set, and when set
//     the working path is set too; once the directory identity is set, none of
//     the six output columns changes again;
//   - acquisition: the twelve acquisition columns are all NULL or all set; when
//     set, the source media identity is set and the scope agrees with the
//     volume UUID; once the image path is set, the seven binding columns never
//     change, while status and progress keep changing;
//   - source identities are written in pairs and may be rewritten.
//
// Binding the same values again is accepted and writes nothing. The two
// binders compare and write inside one BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/jobs.h"
#include "app/storage/destination_identity.h"
#include "base/result.h"
#include "src/items/enumerations.h"

namespace holven::catalog {

// The six output columns of a job as stored.
struct OutputBinding {
  std::optional<std::string> working_output_path;
  std::optional<std::string> output_directory_identity;
  std::optional<std::string> output_media_identity;
  std::optional<std::uint64_t> output_media_capacity_bytes;
  std::optional<std::string> output_volume_uuid;
  std::optional<std::uint64_t> output_volume_capacity_bytes;

  bool operator==(const OutputBinding&) const = default;
};

// What bind_output_identity binds beside the working path; the storage
// inventory owns these formats ("windows:<serial>:<index>", 64 hex digits, UUID).
struct OutputIdentity {
  std::string directory_identity;
  std::string media_identity;
  std::uint64_t media_capacity_bytes = 0;
  std::string volume_uuid;
  std::uint64_t volume_capacity_bytes = 0;
};

// The identity of a verified destination as the catalog binds it.
OutputIdentity output_identity_of(const RecoveryDestinationIdentity& destination);

inline constexpr std::string_view kScopeLogicalVolume = "logical_volume";
inline constexpr std::string_view kScopePhysicalDevice = "physical_device";

// The source image of an image-first job, as requested.
struct AcquisitionBinding {
  std::string scope;  // "logical_volume" or "physical_device"
  std::string image_path;
  std::string map_path;
  std::string artifact_identity;
  std::string source_fingerprint;  // 64 lower-case hex digits
  std::uint64_t source_capacity_bytes = 0;
  std::optional<std::string> source_volume_uuid;  // only for a logical volume
};

// The seven binding columns as stored, each optional.
struct StoredAcquisitionBinding {
  std::optional<std::string> scope;
  std::optional<std::string> image_path;
  std::optional<std::string> map_path;
  std::optional<std::string> artifact_identity;
  std::optional<std::string> source_fingerprint;
  std::optional<std::uint64_t> source_capacity_bytes;
  std::optional<std::string> source_volume_uuid;

  bool operator==(const StoredAcquisitionBinding&) const = default;
};

// Recovered + unreadable + pending always account for the whole source.
struct AcquisitionProgress {
  AcquisitionStatus status = AcquisitionStatus::Queued;
  std::uint64_t recovered_bytes = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t pending_bytes = 0;
  std::uint8_t pass = 0;  // the imaging's retry pass, at most 16
};

inline constexpr std::uint8_t kMaxAcquisitionPass = 16;

bool output_binding_eq(const OutputBinding& a, const OutputBinding& b);
bool acquisition_binding_eq(const StoredAcquisitionBinding& a, const StoredAcquisitionBinding& b);

// An absent path writes NULL. The triggers refuse changing a bound working path.
Result<void, CatalogError> set_output_paths(Connection& conn, std::string_view job_id,
                                            const std::optional<std::string>& working_output_path,
                                            const std::optional<std::string>& final_output_path);
// JobNotFound when the job does not exist.
Result<OutputBinding, CatalogError> read_output_binding(Connection& conn, std::string_view job_id);
Result<void, CatalogError> bind_output_identity(Connection& conn, std::string_view job_id,
                                                std::string_view working_output_path, const OutputIdentity& identity);
Result<void, CatalogError> bind_source_media_identity(Connection& conn, std::string_view job_id,
                                                      std::string_view media_identity, std::uint64_t capacity_bytes);
Result<void, CatalogError> bind_source_volume_identity(Connection& conn, std::string_view job_id,
                                                       std::string_view volume_uuid, std::uint64_t capacity_bytes);

struct StoredAcquisition {
  std::optional<std::uint64_t> source_media_capacity_bytes;
  StoredAcquisitionBinding binding;
};
// JobNotFound when the job does not exist.
Result<StoredAcquisition, CatalogError> read_acquisition_binding(Connection& conn, std::string_view job_id);
// A fresh binding starts queued at pass 0 with the whole source pending.
// With `release_working_path`, a working output path equal to it is cleared
// in the same transaction: a start keeps its image workspace there until its
// files are bound, and a kill between two commits would leave the job both
// bound and holding a path that the carving's output binding refuses.
Result<void, CatalogError> bind_acquisition(Connection& conn, std::string_view job_id,
                                            const AcquisitionBinding& binding,
                                            const std::optional<std::string>& release_working_path = std::nullopt);
Result<void, CatalogError> update_acquisition_progress(Connection& conn, std::string_view job_id,
                                                       const AcquisitionProgress& progress);
// Every job whose acquisition is paused, most recently updated first.
Result<std::vector<ScanJob>, CatalogError> list_paused_acquisitions(Connection& conn);
// A cancelled or failed job whose image can still be used goes back to
// scanning with its finish time and message cleared, and without a working
// path that only named its image workspace (working_path_is_image_workspace).
Result<void, CatalogError> resume_acquisition_job(Connection& conn, std::string_view job_id);

// The argument rules, exposed for their own tests.
std::optional<std::string> normalize_directory_identity(std::string_view text);
bool is_acquisition_artifact_path(std::string_view path);
bool is_acquisition_artifact_identity(std::string_view text);

}  // namespace holven::catalog
