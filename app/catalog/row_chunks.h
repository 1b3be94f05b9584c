// Multi-row statements: a batch of rows written by one statement per chunk
// rather than one per row. Each statement pays its start-up once (a
// statement journal, the table's and its indexes' cursors opened, one
// program run), which for a single row costs more than the row itself. A
// batch is cut into chunks of the sizes below, largest first, so that a
// handful of statement texts serve every batch size and stay prepared.
#pragma once

#include <cstddef>
#include <string>

#include "app/catalog/catalog_error.h"
#include "base/result.h"

namespace holven::catalog {

inline constexpr std::size_t kRowChunkSizes[] = {250, 50, 10, 1};

// Calls each(first, size) for every chunk of `count` rows, in row order,
// until one fails.
template <class Each>
Result<void, CatalogError> for_each_row_chunk(std::size_t count, Each&& each) {
  std::size_t done = 0;
  for (std::size_t size : kRowChunkSizes) {
    for (; count - done >= size; done += size) HOLVEN_TRY(each(done, size));
  }
  return {};
}

// `rows` parenthesised tuples of `columns` parameters each, numbered from
// `first` on: "(?3, ?4), (?5, ?6)".
inline std::string numbered_rows(std::size_t rows, std::size_t columns, std::size_t first) {
  std::string text;
  std::size_t n = first;
  for (std::size_t r = 0; r < rows; ++r) {
    text += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < columns; ++c, ++n) text += (c == 0 ? "?" : ", ?") + std::to_string(n);
    text += ")";
  }
  return text;
}

}  // namespace holven::catalog
