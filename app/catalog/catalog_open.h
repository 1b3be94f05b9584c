// open_catalog: opens (creating where missing) the catalog file, configures
// the connection and brings the schema to the current version.
//
// In order; the first failure closes whatever was opened and returns its error:
//   1. create the parent directory chain;
//   2. open with READWRITE | CREATE | URI | NOMUTEX (the application's mutex
//      serialises every use of the connection);
//   3. busy timeout 5 s; foreign keys on, temporary storage in memory,
//      synchronous NORMAL, automatic checkpoint every 1000 pages, a 16 MiB
//      page cache; WAL;
//   4. read user_version v; a version above the current one or below 0 is
//      refused before any transaction starts, leaving the file as it is;
//   5. while v < the current version, run step v + 1 in its own BEGIN
//      IMMEDIATE transaction, so a failing step leaves the file at the
//      version before it; the last step's commit syncs the log (synchronous
//      FULL), so that a power cut keeps the schema whole.
#pragma once

#include <cstdint>
#include <string>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::catalog {

inline constexpr int kCatalogOpenFlags = 0x8046;  // READWRITE | CREATE | URI | NOMUTEX
inline constexpr int kCatalogBusyTimeoutMs = 5000;

Result<Connection, CatalogError> open_catalog(const std::string& path, platform::Env& env = platform::Env::real());

// user_version of the open file.
Result<std::int64_t, CatalogError> read_schema_version(Connection& conn);

// Runs migration step `version` (1..kCatalogSchemaVersion, now 8) inside its
// own transaction.
Result<void, CatalogError> run_migration_step(Connection& conn, std::int64_t version);

// synchronous FULL (`full`) or back to NORMAL. In WAL mode a NORMAL commit
// is on disk only at the next checkpoint; FULL syncs the log at each commit.
Result<void, CatalogError> set_full_sync(Connection& conn, bool full);

// Runs `step` (a catalog step returning Result<T, CatalogError>) with its
// commits synced before it returns, then goes back to NORMAL (a failure of
// that only leaves later commits synced too). For a commit that names files
// on disk: it must not be lost to a power cut that keeps the files.
template <class Step>
auto durably(Connection& conn, Step&& step) -> decltype(step()) {
  HOLVEN_TRY(set_full_sync(conn, true));
  auto result = step();
  (void)set_full_sync(conn, false);
  return result;
}

}  // namespace holven::catalog
