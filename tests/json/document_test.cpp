/*
 * Pins how JSON text becomes a Value and how a Value becomes text again. Two parsers share the
 * syntax rules, the error positions and the nesting limit, but treat objects differently:
 * parse_document keeps members in written order and refuses a repeated key, while parse_value
 * sorts the keys and keeps the last value. Objects built in code follow the second rule. The last
 * test sends text through parse_document and to_text and expects the same bytes back.
 */
#include "src/json/document.h"

#include <gtest/gtest.h>

#include <string>

#include "src/json/value_writer.h"

namespace holven::json {
namespace {

// The error is the whole message with its position, so a row fails when either the wording or the
// column moves.
struct ErrorCase {
  std::string text;
  std::string error;
};

// Both parsers share the syntax rules; each row is checked with both.
const ErrorCase kSyntaxErrors[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"[1] x", "trailing characters at line 1 column 5"},
    {"{} {}", "trailing characters at line 1 column 4"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"nulL", "expected ident at line 1 column 4"},
    {"x", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"01", "invalid number at line 1 column 2"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e400", "number out of range at line 1 column 5"},
    {"\"a\\qb\"", "invalid escape at line 1 column 4"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    // The hex digits of \u are read one at a time: the error lies just after
    // the first digit that is not hex.
    {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
    {R"({"id":"\u1g23"})", "invalid escape at line 1 column 11"},
    {R"({"note":"\ug000","id":"a"})", "invalid escape at line 1 column 12"},
    {R"({"sourcePath":"a\ug123"})", "invalid escape at line 1 column 19"},
    {R"(["\u004G"])", "invalid escape at line 1 column 8"},
    // An exponent past 2,147,483,647 is refused at the digit that takes it
    // there; one that fits but overflows the double, at the number's end.
    {R"({"jobId":"j","cursor":1e99999999999})", "number out of range at line 1 column 34"},
    {R"({"size":1e99999999999})", "number out of range at line 1 column 20"},
    {"1e21474836480", "number out of range at line 1 column 12"},
    {"1.5e+2147483648 ", "number out of range at line 1 column 15"},
    {"-0.01e2147483647", "number out of range at line 1 column 16"},
    {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
};

TEST(JsonDocument, SyntaxErrorsCarryTheirPosition) {
  for (const auto& c : kSyntaxErrors) {
    auto strict = parse_document(c.text);
    // Fatal, because error() is read next; one text that parses by mistake ends the test and the
    // later rows are not run.
    ASSERT_FALSE(strict.ok()) << c.text;
    EXPECT_EQ(strict.error().text(), c.error) << c.text;
    auto lenient = parse_value(c.text);
    ASSERT_FALSE(lenient.ok()) << c.text;
    EXPECT_EQ(lenient.error().text(), c.error) << c.text;
  }
}

// The deepest accepted nesting is 127 levels. The opening bracket of level 128 is refused where it
// stands, hence column 128.
TEST(JsonDocument, NestingStopsAt128Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_document(ok).ok());
  EXPECT_TRUE(parse_value(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_document(deep).error().text(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each round adds 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The text is never
  // closed, but the limit is met before its end.
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse_value(objects).error().text(), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonDocument, StrictReaderRefusesARepeatedKeyBeforeItsValue) {
  // The text stops after the second colon. Reading on for a value would give an end-of-input
  // error, so the expected message proves that the key is refused first, at its closing quote in
  // column 10.
  auto r = parse_document("{\"a\":1,\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "duplicate field `a` at line 1 column 10");
  // The check holds for inner objects too; column 15 is the closing quote of the second "b".
  EXPECT_EQ(parse_document("{\"a\":{\"b\":1,\"b\":1}}").error().text(), "duplicate field `b` at line 1 column 15");
}

TEST(JsonDocument, StrictReaderKeepsMemberOrder) {
  auto r = parse_document("{\"b\":1,\"a\":[true,null,\"x\"]}");
  ASSERT_TRUE(r.ok());
  const Object& members = r->as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[1].second, Value::array({true, nullptr, "x"}));
}

// Five members go in and four come out, since "b" occurs twice. Keys are sorted by byte: "B"
// (0x42), "a" (0x61), "b" (0x62), then the two-byte letter that starts with 0xC3.
TEST(JsonDocument, ParsedArgumentsKeepTheLastValueInKeyOrder) {
  auto r = parse_value("{\"b\":1,\"a\":2,\"b\":3,\"\xc3\xa9\":4,\"B\":5}");
  ASSERT_TRUE(r.ok());
  const Object& members = r->as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "B");
  EXPECT_EQ(members[1].first, "a");
  EXPECT_EQ(members[2].first, "b");
  EXPECT_EQ(members[2].second, Value(3));
  EXPECT_EQ(members[3].first, "\xc3\xa9");
}

// Whole numbers are unsigned from 0 to 2^64 - 1 and signed from -1 down to -2^63; one step past
// either end gives a float. A fraction or exponent gives a float even for a whole value such as
// 1e3, and so does "-0", as an integer has no negative zero. Too small a number becomes zero,
// while too large a one is an error.
TEST(JsonDocument, NumbersKeepTheirLexemeKind) {
  struct Row {
    std::string text;
    Number expected;
  };
  const Row rows[] = {
      {"0", Number::from_unsigned(0)},
      {"18446744073709551615", Number::from_unsigned(18446744073709551615ull)},
      {"18446744073709551616", Number::from_float(18446744073709551616.0)},
      {"-1", Number::from_signed(-1)},
      {"-9223372036854775808", Number::from_signed(INT64_MIN)},
      {"-9223372036854775809", Number::from_float(-9223372036854775809.0)},
      {"-0", Number::from_float(-0.0)},
      {"1.0", Number::from_float(1.0)},
      {"1e3", Number::from_float(1000.0)},
      {"1E-2", Number::from_float(0.01)},
      {"1e-400", Number::from_float(0.0)},
      // A huge exponent gives zero when it is negative or the mantissa is zero.
      {"1e-99999999999", Number::from_float(0.0)},
      {"0e99999999999", Number::from_float(0.0)},
      {"0.000e+99999999999", Number::from_float(0.0)},
  };
  for (const auto& row : rows) {
    auto r = parse_document(row.text);
    ASSERT_TRUE(r.ok()) << row.text;
    EXPECT_EQ(r->as_number(), row.expected) << row.text;
  }
}

TEST(JsonDocument, StringsResolveEscapes) {
  // A raw literal, so the escapes reach the parser unresolved. The last two form a surrogate pair
  // for the single character U+1F600, which is four bytes in UTF-8.
  auto r = parse_document(R"("a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->as_string(), "a\"b\\c/d\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace holven::json

namespace holven::json {
namespace {

TEST(JsonValue, BuiltObjectsKeepOneMemberPerKeyInKeyOrder) {
  // The second "b" replaces the first, as in parse_value.
  Value v = Value::object({{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(v.as_object()[0].first, "a");
  EXPECT_EQ(*v.find("b"), Value(3));
  EXPECT_EQ(v.find("c"), nullptr);
  // find() on a value that is not an object gives null, the same as for an absent key.
  EXPECT_EQ(Value(5).find("a"), nullptr);
}

// Equality of the bytes needs parse_document: it keeps "b" before "a", where parse_value would
// swap them. The numbers show that 1.0 keeps its fraction and -0.0 its sign.
TEST(JsonValue, WrittenTextReadsBackEqual) {
  const std::string texts[] = {
      R"({"b":[1,-2,1.5,1.0,-0.0,18446744073709551615],"a":{"x":null,"y":true,"z":"q\"\n\u0001"}})",
      R"([[],{},"",0,false])",
  };
  for (const auto& text : texts) {
    auto v = parse_document(text);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(to_text(*v), text);
  }
  // A Value can hold bytes that are not UTF-8; the writer puts U+FFFD (EF BF BD) in their place.
  EXPECT_EQ(to_text(Value("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
}  // namespace holven::json
