/*
 * Checks how a JSON filter becomes a ResultFilter, and which error text a bad one gives. A helper
 * parses the text, wraps the value in a TreeDeserializer with a chosen TreeSetting and hands that
 * to read_result_filter. The accepted and the refused tables both run under the two settings,
 * because a few inputs are judged differently by them. A last table checks the lookup from member
 * name to field number.
 */
#include "app/records/result_filter_reader.h"

#include <gtest/gtest.h>

#include "src/json/document.h"
#include "src/json/tree_deserializer.h"

namespace holven::records {
namespace {

// Reads `text` as the `filter` of a request (parsed value) or of an
// allMatching selection (buffered content).
Result<ResultFilter, std::string> read(std::string_view text, json::TreeSetting setting) {
  // Text that is not valid JSON comes back with a "parse: " prefix, so a broken table entry can't
  // be mistaken for a refusal by the filter reader.
  auto value = json::parse_value(text);
  if (!value.ok()) return Err("parse: " + value.error().text());
  json::TreeDeserializer de(*value, setting);
  auto filter = read_result_filter(de);
  if (!filter.ok()) return Err(filter.error().text());
  return std::move(filter).value();
}

constexpr json::TreeSetting kBothSettings[] = {json::TreeSetting::ParsedValue, json::TreeSetting::BufferedContent};

// An object may leave members out, and an array may stop after four elements:
// `[null,"high",null,true]` leaves the fifth at false. A null keeps the default of `recoverable`
// and `confidence`, the unknown `ownName` is skipped whatever it holds, and `{"high":null}` means
// the same as `"high"`.
TEST(ResultFilterReader, AcceptedForms) {
  ResultFilter high_recoverable;
  high_recoverable.confidence = Confidence::High;
  high_recoverable.recoverable = true;
  ResultFilter empty_texts;
  empty_texts.category = "";
  empty_texts.search = "";
  // The initialiser follows the field order category, confidence, search, recoverable,
  // include_existing_files, which is also the element order of the array form.
  ResultFilter everything{"document", Confidence::Medium, "report", false, true};
  struct Row {
    std::string text;
    ResultFilter expected;
  };
  const Row rows[] = {
      {"{}", {}},
      {R"({"recoverable":null,"confidence":null})", {}},
      {R"({"ownName":[1,2,{"x":null}]})", {}},
      {R"({"category":"","search":""})", empty_texts},
      {R"([null,"high",null,true])", high_recoverable},
      {R"([null,{"high":null},null,true,false])", high_recoverable},
      {R"({"includeExistingFiles":true,"recoverable":false,"search":"report","confidence":"medium","category":"document"})",
       everything},
      {R"(["document","medium","report",false,true])", everything},
  };
  for (auto setting : kBothSettings) {
    for (const auto& row : rows) {
      auto r = read(row.text, setting);
      // This has to be an assertion, because `*r` below needs a value; the first refused row ends
      // the test.
      ASSERT_TRUE(r.ok()) << row.text << ": " << r.error();
      EXPECT_EQ(*r, row.expected) << row.text;
    }
  }
}

TEST(ResultFilterReader, Refusals) {
  struct Row {
    std::string text;
    std::string parsed_value;      // error as a request's filter
    // Left empty when both settings give the same text, so only rows that differ fill it in.
    // `{"high":{}}` is one: buffered content takes the empty map as the unit value, a parsed value
    // does not.
    std::string buffered_content;  // error inside an allMatching selection
  };
  const Row rows[] = {
      {R"({"includeExistingFiles":null})", "invalid type: null, expected a boolean", ""},
      {R"({"confidence":"High"})", "unknown variant `High`, expected one of `high`, `medium`, `low`", ""},
      {R"({"confidence":" high"})", "unknown variant ` high`, expected one of `high`, `medium`, `low`", ""},
      {R"({"confidence":"HIGH"})", "unknown variant `HIGH`, expected one of `high`, `medium`, `low`", ""},
      {R"({"confidence":2})", "invalid type: integer `2`, expected string or map", ""},
      {R"({"confidence":true})", "invalid type: boolean `true`, expected string or map", ""},
      {R"({"confidence":[]})", "invalid type: sequence, expected string or map", ""},
      {R"({"confidence":{"high":null,"low":null}})", "invalid value: map, expected map with a single key", ""},
      {R"({"confidence":{}})", "invalid value: map, expected map with a single key", ""},
      {R"({"confidence":{"High":null}})", "unknown variant `High`, expected one of `high`, `medium`, `low`", ""},
      {R"({"confidence":{"high":{}}})", "invalid type: map, expected unit", "accepted"},
      {R"({"category":5})", "invalid type: integer `5`, expected a string", ""},
      {R"({"recoverable":"yes"})", "invalid type: string \"yes\", expected a boolean", ""},
      {R"([null,null,null])", "invalid length 3, expected struct ResultFilter with 5 elements", ""},
      {R"([null,null,null,null,false,null])", "invalid length 6, expected fewer elements in array",
       "invalid length 6, expected 5 elements in sequence"},
      {"null", "invalid type: null, expected struct ResultFilter", ""},
      {"1.5", "invalid type: floating point `1.5`, expected struct ResultFilter", ""},
      // Members are visited in key order: `category` before `recoverable`.
      {R"({"recoverable":1,"category":1})", "invalid type: integer `1`, expected a string", ""},
  };
  for (const auto& row : rows) {
    auto parsed = read(row.text, json::TreeSetting::ParsedValue);
    // An accepted row is turned into the word "accepted", so one string comparison covers both
    // outcomes.
    EXPECT_EQ(parsed.ok() ? "accepted" : parsed.error(), row.parsed_value) << row.text;
    const std::string& buffered_expected = row.buffered_content.empty() ? row.parsed_value : row.buffered_content;
    auto buffered = read(row.text, json::TreeSetting::BufferedContent);
    EXPECT_EQ(buffered.ok() ? "accepted" : buffered.error(), buffered_expected) << row.text;
  }
}

TEST(ResultFilterReader, FieldNumbersOfMemberNames) {
  struct Row {
    std::string name;
    std::size_t field;
  };
  // 5 is one past the last field number and means "no such field". Matching is exact, so a capital
  // letter, a trailing space or an empty name all end there.
  const Row rows[] = {
      {"category", 0},    {"confidence", 1}, {"search", 2},
      {"recoverable", 3}, {"includeExistingFiles", 4},
      {"Category", 5},    {"includeExistingFiles ", 5}, {"", 5},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(visit_result_filter_field(row.name), row.field) << row.name;
    EXPECT_EQ(visit_result_filter_field_owned(row.name), row.field) << row.name;
  }
}

}  // namespace
}  // namespace holven::records
