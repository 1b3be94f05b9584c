// The records that result reads produce, and the one column list they select.
//
// A result's cursor is its row id: SQLite assigns it in insertion order and,
// the key being AUTOINCREMENT, never reuses it, so a cursor stays valid while
// rows are added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/catalog/catalog_error.h"
#include "app/catalog/connection.h"
#include "base/result.h"
#include "src/items/enumerations.h"
#include "src/items/recovery_item.h"

namespace holven::catalog {

// The recovery part of a result. The claim token is never read back.
struct ItemRecoveryStatus {
  RecoveryState state = RecoveryState::NotRequested;
  std::optional<std::string> error;
  std::optional<std::string> destination_path;
  std::uint64_t attempts = 0;
  std::optional<std::uint64_t> claimed_at_ms;

  bool operator==(const ItemRecoveryStatus&) const = default;
};

struct ResultPageEntry {
  std::uint64_t cursor = 0;  // the row id
  RecoveryItem item;
  ItemRecoveryStatus recovery;

  bool operator==(const ResultPageEntry&) const = default;
};

// A keyset page: `results` in ascending cursor order; `next_cursor` is the
// cursor of the last entry, or the request's cursor when the page is empty.
struct ResultPage {
  std::vector<ResultPageEntry> results;
  std::uint64_t next_cursor = 0;
  bool has_more = false;
};

struct ResultSummary {
  std::uint64_t item_count = 0;
  std::uint64_t recoverable_count = 0;
  std::uint64_t total_bytes = 0;

  bool operator==(const ResultSummary&) const = default;
};

struct ResultInsertSummary {
  std::uint64_t attempted = 0;             // items offered
  std::uint64_t inserted = 0;              // rows added (duplicates skipped)
  std::uint64_t recoverable_inserted = 0;  // added rows whose item is recoverable
  std::uint64_t inserted_bytes = 0;        // sum of the sizes of added rows

  bool operator==(const ResultInsertSummary&) const = default;
};

// The 20 columns of every result read, the results table aliased `r`.
extern const std::string_view kResultColumns;

// A row of kResultColumns as an entry, with every read check.
Result<ResultPageEntry, CatalogError> map_result_row(const Statement& row);

// Every row of a prepared result query mapped; the first failing row fails all.
Result<std::vector<ResultPageEntry>, CatalogError> collect_results(Statement& stmt);

// The evidence texts as one compact JSON array of strings.
std::string encode_evidence(const std::vector<std::string>& evidence);

}  // namespace holven::catalog
