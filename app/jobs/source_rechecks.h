// Re-checks before a finished scan's data is read again: the quick job's live
// folder must still lie on the very medium and volume the scan bound (and
// that volume must not report failing media); a deep job's output directory
// must still be the directory created for it, on the same storage, and a
// carved file must be a regular file strictly inside it. Every failure is a
// fixed message the callers pass on unchanged. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/catalog/jobs.h"
#include "app/storage/destination_checks.h"
#include "app/storage/destination_identity.h"
#include "app/storage/storage_access.h"
#include "base/result.h"

namespace holven::jobs {

struct ScannedSourceCheck {
  std::string source_path;
  std::string media_identity;
  std::string volume_uuid;
  std::uint64_t media_capacity_bytes = 0;
  std::uint64_t volume_capacity_bytes = 0;
};

inline constexpr std::string_view kOutputNoLongerMatches =
    "The deep-scan output no longer matches the originally created directory and storage media";
inline constexpr std::string_view kCarvedFileNotRegular =
    "The recovered file is not a regular file inside the verified deep-scan output";
inline constexpr std::string_view kCarvedFileOutside = "The recovered file is outside the verified deep-scan output";
inline constexpr std::string_view kSourceFailingMedia =
    "The source now reports a failing, critical, or predictive-failure health state. Stop reading it live and "
    "create a fault-tolerant resumable image first";

Result<void, std::string> check_media_identity_match(std::string_view bound_identity, std::uint64_t bound_capacity,
                                                     const std::optional<std::string>& current_identity,
                                                     std::optional<std::uint64_t> current_capacity);
Result<void, std::string> check_volume_identity_match(std::string_view bound_uuid, std::uint64_t bound_capacity,
                                                      const std::optional<std::string>& current_uuid,
                                                      std::optional<std::uint64_t> current_capacity);

Result<void, std::string> check_scanned_source(const storage::StorageAccess& access, const ScannedSourceCheck& check);

// The job's output binding captured anew and found equal to the stored one.
Result<RecoveryDestinationIdentity, std::string> verify_deep_scan_output(const storage::DestinationAccess& access,
                                                                         const catalog::ScanJob& job);

Result<std::pair<std::string, std::uint64_t>, std::string> bound_source_media_identity(const catalog::ScanJob& job);
Result<std::pair<std::string, std::uint64_t>, std::string> bound_source_volume_identity(const catalog::ScanJob& job);

// The carved file's canonical path, strictly inside the verified output.
Result<std::string, std::string> resolve_carved_file(platform::Env& env, const RecoveryDestinationIdentity& output,
                                                     const std::string& carved_path);

// Whether `path` lies strictly below `root`: whole components at "/", byte
// for byte.
bool path_strictly_inside(std::string_view root, std::string_view path);

}  // namespace holven::jobs
