#include "app/catalog/result_query.h"

#include <algorithm>

#include "app/catalog/result_records.h"
#include "app/catalog/stored_forms.h"
#include "app/catalog/white_space.h"

namespace holven::catalog {
namespace {

// An FTS5 string: the text in double quotes, each quote doubled.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::string quoted_prefix_term(std::string_view term) { return quoted_string(term) + "*"; }

// A prefix term makes the index merge the postings of every term it covers
// before the first row comes out, whatever the page's limit (about 11 ms for
// a word that 190,000 of a million results hold). The same term written as the
// index's own terms that begin with the prefix, "a b"* as ("a b1" OR "a b2"),
// selects the same rows and is read lazily in row order, so a page stops after
// its rows. Each term found costs one seek in the index, so a short prefix
// that covers many terms keeps the prefix form.
constexpr std::size_t kMaxTermsPerPrefix = 16;
constexpr std::size_t kMaxTermSeeks = 48;

// The index's terms that begin with `prefix`, in byte order; none when more
// than kMaxTermsPerPrefix do or the seeks left run out.
//
// A seek past a term lands where that term's postings begin and reads every
// page of them before it reaches the next term (the index keeps no shortcut
// from one term to the next), so the seek that tells that no other term
// follows a common word costs what the word's postings fill: about half a
// millisecond at four million results. The page and the summary of one
// search, and the pages after it, ask for the same prefix in turn, so a
// finding is kept by the connection while the catalog file is unchanged and
// counts its seeks again when it is used: the same terms, or the same
// running out of seeks, as finding them afresh.
Result<std::optional<std::vector<std::string>>, CatalogError> index_terms_with_prefix(Connection& conn,
                                                                                       std::string_view prefix,
                                                                                       std::size_t& seeks_left) {
  HOLVEN_TRY_ASSIGN(const Connection::PrefixTerms* known, conn.known_prefix_terms(prefix));
  if (known != nullptr) {
    if (known->seeks > seeks_left) {
      seeks_left = 0;
      return std::optional<std::vector<std::string>>{};
    }
    seeks_left -= known->seeks;
    return known->terms;
  }
  HOLVEN_TRY(conn.open_search_terms());
  HOLVEN_TRY_ASSIGN(Statement next, conn.prepare_cached(
      "SELECT term FROM temp.result_search_terms WHERE term >= ?1 AND term <= ?2 LIMIT 1"));
  // UTF-8 never holds the byte 0xFF, so every term that begins with the
  // prefix sorts at or below prefix + 0xFF.
  const std::string upper = std::string(prefix) + '\xff';
  std::string from(prefix);
  std::vector<std::string> terms;
  std::size_t seeks = 0;
  std::optional<std::vector<std::string>> found;
  for (;;) {
    // Ran out before the answer: not an answer to keep.
    if (seeks_left == 0) return std::optional<std::vector<std::string>>{};
    --seeks_left;
    ++seeks;
    next.reset();
    HOLVEN_TRY(next.bind(1, from));
    HOLVEN_TRY(next.bind(2, upper));
    HOLVEN_TRY_ASSIGN(bool row, next.step());
    if (!row) {
      found = std::move(terms);
      break;
    }
    HOLVEN_TRY_ASSIGN(std::string term, next.text(0));
    if (term.compare(0, prefix.size(), prefix) != 0) {
      found = std::move(terms);
      break;
    }
    if (terms.size() == kMaxTermsPerPrefix) break;  // too many: found stays none
    // Tokens are letters and digits, never control characters: the first
    // text above a term that another term can equal is the term + 0x01.
    from = term + '\x01';
    terms.push_back(std::move(term));
  }
  next.reset();
  HOLVEN_TRY(conn.keep_prefix_terms(std::string(prefix), Connection::PrefixTerms{found, seeks}));
  return found;
}

// One search term as the index's terms (see above), or as its prefix form.
Result<std::string, CatalogError> term_query(Connection& conn, const SearchTokenizer& tokenizer,
                                             std::string_view term, std::size_t& seeks_left) {
  std::vector<std::string> tokens = tokenizer.tokens(term);
  if (tokens.empty()) return quoted_prefix_term(term);
  HOLVEN_TRY_ASSIGN(auto completions, index_terms_with_prefix(conn, tokens.back(), seeks_left));
  // No term at all: the prefix form matches nothing and costs nothing.
  if (!completions || completions->empty()) return quoted_prefix_term(term);
  std::string head;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) head += tokens[i] + " ";
  std::string query = "(";
  for (const std::string& completion : *completions) {
    if (query.size() > 1) query += " OR ";
    query += quoted_string(head + completion);
  }
  query += ")";
  return query;
}

// The first and the last row id of a job (0 for a job without rows), each one
// seek at an end of the job's cursor index. Every row of the job lies between
// them, so a full-text scan bounded by them never steps over the matches of
// jobs made wholly before or after it. Each takes the job id as a parameter.
constexpr const char* kJobFirstRow = "coalesce((SELECT min(row_id) FROM results WHERE job_id = ?), 0)";
constexpr const char* kJobLastRow = "coalesce((SELECT max(row_id) FROM results WHERE job_id = ?), 0)";

}  // namespace

std::vector<std::string> collect_search_terms(std::string_view search, const TermHasTokens& has_tokens) {
  // NUL separates terms like white space: the full-text query syntax ends a
  // string at NUL ("unterminated string"), and no indexed token holds one.
  std::string text(search);
  std::replace(text.begin(), text.end(), '\0', ' ');
  std::vector<std::string> terms;
  for (std::string_view piece : split_white_space(text)) {
    if (terms.size() == kMaxSearchTerms) break;
    if (has_tokens(piece)) terms.emplace_back(piece);
  }
  return terms;
}

std::optional<std::string> build_fts_query(std::string_view search, const TermHasTokens& has_tokens) {
  std::vector<std::string> terms = collect_search_terms(search, has_tokens);
  if (terms.empty()) return std::nullopt;
  std::string query;
  for (const std::string& term : terms) {
    if (!query.empty()) query += " AND ";
    query += quoted_prefix_term(term);
  }
  return query;
}

Result<std::optional<std::string>, CatalogError> fts_query_for(Connection& conn, const ResultFilter& filter) {
  if (!filter.search) return std::optional<std::string>{};
  HOLVEN_TRY_ASSIGN(const SearchTokenizer* tokenizer, conn.search_tokenizer());
  std::vector<std::string> terms =
      collect_search_terms(*filter.search, [tokenizer](std::string_view term) { return tokenizer->has_tokens(term); });
  if (terms.empty()) return std::optional<std::string>{};
  std::size_t seeks_left = kMaxTermSeeks;
  std::string query;
  for (const std::string& term : terms) {
    if (!query.empty()) query += " AND ";
    HOLVEN_TRY_ASSIGN(std::string written, term_query(conn, *tokenizer, term, seeks_left));
    query += written;
  }
  return std::optional<std::string>{std::move(query)};
}

void build_result_filter_sql(std::string& sql, std::vector<SqlParam>& params, const ResultFilter& filter,
                             const std::optional<std::string>& fts_query) {
  if (!filter.include_existing_files) sql += " AND r.origin != 'existing_file'";
  if (filter.category) {
    sql += " AND r.category = ?";
    params.emplace_back(*filter.category);
  }
  if (filter.confidence) {
    sql += " AND r.confidence = ?";
    params.emplace_back(std::string(stored_word(*filter.confidence)));
  }
  if (filter.recoverable) {
    sql += " AND r.recoverable = ?";
    params.emplace_back(std::int64_t{*filter.recoverable ? 1 : 0});
  }
  if (fts_query) {
    sql += " AND r.row_id IN (SELECT rowid FROM result_search WHERE result_search MATCH ?)";
    params.emplace_back(*fts_query);
  }
}

Result<QueryText, CatalogError> results_page_query(std::string_view job_id, const ResultFilter& filter,
                                                   const std::optional<std::string>& fts_query, std::uint64_t cursor,
                                                   std::size_t limit) {
  HOLVEN_TRY_ASSIGN(std::int64_t after, to_sql_integer(cursor, "result cursor"));
  QueryText q;
  q.sql = "SELECT ";
  q.sql += kResultColumns;
  if (fts_query) {
    q.sql +=
        " FROM result_search CROSS JOIN results r ON r.row_id = result_search.rowid"
        " WHERE result_search MATCH ? AND result_search.rowid > max(?, ";
    q.params.emplace_back(*fts_query);
    q.params.emplace_back(after);
    q.sql += kJobFirstRow;
    q.sql += " - 1) AND result_search.rowid <= ";
    q.sql += kJobLastRow;
    q.sql += " AND r.job_id = ?";
    for (int i = 0; i < 3; ++i) q.params.emplace_back(std::string(job_id));
    build_result_filter_sql(q.sql, q.params, filter, std::nullopt);
    q.sql += " ORDER BY result_search.rowid ASC LIMIT ?";
  } else {
    q.sql += " FROM results r WHERE r.job_id = ? AND r.row_id > ?";
    q.params.emplace_back(std::string(job_id));
    q.params.emplace_back(after);
    build_result_filter_sql(q.sql, q.params, filter, std::nullopt);
    q.sql += " ORDER BY r.row_id ASC LIMIT ?";
  }
  q.params.emplace_back(static_cast<std::int64_t>(limit) + 1);
  return q;
}

QueryText results_summary_query(std::string_view job_id, const ResultFilter& filter,
                                const std::optional<std::string>& fts_query) {
  QueryText q;
  q.sql =
      "SELECT count(*), coalesce(sum(CASE WHEN r.recoverable = 1 THEN 1 ELSE 0 END), 0), coalesce(sum(r.size), 0) "
      "FROM results r WHERE r.job_id = ?";
  q.params.emplace_back(std::string(job_id));
  build_result_filter_sql(q.sql, q.params, filter, std::nullopt);
  if (fts_query) {
    q.sql += " AND r.row_id IN (SELECT rowid FROM result_search WHERE result_search MATCH ? AND rowid >= ";
    q.sql += kJobFirstRow;
    q.sql += " AND rowid <= ";
    q.sql += kJobLastRow;
    q.sql += ")";
    q.params.emplace_back(*fts_query);
    q.params.emplace_back(std::string(job_id));
    q.params.emplace_back(std::string(job_id));
  }
  return q;
}

Result<void, CatalogError> bind_params(Statement& stmt, const std::vector<SqlParam>& params) {
  int index = 1;
  for (const SqlParam& param : params) {
    if (const auto* text = std::get_if<std::string>(&param)) {
      HOLVEN_TRY(stmt.bind(index++, std::string_view(*text)));
    } else {
      HOLVEN_TRY(stmt.bind(index++, std::get<std::int64_t>(param)));
    }
  }
  return {};
}

}  // namespace holven::catalog
