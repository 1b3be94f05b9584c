/*
 * Reads a recovery selection in two steps: the tag is read first and picks the variant, then the
 * content kept beside it is read with that variant's field table. A failure in either step is
 * returned instead of a selection.
 */
#include "app/records/recover_selection.h"

#include <array>

#include "app/records/result_filter_reader.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tagged.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;
using Explicit = RecoverSelection::Explicit;
using AllMatching = RecoverSelection::AllMatching;

// The order matters: read_recover_selection treats position 0 as explicit, so swapping the words
// would swap the meanings.
constexpr std::array<std::string_view, 2> kKinds = {"explicit", "allMatching"};
constexpr json::TagSpec kTag{"kind", kKinds, "internally tagged enum RecoverSelection"};

constexpr json::FieldSpec<Explicit> kExplicitFields[] = {
    {"ids", field<&Explicit::ids, json::read_text_list>, Presence::Required},
};
// Both members may be missing, so {"kind":"allMatching"} alone selects every result. Names must
// match exactly: an unknown key such as "excludedIds" is ignored without an error and excludes
// nothing.
constexpr json::FieldSpec<AllMatching> kAllMatchingFields[] = {
    {"filter", field<&AllMatching::filter, read_result_filter>, Presence::Defaulted},
    {"excluded_ids", field<&AllMatching::excluded_ids, json::read_text_list>, Presence::Defaulted},
};

constexpr json::RecordSpec<Explicit> kExplicit{"struct variant RecoverSelection::Explicit", kExplicitFields,
                                               json::UnknownKeys::Ignore};
constexpr json::RecordSpec<AllMatching> kAllMatching{"struct variant RecoverSelection::AllMatching",
                                                     kAllMatchingFields, json::UnknownKeys::Ignore};

}  // namespace

Result<RecoverSelection, json::JsonError> read_recover_selection(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kTag));
  if (tagged.variant == 0) {
    HOLVEN_TRY_ASSIGN(Explicit selection, json::read_variant_body(tagged.body, kExplicit));
    return RecoverSelection{std::move(selection)};
  }
  // Reached for every tag position but 0, so a third kind would need its own branch above.
  HOLVEN_TRY_ASSIGN(AllMatching selection, json::read_variant_body(tagged.body, kAllMatching));
  return RecoverSelection{std::move(selection)};
}

}  // namespace holven::records
