// The catalog's schema, as the eight migration steps that build it. Step n
// brings a file from version n - 1 to version n and ends by setting
// user_version to n; a new file runs all eight, so a new catalog and a
// migrated one have the same columns in the same order. Steps only add: no
// step copies, rebuilds or deletes rows.
//
// Version 8 holds two tables (jobs, results), nine indexes, the
// external-content full-text table result_search and nine triggers: three keep
// result_search in step with results, six keep the output and acquisition
// bindings of a job all-or-none and write-once for any writer of the file.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace holven::catalog {

inline constexpr std::int64_t kCatalogSchemaVersion = 8;

// The SQL batch of step `version` (1..8).
// REQUIRES: 1 <= version <= 8
std::string_view migration_step(std::int64_t version);

}  // namespace holven::catalog
