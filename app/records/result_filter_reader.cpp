/*
 * Describes ResultFilter as a table of member readers and lets the shared record reader do the
 * work. The same spec answers the field number lookups, so the row order fixes both.
 */
#include "app/records/result_filter_reader.h"

#include "app/records/enum_readers.h"
#include "src/json/readers.h"
#include "src/json/record.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;

// Four members may be null. includeExistingFiles is a plain boolean that keeps its default when
// missing, and it stands last so that an array can leave it off.
constexpr json::FieldSpec<ResultFilter> kFields[] = {
    {"category", field<&ResultFilter::category, json::read_optional_text>, Presence::Optional},
    {"confidence", field<&ResultFilter::confidence, read_optional_confidence>, Presence::Optional},
    {"search", field<&ResultFilter::search, json::read_optional_text>, Presence::Optional},
    {"recoverable", field<&ResultFilter::recoverable, json::read_optional_boolean>, Presence::Optional},
    {"includeExistingFiles", field<&ResultFilter::include_existing_files, json::read_boolean>, Presence::Defaulted},
};

constexpr json::RecordSpec<ResultFilter> kSpec{"struct ResultFilter", kFields, json::UnknownKeys::Ignore};

}  // namespace

Result<ResultFilter, json::JsonError> read_result_filter(json::Deserializer& d) { return json::read_record(d, kSpec); }

std::size_t visit_result_filter_field(std::string_view name) { return json::field_index(kSpec, name); }

std::size_t visit_result_filter_field_owned(std::string name) { return visit_result_filter_field(name); }

}  // namespace holven::records
