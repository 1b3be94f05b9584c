/*
 * Records on a job's row where its recovery output goes, which source it reads and which image and
 * map an acquisition writes, then tracks that acquisition's progress. The output and acquisition
 * bindings are write-once: a request is checked first, then compared with the stored columns
 * inside an immediate transaction, where an equal binding succeeds unchanged, an empty one is
 * filled and anything else is refused. The source media identity has to be bound before an
 * acquisition, and the acquisition before its progress can be updated. Recovered, unreadable and
 * pending bytes must add up to the bound source capacity at each update. Resuming puts a cancelled
 * or failed job back to scanning.
 */
#include "app/catalog/bindings.h"

#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"
#include "src/core/ascii.h"
#include "src/json/utf8.h"

namespace holven::catalog {
namespace {

// Measured on the raw text before trimming, so surrounding white space counts toward the limit.
constexpr std::size_t kMaxDirectoryIdentityBytes = 128;
// Both artifact limits count bytes, not characters, so text outside ASCII reaches them sooner.
constexpr std::size_t kMaxArtifactPathBytes = 4096;
constexpr std::size_t kMaxArtifactIdentityBytes = 256;

CatalogError invalid(std::string_view message) { return CatalogError::invalid_argument(message); }

// Empty text is refused, which is what makes an identity such as "unix::1" fail in
// normalize_directory_identity.
bool is_hex_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Reverses the cast in optional_u64, giving back the signed number the column held. A stored -1 is
// read as 2^64 - 1 and becomes -1 again here, so a caller can still see that it was not positive.
std::optional<std::int64_t> sql_optional(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

// A NULL column gives an empty optional, not zero, so the unbound checks can tell an unset
// capacity from a stored one. A negative stored value is not refused here; it wraps to a large
// unsigned number.
Result<std::optional<std::uint64_t>, CatalogError> optional_u64(const Statement& row, int column) {
  HOLVEN_TRY_ASSIGN(auto value, row.optional_integer(column));
  if (!value) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(*value)};
}

// --- bind_output_identity steps ---

struct RequestedOutput {
  // The normalised form that is compared with the stored row. The two signed capacities beside it
  // are the same amounts, already converted for binding to SQL.
  OutputBinding binding;
  std::int64_t media_capacity = 0;
  std::int64_t volume_capacity = 0;
};

// Needs no database, so a bad request fails before a transaction is opened. The directory, media
// and volume identities are normalised rather than required to be canonical: a volume UUID in
// upper case with spaces around it ends up equal to the stored lower-case one.
// check_acquisition_request is stricter.
Result<RequestedOutput, CatalogError> check_output_request(std::string_view working_path,
                                                           const OutputIdentity& identity) {
  // A NUL inside the path would end it early for system calls that take C strings, so the stored
  // path and the one opened could differ.
  if (is_blank(working_path) || working_path.find('\0') != std::string_view::npos) {
    return Err(invalid("working output path is invalid"));
  }
  auto directory = normalize_directory_identity(identity.directory_identity);
  if (!directory) return Err(invalid("output directory identity is invalid"));
  auto media = normalize_hex_identity(identity.media_identity);
  if (!media) return Err(invalid("output media identity is invalid"));
  if (identity.media_capacity_bytes == 0) return Err(invalid("output media capacity must be positive"));
  std::string volume = ascii_lower(trim_white_space(identity.volume_uuid));
  if (!is_canonical_uuid(volume)) return Err(invalid("output volume UUID is invalid"));
  if (identity.volume_capacity_bytes == 0) return Err(invalid("output volume capacity must be positive"));
  RequestedOutput out;
  // These conversions can fail, and they are done here so that write_output_binding has only
  // values that fit.
  HOLVEN_TRY_ASSIGN(out.media_capacity, to_sql_integer(identity.media_capacity_bytes, "output media capacity"));
  HOLVEN_TRY_ASSIGN(out.volume_capacity, to_sql_integer(identity.volume_capacity_bytes, "output volume capacity"));
  // The working path is kept exactly as given, so "/out" and "/out/" count as different bindings
  // when a request is repeated.
  out.binding = OutputBinding{std::string(working_path), *directory, *media, identity.media_capacity_bytes,
                              volume, identity.volume_capacity_bytes};
  return out;
}

// A single filled column is enough to make this false. A job whose working path was set through
// set_output_paths alone therefore counts as partially bound, and bind_output_identity refuses it.
bool output_unbound(const OutputBinding& b) {
  return !b.working_output_path && !b.output_directory_identity && !b.output_media_identity &&
         !b.output_media_capacity_bytes && !b.output_volume_uuid && !b.output_volume_capacity_bytes;
}

// Overwrites whatever the row holds, so the caller must have found it unbound in the same
// transaction. All six columns go in one UPDATE, which leaves no half-filled binding behind.
Result<void, CatalogError> write_output_binding(Connection& conn, std::string_view job_id,
                                                const RequestedOutput& request) {
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET working_output_path = ?2, output_directory_identity = ?3, output_media_identity = ?4, "
      "output_media_capacity_bytes = ?5, output_volume_uuid = ?6, output_volume_capacity_bytes = ?7, "
      "updated_at_ms = ?8 WHERE id = ?1"));
  const OutputBinding& b = request.binding;
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, b.working_output_path));
  HOLVEN_TRY(update.bind(3, b.output_directory_identity));
  HOLVEN_TRY(update.bind(4, b.output_media_identity));
  HOLVEN_TRY(update.bind(5, request.media_capacity));
  HOLVEN_TRY(update.bind(6, b.output_volume_uuid));
  HOLVEN_TRY(update.bind(7, request.volume_capacity));
  HOLVEN_TRY(update.bind(8, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// --- bind_acquisition steps ---

Result<void, CatalogError> check_acquisition_request(const AcquisitionBinding& b) {
  // Nothing is normalised from here on: the binding is stored as given, so each text must already
  // be in its accepted form.
  if (b.scope != kScopePhysicalDevice && b.scope != kScopeLogicalVolume) {
    return Err(invalid("acquisition scope is invalid"));
  }
  if (!is_acquisition_artifact_path(b.image_path) || !is_acquisition_artifact_path(b.map_path)) {
    return Err(invalid("acquisition artifact path is invalid"));
  }
  // The image and its map are separate artifacts; with one shared path, writing either would
  // damage the other.
  if (b.image_path == b.map_path) return Err(invalid("acquisition image and map paths must differ"));
  if (!is_acquisition_artifact_identity(b.artifact_identity)) {
    return Err(invalid("acquisition artifact identity is invalid"));
  }
  // Normalising and then comparing with the input accepts only text the normaliser would leave
  // unchanged. A later equality test against the stored column then cannot fail over spelling
  // alone.
  auto fingerprint = normalize_hex_identity(b.source_fingerprint);
  if (!fingerprint || *fingerprint != b.source_fingerprint) {
    return Err(invalid("acquisition source fingerprint is invalid"));
  }
  if (b.source_capacity_bytes == 0) return Err(invalid("acquisition source capacity must be positive"));
  // A physical device must come without a volume UUID and a logical volume must come with one. The
  // scope was checked above, so the second branch can only mean a logical volume, and has_value is
  // tested before the UUID is read.
  bool volume_agrees = b.scope == kScopePhysicalDevice
                           ? !b.source_volume_uuid.has_value()
                           : b.source_volume_uuid.has_value() && is_canonical_uuid(*b.source_volume_uuid);
  if (!volume_agrees) return Err(invalid("acquisition logical-volume identity is invalid"));
  return {};
}

// Lifts the request into the all-optional shape of a row, so the two can be compared directly. A
// physical device's missing volume UUID stays empty and matches a NULL column.
StoredAcquisitionBinding as_stored(const AcquisitionBinding& b) {
  return StoredAcquisitionBinding{b.scope,
                                  b.image_path,
                                  b.map_path,
                                  b.artifact_identity,
                                  b.source_fingerprint,
                                  b.source_capacity_bytes,
                                  b.source_volume_uuid};
}

// The volume UUID is included, although it is rightly empty for a physical device: a row holding
// nothing but that UUID is still partially bound. The status and progress columns play no part.
bool acquisition_unbound(const StoredAcquisitionBinding& b) {
  return !b.scope && !b.image_path && !b.map_path && !b.artifact_identity && !b.source_fingerprint &&
         !b.source_capacity_bytes && !b.source_volume_uuid;
}

Result<void, CatalogError> write_acquisition_binding(Connection& conn, std::string_view job_id,
                                                     const AcquisitionBinding& b, std::int64_t capacity) {
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // Starts the progress together with the binding. Parameter 7 is used twice, so pending begins as
  // the whole capacity: for a 1000-byte source the counts are 0 + 0 + 1000, which already meets
  // the sum rule of update_acquisition_progress.
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET acquisition_scope = ?2, acquisition_image_path = ?3, acquisition_map_path = ?4, "
      "acquisition_artifact_identity = ?5, acquisition_source_fingerprint = ?6, "
      "acquisition_source_capacity_bytes = ?7, acquisition_source_volume_uuid = ?8, "
      "acquisition_status = 'queued', acquisition_recovered_bytes = 0, acquisition_unreadable_bytes = 0, "
      "acquisition_pending_bytes = ?7, acquisition_pass = 0, updated_at_ms = ?9 WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, b.scope));
  HOLVEN_TRY(update.bind(3, b.image_path));
  HOLVEN_TRY(update.bind(4, b.map_path));
  HOLVEN_TRY(update.bind(5, b.artifact_identity));
  HOLVEN_TRY(update.bind(6, b.source_fingerprint));
  HOLVEN_TRY(update.bind(7, capacity));
  HOLVEN_TRY(update.bind(8, b.source_volume_uuid));
  HOLVEN_TRY(update.bind(9, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// --- update_acquisition_progress steps ---

Result<std::uint64_t, CatalogError> accounted_bytes(const AcquisitionProgress& p) {
  // Overflow must be caught, because a wrapped sum could look right: recovered 2^64 - 1,
  // unreadable 1 and pending 1000 would wrap to 1000 and match a 1000-byte source. Here the first
  // addition overflows and the request is refused.
  std::uint64_t sum = p.recovered_bytes;
  if (__builtin_add_overflow(sum, p.unreadable_bytes, &sum) || __builtin_add_overflow(sum, p.pending_bytes, &sum)) {
    return Err(CatalogError::value_out_of_range("acquisition accounted bytes"));
  }
  return sum;
}

// The image path condition means a job without a bound acquisition gives the same error as a job
// that does not exist. A bound row whose capacity is NULL gives an empty optional, which the
// caller must refuse itself.
Result<std::optional<std::int64_t>, CatalogError> bound_source_capacity(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(
      "SELECT acquisition_source_capacity_bytes FROM jobs WHERE id = ?1 AND acquisition_image_path IS NOT NULL"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY_ASSIGN(bool row, query.step());
  if (!row) return Err(job_not_found_error(job_id));
  return query.optional_integer(0);
}

}  // namespace

// Only the directory changes form, to text; the other values are passed on as they are. Nothing is
// validated here, as bind_output_identity does that when the result is used.
OutputIdentity output_identity_of(const RecoveryDestinationIdentity& destination) {
  return OutputIdentity{text_form(destination.directory), destination.media_identity,
                        destination.media_capacity_bytes, destination.volume_uuid,
                        destination.volume_capacity_bytes};
}

bool output_binding_eq(const OutputBinding& a, const OutputBinding& b) { return a == b; }

bool acquisition_binding_eq(const StoredAcquisitionBinding& a, const StoredAcquisitionBinding& b) { return a == b; }

// Accepts a kind and two hexadecimal numbers separated by colons, and returns them trimmed and in
// lower case. For " UNIX:1A:2f " the normalised text is "unix:1a:2f", with colons at 4 and 7, so
// the parts are "1a" (two characters from 5) and "2f" (from 8).
std::optional<std::string> normalize_directory_identity(std::string_view text) {
  if (text.size() > kMaxDirectoryIdentityBytes) return std::nullopt;
  // Done before trimming, so a Unicode space at either end makes the text invalid instead of being
  // dropped.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string normalized = ascii_lower(trim_white_space(text));
  std::string_view rest = normalized;
  std::size_t first = rest.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = rest.find(':', first + 1);
  // Exactly two colons are allowed; a third one refuses the text rather than becoming part of the
  // last number.
  if (second == std::string_view::npos || rest.find(':', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(0, first);
  if (kind != "windows" && kind != "unix") return std::nullopt;
  // This also rejects an empty part and white space next to a colon, since the trimming reached
  // only the outer ends.
  if (!is_hex_digits(rest.substr(first + 1, second - first - 1)) || !is_hex_digits(rest.substr(second + 1))) {
    return std::nullopt;
  }
  return normalized;
}

// Judges the text alone and does not look at the disk, so the file need not exist yet.
bool is_acquisition_artifact_path(std::string_view path) {
  // Absolute on this platform means rooted at "/".
  if (path.empty() || path.size() > kMaxArtifactPathBytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  return path.front() == '/';
}

bool is_acquisition_artifact_identity(std::string_view text) {
  // Valid UTF-8 is established first because the loop relies on it: the byte after C2 is then at
  // least 80, so testing its upper bound is enough. C2 85 is refused, while C2 A0 passes.
  if (text.empty() || text.size() > kMaxArtifactIdentityBytes || !json::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes from 80 up could be negative where char is signed, and
    // would be taken for control characters below 20.
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Both columns are written on each call, so a caller changing one path must pass the other again
// to keep it; an absent value does not mean "leave as is". The output identity columns are neither
// checked nor changed.
Result<void, CatalogError> set_output_paths(Connection& conn, std::string_view job_id,
                                            const std::optional<std::string>& working_output_path,
                                            const std::optional<std::string>& final_output_path) {
  if (working_output_path && is_blank(*working_output_path)) {
    return Err(invalid("working output path cannot be empty"));
  }
  if (final_output_path && is_blank(*final_output_path)) return Err(invalid("final output path cannot be empty"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET working_output_path = ?2, final_output_path = ?3, updated_at_ms = ?4 WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, working_output_path));
  HOLVEN_TRY(update.bind(3, final_output_path));
  HOLVEN_TRY(update.bind(4, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// A job that exists but was never bound gives a binding with every field empty, while an unknown
// job is an error. The column numbers below follow the order of the SELECT list.
Result<OutputBinding, CatalogError> read_output_binding(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(
      "SELECT working_output_path, output_directory_identity, output_media_identity, output_media_capacity_bytes, "
      "output_volume_uuid, output_volume_capacity_bytes FROM jobs WHERE id = ?1"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY_ASSIGN(bool row, query.step());
  if (!row) return Err(job_not_found_error(job_id));
  OutputBinding b;
  HOLVEN_TRY_ASSIGN(b.working_output_path, query.optional_text(0));
  HOLVEN_TRY_ASSIGN(b.output_directory_identity, query.optional_text(1));
  HOLVEN_TRY_ASSIGN(b.output_media_identity, query.optional_text(2));
  HOLVEN_TRY_ASSIGN(b.output_media_capacity_bytes, optional_u64(query, 3));
  HOLVEN_TRY_ASSIGN(b.output_volume_uuid, query.optional_text(4));
  HOLVEN_TRY_ASSIGN(b.output_volume_capacity_bytes, optional_u64(query, 5));
  return b;
}

// Reading and writing share one immediate transaction, so two callers cannot both find the row
// unbound and then both write it. Validation stays outside, which keeps the write lock short.
Result<void, CatalogError> bind_output_identity(Connection& conn, std::string_view job_id,
                                                std::string_view working_output_path, const OutputIdentity& identity) {
  HOLVEN_TRY_ASSIGN(RequestedOutput request, check_output_request(working_output_path, identity));
  return in_immediate_transaction(conn, [&]() -> Result<void, CatalogError> {
    HOLVEN_TRY_ASSIGN(OutputBinding stored, read_output_binding(conn, job_id));
    // Equality has to be tested before the unbound check, or a retry of a request that already
    // succeeded would be refused. This path writes nothing, so the job's update time stays as it
    // was.
    if (output_binding_eq(stored, request.binding)) return {};
    if (!output_unbound(stored)) return Err(invalid("output path and identity are already partially or fully bound"));
    return write_output_binding(conn, job_id, request);
  });
}

// Replaces an earlier value without comparing, unlike the output and acquisition bindings. The
// identity must already be in normalised form. bind_acquisition refuses a job until the capacity
// written here is present.
Result<void, CatalogError> bind_source_media_identity(Connection& conn, std::string_view job_id,
                                                      std::string_view media_identity, std::uint64_t capacity_bytes) {
  auto normalized = normalize_hex_identity(media_identity);
  if (!normalized || *normalized != media_identity || capacity_bytes == 0) {
    return Err(invalid("source media identity is invalid"));
  }
  HOLVEN_TRY_ASSIGN(std::int64_t capacity, to_sql_integer(capacity_bytes, "source media capacity"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET source_media_identity = ?2, source_media_capacity_bytes = ?3, updated_at_ms = ?4 "
      "WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, media_identity));
  HOLVEN_TRY(update.bind(3, capacity));
  HOLVEN_TRY(update.bind(4, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// Also a plain overwrite. The UUID must arrive canonical, as it is not trimmed or lower-cased here
// the way an output volume's UUID is. Acquisition binding does not depend on these columns.
Result<void, CatalogError> bind_source_volume_identity(Connection& conn, std::string_view job_id,
                                                       std::string_view volume_uuid, std::uint64_t capacity_bytes) {
  if (!is_canonical_uuid(volume_uuid) || capacity_bytes == 0) return Err(invalid("source volume identity is invalid"));
  HOLVEN_TRY_ASSIGN(std::int64_t capacity, to_sql_integer(capacity_bytes, "source volume capacity"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET source_volume_uuid = ?2, source_volume_capacity_bytes = ?3, updated_at_ms = ?4 "
      "WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, volume_uuid));
  HOLVEN_TRY(update.bind(3, capacity));
  HOLVEN_TRY(update.bind(4, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// Returns the source media capacity along with the binding, because bind_acquisition_steps needs
// it as a precondition and both should come from the same read.
Result<StoredAcquisition, CatalogError> read_acquisition_binding(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(
      "SELECT source_media_capacity_bytes, acquisition_scope, acquisition_image_path, acquisition_map_path, "
      "acquisition_artifact_identity, acquisition_source_fingerprint, acquisition_source_capacity_bytes, "
      "acquisition_source_volume_uuid FROM jobs WHERE id = ?1"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY_ASSIGN(bool row, query.step());
  if (!row) return Err(job_not_found_error(job_id));
  StoredAcquisition stored;
  StoredAcquisitionBinding& b = stored.binding;
  HOLVEN_TRY_ASSIGN(stored.source_media_capacity_bytes, optional_u64(query, 0));
  HOLVEN_TRY_ASSIGN(b.scope, query.optional_text(1));
  HOLVEN_TRY_ASSIGN(b.image_path, query.optional_text(2));
  HOLVEN_TRY_ASSIGN(b.map_path, query.optional_text(3));
  HOLVEN_TRY_ASSIGN(b.artifact_identity, query.optional_text(4));
  HOLVEN_TRY_ASSIGN(b.source_fingerprint, query.optional_text(5));
  HOLVEN_TRY_ASSIGN(b.source_capacity_bytes, optional_u64(query, 6));
  HOLVEN_TRY_ASSIGN(b.source_volume_uuid, query.optional_text(7));
  return stored;
}

namespace {

// Has to run inside the caller's transaction, since it decides from a read whether to write.
Result<void, CatalogError> bind_acquisition_steps(Connection& conn, std::string_view job_id,
                                                const AcquisitionBinding& binding) {
  HOLVEN_TRY_ASSIGN(StoredAcquisition stored, read_acquisition_binding(conn, job_id));
  if (!stored.source_media_capacity_bytes) return Err(invalid("source media identity must be bound before acquisition"));
  // The capacity was read as unsigned, where a negative column value looks like a huge positive
  // one. Turning it back to signed lets this test catch negative values as well as zero.
  if (sql_optional(stored.source_media_capacity_bytes).value() < 1) {
    return Err(invalid("source media capacity must be positive"));
  }
  // Converted before the comparison, so a capacity that cannot be stored is reported even if the
  // rest of the request matches.
  HOLVEN_TRY_ASSIGN(std::int64_t capacity, to_sql_integer(binding.source_capacity_bytes, "acquisition source capacity"));
  if (acquisition_binding_eq(stored.binding, as_stored(binding))) return {};
  if (!acquisition_unbound(stored.binding)) {
    return Err(invalid("acquisition artifacts are already partially or fully bound"));
  }
  return write_acquisition_binding(conn, job_id, binding, capacity);
}

}  // namespace

// Can also release the job's working path in the same transaction, so that the artifacts are not
// bound while the path still waits to be cleared, or the other way round.
Result<void, CatalogError> bind_acquisition(Connection& conn, std::string_view job_id,
                                            const AcquisitionBinding& binding,
                                            const std::optional<std::string>& release_working_path) {
  HOLVEN_TRY(check_acquisition_request(binding));
  return in_immediate_transaction(conn, [&]() -> Result<void, CatalogError> {
    HOLVEN_TRY(bind_acquisition_steps(conn, job_id, binding));
    // Reached also when the same binding was already stored, so a repeated call still carries out
    // the release.
    if (!release_working_path) return {};
    // Clears the path only if it is the one the caller named; a different path, or none, is left
    // alone. Matching no row is therefore a normal outcome, and the row count is ignored.
    HOLVEN_TRY_ASSIGN(Statement release, conn.prepare(
        "UPDATE jobs SET working_output_path = NULL WHERE id = ?1 AND working_output_path = ?2"));
    HOLVEN_TRY(release.bind(1, job_id));
    HOLVEN_TRY(release.bind(2, *release_working_path));
    HOLVEN_TRY(release.execute());
    return {};
  });
}

// Accepts a report only if its three counts cover the source exactly. With a capacity of 1000, 900
// + 40 + 60 is stored, while 900 + 40 + 50 leaves 10 bytes unexplained and is refused.
Result<void, CatalogError> update_acquisition_progress(Connection& conn, std::string_view job_id,
                                                       const AcquisitionProgress& progress) {
  if (progress.pass > kMaxAcquisitionPass) return Err(invalid("acquisition pass exceeds the safety limit"));
  HOLVEN_TRY_ASSIGN(std::uint64_t accounted, accounted_bytes(progress));
  HOLVEN_TRY_ASSIGN(std::optional<std::int64_t> capacity, bound_source_capacity(conn, job_id));
  // Refusing values below 1 also makes the unsigned cast in the next comparison exact.
  if (!capacity || *capacity < 1) return Err(invalid("acquisition source capacity must be positive"));
  if (accounted != static_cast<std::uint64_t>(*capacity)) {
    return Err(invalid("acquisition progress does not cover the complete source"));
  }
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // The image path condition is repeated because the capacity was read by a separate statement.
  // The capacity itself is not written, so the total for later reports stays fixed.
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET acquisition_status = ?2, acquisition_recovered_bytes = ?3, acquisition_unreadable_bytes = ?4, "
      "acquisition_pending_bytes = ?5, acquisition_pass = ?6, updated_at_ms = ?7 "
      "WHERE id = ?1 AND acquisition_image_path IS NOT NULL"));
  // Each count is at most the capacity, itself a signed 64-bit value.
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, stored_word(progress.status)));
  HOLVEN_TRY(update.bind(3, static_cast<std::int64_t>(progress.recovered_bytes)));
  HOLVEN_TRY(update.bind(4, static_cast<std::int64_t>(progress.unreadable_bytes)));
  HOLVEN_TRY(update.bind(5, static_cast<std::int64_t>(progress.pending_bytes)));
  HOLVEN_TRY(update.bind(6, static_cast<std::int64_t>(progress.pass)));
  HOLVEN_TRY(update.bind(7, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

// The most recently updated job comes first, and the id settles equal times so that the order is
// repeatable. The column list is shared because collect_jobs reads the rows by it.
Result<std::vector<ScanJob>, CatalogError> list_paused_acquisitions(Connection& conn) {
  std::string sql = "SELECT ";
  sql += kJobColumns;
  sql += " FROM jobs WHERE acquisition_status = 'paused' ORDER BY updated_at_ms DESC, id DESC";
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare(sql));
  return collect_jobs(query);
}

namespace {

// Needs the caller's transaction: the job read here decides whether the working path is released
// and must still describe the row at the update.
Result<void, CatalogError> resume_acquisition_steps(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(std::optional<ScanJob> job, get_job(conn, job_id));
  if (!job) return Err(job_not_found_error(job_id));
  if (!job->acquisition_resume_available) return Err(invalid("this acquisition has no safely resumable stage"));
  // The image workspace an interrupted start left in the working path: the
  // carving's output binding would refuse it.
  if (working_path_is_image_workspace(*job)) {
    // Must come before the status update, whose condition accepts a finished acquisition only
    // while the working path is NULL.
    HOLVEN_TRY_ASSIGN(Statement release, conn.prepare("UPDATE jobs SET working_output_path = NULL WHERE id = ?1"));
    HOLVEN_TRY(release.bind(1, job_id));
    HOLVEN_TRY(release.execute());
  }
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  // The conditions repeat in SQL what may be resumed: a cancelled or failed job whose acquisition
  // is paused, or is finished with no output bound yet. A job already scanning matches no row. The
  // finish time and error are cleared so the resumed job does not carry its earlier ending, and
  // the acquisition status is kept to show which stage to continue.
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare(
      "UPDATE jobs SET status = 'scanning', updated_at_ms = ?2, finished_at_ms = NULL, error_message = NULL "
      "WHERE id = ?1 AND status IN ('cancelled', 'failed') AND (acquisition_status = 'paused' OR "
      "(acquisition_status IN ('completed', 'completed_with_unreadable_regions') AND working_output_path IS NULL))"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, now));
  HOLVEN_TRY_ASSIGN(std::int64_t changed, update.execute());
  return expect_one_job_row(changed, job_id);
}

}  // namespace

// One transaction holds the read, the release and the status change, so that the working path is
// not given up for a job that then fails to resume.
Result<void, CatalogError> resume_acquisition_job(Connection& conn, std::string_view job_id) {
  return in_immediate_transaction(conn, [&]() -> Result<void, CatalogError> {
    return resume_acquisition_steps(conn, job_id);
  });
}

}  // namespace holven::catalog
