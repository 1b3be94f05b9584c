// The properties the durable analysis record must keep for any input bytes,
// shared by the libFuzzer target (fuzz/) and the GoogleTest that replays its
// seeds. Returns "" when the input keeps every property, else what broke;
// nothing may crash or trip a sanitizer.
//
//   - a refusal (of the decoder or of the checks) has a non-empty text;
//   - a record that decodes and passes the checks (against its own job id)
//     re-encodes, decodes to an equal record that passes to an equal
//     analysis, and encodes again to the same bytes.
#pragma once

#include <string>
#include <string_view>

namespace holven::analysis::fuzzing {

std::string check_analysis_record(std::string_view bytes);

}  // namespace holven::analysis::fuzzing
