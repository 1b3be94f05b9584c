// Connection: the catalog's one SQLite connection, with its cache of prepared
// statements. Statement: one prepared statement in use, with typed binding and
// typed, checked column reads.
//
// Threads: the connection is opened without SQLite's own mutex; the
// application keeps it behind one mutex and every catalog operation runs while
// its caller holds that lock. A Connection and its Statements must therefore
// be used by one thread at a time.
//
// The statement cache keeps the 16 most recently used statements, keyed by
// their SQL text (the statements run once per item, and the page queries,
// whose text varies with the filter). A cached statement handed out is reset
// and its bindings cleared when the Statement goes away; a statement that is
// still in use when its text is asked for again is prepared afresh.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/search_tokenizer.h"
#include "base/result.h"
#include "platform/env.h"

struct sqlite3;
struct sqlite3_stmt;

namespace holven::catalog {

class PreparedHandle;

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are counted from 1.
  Result<void, CatalogError> bind(int index, std::int64_t value);
  Result<void, CatalogError> bind(int index, std::string_view text);
  Result<void, CatalogError> bind_null(int index);
  Result<void, CatalogError> bind(int index, const std::optional<std::string>& text);
  Result<void, CatalogError> bind(int index, std::optional<std::int64_t> value);
  // Avoids the bool and const char* conversions choosing the wrong overload.
  Result<void, CatalogError> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void, CatalogError> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

  // Advances to the next row: true with a row, false when done.
  Result<bool, CatalogError> step();
  // Runs to completion, ignoring any rows; returns the number of rows changed.
  Result<std::int64_t, CatalogError> execute();
  // Resets so that the statement can run again with new bindings.
  void reset();

  // Column reads of the current row, counted from 0. A value of another SQL
  // storage class than asked for is the database layer's column-type error.
  Result<std::string, CatalogError> text(int column) const;
  Result<std::optional<std::string>, CatalogError> optional_text(int column) const;
  Result<std::int64_t, CatalogError> integer(int column) const;
  Result<std::optional<std::int64_t>, CatalogError> optional_integer(int column) const;
  Result<bool, CatalogError> boolean(int column) const;

  // The SQL text the statement was prepared from.
  const char* sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, std::shared_ptr<PreparedHandle> handle, bool cached);

  Result<void, CatalogError> check_bind(int rc);
  void release();
  CatalogError last_error() const;

  sqlite3* db_;
  std::shared_ptr<PreparedHandle> handle_;
  bool cached_;
};

class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;
  // Pages the write-ahead log holds before a commit copies it back into the
  // file (PRAGMA wal_autocheckpoint of the opening).
  static constexpr int kCheckpointPages = 1000;

  // Takes ownership of an open database handle.
  Connection(sqlite3* db, platform::Env& env);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepared for this call only.
  Result<Statement, CatalogError> prepare(std::string_view sql);
  // From the statement cache, prepared and kept there on first use.
  Result<Statement, CatalogError> prepare_cached(std::string_view sql);
  // Runs every statement of `sql` in turn; the first failure stops the batch.
  Result<void, CatalogError> execute_batch(std::string_view sql);

  // Commits from now on copy the log back once it holds `pages` pages (0:
  // never); kCheckpointPages is the usual spacing.
  void space_checkpoints(int pages);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;
  std::size_t cached_statement_count() const { return cache_.size(); }

  // The full-text index's tokenizer, made on first use.
  Result<const SearchTokenizer*, CatalogError> search_tokenizer();
  // Makes, on first use, the connection's own (temporary) listing of the
  // full-text index's terms, `temp.result_search_terms`; nothing is stored.
  Result<void, CatalogError> open_search_terms();

  // The full-text index's terms that begin with a text, as a search last
  // found them (result_query.cpp), and the index seeks that finding took. A
  // finding is kept only while the catalog file is unchanged: no row changed
  // through this connection and no commit of another connection since; one
  // found inside an open transaction is not kept.
  struct PrefixTerms {
    std::optional<std::vector<std::string>> terms;  // none: too many to write out
    std::size_t seeks = 0;
  };
  Result<const PrefixTerms*, CatalogError> known_prefix_terms(std::string_view prefix);
  Result<void, CatalogError> keep_prefix_terms(std::string prefix, PrefixTerms found);

  // The clock and file system the catalog uses.
  platform::Env& env() const { return *env_; }
  sqlite3* handle() const { return db_; }

  CatalogError last_error() const;

 private:
  struct CacheEntry {
    std::string sql;
    std::shared_ptr<PreparedHandle> handle;
  };

  Result<std::shared_ptr<PreparedHandle>, CatalogError> prepare_handle(std::string_view sql, bool persistent);

  sqlite3* db_;
  platform::Env* env_;
  std::list<CacheEntry> cache_;  // most recently used first
  std::unique_ptr<SearchTokenizer> tokenizer_;
  bool search_terms_open_ = false;
  // What keeps prefix findings: the rows changed through this connection and
  // the file's data version when they were found.
  struct FileGeneration {
    std::int64_t own_changes = -1;
    std::int64_t data_version = -1;
    bool operator==(const FileGeneration&) const = default;
  };
  Result<FileGeneration, CatalogError> file_generation();
  Result<void, CatalogError> drop_stale_prefix_terms();
  FileGeneration prefix_terms_generation_;
  std::unordered_map<std::string, PrefixTerms> prefix_terms_;
};

// Batch writers (a scan storing its results) commit a thousand rows or so
// at a time. At the
// usual spacing the log is copied back every few batches: the same index
// pages written into the file again and again, with two fdatasyncs each time,
// inside the batch's commit and so under the catalog lock. While one of these
// lives, commits leave the log alone until it holds kBatchCheckpointPages
// (64 MiB); the next commit at the usual spacing, such as the one that ends
// the scan or the recovery, copies back what is left. A killed process loses
// no commit either way (the log is written at each commit); a power loss may
// lose commits not yet copied back (synchronous NORMAL), at most the batches
// of a scan or recovery that has not ended.
class BatchCheckpoints {
 public:
  static constexpr int kBatchCheckpointPages = 16000;
  explicit BatchCheckpoints(Connection& conn) : conn_(conn) { conn_.space_checkpoints(kBatchCheckpointPages); }
  ~BatchCheckpoints() { conn_.space_checkpoints(Connection::kCheckpointPages); }
  BatchCheckpoints(const BatchCheckpoints&) = delete;
  BatchCheckpoints& operator=(const BatchCheckpoints&) = delete;

 private:
  Connection& conn_;
};

// A SQLite failure of `db` as a catalog error.
CatalogError sqlite_error(sqlite3* db);

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT". Any failure of the body
// or of the commit rolls back (only while a transaction is still open; a
// failing rollback is ignored) and returns the first error.
template <class F>
auto in_immediate_transaction(Connection& conn, F&& body) -> decltype(body());

Result<void, CatalogError> begin_immediate(Connection& conn);
Result<void, CatalogError> commit(Connection& conn);
void rollback_quietly(Connection& conn);

template <class F>
auto in_immediate_transaction(Connection& conn, F&& body) -> decltype(body()) {
  HOLVEN_TRY(begin_immediate(conn));
  auto result = body();
  if (!result.ok()) {
    rollback_quietly(conn);
    return result;
  }
  HOLVEN_TRY(commit(conn));
  return result;
}

}  // namespace holven::catalog
