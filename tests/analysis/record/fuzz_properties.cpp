/*
 * Decodes the bytes, validates them, rebuilds the record and sends it through a second round,
 * returning at the first property that breaks.
 */
#include "tests/analysis/record/fuzz_properties.h"

#include "app/analysis/record/durable_record.h"

namespace holven::analysis::fuzzing {

std::string check_analysis_record(std::string_view bytes) {
  auto decoded = decode_durable_analysis(bytes);
  if (!decoded.ok()) return decoded.error().empty() ? "a decoder refusal without a text" : "";
  // The record is checked against its own job id, so an id mismatch cannot hide the other checks.
  auto validated = validate_durable_analysis(*decoded, decoded->job_id);
  if (!validated.ok()) return validated.error().empty() ? "a refusal without a text" : "";

  const DurableFilesystemAnalysis built = build_durable_analysis(decoded->job_id, *validated);
  const std::string first = encode_durable_analysis(built);
  auto again = decode_durable_analysis(first);
  if (!again.ok()) return "a re-encoded record does not decode: " + again.error();
  // Compared with the rebuilt record, not the decoded input, which may differ from it in form.
  if (!(*again == built)) return "a re-encoded record decodes to another record";
  auto revalidated = validate_durable_analysis(*again, again->job_id);
  if (!revalidated.ok()) return "a re-encoded record is refused: " + revalidated.error();
  if (!(*revalidated == *validated)) return "a re-encoded record gives another analysis";
  // Equal bytes are required, not just equal records.
  if (encode_durable_analysis(build_durable_analysis(again->job_id, *revalidated)) != first) {
    return "encoding is not stable";
  }
  return {};
}

}  // namespace holven::analysis::fuzzing
