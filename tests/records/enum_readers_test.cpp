/*
 * Checks that the enumeration readers accept each listed word and map it to its position in
 * declared order. The same reader runs over raw text and over a parsed tree in two settings, and
 * the results must agree. Each helper returns either the index as text or the error message, so
 * one string comparison covers success and failure.
 */
#include "app/records/enum_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/json/document.h"
#include "src/json/text_deserializer.h"
#include "src/json/tree_deserializer.h"

namespace holven::records {
namespace {

using IndexReader = Result<std::size_t, json::JsonError> (*)(json::Deserializer&);

// Wraps a reader of a particular enumeration so that it returns a plain index. The instances then
// share the IndexReader signature, which lets readers of different enumerations sit in one table.
template <auto Reader>
Result<std::size_t, json::JsonError> index_of(json::Deserializer& d) {
  auto value = Reader(d);
  if (!value.ok()) return Err(std::move(value).error());
  return static_cast<std::size_t>(*value);
}

// The value's index, or the reader's message.
std::string from_text(IndexReader reader, const std::string& text) {
  json::TextReader bytes(text);
  json::TextDeserializer de(bytes);
  auto r = reader(de);
  return r.ok() ? std::to_string(*r) : r.error().text();
}

std::string from_parsed(IndexReader reader, const std::string& text, json::TreeSetting setting) {
  auto value = json::parse_value(text);
  // The prefix keeps a failure to parse the JSON apart from a message given by the reader itself.
  if (!value.ok()) return "parse: " + value.error().text();
  json::TreeDeserializer de(*value, setting);
  auto r = reader(de);
  return r.ok() ? std::to_string(*r) : r.error().text();
}

// Every word of the enumerations the page sends back reads as the value of
// its index, as a string and as a single-member object, in every setting;
// an unknown word lists the words in declared order.
TEST(EnumerationReaders, EveryWordInDeclaredOrder) {
  struct Enumeration {
    IndexReader reader;
    std::vector<std::string> words;
  };
  // The words must stand in the order of the enumerators, since the loop expects word i to read as
  // value i; for example "medium" must give 1.
  const Enumeration enumerations[] = {
      {index_of<read_preview_kind>, {"image", "video", "text", "document", "unsupported"}},
      {index_of<read_confidence>, {"high", "medium", "low"}},
      {index_of<read_result_origin>, {"existingFile", "officeCheckpoint", "carved", "filesystemUndelete"}},
  };
  const json::TreeSetting settings[] = {json::TreeSetting::ParsedValue, json::TreeSetting::BufferedContent};
  for (const auto& e : enumerations) {
    std::string expected_words = "one of ";
    for (std::size_t i = 0; i < e.words.size(); ++i) {
      const std::string index = std::to_string(i);
      const std::string as_string = "\"" + e.words[i] + "\"";
      // For "high" this is {"high":null}, the form with the word as the single key and null as its
      // content.
      const std::string as_object = "{\"" + e.words[i] + "\":null}";
      EXPECT_EQ(from_text(e.reader, as_string), index) << as_string;
      EXPECT_EQ(from_text(e.reader, as_object), index) << as_object;
      for (auto setting : settings) {
        EXPECT_EQ(from_parsed(e.reader, as_string, setting), index) << as_string;
        EXPECT_EQ(from_parsed(e.reader, as_object, setting), index) << as_object;
      }
      // Builds the list as the error message prints it: for the confidences the result is one of
      // `high`, `medium`, `low`.
      expected_words += (i > 0 ? ", `" : "`") + e.words[i] + "`";
    }
    EXPECT_EQ(from_parsed(e.reader, "\"x\"", json::TreeSetting::ParsedValue),
              "unknown variant `x`, expected " + expected_words);
  }
}

}  // namespace
}  // namespace holven::records
