// One small record read in the three settings of the toolkit, to pin where
// their messages differ.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "src/json/document.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tagged.h"
#include "src/json/text_deserializer.h"
#include "src/json/tree_deserializer.h"

namespace holven::json {
namespace {

enum class Tone : std::uint8_t { Warm, Cold };
// Has to keep the order of Tone's enumerators: read_word gets nothing but the type and this list,
// so position is what ties a word to its value.
constexpr std::array<std::string_view, 2> kToneWords = {"warm", "cold"};

// The fields cover the three kinds of presence: name and tone are required, port may be absent,
// and flag falls back to a default.
struct Probe {
  std::string name;
  std::optional<std::uint16_t> port;
  Tone tone = Tone::Warm;
  bool flag = false;
};

// Names one instance of the template so that the field table can take it. A null leaves the port
// empty, as the array rows of the test show.
Result<std::optional<std::uint16_t>, JsonError> read_optional_port(Deserializer& d) { return read_optional<read_u16>(d); }

// The order matters twice: a record written as an array is read by position, and the unknown-field
// message lists the names in this order. An array may stop early only where the remaining fields
// can be left out: three elements leave flag at its default, but two lack the required tone.
constexpr FieldSpec<Probe> kFields[] = {
    {"name", field<&Probe::name, read_text>, Presence::Required},
    {"port", field<&Probe::port, read_optional_port>, Presence::Optional},
    {"tone", field<&Probe::tone, read_word<Tone, kToneWords>>, Presence::Required},
    {"flag", field<&Probe::flag, read_boolean>, Presence::Defaulted},
};
// The first text is how messages name the expected type. Refuse makes an extra key an error
// instead of skipping it.
constexpr RecordSpec<Probe> kProbe{"struct Probe", kFields, UnknownKeys::Refuse};

// Gives success a word of its own, so a row can hold either outcome as plain text.
std::string outcome(Result<Probe, JsonError> r) { return r.ok() ? "ok" : r.error().text(); }

// Parses the whole text before any field is read, so a syntax error wins over a wrong field. The
// "parse: " prefix marks errors from that first step, which are the same for both tree settings.
std::string from_parsed(std::string_view text, TreeSetting setting) {
  auto value = parse_value(text);
  if (!value.ok()) return "parse: " + value.error().text();
  TreeDeserializer de(*value, setting);
  return outcome(read_record(de, kProbe));
}

// Reads the record while scanning the text, without a tree in between. Errors therefore carry a
// position, and whichever problem comes first in the text is the one reported.
std::string from_text(std::string_view text) {
  TextReader reader(text);
  TextDeserializer de(reader);
  auto r = read_record(de, kProbe);
  if (r.ok()) {
    // Asked only after the record was read, so an error in the record itself is not hidden.
    // Without this call, text after a complete record would go unnoticed.
    auto end = reader.end();
    if (!end.ok()) return end.error().text();
  }
  return outcome(std::move(r));
}

TEST(JsonReadingSettings, WhereTheMessagesDiffer) {
  struct Row {
    std::string text;
    std::string parsed;
    std::string buffered;
    std::string from_text;
  };
  // The tree settings part at {"cold":{}}, where only the buffered one takes an empty map for a
  // unit, and at an array that is too long. The text setting adds a position: in the row with
  // 70000, column 38 is the number's last digit. It also fails on malformed shapes at the byte
  // where they go wrong, so its wording can differ altogether, as for an empty tone map.
  const Row rows[] = {
      {R"({"name":"a","tone":"cold"})", "ok", "ok", "ok"},
      {R"(["a",null,{"cold":null}])", "ok", "ok", "ok"},
      {R"(["a",null,"warm",true,1])", "invalid length 5, expected fewer elements in array",
       "invalid length 5, expected 4 elements in sequence", "trailing characters at line 1 column 23"},
      {R"(["a",null,"warm",true,])", "parse: trailing comma at line 1 column 23",
       "parse: trailing comma at line 1 column 23", "trailing comma at line 1 column 23"},
      {R"(["a",null])", "invalid length 2, expected struct Probe with 4 elements",
       "invalid length 2, expected struct Probe with 4 elements",
       "invalid length 2, expected struct Probe with 4 elements at line 1 column 10"},
      {R"({"name":"a","tone":{"cold":{}}})", "invalid type: map, expected unit", "ok",
       "invalid type: map, expected unit at line 1 column 27"},
      {R"({"name":"a","tone":{}})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key", "expected value at line 1 column 21"},
      {R"({"name":"a","tone":{"warm":null,"cold":null}})", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key", "expected value at line 1 column 31"},
      {R"({"name":"a","tone":1})", "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected string or map", "expected value at line 1 column 20"},
      {R"({"name":"a","tone":"Warm"})", "unknown variant `Warm`, expected `warm` or `cold`",
       "unknown variant `Warm`, expected `warm` or `cold`",
       "unknown variant `Warm`, expected `warm` or `cold` at line 1 column 25"},
      {R"({"name":"a","tone":"cold","port":70000})", "invalid value: integer `70000`, expected u16",
       "invalid value: integer `70000`, expected u16", "invalid value: integer `70000`, expected u16 at line 1 column 38"},
      {R"({"name":"a","tone":"cold","port":-1})", "invalid value: integer `-1`, expected u16",
       "invalid value: integer `-1`, expected u16", "invalid value: integer `-1`, expected u16 at line 1 column 35"},
      {R"({"name":"a","tone":"cold","port":8.5})", "invalid type: floating point `8.5`, expected u16",
       "invalid type: floating point `8.5`, expected u16",
       "invalid type: floating point `8.5`, expected u16 at line 1 column 36"},
      // A parsed value keeps a repeated key's last value; text refuses it
      // before reading the second value.
      {R"({"name":"a","tone":"cold","name":5})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `5`, expected a string", "duplicate field `name` at line 1 column 32"},
      {R"({"name":"a","name":"b","tone":"cold"})", "ok", "ok", "duplicate field `name` at line 1 column 18"},
      // A parsed value visits keys in ascending order: `extra` before `name`.
      {R"({"name":1,"extra":0,"tone":"cold"})", "unknown field `extra`, expected one of `name`, `port`, `tone`, `flag`",
       "unknown field `extra`, expected one of `name`, `port`, `tone`, `flag`",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"tone":"cold"})", "missing field `name`", "missing field `name`",
       "missing field `name` at line 1 column 15"},
      {R"({"name":null,"tone":"cold"})", "invalid type: null, expected a string",
       "invalid type: null, expected a string", "invalid type: null, expected a string at line 1 column 12"},
      {"[]", "invalid length 0, expected struct Probe with 4 elements",
       "invalid length 0, expected struct Probe with 4 elements",
       "invalid length 0, expected struct Probe with 4 elements at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe", "invalid type: string \"x\", expected struct Probe",
       "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
  };
  for (const auto& row : rows) {
    // The two tree settings get the same text and the same parser, so a difference between them
    // comes from the setting alone.
    EXPECT_EQ(from_parsed(row.text, TreeSetting::ParsedValue), row.parsed) << row.text;
    EXPECT_EQ(from_parsed(row.text, TreeSetting::BufferedContent), row.buffered) << row.text;
    EXPECT_EQ(from_text(row.text), row.from_text) << row.text;
  }
}

// The flag changes just the word used for a null; the record is refused either way, because name
// needs a string. Without the flag the message says "null".
TEST(JsonReadingSettings, BufferedContentCanSpellNullAsUnitValue) {
  Value body = Value::object({{"name", nullptr}, {"tone", "warm"}});
  EXPECT_EQ(outcome(read_variant_body(body, kProbe)), "invalid type: null, expected a string");
  EXPECT_EQ(outcome(read_variant_body(body, kProbe, /*null_as_unit=*/true)),
            "invalid type: unit value, expected a string");
}

// A tagged record straight from text: the tag may come anywhere, and the
// body is read from the buffered members.
TEST(JsonReadingSettings, TaggedRecordFromText) {
  static constexpr std::array<std::string_view, 2> kKinds = {"probe", "other"};
  // "kind" is the key that holds the tag, kKinds the accepted words in the order messages list
  // them, and the last text is what a message expects when the input is neither an object nor an
  // array.
  static constexpr TagSpec kTag{"kind", kKinds, "internally tagged enum Thing"};
  // Works in two steps: read_tagged takes the tag and buffers the other members, then
  // read_variant_body reads the record from that buffer. The tag found is not looked at, so the
  // body is read as a Probe whatever it says, and the "probe " in front of the name is fixed text.
  auto read = [&](std::string_view text) -> std::string {
    TextReader reader(text);
    TextDeserializer de(reader);
    auto tagged = read_tagged(de, kTag);
    if (!tagged.ok()) return tagged.error().text();
    auto probe = read_variant_body(tagged->body, kProbe);
    return probe.ok() ? "probe " + probe->name : probe.error().text();
  };
  // The tag comes last, after members that had to be buffered. It is not part of the body: kProbe
  // refuses unknown keys, so a leftover "kind" would fail here.
  EXPECT_EQ(read(R"({"name":"a","tone":"cold","kind":"probe"})"), "probe a");
  // In array form the first element is the tag and the others fill the record's fields in table
  // order.
  EXPECT_EQ(read(R"(["probe","b",null,"warm"])"), "probe b");
  // Refused at the closing quote of the second key, byte 22, although both values are the same.
  EXPECT_EQ(read(R"({"kind":"probe","kind":"probe"})"), "duplicate field `kind` at line 1 column 22");
  // Known only at the closing brace, byte 12, since the tag may come anywhere.
  EXPECT_EQ(read(R"({"name":"a"})"), "missing field `kind` at line 1 column 12");
  EXPECT_EQ(read(R"({"kind":"Probe"})"), "unknown variant `Probe`, expected `probe` or `other` at line 1 column 15");
  EXPECT_EQ(read(R"({"kind":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  EXPECT_EQ(read("true"), "invalid type: boolean `true`, expected internally tagged enum Thing at line 1 column 4");
  // Nesting inside buffered members counts against the limit as well.
  std::string deep = R"({"kind":"probe","x":)" + std::string(200, '[');
  // The text before the brackets is 20 bytes long and its object takes the first level. The 127th
  // bracket would open level 128, which gives column 20 + 127 = 147.
  EXPECT_EQ(read(deep), "recursion limit exceeded at line 1 column 147");
}

}  // namespace
}  // namespace holven::json
