#include "app/catalog/catalog_open.h"

#include <sqlite3.h>

#include <string>

#include "app/catalog/schema.h"

namespace holven::catalog {
namespace {

using platform::Env;
using platform::IoError;
using platform::IoErrorKind;

bool is_directory_through_links(Env& env, const std::string& dir) {
  auto canonical = env.canonical_path(dir);
  if (!canonical.ok()) return false;
  auto info = env.stat_no_follow(*canonical);
  return info.ok() && info->is_directory();
}

// Creates `dir` and every missing ancestor; an existing directory (also one
// reached through a link) is accepted.
Result<void, IoError> create_directory_chain(Env& env, const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  auto made = env.create_directory(dir, 0700);
  if (made.ok()) return {};
  if (made.error().kind == IoErrorKind::NotFound) {
    HOLVEN_TRY(create_directory_chain(env, platform::parent_directory(dir)));
    made = env.create_directory(dir, 0700);
    if (made.ok()) return {};
  }
  if (made.error().kind == IoErrorKind::AlreadyExists && is_directory_through_links(env, dir)) return {};
  return made;
}

Result<Connection, CatalogError> open_connection(const std::string& path, Env& env) {
  if (path.find('\0') != std::string::npos) {
    return Err(CatalogError::database(DatabaseError::sqlite(SQLITE_CANTOPEN, "path contains a NUL character")));
  }
  sqlite3* db = nullptr;
  // NOFOLLOW: a link in the catalog's path would make us (maybe root) create
  // or write the catalog where it points.
  int rc = sqlite3_open_v2(path.c_str(), &db, kCatalogOpenFlags | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    CatalogError error = db != nullptr ? sqlite_error(db)
                                       : CatalogError::database(DatabaseError::sqlite(rc, sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return Err(std::move(error));
  }
  return Connection(db, env);
}

Result<void, CatalogError> configure(Connection& conn) {
  if (sqlite3_busy_timeout(conn.handle(), kCatalogBusyTimeoutMs) != SQLITE_OK) return Err(conn.last_error());
  HOLVEN_TRY(conn.execute_batch(
      "PRAGMA foreign_keys = ON;PRAGMA temp_store = MEMORY;PRAGMA synchronous = NORMAL;"
      "PRAGMA wal_autocheckpoint = " + std::to_string(Connection::kCheckpointPages) + ";"));
  // A page cache of 16 MiB instead of SQLite's 2 MiB: every result goes into
  // nine indexes, one of them keyed by the item's hashed id, so a batch of a
  // thousand touches pages all over it; with the smaller cache each of those
  // pages is read back from the file for every batch (a sixth of an ingest).
  HOLVEN_TRY(conn.execute_batch("PRAGMA cache_size = -16384"));
  // The mode SQLite reports back is not checked: a file system without shared
  // memory keeps working in its old mode.
  return conn.execute_batch("PRAGMA journal_mode = WAL");
}

}  // namespace

Result<std::int64_t, CatalogError> read_schema_version(Connection& conn) {
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare("PRAGMA user_version"));
  HOLVEN_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return Err(CatalogError::database(DatabaseError::sqlite(SQLITE_DONE, "query returned no rows")));
  return stmt.integer(0);
}

Result<void, CatalogError> run_migration_step(Connection& conn, std::int64_t version) {
  HOLVEN_TRY(begin_immediate(conn));
  auto applied = conn.execute_batch(migration_step(version));
  if (!applied.ok()) {
    rollback_quietly(conn);
    return applied;
  }
  return commit(conn);
}

Result<void, CatalogError> set_full_sync(Connection& conn, bool full) {
  return conn.execute_batch(full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
}

Result<Connection, CatalogError> open_catalog(const std::string& path, Env& env) {
  auto created = create_directory_chain(env, platform::parent_directory(path));
  if (!created.ok()) return Err(CatalogError::filesystem(std::move(created).error()));
  HOLVEN_TRY_ASSIGN(Connection conn, open_connection(path, env));
  HOLVEN_TRY(configure(conn));
  HOLVEN_TRY_ASSIGN(std::int64_t version, read_schema_version(conn));
  if (version < 0 || version > kCatalogSchemaVersion) {
    return Err(CatalogError::unsupported_schema_version(version));
  }
  // The loop counts on: each step's batch sets user_version itself. The
  // last step's commit syncs the log, and with it every step before: a
  // catalog made (or brought up to date) is on disk as a whole before the
  // first job is written into it, never a file of version 0 under a log
  // that lost its schema.
  for (; version < kCatalogSchemaVersion; ++version) {
    const std::int64_t step = version + 1;
    if (step == kCatalogSchemaVersion) {
      HOLVEN_TRY(durably(conn, [&] { return run_migration_step(conn, step); }));
    } else {
      HOLVEN_TRY(run_migration_step(conn, step));
    }
  }
  return conn;
}

}  // namespace holven::catalog
