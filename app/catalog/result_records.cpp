/*
 * Turns rows of the results table into ResultPageEntry records, and writes evidence lists as the
 * JSON text that such a read decodes. collect_results steps a statement and hands each row to
 * map_result_row, which fills one entry through three helpers: the words and evidence that need
 * decoding, the item's plain fields, then the recovery fields. The column list and the column enum
 * are tied by position alone, so they have to change together. The first value that fails its
 * check ends the read with an error, and no partial entry or list is returned.
 */
#include "app/catalog/result_records.h"

#include "app/catalog/stored_forms.h"
#include "src/json/document.h"
#include "src/json/messages.h"
#include "src/json/writer.h"

namespace holven::catalog {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// defined without it would be private to this translation unit.
const std::string_view kResultColumns =
    "r.row_id, r.item_id, r.source_path, r.display_name, r.extension, r.format_id, r.format_name, r.category, "
    "r.size, r.modified_unix_ms, r.confidence, r.origin, r.preview_kind, r.recoverable, r.evidence_json, "
    "r.recovery_state, r.recovery_error, r.recovery_destination_path, r.recovery_attempts, "
    "r.recovery_claimed_at_ms";

namespace {

// Zero-based positions in kResultColumns: kRowId is 0, kSize is 8 and kRecoveryClaimedAt is 19. A
// column inserted in the middle of the list needs its enumerator at the same place, or every later
// read takes its neighbour's value. A query must also select these columns first.
enum ResultColumn : int {
  kRowId, kItemId, kSourcePath, kDisplayName, kExtension, kFormatId, kFormatName, kCategory, kSize,
  kModified, kConfidence, kOrigin, kPreviewKind, kRecoverable, kEvidence, kRecoveryState, kRecoveryError,
  kRecoveryDestination, kRecoveryAttempts, kRecoveryClaimedAt,
};

// Reads a word column through the parser of its enum. The unknown word is appended directly to
// `what`, which is why callers pass a text ending in a space.
template <class Enum>
Result<Enum, CatalogError> stored_enum(const Statement& row, int column, std::optional<Enum> (*parse)(std::string_view),
                                       std::string_view what) {
  HOLVEN_TRY_ASSIGN(std::string word, row.text(column));
  auto value = parse(word);
  if (!value) return Err(invalid_data(column, StorageClass::Text, std::string(what) + word));
  return *value;
}

// Accepts only an array made up of strings: [] gives an empty list, while ["a", 1] fails at the 1
// and discards the "a".
Result<std::vector<std::string>, json::JsonError> decode_evidence_json(std::string_view text) {
  HOLVEN_TRY_ASSIGN(json::Value value, json::parse_document(text));
  if (!value.is_array()) return Err(json::invalid_type(json::Found::of_value(value), "a sequence"));
  std::vector<std::string> evidence;
  for (const json::Value& element : value.as_array()) {
    if (!element.is_string()) return Err(json::invalid_type(json::Found::of_value(element), "a string"));
    evidence.push_back(element.as_string());
  }
  return evidence;
}

Result<std::vector<std::string>, CatalogError> evidence_of(const Statement& row) {
  HOLVEN_TRY_ASSIGN(std::string text, row.text(kEvidence));
  // Kept as a result rather than unwrapped by the macro, because a JSON error must first become a
  // catalog error that names the evidence column.
  auto decoded = decode_evidence_json(text);
  if (!decoded.ok()) return Err(invalid_data(kEvidence, StorageClass::Text, decoded.error().text()));
  return std::move(decoded).value();
}

// Runs before read_item, so a row with both an unknown word and a bad size reports the word.
Result<void, CatalogError> read_words(const Statement& row, ResultPageEntry& entry) {
  RecoveryItem& item = entry.item;
  HOLVEN_TRY_ASSIGN(item.confidence, stored_enum(row, kConfidence, parse_confidence, "invalid confidence "));
  HOLVEN_TRY_ASSIGN(item.origin, stored_enum(row, kOrigin, parse_result_origin, "invalid origin "));
  HOLVEN_TRY_ASSIGN(item.preview_kind, stored_enum(row, kPreviewKind, parse_preview_kind, "invalid preview kind "));
  HOLVEN_TRY_ASSIGN(item.evidence, evidence_of(row));
  HOLVEN_TRY_ASSIGN(entry.recovery.state,
                    stored_enum(row, kRecoveryState, parse_recovery_state, "invalid recovery state "));
  return {};
}

Result<void, CatalogError> read_item(const Statement& row, ResultPageEntry& entry) {
  RecoveryItem& item = entry.item;
  HOLVEN_TRY_ASSIGN(std::int64_t row_id, row.integer(kRowId));
  // SQLite integers are signed while the cursor is unsigned, so the row id passes a check instead
  // of a bare cast.
  HOLVEN_TRY_ASSIGN(entry.cursor, checked_non_negative(row_id, kRowId, "row_id"));
  HOLVEN_TRY_ASSIGN(item.id, row.text(kItemId));
  HOLVEN_TRY_ASSIGN(item.source_path, row.text(kSourcePath));
  HOLVEN_TRY_ASSIGN(item.display_name, row.text(kDisplayName));
  HOLVEN_TRY_ASSIGN(item.extension, row.optional_text(kExtension));
  HOLVEN_TRY_ASSIGN(item.format_id, row.optional_text(kFormatId));
  HOLVEN_TRY_ASSIGN(item.format_name, row.text(kFormatName));
  // The category column is held in the item's `kind` field.
  HOLVEN_TRY_ASSIGN(item.kind, row.text(kCategory));
  HOLVEN_TRY_ASSIGN(std::int64_t size, row.integer(kSize));
  HOLVEN_TRY_ASSIGN(item.size, checked_non_negative(size, kSize, "size"));
  HOLVEN_TRY_ASSIGN(auto modified, row.optional_integer(kModified));
  HOLVEN_TRY_ASSIGN(item.modified_unix_ms, checked_optional_non_negative(modified, kModified, "modified_unix_ms"));
  HOLVEN_TRY_ASSIGN(item.recoverable, row.boolean(kRecoverable));
  return {};
}

Result<void, CatalogError> read_recovery(const Statement& row, ItemRecoveryStatus& recovery) {
  HOLVEN_TRY_ASSIGN(recovery.error, row.optional_text(kRecoveryError));
  HOLVEN_TRY_ASSIGN(recovery.destination_path, row.optional_text(kRecoveryDestination));
  HOLVEN_TRY_ASSIGN(std::int64_t attempts, row.integer(kRecoveryAttempts));
  HOLVEN_TRY_ASSIGN(recovery.attempts, checked_non_negative(attempts, kRecoveryAttempts, "recovery_attempts"));
  HOLVEN_TRY_ASSIGN(auto claimed, row.optional_integer(kRecoveryClaimedAt));
  HOLVEN_TRY_ASSIGN(recovery.claimed_at_ms,
                    checked_optional_non_negative(claimed, kRecoveryClaimedAt, "recovery_claimed_at_ms"));
  return {};
}

}  // namespace

Result<ResultPageEntry, CatalogError> map_result_row(const Statement& row) {
  ResultPageEntry entry;
  HOLVEN_TRY(read_words(row, entry));
  HOLVEN_TRY(read_item(row, entry));
  HOLVEN_TRY(read_recovery(row, entry.recovery));
  return entry;
}

// Expects a statement with its parameters already bound, and holds all its rows in memory, so the
// query's LIMIT is what bounds the list. Nothing is trimmed here: a page query for 50 rows asks
// for 51, and all 51 can come back.
Result<std::vector<ResultPageEntry>, CatalogError> collect_results(Statement& stmt) {
  std::vector<ResultPageEntry> entries;
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, stmt.step());
    if (!row) break;
    HOLVEN_TRY_ASSIGN(ResultPageEntry entry, map_result_row(stmt));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The inverse of decode_evidence_json: order and duplicates are kept, and an empty list is written
// as an empty array.
std::string encode_evidence(const std::vector<std::string>& evidence) {
  json::Writer writer;
  writer.begin_array();
  for (const std::string& text : evidence) writer.string(text);
  writer.end_array();
  return writer.take();
}

}  // namespace holven::catalog
