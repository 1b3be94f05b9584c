// CatalogError: the one error of every catalog operation. Callers show it to
// people through text(), so the texts below are part of the interface and
// fixed. The database layer's errors (SQLite failures and row conversions),
// I/O errors and JSON errors are carried as they come, without further
// wrapping.
//
// InvalidCatalogData is the cause of a row read that met a stored value it
// cannot accept (a word outside the set, a negative count). It never travels
// alone: a row reader wraps it into a DatabaseError that names the column
// index and the SQL storage class of the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace holven::catalog {

enum class StorageClass : std::uint8_t { Integer, Text };

struct InvalidCatalogData {
  std::string text;

  std::string display() const { return text; }
  // InvalidCatalogData("...")
  std::string debug() const;
};

// A failure of the database layer: SQLite's own error, or a value of a row
// that could not be converted into its field.
struct DatabaseError {
  int code = 0;         // SQLite's extended result code; 0 for a conversion failure
  std::string message;  // SQLite's text, or the cause of a conversion failure

  // Set for a value-conversion failure only.
  std::optional<int> column;
  StorageClass storage = StorageClass::Integer;

  static DatabaseError sqlite(int code, std::string message);
  // The conversion failure of column `column` (counted from 0) whose value,
  // of storage class `storage`, was refused for `cause`.
  static DatabaseError conversion(int column, StorageClass storage, std::string cause);

  std::string text() const;
};

enum class CatalogErrorKind : std::uint8_t {
  Database,
  Filesystem,
  Serialization,
  JobNotFound,
  InvalidArgument,
  InvalidResultPageSize,
  InvalidRecoveryBatchSize,
  ValueOutOfRange,
  UnsupportedSchemaVersion,
};

class CatalogError {
 public:
  static CatalogError database(DatabaseError error);
  static CatalogError filesystem(platform::IoError error);
  static CatalogError serialization(std::string text);
  static CatalogError job_not_found(std::string_view job_id);
  // `message` is one of the fixed messages of the operations.
  static CatalogError invalid_argument(std::string_view message);
  static CatalogError invalid_result_page_size(std::uint64_t size, std::uint64_t max);
  static CatalogError invalid_recovery_batch_size(std::uint64_t size, std::uint64_t max);
  // `label` names the value that did not fit a signed 64-bit integer.
  static CatalogError value_out_of_range(std::string_view label);
  static CatalogError unsupported_schema_version(std::int64_t version);

  CatalogErrorKind kind() const { return kind_; }
  // The job id, the fixed message or the label of the variants that carry one.
  const std::string& detail() const { return detail_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t max() const { return max_; }
  std::int64_t version() const { return version_; }
  // REQUIRES: kind() == Database
  const DatabaseError& database_error() const { return *database_; }
  // REQUIRES: kind() == Filesystem
  const platform::IoError& io_error() const { return *io_; }

  // The display text, e.g. "catalog job not found: job-1".
  std::string text() const;

 private:
  explicit CatalogError(CatalogErrorKind kind) : kind_(kind) {}

  CatalogErrorKind kind_;
  std::string detail_;
  std::uint64_t size_ = 0;
  std::uint64_t max_ = 0;
  std::int64_t version_ = 0;
  std::optional<DatabaseError> database_;
  std::optional<platform::IoError> io_;
};

}  // namespace holven::catalog
