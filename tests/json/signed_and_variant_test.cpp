// The signed 32-bit reader and externally tagged variants with a payload,
// read from JSON text and from a parsed value.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "src/json/document.h"
#include "src/json/external_variant.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/text_deserializer.h"
#include "src/json/tree_deserializer.h"

namespace holven::json {
namespace {

// {"code": i32, "step": "idle" | {"copy": u32}}
struct VariantJob {
  // Empty both when the key is missing, which Presence::Optional permits, and when it is null.
  std::optional<std::int32_t> code;
  // Index into kStepWords: 0 is "idle", 1 is "copy".
  std::size_t step = 0;
  std::uint32_t copies = 0;
};

// The order is part of the contract: the index of the matched word lands in job.step,
// carries_payload tests for 1, and the unknown-variant message lists the words in this order.
constexpr std::array<std::string_view, 2> kStepWords = {"idle", "copy"};

// Tells read_external_variant which word takes a payload, and keeps the number read, since that
// call hands back only the index.
class CopyPayload final : public VariantPayloads {
 public:
  // Because index 1 answers true, a bare "copy" is refused as a unit variant; index 0 answers
  // false, so "idle" passes as a bare string or with {} or null, but not with 0 or [].
  bool carries_payload(std::size_t index) const override { return index == 1; }
  Result<void, JsonError> read_payload(std::size_t, Deserializer& d) override {
    HOLVEN_TRY_ASSIGN(copies, read_u32(d));
    return {};
  }
  std::uint32_t copies = 0;
};

// The payload object is new for each call, so an "idle" step leaves copies at 0.
Result<void, JsonError> read_variant_step(Deserializer& d, VariantJob& job) {
  CopyPayload payload;
  HOLVEN_TRY_ASSIGN(job.step, read_external_variant(d, kStepWords, &payload));
  job.copies = payload.copies;
  return {};
}

constexpr FieldSpec<VariantJob> kVariantFields[] = {
    {"code", field<&VariantJob::code, read_optional_i32>, Presence::Optional},
    {"step", read_variant_step, Presence::Required},
};
constexpr RecordSpec<VariantJob> kJob{"struct Job", kVariantFields, UnknownKeys::Refuse};

// 12345 stands in for an empty code, which keeps null apart from a real zero:
// {"code":null,"step":{"copy":7}} gives 12345/1/7, while a code of 0 with "idle" gives 0/0/0. A
// failure gives the message alone.
std::string outcome(const Result<VariantJob, JsonError>& r) {
  if (!r.ok()) return r.error().message;
  return std::to_string(r->code.value_or(12345)) + "/" + std::to_string(r->step) + "/" + std::to_string(r->copies);
}

TEST(JsonSignedAndVariants, SameAnswerFromTextAndFromAParsedValue) {
  struct Row {
    std::string text;
    std::string expected;
  };
  // The first two rows sit on the i32 limits and pass; 2147483648 and -2147483649, one step
  // beyond, fail as an invalid value, not an invalid type.
  const Row rows[] = {
      {R"({"code":-2147483648,"step":"idle"})", "-2147483648/0/0"},
      {R"({"code":2147483647,"step":{"idle":{}}})", "2147483647/0/0"},
      {R"({"code":null,"step":{"copy":7}})", "12345/1/7"},
      {R"({"code":0,"step":{"idle":null}})", "0/0/0"},
      {R"({"code":2147483648,"step":"idle"})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"code":-2147483649,"step":"idle"})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"code":-1.5,"step":"idle"})", "invalid type: floating point `-1.5`, expected i32"},
      {R"({"code":"1","step":"idle"})", "invalid type: string \"1\", expected i32"},
      {R"({"code":true,"step":"idle"})", "invalid type: boolean `true`, expected i32"},
      {R"({"step":"copy"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"step":{"copy":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"step":{"copy":null}})", "invalid type: null, expected u32"},
      {R"({"step":{"idle":0}})", "invalid type: integer `0`, expected unit"},
      {R"({"step":{"idle":[]}})", "invalid type: sequence, expected unit"},
      {R"({"step":{}})", "invalid value: map, expected map with a single key"},
      {R"({"step":{"idle":null,"copy":1}})", "invalid value: map, expected map with a single key"},
      {R"({"step":"Idle"})", "unknown variant `Idle`, expected `idle` or `copy`"},
      {R"({"step":1})", "invalid type: integer `1`, expected string or map"},
  };
  for (const Row& row : rows) {
    // Each row must be well-formed JSON, so the expected errors come from reading the record, not
    // from parsing.
    auto value = parse_document(row.text);
    ASSERT_TRUE(value.ok()) << row.text;
    TreeDeserializer tree(*value, TreeSetting::ParsedValue);
    EXPECT_EQ(outcome(read_record(tree, kJob)), row.expected) << row.text;

    // The second pass reads the raw text without the parsed value, and is held to the same string,
    // wording of errors included.
    TextReader reader(row.text);
    TextDeserializer text(reader);
    EXPECT_EQ(outcome(read_record(text, kJob)), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace holven::json
