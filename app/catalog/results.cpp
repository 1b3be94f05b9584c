/*
 * Writes batches of recovered items into the results table and reads them back as pages, totals or
 * single rows. An insert runs as one transaction in a fixed order: the job's stored counters are
 * read, the items go in chunk by chunk, and the stored counters plus the batch's own tallies are
 * written back. The tallies travel through one ResultInsertSummary that the chunks share, and they
 * count rows that really went in, so skipped duplicates do not inflate the job. The page and
 * totals readers first check that the job exists, then run SQL built from the same filter and
 * full-text query.
 */
#include "app/catalog/results.h"

#include <string>
#include <unordered_set>

#include "app/catalog/jobs.h"
#include "app/catalog/result_query.h"
#include "app/catalog/row_chunks.h"
#include "app/catalog/stored_forms.h"

namespace holven::catalog {

namespace {

// Items go in as multi-row INSERTs (row_chunks.h). The full-text trigger
// makes every INSERT a statement that may abort after writing, so SQLite
// keeps a statement journal of each page the statement touches; one
// statement per item would journal the same index pages once per item, which
// costs more than the insert itself. A duplicate item id is skipped by ON
// CONFLICT DO NOTHING, row by row in item order, exactly as one INSERT per
// item would.
constexpr std::string_view kInsertResultHead =
    "INSERT INTO results (job_id, item_id, source_path, display_name, extension, format_id, format_name, category, "
    "size, modified_unix_ms, confidence, origin, preview_kind, recoverable, evidence_json) VALUES ";
// SQLite numbers plain question marks from left to right across the whole statement, so row i of a
// chunk owns parameters 15 * i + 1 to 15 * i + 15. The number of marks, the column list in the
// head and kInsertColumns must change together.
constexpr std::string_view kInsertResultRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Only a clash on job and item id is skipped. A row that breaks another rule of the table, such as
// a CHECK, still fails the whole statement.
constexpr std::string_view kInsertResultTail = " ON CONFLICT(job_id, item_id) DO NOTHING";
constexpr int kInsertColumns = 15;

// Needs at least one row, since VALUES with nothing after it is not valid SQL. Chunks come in four
// sizes only, so this yields four different texts, which prepare_cached can reuse.
std::string insert_sql(std::size_t rows) {
  std::string sql(kInsertResultHead);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += kInsertResultRow;
  }
  sql += kInsertResultTail;
  return sql;
}

struct JobCounters {
  std::uint64_t item_count = 0;
  std::uint64_t recoverable_count = 0;
  std::uint64_t total_bytes = 0;
};

// The builtin returns true when the sum does not fit 64 bits, so a total that would wrap becomes
// an error carrying the label instead of a small wrong number.
Result<std::uint64_t, CatalogError> checked_add(std::uint64_t a, std::uint64_t b, std::string_view label) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return Err(CatalogError::value_out_of_range(label));
  return sum;
}

// A stored counter plus what the batch added, required to fit SQL.
Result<std::int64_t, CatalogError> new_counter(std::uint64_t stored, std::uint64_t added, std::string_view label) {
  HOLVEN_TRY_ASSIGN(std::uint64_t sum, checked_add(stored, added, label));
  return to_sql_integer(sum, label);
}

// Doubles as the check that the job exists, because a missing row ends the insert before any item
// is written. Parameters are numbered from 1 but result columns from 0, which is why the checks
// below name columns 0 to 2.
Result<JobCounters, CatalogError> read_job_counters(Connection& conn, std::string_view job_id) {
  HOLVEN_TRY_ASSIGN(Statement query,
                    conn.prepare_cached("SELECT item_count, recoverable_count, total_bytes FROM jobs WHERE id = ?1"));
  HOLVEN_TRY(query.bind(1, job_id));
  HOLVEN_TRY_ASSIGN(bool row, query.step());
  if (!row) return Err(job_not_found_error(job_id));
  JobCounters counters;
  HOLVEN_TRY_ASSIGN(std::int64_t items, query.integer(0));
  HOLVEN_TRY_ASSIGN(counters.item_count, checked_non_negative(items, 0, "item_count"));
  HOLVEN_TRY_ASSIGN(std::int64_t recoverable, query.integer(1));
  HOLVEN_TRY_ASSIGN(counters.recoverable_count, checked_non_negative(recoverable, 1, "recoverable_count"));
  HOLVEN_TRY_ASSIGN(std::int64_t bytes, query.integer(2));
  HOLVEN_TRY_ASSIGN(counters.total_bytes, checked_non_negative(bytes, 2, "total_bytes"));
  return counters;
}

// Binds one item's 15 values at parameters first + 1 .. first + 15.
Result<void, CatalogError> bind_item(Statement& insert, int first, std::string_view job_id,
                                     const RecoveryItem& item) {
  std::string evidence = encode_evidence(item.evidence);
  HOLVEN_TRY_ASSIGN(std::int64_t size, to_sql_integer(item.size, "item size"));
  // Stays empty for an item without a modified time; the column is nullable, so an unknown time
  // need not be stored as zero.
  std::optional<std::int64_t> modified;
  if (item.modified_unix_ms) {
    HOLVEN_TRY_ASSIGN(modified, to_sql_integer(*item.modified_unix_ms, "modified time"));
  }
  HOLVEN_TRY(insert.bind(first + 1, job_id));
  HOLVEN_TRY(insert.bind(first + 2, item.id));
  HOLVEN_TRY(insert.bind(first + 3, item.source_path));
  HOLVEN_TRY(insert.bind(first + 4, item.display_name));
  HOLVEN_TRY(insert.bind(first + 5, item.extension));
  HOLVEN_TRY(insert.bind(first + 6, item.format_id));
  HOLVEN_TRY(insert.bind(first + 7, item.format_name));
  HOLVEN_TRY(insert.bind(first + 8, item.kind));
  HOLVEN_TRY(insert.bind(first + 9, size));
  HOLVEN_TRY(insert.bind(first + 10, modified));
  HOLVEN_TRY(insert.bind(first + 11, stored_word(item.confidence)));
  HOLVEN_TRY(insert.bind(first + 12, stored_word(item.origin)));
  HOLVEN_TRY(insert.bind(first + 13, stored_word(item.preview_kind)));
  HOLVEN_TRY(insert.bind(first + 14, std::int64_t{item.recoverable ? 1 : 0}));
  HOLVEN_TRY(insert.bind(first + 15, evidence));
  return {};
}

// Call it once for each row that went in, never for a skipped one. Every such item adds to the
// count and the bytes, but only a recoverable one adds to recoverable_inserted.
Result<void, CatalogError> count_inserted(ResultInsertSummary& summary, const RecoveryItem& item) {
  HOLVEN_TRY_ASSIGN(summary.inserted, checked_add(summary.inserted, 1, "inserted item count"));
  if (item.recoverable) {
    HOLVEN_TRY_ASSIGN(summary.recoverable_inserted,
                      checked_add(summary.recoverable_inserted, 1, "recoverable item count"));
  }
  HOLVEN_TRY_ASSIGN(summary.inserted_bytes, checked_add(summary.inserted_bytes, item.size, "total result bytes"));
  return {};
}

Result<std::int64_t, CatalogError> last_row_id(Connection& conn) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare_cached("SELECT coalesce(max(row_id), 0) FROM results"));
  // The returned flag is not needed: an aggregate without GROUP BY gives exactly one row, and
  // coalesce turns the null maximum of an empty table into 0.
  HOLVEN_TRY(query.step());
  return query.integer(0);
}

// The item ids that the last INSERT added: row ids only grow, so they are
// the rows above the largest row id from before it.
Result<std::unordered_set<std::string>, CatalogError> ids_added_after(Connection& conn, std::int64_t row_id) {
  HOLVEN_TRY_ASSIGN(Statement query, conn.prepare_cached("SELECT item_id FROM results WHERE row_id > ?1"));
  HOLVEN_TRY(query.bind(1, row_id));
  std::unordered_set<std::string> ids;
  for (;;) {
    HOLVEN_TRY_ASSIGN(bool row, query.step());
    if (!row) break;
    HOLVEN_TRY_ASSIGN(std::string id, query.text(0));
    ids.insert(std::move(id));
  }
  return ids;
}

// Inserts one chunk and counts the items it added, in item order.
Result<void, CatalogError> insert_chunk(Connection& conn, std::string_view job_id,
                                        const std::vector<const RecoveryItem*>& chunk, ResultInsertSummary& summary) {
  // Must be read before the INSERT runs, as it marks the border between old rows and the ones this
  // chunk adds.
  HOLVEN_TRY_ASSIGN(std::int64_t before, last_row_id(conn));
  HOLVEN_TRY_ASSIGN(Statement insert, conn.prepare_cached(insert_sql(chunk.size())));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    HOLVEN_TRY_ASSIGN(summary.attempted, checked_add(summary.attempted, 1, "attempted item count"));
    // The offset is the number of parameters used by earlier rows: in a chunk of 250, the last
    // item has i = 249 and offset 3735, so it fills parameters 3736 to 3750.
    HOLVEN_TRY(bind_item(insert, static_cast<int>(i) * kInsertColumns, job_id, *chunk[i]));
  }
  HOLVEN_TRY_ASSIGN(std::int64_t changed, insert.execute());
  // When as many rows changed as were offered, nothing was skipped and the ids need not be read
  // back.
  if (static_cast<std::size_t>(changed) == chunk.size()) {
    for (const RecoveryItem* item : chunk) HOLVEN_TRY(count_inserted(summary, *item));
    return {};
  }
  // Some items were skipped, so the new rows tell which. If a chunk holds ids a, a and b, and the
  // job already has b, the set is just a: the first a is erased and counted, while the second a
  // and b find nothing.
  HOLVEN_TRY_ASSIGN(auto added, ids_added_after(conn, before));
  for (const RecoveryItem* item : chunk) {
    // Erasing keeps a repeated id from counting twice: only its first copy went in.
    if (added.erase(item->id) == 1) HOLVEN_TRY(count_inserted(summary, *item));
  }
  return {};
}

// Gathers all pointers first because the cut into chunks needs the total. With 312 items the
// chunks are 250, 50, 10, 1 and 1, starting at 0, 250, 300, 310 and 311. An id repeated in a later
// chunk is skipped like one stored long before. An empty source writes no rows and returns zeros.
Result<ResultInsertSummary, CatalogError> insert_items(Connection& conn, std::string_view job_id,
                                                       const ItemSource& next_item) {
  std::vector<const RecoveryItem*> items;
  while (const RecoveryItem* item = next_item()) items.push_back(item);
  ResultInsertSummary summary;
  HOLVEN_TRY(for_each_row_chunk(items.size(), [&](std::size_t first, std::size_t size) {
    std::vector<const RecoveryItem*> chunk(items.begin() + static_cast<std::ptrdiff_t>(first),
                                           items.begin() + static_cast<std::ptrdiff_t>(first + size));
    return insert_chunk(conn, job_id, chunk, summary);
  }));
  return summary;
}

// Writes absolute values, not increments, so `stored` must come from the same transaction as the
// rows. All three sums are checked before the UPDATE is prepared. An empty batch still sets
// updated_at_ms.
Result<void, CatalogError> store_job_counters(Connection& conn, std::string_view job_id, const JobCounters& stored,
                                              const ResultInsertSummary& added) {
  HOLVEN_TRY_ASSIGN(std::int64_t items, new_counter(stored.item_count, added.inserted, "job item count"));
  HOLVEN_TRY_ASSIGN(std::int64_t recoverable,
                    new_counter(stored.recoverable_count, added.recoverable_inserted, "job recoverable count"));
  HOLVEN_TRY_ASSIGN(std::int64_t bytes, new_counter(stored.total_bytes, added.inserted_bytes, "job total bytes"));
  HOLVEN_TRY_ASSIGN(std::int64_t now, catalog_stamp_ms(conn.env()));
  HOLVEN_TRY_ASSIGN(Statement update, conn.prepare_cached(
      "UPDATE jobs SET item_count = ?2, recoverable_count = ?3, total_bytes = ?4, updated_at_ms = ?5 WHERE id = ?1"));
  HOLVEN_TRY(update.bind(1, job_id));
  HOLVEN_TRY(update.bind(2, items));
  HOLVEN_TRY(update.bind(3, recoverable));
  HOLVEN_TRY(update.bind(4, bytes));
  HOLVEN_TRY(update.bind(5, now));
  HOLVEN_TRY(update.execute());
  return {};
}

// Expects a row beyond the limit as the sign that more follow. With limit 100 and 101 rows, the
// last is cut, has_more is true and next_cursor is that of the 100th row. Taking the cursor before
// the cut would make the next page miss the 101st. An empty page hands the caller's cursor back.
ResultPage finish_page(std::vector<ResultPageEntry> rows, std::uint64_t cursor, std::size_t limit) {
  ResultPage page;
  page.has_more = rows.size() > limit;
  if (page.has_more) rows.resize(limit);
  page.next_cursor = rows.empty() ? cursor : rows.back().cursor;
  page.results = std::move(rows);
  return page;
}

Result<std::uint64_t, CatalogError> summary_value(const Statement& row, int column, std::string_view label) {
  HOLVEN_TRY_ASSIGN(std::int64_t value, row.integer(column));
  return checked_non_negative(value, column, label);
}

}  // namespace

Result<ResultInsertSummary, CatalogError> insert_results_from_iter(Connection& conn, std::string_view job_id,
                                                                   const ItemSource& next_item) {
  // A scan stores its results a thousand at a time, one commit each.
  BatchCheckpoints spacing(conn);
  // The immediate transaction takes the write lock at its start, so no other connection can change
  // the counters between reading and storing them.
  return in_immediate_transaction(conn, [&]() -> Result<ResultInsertSummary, CatalogError> {
    HOLVEN_TRY_ASSIGN(JobCounters stored, read_job_counters(conn, job_id));
    HOLVEN_TRY_ASSIGN(ResultInsertSummary summary, insert_items(conn, job_id, next_item));
    HOLVEN_TRY(store_job_counters(conn, job_id, stored, summary));
    return summary;
  });
}

Result<ResultInsertSummary, CatalogError> insert_results(Connection& conn, std::string_view job_id,
                                                         const std::vector<RecoveryItem>& items) {
  std::size_t next = 0;
  // The pointers lead into the caller's vector, which stays untouched for the whole call, as
  // ItemSource requires.
  return insert_results_from_iter(conn, job_id, [&]() -> const RecoveryItem* {
    return next < items.size() ? &items[next++] : nullptr;
  });
}

Result<ResultPage, CatalogError> list_results_page(Connection& conn, std::string_view job_id,
                                                   const ResultFilter& filter, std::uint64_t cursor,
                                                   std::size_t limit) {
  if (limit < 1 || limit > kMaxResultPageSize) {
    return Err(CatalogError::invalid_result_page_size(limit, kMaxResultPageSize));
  }
  // Without this check an unknown job would look like a job with no matching rows.
  HOLVEN_TRY(ensure_job_exists(conn, job_id));
  HOLVEN_TRY_ASSIGN(std::optional<std::string> fts_query, fts_query_for(conn, filter));
  HOLVEN_TRY_ASSIGN(QueryText query, results_page_query(job_id, filter, fts_query, cursor, limit));
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare_cached(query.sql));
  HOLVEN_TRY(bind_params(stmt, query.params));
  HOLVEN_TRY_ASSIGN(std::vector<ResultPageEntry> rows, collect_results(stmt));
  return finish_page(std::move(rows), cursor, limit);
}

Result<ResultSummary, CatalogError> summarize_filtered_results(Connection& conn, std::string_view job_id,
                                                               const ResultFilter& filter) {
  HOLVEN_TRY(ensure_job_exists(conn, job_id));
  HOLVEN_TRY_ASSIGN(std::optional<std::string> fts_query, fts_query_for(conn, filter));
  QueryText query = results_summary_query(job_id, filter, fts_query);
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare(query.sql));
  HOLVEN_TRY(bind_params(stmt, query.params));
  HOLVEN_TRY(stmt.step());
  ResultSummary summary;
  HOLVEN_TRY_ASSIGN(summary.item_count, summary_value(stmt, 0, "summary item count"));
  HOLVEN_TRY_ASSIGN(summary.recoverable_count, summary_value(stmt, 1, "summary recoverable count"));
  HOLVEN_TRY_ASSIGN(summary.total_bytes, summary_value(stmt, 2, "summary total bytes"));
  return summary;
}

Result<std::optional<ResultPageEntry>, CatalogError> get_result_by_item_id(Connection& conn, std::string_view job_id,
                                                                           std::string_view item_id) {
  std::string sql = "SELECT ";
  sql += kResultColumns;
  sql += " FROM results r WHERE r.job_id = ?1 AND r.item_id = ?2";
  HOLVEN_TRY_ASSIGN(Statement stmt, conn.prepare(sql));
  HOLVEN_TRY(stmt.bind(1, job_id));
  HOLVEN_TRY(stmt.bind(2, item_id));
  // One step is enough, since the table allows a single row for each pair of job and item id.
  HOLVEN_TRY_ASSIGN(bool row, stmt.step());
  if (!row) return std::optional<ResultPageEntry>{};
  HOLVEN_TRY_ASSIGN(ResultPageEntry entry, map_result_row(stmt));
  return std::optional<ResultPageEntry>{std::move(entry)};
}

}  // namespace holven::catalog
