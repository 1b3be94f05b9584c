/*
 * Wraps an SQLite connection and its prepared statements in owning objects that report failures as
 * CatalogError. A Statement comes from prepare() or, with a handle shared with the connection's
 * cache, from prepare_cached(); it is bound, stepped and read, and its destruction resets the
 * handle for the next holder. The connection also remembers prefix lookups and forgets them once
 * its file generation shows that rows may have changed. The transaction helpers at the end use
 * SQLite's autocommit state to tell whether there is anything to roll back.
 */
#include "app/catalog/connection.h"

#include <sqlite3.h>

#include <utility>

namespace holven::catalog {

// Owns one sqlite3_stmt; finalised when the last holder lets go, which may be
// after the cache dropped it.
class PreparedHandle {
 public:
  explicit PreparedHandle(sqlite3_stmt* stmt) : stmt_(stmt) {}
  PreparedHandle(const PreparedHandle&) = delete;
  PreparedHandle& operator=(const PreparedHandle&) = delete;
  ~PreparedHandle() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }
  // Set while a Statement holds the handle and cleared by its release(). prepare_cached() checks
  // it so that two holders never step and bind the same sqlite3_stmt.
  bool in_use = false;

 private:
  sqlite3_stmt* stmt_;
};

namespace {

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// Names the column counted from 0 and both types, such as "invalid column type at index 2:
// expected integer, found null".
CatalogError column_type_error(int column, std::string_view wanted, int found) {
  return CatalogError::database(DatabaseError::sqlite(
      SQLITE_MISMATCH, "invalid column type at index " + std::to_string(column) + ": expected " + std::string(wanted) +
                           ", found " + std::string(storage_name(found))));
}

}  // namespace

// SQLite keeps just the latest error of a connection, so call this before any other call on `db`
// can replace it.
CatalogError sqlite_error(sqlite3* db) {
  return CatalogError::database(DatabaseError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db)));
}

// --- Statement ---

Statement::Statement(sqlite3* db, std::shared_ptr<PreparedHandle> handle, bool cached)
    : db_(db), handle_(std::move(handle)), cached_(cached) {
  handle_->in_use = true;
}

// `in_use` stays set because the handle merely changes owner. The source is left with a null
// handle, so its release() does nothing.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), handle_(std::move(other.handle_)), cached_(other.cached_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // Gives back the handle held so far; overwriting it directly would leave a cached one marked
    // in use for good, and prepare_cached() could not hand it out again.
    release();
    db_ = other.db_;
    handle_ = std::move(other.handle_);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!handle_) return;
  // The reset ends a run that stopped midway, which would otherwise keep its read transaction
  // open. Clearing the bindings keeps old values from reaching the next holder of a cached handle.
  sqlite3_reset(handle_->get());
  sqlite3_clear_bindings(handle_->get());
  handle_->in_use = false;
  handle_.reset();
}

CatalogError Statement::last_error() const { return sqlite_error(db_); }

Result<void, CatalogError> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return Err(last_error());
  return {};
}

Result<void, CatalogError> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(handle_->get(), index, value));
}

Result<void, CatalogError> Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL; an empty view is still empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the text before returning, so the caller's buffer need not
  // outlive this call.
  return check_bind(sqlite3_bind_text64(handle_->get(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, CatalogError> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(handle_->get(), index)); }

// An absent value binds NULL, while a present but empty string binds empty text.
Result<void, CatalogError> Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<void, CatalogError> Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

// True means a row is ready for the column readers, false that the statement has finished. On
// failure the error is copied first, then the reset makes the statement usable again.
Result<bool, CatalogError> Statement::step() {
  int rc = sqlite3_step(handle_->get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CatalogError error = last_error();
  sqlite3_reset(handle_->get());
  return Err(std::move(error));
}

// Runs to the end and discards any rows. The count leaves out changes made by triggers, and after
// a statement other than INSERT, UPDATE or DELETE it is still that of the last such statement.
Result<std::int64_t, CatalogError> Statement::execute() {
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, step());
    if (!row) break;
  }
  std::int64_t changed = sqlite3_changes64(db_);
  // Bindings survive this reset, so a caller can execute again after rebinding only the parameters
  // that differ; reset() clears them as well.
  sqlite3_reset(handle_->get());
  return changed;
}

void Statement::reset() {
  sqlite3_reset(handle_->get());
  sqlite3_clear_bindings(handle_->get());
}

const char* Statement::sql() const { return sqlite3_sql(handle_->get()); }

Result<std::string, CatalogError> Statement::text(int column) const {
  sqlite3_stmt* s = handle_->get();
  // The type is read before sqlite3_column_text, which would convert the value: a stored integer 7
  // is refused here, not returned as "7".
  int type = sqlite3_column_type(s, column);
  if (type != SQLITE_TEXT) return Err(column_type_error(column, "text", type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  // Taking the length from SQLite keeps text with embedded NUL characters whole.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

Result<std::optional<std::string>, CatalogError> Statement::optional_text(int column) const {
  if (sqlite3_column_type(handle_->get(), column) == SQLITE_NULL) return std::optional<std::string>{};
  HOLVEN_TRY_ASSIGN(std::string value, text(column));
  return std::optional<std::string>{std::move(value)};
}

Result<std::int64_t, CatalogError> Statement::integer(int column) const {
  sqlite3_stmt* s = handle_->get();
  int type = sqlite3_column_type(s, column);
  // A real such as 1.0 is refused too, as sqlite3_column_int64 would silently convert it.
  if (type != SQLITE_INTEGER) return Err(column_type_error(column, "integer", type));
  return static_cast<std::int64_t>(sqlite3_column_int64(s, column));
}

Result<std::optional<std::int64_t>, CatalogError> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(handle_->get(), column) == SQLITE_NULL) return std::optional<std::int64_t>{};
  HOLVEN_TRY_ASSIGN(std::int64_t value, integer(column));
  return std::optional<std::int64_t>{value};
}

// Any integer but 0 counts as true; NULL is a type error, not false.
Result<bool, CatalogError> Statement::boolean(int column) const {
  HOLVEN_TRY_ASSIGN(std::int64_t value, integer(column));
  return value != 0;
}

// --- Connection ---

Connection::Connection(sqlite3* db, platform::Env& env) : db_(db), env_(&env) {}

// Clearing `db_` in the source keeps its destructor from closing the connection.
// `search_terms_open_` moves along because the temp table it stands for belongs to that SQLite
// connection.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      env_(other.env_),
      cache_(std::move(other.cache_)),
      tokenizer_(std::move(other.tokenizer_)),
      search_terms_open_(std::exchange(other.search_terms_open_, false)),
      prefix_terms_generation_(other.prefix_terms_generation_),
      prefix_terms_(std::move(other.prefix_terms_)) {}

// The tokenizer and the cached statements go first, while the database handle is still open.
Connection::~Connection() {
  tokenizer_.reset();
  cache_.clear();
  // close_v2 defers the close until statements still held elsewhere are finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

CatalogError Connection::last_error() const { return sqlite_error(db_); }

Result<std::shared_ptr<PreparedHandle>, CatalogError> Connection::prepare_handle(std::string_view sql,
                                                                                  bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  unsigned flags = persistent ? SQLITE_PREPARE_PERSISTENT : 0;
  // The length is passed, so `sql` need not be terminated. With no tail pointer, anything after
  // the first statement is ignored.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err(last_error());
  }
  // Empty text or a lone comment compiles without an error but yields no statement.
  if (stmt == nullptr) {
    return Err(CatalogError::database(DatabaseError::sqlite(SQLITE_MISUSE, "statement is empty")));
  }
  return std::make_shared<PreparedHandle>(stmt);
}

Result<Statement, CatalogError> Connection::prepare(std::string_view sql) {
  HOLVEN_TRY_ASSIGN(auto handle, prepare_handle(sql, false));
  return Statement(db_, std::move(handle), false);
}

// The list runs from most to least recently used. A free match moves to the front and is reused; a
// miss or a busy match leads to a new handle, which takes the front place.
Result<Statement, CatalogError> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql != sql) continue;
    if (it->handle->in_use) break;  // the holder keeps it; prepare a second one below
    // splice relinks the node without copying it, so front() is now the entry just found.
    cache_.splice(cache_.begin(), cache_, it);
    return Statement(db_, cache_.front().handle, true);
  }
  HOLVEN_TRY_ASSIGN(auto handle, prepare_handle(sql, true));
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {  // replace the busy twin: the newest copy is the one kept
      // The earlier holder's shared pointer keeps the erased handle alive; it is finalised when
      // that Statement releases it.
      cache_.erase(it);
      break;
    }
  }
  cache_.push_front(CacheEntry{std::string(sql), handle});
  // Drops the least recently used entry. If a Statement still holds that handle, it stays valid
  // until released.
  if (cache_.size() > kStatementCacheCapacity) cache_.pop_back();
  return Statement(db_, std::move(handle), true);
}

// Runs the statements in order and stops at the first failure. Those before it keep their effect
// unless the caller has opened a transaction and rolls it back.
Result<void, CatalogError> Connection::execute_batch(std::string_view sql) {
  std::string text(sql);  // exec needs a terminated string
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Err(CatalogError::database(DatabaseError::sqlite(sqlite3_extended_errcode(db_), std::move(what))));
  }
  return {};
}

Result<const SearchTokenizer*, CatalogError> Connection::search_tokenizer() {
  if (!tokenizer_) {
    HOLVEN_TRY_ASSIGN(tokenizer_, SearchTokenizer::create(db_));
  }
  return static_cast<const SearchTokenizer*>(tokenizer_.get());
}

Result<void, CatalogError> Connection::open_search_terms() {
  if (search_terms_open_) return {};
  // One row per term occurrence, so a lookup of the first term at or after a
  // text reads one entry; the per-term listing ("row") would count every
  // posting of each term it passes.
  HOLVEN_TRY(execute_batch(
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.result_search_terms USING fts5vocab(main, result_search, instance)"));
  // Set only after the table exists, so a failed attempt is tried again on the next call.
  search_terms_open_ = true;
  return {};
}

// Both numbers are needed: this connection's own commits do not move data_version, and another
// connection's commits do not move total_changes.
Result<Connection::FileGeneration, CatalogError> Connection::file_generation() {
  // total_changes counts the rows this connection changed, those of its
  // triggers and cascades included, rolled back or not; data_version moves
  // with every commit of another connection (in this process or another).
  HOLVEN_TRY_ASSIGN(Statement version, prepare_cached("PRAGMA main.data_version"));
  HOLVEN_TRY_ASSIGN(bool row, version.step());
  if (!row) return Err(CatalogError::database(DatabaseError::sqlite(SQLITE_ERROR, "no data version")));
  HOLVEN_TRY_ASSIGN(std::int64_t data_version, version.integer(0));
  return FileGeneration{sqlite3_total_changes64(db_), data_version};
}

// Going from 10 changes at data version 4 to 11 at version 4 is enough to empty the map. The new
// generation is stored with it, so entries added next are measured against that.
Result<void, CatalogError> Connection::drop_stale_prefix_terms() {
  HOLVEN_TRY_ASSIGN(FileGeneration now, file_generation());
  if (now == prefix_terms_generation_) return {};
  prefix_terms_.clear();
  prefix_terms_generation_ = now;
  return {};
}

// Null means the prefix is not remembered, which differs from an entry that holds no terms. The
// pointer leads into the map, so a later call that clears or replaces entries can invalidate it.
Result<const Connection::PrefixTerms*, CatalogError> Connection::known_prefix_terms(std::string_view prefix) {
  HOLVEN_TRY(drop_stale_prefix_terms());
  auto it = prefix_terms_.find(std::string(prefix));
  return it == prefix_terms_.end() ? nullptr : &it->second;
}

Result<void, CatalogError> Connection::keep_prefix_terms(std::string prefix, PrefixTerms found) {
  // A rollback takes back rows without counting a change: what an open
  // transaction shows is not kept.
  if (in_transaction()) return {};
  HOLVEN_TRY(drop_stale_prefix_terms());
  // A person types a few searches at a time; a long run of different ones
  // starts the keeping afresh rather than growing without end.
  constexpr std::size_t kMaxKept = 256;
  // At 256 entries the whole map is emptied before the new one goes in, leaving one.
  if (prefix_terms_.size() >= kMaxKept) prefix_terms_.clear();
  prefix_terms_.insert_or_assign(std::move(prefix), std::move(found));
  return {};
}

// A count of zero or less turns automatic checkpoints off.
void Connection::space_checkpoints(int pages) { sqlite3_wal_autocheckpoint(db_, pages); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// --- Transactions ---

Result<void, CatalogError> begin_immediate(Connection& conn) { return conn.execute_batch("BEGIN IMMEDIATE"); }

Result<void, CatalogError> commit(Connection& conn) {
  auto committed = conn.execute_batch("COMMIT");
  // A COMMIT refused as busy leaves the transaction open, and the next BEGIN would fail inside it.
  // The caller still gets the commit's own error, captured before the rollback.
  if (!committed.ok() && conn.in_transaction()) rollback_quietly(conn);
  return committed;
}

void rollback_quietly(Connection& conn) {
  // Some failures, such as a full disk, can make SQLite roll back by itself; a ROLLBACK would then
  // fail for want of a transaction.
  if (!conn.in_transaction()) return;
  (void)conn.execute_batch("ROLLBACK");
}

}  // namespace holven::catalog
