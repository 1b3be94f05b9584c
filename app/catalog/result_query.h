// The SQL of result pages and summaries, built from a ResultFilter.
//
// Filter fragments are appended in a fixed order, each with its parameter
// bound positionally to an anonymous "?":
//   existing files hidden   AND r.origin != 'existing_file'      (the partial index's condition)
//   category                AND r.category = ?                   the text as passed
//   confidence              AND r.confidence = ?                 its stored word
//   recoverable             AND r.recoverable = ?                1 or 0
//   search                  AND r.row_id IN (SELECT rowid FROM result_search WHERE result_search MATCH ?)
//
// A summary writes its search as that subquery bounded by the job's rows:
//   AND r.row_id IN (SELECT rowid FROM result_search WHERE result_search MATCH ?
//                    AND rowid >= <job's first row> AND rowid <= <job's last row>)
//
// A page with a search is driven by the full-text table instead, in row
// order with the cursor and the job's row range pushed into it:
//   FROM result_search CROSS JOIN results r ON r.row_id = result_search.rowid
//   WHERE result_search MATCH ? AND result_search.rowid > max(?, <job's first row> - 1)
//     AND result_search.rowid <= <job's last row> AND r.job_id = ? <filters>
//   ORDER BY result_search.rowid
// so a page stops after one page of matching rows instead of first gathering
// every matching row id into a list that the job's index is then walked
// against (a term left in its prefix form still makes the index merge the
// postings of the terms it covers up front). CROSS JOIN fixes the
// loop order: with the results table outside, SQLite re-runs the prefix
// MATCH once per candidate row (seconds a page at a few hundred thousand
// results). A summary counts every match anyway, so it keeps the subquery,
// which runs once while the count stays on the job's cursor index.
//
// The job's first and last row ids (one seek each at the ends of its cursor
// index, evaluated once a statement) bound both: a page or a summary of a
// small job never steps over, nor collects, the matches of jobs whose rows
// all lie before or after its own, however many there are. Rows of another
// job inserted between the job's first and last (two scans storing batches
// at once) still lie in the range and are stepped over by the job filter;
// they are at most what the other scans stored while this one ran.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/result_filter.h"
#include "base/result.h"

namespace holven::catalog {

using SqlParam = std::variant<std::string, std::int64_t>;

struct QueryText {
  std::string sql;
  std::vector<SqlParam> params;
};

inline constexpr std::size_t kMaxSearchTerms = 16;
inline constexpr std::size_t kMaxResultPageSize = 1000;

// Tells whether a term holds any token of the index (see SearchTokenizer).
using TermHasTokens = std::function<bool(std::string_view)>;

// The search split at runs of white space; terms without any token dropped;
// at most the first 16 kept.
std::vector<std::string> collect_search_terms(std::string_view search, const TermHasTokens& has_tokens);
// Each term as a quoted prefix term ("te""rm"*), joined with " AND "; none
// when no term is left, so the search does not narrow anything.
std::optional<std::string> build_fts_query(std::string_view search, const TermHasTokens& has_tokens);
// The rows build_fts_query selects, with the connection's tokenizer deciding
// which terms count; a term whose last token begins few of the index's terms
// is written as those terms, ("a b1" OR "a b2"), which the index reads lazily
// in row order, where its prefix form would merge every posting first. The
// terms found for a prefix are kept by the connection while the catalog file
// is unchanged (Connection::known_prefix_terms).
Result<std::optional<std::string>, CatalogError> fts_query_for(Connection& conn, const ResultFilter& filter);

void build_result_filter_sql(std::string& sql, std::vector<SqlParam>& params, const ResultFilter& filter,
                             const std::optional<std::string>& fts_query);

// The page query: rows of the job after `cursor`, filtered, in row order,
// limit + 1 rows (the extra one tells whether more follow).
Result<QueryText, CatalogError> results_page_query(std::string_view job_id, const ResultFilter& filter,
                                                   const std::optional<std::string>& fts_query, std::uint64_t cursor,
                                                   std::size_t limit);
// The summary query: count, recoverable count and byte total of the same rows.
QueryText results_summary_query(std::string_view job_id, const ResultFilter& filter,
                                const std::optional<std::string>& fts_query);

Result<void, CatalogError> bind_params(Statement& stmt, const std::vector<SqlParam>& params);

}  // namespace holven::catalog
