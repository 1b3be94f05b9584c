// Results: the candidate files of a job, one `results` row per RecoveryItem.
// Stored in batches without duplicates while the job's counters follow; read
// back as keyset pages by row cursor with filters and full-text search, as
// filtered totals, and one by one.
//
// Insertion runs in one BEGIN IMMEDIATE transaction: a failure anywhere rolls
// the whole batch back, counters and time included. An item whose id the job
// already holds is skipped and counts only as attempted, so the job's three
// counters stay equal to what its rows add up to. Reads are single statements
// and change nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "app/catalog/result_filter.h"
#include "app/catalog/result_records.h"
#include "base/result.h"
#include "src/items/recovery_item.h"

namespace holven::catalog {

// Yields the next item of a sequence, or nullptr at its end. Every item it
// yields must stay valid, unchanged, until the insert returns: the batch is
// gathered before it is written.
using ItemSource = std::function<const RecoveryItem*()>;

Result<ResultInsertSummary, CatalogError> insert_results(Connection& conn, std::string_view job_id,
                                                         const std::vector<RecoveryItem>& items);
Result<ResultInsertSummary, CatalogError> insert_results_from_iter(Connection& conn, std::string_view job_id,
                                                                   const ItemSource& next_item);

// Rows of the job after `cursor` that pass the filter; limit 1..1000.
Result<ResultPage, CatalogError> list_results_page(Connection& conn, std::string_view job_id,
                                                   const ResultFilter& filter, std::uint64_t cursor,
                                                   std::size_t limit);
// Totals over the same rows a page with this filter would show.
Result<ResultSummary, CatalogError> summarize_filtered_results(Connection& conn, std::string_view job_id,
                                                               const ResultFilter& filter);
// None when the job holds no such item (the job itself is not checked).
Result<std::optional<ResultPageEntry>, CatalogError> get_result_by_item_id(Connection& conn, std::string_view job_id,
                                                                           std::string_view item_id);

}  // namespace holven::catalog
