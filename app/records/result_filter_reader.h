// Reader of ResultFilter (result_filter.h), the filter of result pages,
// summaries and select-all recovery. It works in every reading setting: from
// a command's parsed argument (the `filter` of a result-page or summary
// request) and from buffered content (the `filter` of an allMatching
// selection).
//
// Object form: every member may be missing; unknown members are skipped.
// Array form: category, confidence, search and recoverable by position (each
// may be null), includeExistingFiles may be left off. Null or any other
// value than an object or an array is "invalid type: ..., expected struct
// ResultFilter".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/catalog/result_filter.h"
#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::records {

Result<ResultFilter, json::JsonError> read_result_filter(json::Deserializer& d);

// The field number of a member name (category 0, confidence 1, search 2,
// recoverable 3, includeExistingFiles 4), or 5 for a name that is ignored.
std::size_t visit_result_filter_field(std::string_view name);
// The same for a name the caller hands over; the name is released.
std::size_t visit_result_filter_field_owned(std::string name);

}  // namespace holven::records
