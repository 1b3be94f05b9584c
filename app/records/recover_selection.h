// RecoverSelection: which results a recovery copies, internally tagged by
// "kind":
//   "explicit"     {ids}                      the listed result ids
//   "allMatching"  {filter?, excluded_ids?}   every result the filter matches,
//                                             less the excluded ids
// A missing filter is the filter with no criterion; missing excluded_ids an
// empty list. Other members are ignored.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "app/catalog/result_filter.h"
#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::records {

struct RecoverSelection {
  struct Explicit {
    std::vector<std::string> ids;
    bool operator==(const Explicit&) const = default;
  };
  struct AllMatching {
    ResultFilter filter;
    std::vector<std::string> excluded_ids;
    bool operator==(const AllMatching&) const = default;
  };

  std::variant<Explicit, AllMatching> value;

  bool operator==(const RecoverSelection&) const = default;
};

// Object or array, "kind" first in an array. Refusals as for
// RecoverySourceRef, with "`explicit` or `allMatching`" as the words and
// "internally tagged enum RecoverSelection" as the expectation.
Result<RecoverSelection, json::JsonError> read_recover_selection(json::Deserializer& d);

}  // namespace holven::records
