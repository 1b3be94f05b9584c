// The forms in which the catalog stores values, and the small rules that every
// catalog operation shares.
//
// Stored words: each enumeration is written as a lower-case word with
// underscores, declared here beside its value in declaration order. They
// differ from the camelCase JSON words where a word has several parts. A
// reader accepts exactly the word, byte for byte; anything else (other case,
// surrounding blanks) is invalid data, not a variant.
//
// Value rules: times are milliseconds since the Unix epoch; an unsigned value
// is bound into SQL only when it fits a signed 64-bit integer; identities are
// 64 lower-case hex digits or canonical lower-case UUIDs; integers read back
// are checked against the same ranges that the schema's CHECKs enforce.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/catalog/catalog_error.h"
#include "base/result.h"
#include "platform/env.h"
#include "src/items/enumerations.h"

namespace holven::catalog {

// --- Stored words ---

inline constexpr std::array<std::string_view, 8> kStoredJobStatus = {
    "queued", "scanning", "indexing", "ready", "recovering", "completed", "cancelled", "failed"};
inline constexpr std::array<std::string_view, 6> kStoredAcquisitionStatus = {
    "queued", "acquiring", "paused", "completed", "completed_with_unreadable_regions", "failed"};
inline constexpr std::array<std::string_view, 6> kStoredRecoveryState = {
    "not_requested", "pending", "claimed", "recovered", "failed", "skipped"};
inline constexpr std::array<std::string_view, 4> kStoredResultOrigin = {
    "existing_file", "office_checkpoint", "carved", "filesystem_undelete"};
inline constexpr std::array<std::string_view, 5> kStoredPreviewKind = {
    "image", "video", "text", "document", "unsupported"};
inline constexpr std::array<std::string_view, 3> kStoredConfidence = {"high", "medium", "low"};

constexpr std::string_view stored_word(JobStatus v) { return kStoredJobStatus[static_cast<std::size_t>(v)]; }
constexpr std::string_view stored_word(AcquisitionStatus v) {
  return kStoredAcquisitionStatus[static_cast<std::size_t>(v)];
}
constexpr std::string_view stored_word(RecoveryState v) { return kStoredRecoveryState[static_cast<std::size_t>(v)]; }
constexpr std::string_view stored_word(ResultOrigin v) { return kStoredResultOrigin[static_cast<std::size_t>(v)]; }
constexpr std::string_view stored_word(PreviewKind v) { return kStoredPreviewKind[static_cast<std::size_t>(v)]; }
constexpr std::string_view stored_word(Confidence v) { return kStoredConfidence[static_cast<std::size_t>(v)]; }

std::optional<JobStatus> parse_job_status(std::string_view text);
std::optional<AcquisitionStatus> parse_acquisition_status(std::string_view text);
std::optional<RecoveryState> parse_recovery_state(std::string_view text);
std::optional<ResultOrigin> parse_result_origin(std::string_view text);
std::optional<PreviewKind> parse_preview_kind(std::string_view text);
std::optional<Confidence> parse_confidence(std::string_view text);

// Ready, Completed, Cancelled and Failed: the job has finished.
constexpr bool is_terminal(JobStatus s) {
  return s == JobStatus::Ready || s == JobStatus::Completed || s == JobStatus::Cancelled || s == JobStatus::Failed;
}

// --- Time ---

// Milliseconds since the Unix epoch of `now`: whole seconds × 1000 plus the
// sub-second part truncated to milliseconds. Before 1970: InvalidArgument
// "system clock is before Unix epoch".
Result<std::uint64_t, CatalogError> millis_since_epoch(std::chrono::system_clock::time_point now);
// millis_since_epoch of the environment's wall clock.
Result<std::uint64_t, CatalogError> catalog_now_ms(platform::Env& env);
// catalog_now_ms, required to fit a signed 64-bit integer (label "time"): the
// form every operation stamps into a row.
Result<std::int64_t, CatalogError> catalog_stamp_ms(platform::Env& env);

// --- 64-bit range ---

inline constexpr std::uint64_t kMaxSqlInteger = 9223372036854775807ull;

// `value` as a signed SQL integer, or ValueOutOfRange with `label`.
Result<std::int64_t, CatalogError> to_sql_integer(std::uint64_t value, std::string_view label);

// --- Identities ---

// Trims white space, lowers ASCII letters, and accepts exactly 64 hex digits.
std::optional<std::string> normalize_hex_identity(std::string_view text);
// Exactly 36 bytes, "-" at 8, 13, 18 and 23, lower-case hex elsewhere.
bool is_canonical_uuid(std::string_view text);

// --- Read checks (failures are Database conversion failures) ---

CatalogError invalid_data(int column, StorageClass storage, std::string text);
Result<std::uint64_t, CatalogError> checked_non_negative(std::int64_t value, int column, std::string_view label);
Result<std::optional<std::uint64_t>, CatalogError> checked_optional_non_negative(std::optional<std::int64_t> value,
                                                                                int column, std::string_view label);
Result<std::optional<std::uint64_t>, CatalogError> checked_optional_positive(std::optional<std::int64_t> value,
                                                                            int column, std::string_view label);

// --- Single-job updates ---

CatalogError job_not_found_error(std::string_view job_id);
// Success when exactly one row changed, else JobNotFound with the id.
Result<void, CatalogError> expect_one_job_row(std::int64_t changed, std::string_view job_id);

}  // namespace holven::catalog
