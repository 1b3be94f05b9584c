// ResultFilter: the filter the page puts on a scan job's results. The default
// value (every optional none, existing files hidden) is the filter with no
// criterion. Texts are kept exactly as sent.
#pragma once

#include <optional>
#include <string>

#include "src/items/enumerations.h"

namespace holven {

struct ResultFilter {
  std::optional<std::string> category;
  std::optional<Confidence> confidence;
  std::optional<std::string> search;
  std::optional<bool> recoverable;
  bool include_existing_files = false;

  bool operator==(const ResultFilter&) const = default;
};

}  // namespace holven
