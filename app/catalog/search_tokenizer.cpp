/*
 * Drives SQLite's FTS5 tokenizer directly, outside a full-text query, to learn how a piece of
 * search text splits. create gets the FTS5 function table from a connection, looks up unicode61
 * there and makes one instance; the two text methods feed that instance through xTokenize with a
 * callback that counts or collects. The destructor gives the instance back through the same
 * function table.
 */
#include "app/catalog/search_tokenizer.h"

#include <sqlite3.h>

namespace holven::catalog {

struct SearchTokenizer::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tokenizer = nullptr;
};

namespace {

// FTS5 hands out its function table through a pointer bind: stepping the SELECT writes the address
// into api. If the statement cannot be prepared, api keeps its null, which create reports as FTS5
// missing.
fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

int count_token(void* context, int, const char*, int, int, int) {
  ++*static_cast<int*>(context);
  return SQLITE_DONE;  // one token is enough; stop the tokenizer
}

int keep_token(void* context, int, const char* token, int size, int, int) {
  static_cast<std::vector<std::string>*>(context)->emplace_back(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

CatalogError tokenizer_error(int code, const char* what) {
  return CatalogError::database(DatabaseError::sqlite(code, what));
}

}  // namespace

SearchTokenizer::SearchTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SearchTokenizer::~SearchTokenizer() {
  if (impl_ && impl_->tokenizer != nullptr) impl_->api.xDelete(impl_->tokenizer);
}

Result<std::unique_ptr<SearchTokenizer>, CatalogError> SearchTokenizer::create(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr) return Err(tokenizer_error(SQLITE_ERROR, "full-text search (FTS5) is not available"));
  auto impl = std::make_unique<Impl>();
  void* user_data = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &user_data, &impl->api);
  if (rc != SQLITE_OK) return Err(tokenizer_error(rc, "the unicode61 tokenizer is not available"));
  // Options are passed as name and value pairs, so the count of 2 below stands for one option.
  const char* args[] = {"remove_diacritics", "2"};
  rc = impl->api.xCreate(user_data, args, 2, &impl->tokenizer);
  if (rc != SQLITE_OK) return Err(tokenizer_error(rc, "the unicode61 tokenizer could not be created"));
  return std::unique_ptr<SearchTokenizer>(new SearchTokenizer(std::move(impl)));
}

bool SearchTokenizer::has_tokens(std::string_view term) const {
  int tokens = 0;
  // count_token ends the run at the first token, so tokens is 0 or 1 here: "foo bar" gives 1, "-"
  // gives 0.
  impl_->api.xTokenize(impl_->tokenizer, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, term.data(),
                       static_cast<int>(term.size()), count_token);
  return tokens > 0;
}

std::vector<std::string> SearchTokenizer::tokens(std::string_view term) const {
  std::vector<std::string> tokens;
  impl_->api.xTokenize(impl_->tokenizer, &tokens, FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX, term.data(),
                       static_cast<int>(term.size()), keep_token);
  return tokens;
}

}  // namespace holven::catalog
