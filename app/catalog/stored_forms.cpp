/*
 * Converts between the values the catalog code works with and the forms its columns hold. Words
 * are looked up in the tables of the header, and the time functions build on one another, from a
 * clock reading to milliseconds to a signed stamp. Bad input comes back as an empty optional or a
 * CatalogError, and the read checks put the column into that error. No state is kept between
 * calls.
 */
#include "app/catalog/stored_forms.h"

#include "app/catalog/white_space.h"
#include "src/core/ascii.h"

namespace holven::catalog {
namespace {

// Upper-case digits fail here. normalize_hex_identity lowers its text first, while
// is_canonical_uuid does not and so refuses them.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// This parser and the five below read the same tables that stored_word indexes by enumerator, so a
// table's order must stay that of its enumeration or written rows change meaning.
std::optional<JobStatus> parse_job_status(std::string_view text) {
  return from_word<JobStatus>(kStoredJobStatus, text);
}
std::optional<AcquisitionStatus> parse_acquisition_status(std::string_view text) {
  return from_word<AcquisitionStatus>(kStoredAcquisitionStatus, text);
}
std::optional<RecoveryState> parse_recovery_state(std::string_view text) {
  return from_word<RecoveryState>(kStoredRecoveryState, text);
}
std::optional<ResultOrigin> parse_result_origin(std::string_view text) {
  return from_word<ResultOrigin>(kStoredResultOrigin, text);
}
std::optional<PreviewKind> parse_preview_kind(std::string_view text) {
  return from_word<PreviewKind>(kStoredPreviewKind, text);
}
std::optional<Confidence> parse_confidence(std::string_view text) {
  return from_word<Confidence>(kStoredConfidence, text);
}

Result<std::uint64_t, CatalogError> millis_since_epoch(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) return Err(CatalogError::invalid_argument("system clock is before Unix epoch"));
  // since is not negative here, so the cast rounds down and the remainder is below one second. For
  // 1.2345678 s this gives 1 * 1000 + 234567800 / 1000000 = 1234.
  auto whole_seconds = duration_cast<seconds>(since);
  auto sub_second_ns = duration_cast<nanoseconds>(since - whole_seconds).count();
  auto secs = static_cast<std::uint64_t>(whole_seconds.count());
  // Taking 999 off the maximum leaves room for the largest sub-second part, so the sum below
  // cannot wrap.
  if (secs > (UINT64_MAX - 999) / 1000) return Err(CatalogError::value_out_of_range("time"));
  return secs * 1000 + static_cast<std::uint64_t>(sub_second_ns) / 1000000;
}

Result<std::uint64_t, CatalogError> catalog_now_ms(platform::Env& env) { return millis_since_epoch(env.system_time()); }

Result<std::int64_t, CatalogError> catalog_stamp_ms(platform::Env& env) {
  HOLVEN_TRY_ASSIGN(std::uint64_t now, catalog_now_ms(env));
  return to_sql_integer(now, "time");
}

Result<std::int64_t, CatalogError> to_sql_integer(std::uint64_t value, std::string_view label) {
  // 9223372036854775807 still passes and one more is refused, so the cast cannot produce a
  // negative number.
  if (value > kMaxSqlInteger) return Err(CatalogError::value_out_of_range(label));
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> normalize_hex_identity(std::string_view text) {
  std::string lowered = ascii_lower(trim_white_space(text));
  // The length is counted in bytes after trimming, so blanks around 64 digits do no harm, while a
  // blank inside them fails the digit check below.
  if (lowered.size() != 64) return std::nullopt;
  for (char c : lowered) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  return lowered;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Both directions are enforced: a hyphen place must hold a hyphen and other places must not.
    // 36 hex digits in a row therefore fail at index 8.
    if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

CatalogError invalid_data(int column, StorageClass storage, std::string text) {
  return CatalogError::database(DatabaseError::conversion(column, storage, std::move(text)));
}

Result<std::uint64_t, CatalogError> checked_non_negative(std::int64_t value, int column, std::string_view label) {
  // The label completes the message: "size" with the value -1 reads "negative size".
  if (value < 0) return Err(invalid_data(column, StorageClass::Integer, "negative " + std::string(label)));
  return static_cast<std::uint64_t>(value);
}

Result<std::optional<std::uint64_t>, CatalogError> checked_optional_non_negative(std::optional<std::int64_t> value,
                                                                                int column, std::string_view label) {
  // A NULL column is a valid absence and stays empty; a present value must pass the same check as
  // a required one.
  if (!value) return std::optional<std::uint64_t>{};
  HOLVEN_TRY_ASSIGN(std::uint64_t checked, checked_non_negative(*value, column, label));
  return std::optional<std::uint64_t>{checked};
}

Result<std::optional<std::uint64_t>, CatalogError> checked_optional_positive(std::optional<std::int64_t> value,
                                                                            int column, std::string_view label) {
  if (!value) return std::optional<std::uint64_t>{};
  // Zero is refused here, unlike in the non-negative check above.
  if (*value <= 0) return Err(invalid_data(column, StorageClass::Integer, "non-positive " + std::string(label)));
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*value)};
}

CatalogError job_not_found_error(std::string_view job_id) { return CatalogError::job_not_found(job_id); }

Result<void, CatalogError> expect_one_job_row(std::int64_t changed, std::string_view job_id) {
  // Zero rows means that no row matched the update. A count above one is reported with the same
  // error.
  if (changed != 1) return Err(job_not_found_error(job_id));
  return {};
}

}  // namespace holven::catalog
