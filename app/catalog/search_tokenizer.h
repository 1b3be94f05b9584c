// SearchTokenizer: the full-text index's own tokenizer (unicode61 with
// remove_diacritics 2), used to tell whether a search term holds any token at
// all. A term made only of punctuation ("-", "&") yields no token; placed in
// an AND query it would make the whole search match nothing, so such terms are
// dropped before the query is built. Asking the tokenizer itself keeps that
// decision identical to how the index splits text, for every script.
//
// Bound to the connection it was made from; used under the catalog lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "base/result.h"

struct sqlite3;

namespace holven::catalog {

class SearchTokenizer {
 public:
  static Result<std::unique_ptr<SearchTokenizer>, CatalogError> create(sqlite3* db);
  ~SearchTokenizer();
  SearchTokenizer(const SearchTokenizer&) = delete;
  SearchTokenizer& operator=(const SearchTokenizer&) = delete;

  // True when `term` holds at least one token.
  bool has_tokens(std::string_view term) const;
  // The tokens of `term` as the index stores them (folded), in order.
  std::vector<std::string> tokens(std::string_view term) const;

 private:
  struct Impl;
  explicit SearchTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace holven::catalog
