/*
 * Builds catalog errors and renders them as display text. Each CatalogError factory sets the kind
 * through the private constructor and fills the fields that text() reads for that kind, leaving
 * the rest at their defaults, so a factory and its case in text() have to change together. A
 * DatabaseError takes one of two forms, told apart by whether its column is set.
 */
#include "app/catalog/catalog_error.h"

#include <utility>

namespace holven::catalog {

// Puts a backslash before quotes and backslashes so the quoted text stays unambiguous: a"b becomes
// InvalidCatalogData("a\"b"). Other characters, line breaks included, pass through unchanged.
std::string InvalidCatalogData::debug() const {
  std::string out = "InvalidCatalogData(\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

// Leaves `column` empty, which makes text() return the message as it is.
DatabaseError DatabaseError::sqlite(int code, std::string message) {
  DatabaseError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// Leaves `code` at 0; setting `column` switches text() to its longer form. Column 3, Text and
// cause "bad word" give "conversion failed for column 3 of type text: bad word".
DatabaseError DatabaseError::conversion(int column, StorageClass storage, std::string cause) {
  DatabaseError e;
  e.message = std::move(cause);
  e.column = column;
  e.storage = storage;
  return e;
}

std::string DatabaseError::text() const {
  if (!column) return message;
  return "conversion failed for column " + std::to_string(*column) + " of type " +
         (storage == StorageClass::Integer ? "integer" : "text") + ": " + message;
}

CatalogError CatalogError::database(DatabaseError error) {
  CatalogError e(CatalogErrorKind::Database);
  e.database_ = std::move(error);
  return e;
}

CatalogError CatalogError::filesystem(platform::IoError error) {
  CatalogError e(CatalogErrorKind::Filesystem);
  e.io_ = std::move(error);
  return e;
}

CatalogError CatalogError::serialization(std::string text) {
  CatalogError e(CatalogErrorKind::Serialization);
  e.detail_ = std::move(text);
  return e;
}

CatalogError CatalogError::job_not_found(std::string_view job_id) {
  CatalogError e(CatalogErrorKind::JobNotFound);
  e.detail_ = std::string(job_id);
  return e;
}

CatalogError CatalogError::invalid_argument(std::string_view message) {
  CatalogError e(CatalogErrorKind::InvalidArgument);
  e.detail_ = std::string(message);
  return e;
}

// Both numbers are kept for the message: size 0 with max 500 reads "invalid result page size 0;
// expected 1..=500".
CatalogError CatalogError::invalid_result_page_size(std::uint64_t size, std::uint64_t max) {
  CatalogError e(CatalogErrorKind::InvalidResultPageSize);
  e.size_ = size;
  e.max_ = max;
  return e;
}

CatalogError CatalogError::invalid_recovery_batch_size(std::uint64_t size, std::uint64_t max) {
  CatalogError e(CatalogErrorKind::InvalidRecoveryBatchSize);
  e.size_ = size;
  e.max_ = max;
  return e;
}

CatalogError CatalogError::value_out_of_range(std::string_view label) {
  CatalogError e(CatalogErrorKind::ValueOutOfRange);
  e.detail_ = std::string(label);
  return e;
}

CatalogError CatalogError::unsupported_schema_version(std::int64_t version) {
  CatalogError e(CatalogErrorKind::UnsupportedSchemaVersion);
  e.version_ = version;
  return e;
}

// The unchecked dereferences of `database_` and `io_` rely on the factories, which fill the
// matching optional whenever they set the Database or Filesystem kind.
std::string CatalogError::text() const {
  switch (kind_) {
    case CatalogErrorKind::Database: return "catalog database error: " + database_->text();
    case CatalogErrorKind::Filesystem: return "catalog filesystem error: " + io_->message;
    case CatalogErrorKind::Serialization: return "catalog serialization error: " + detail_;
    case CatalogErrorKind::JobNotFound: return "catalog job not found: " + detail_;
    case CatalogErrorKind::InvalidArgument: return "invalid catalog argument: " + detail_;
    case CatalogErrorKind::InvalidResultPageSize:
      return "invalid result page size " + std::to_string(size_) + "; expected 1..=" + std::to_string(max_);
    case CatalogErrorKind::InvalidRecoveryBatchSize:
      return "invalid recovery batch size " + std::to_string(size_) + "; expected 1..=" + std::to_string(max_);
    case CatalogErrorKind::ValueOutOfRange: return "catalog value does not fit SQLite integer: " + detail_;
    case CatalogErrorKind::UnsupportedSchemaVersion:
      return "unsupported catalog schema version " + std::to_string(version_);
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return {};
}

}  // namespace holven::catalog
