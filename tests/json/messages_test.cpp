/*
 * Pins the wording of the messages that report a value of the wrong kind, range or length. A Found
 * holds what was met in the input; describe() turns it into words, with floats in the same form as
 * format_float gives and strings quoted as by debug_quoted. The error builders join such a
 * description, a name or a length with the text of what was expected.
 */
#include "src/json/messages.h"

#include <gtest/gtest.h>

#include <array>

namespace holven::json {
namespace {

// The digits are the shortest that read back as the same double, filled up with zeros: 2^64 prints
// as 18446744073709552000.0, not with its exact digits. Whole values get ".0", so a message never
// shows a float as if it were an integer.
TEST(JsonMessages, FloatsPrintWithoutExponentAndWithAFraction) {
  struct Row {
    double value;
    std::string text;
  };
  const Row rows[] = {
      {1.0, "1.0"},
      {1e3, "1000.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000.0"},
      {1e23, "100000000000000000000000.0"},
      {18446744073709551616.0, "18446744073709552000.0"},
  };
  for (const auto& row : rows) EXPECT_EQ(format_float(row.value), row.text) << row.text;
}

TEST(JsonMessages, FoundValues) {
  struct Row {
    Found found;
    std::string text;
  };
  // Null and unit value are separate kinds with separate words. The NUL string is built with an
  // explicit length, because a C string would end at that byte and come out empty.
  const Row rows[] = {
      {Found::null(), "null"},
      {Found::unit_value(), "unit value"},
      {Found::of_bool(true), "boolean `true`"},
      {Found::of_bool(false), "boolean `false`"},
      {Found::of_unsigned(3), "integer `3`"},
      {Found::of_signed(-1), "integer `-1`"},
      {Found::of_float(1.5), "floating point `1.5`"},
      {Found::of_string("C:\\a \"b\"\n\t\r\x01\x7f" "\xC3\xA9"),
       "string \"C:\\\\a \\\"b\\\"\\n\\t\\r\\u{1}\\u{7f}\xC3\xA9\""},
      {Found::of_string(std::string("\0", 1)), "string \"\\0\""},
      {Found::sequence(), "sequence"},
      {Found::map(), "map"},
  };
  for (const auto& row : rows) EXPECT_EQ(describe(row.found), row.text);
}

// Characters that are not printable or that extend a grapheme are written as
// \u{hex}, so that a found string cannot hide or reorder the message around it.
TEST(JsonMessages, FoundStringsEscapeInvisibleAndCombiningCharacters) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  const Row rows[] = {
      {"a\u2028b", R"("a\u{2028}b")"},                              // line separator
      {"C:\\x\u202Egpj.exe", R"("C:\\x\u{202e}gpj.exe")"},          // right-to-left override
      {"\u00A0", R"("\u{a0}")"},                                    // no-break space
      {"\u00AD", R"("\u{ad}")"},                                    // soft hyphen
      {"e\u0301", R"("e\u{301}")"},                                 // combining acute accent
      {"\u200B", R"("\u{200b}")"},                                  // zero width space
      {"\uFEFF", R"("\u{feff}")"},                                  // byte order mark
      {"\uE000", R"("\u{e000}")"},                                  // private use
      {"\U0010FFFF", R"("\u{10ffff}")"},                            // unassigned
      {"\u20DD", R"("\u{20dd}")"},                                  // enclosing circle
      {"\u3000", R"("\u{3000}")"},                                  // ideographic space
      {"\u0995\u09BE", "\"\u0995\\u{9be}\""},                          // a spacing mark that extends a grapheme
      {"\u0085", R"("\u{85}")"},                                    // next line
      {"a b", R"("a b")"},                                          // the space stays
      {"\uFFFD\U0001F600\u00E9\u4E2D", "\"\uFFFD\U0001F600\u00E9\u4E2D\""},  // printable stays raw
  };
  for (const auto& row : rows) EXPECT_EQ(debug_quoted(row.text), row.quoted) << row.quoted;
  // A found string gets the same escaping inside a full description.
  EXPECT_EQ(describe(Found::of_string("a\u2028b")), R"(string "a\u{2028}b")");
}

// One name stands alone, two are joined by "or", and three are listed after "one of" with commas.
// Lengths switch between "element" and "elements" by the expected count, not by the length found.
TEST(JsonMessages, ListsOfNames) {
  constexpr std::array<std::string_view, 1> one = {"path"};
  constexpr std::array<std::string_view, 2> two = {"explicit", "allMatching"};
  constexpr std::array<std::string_view, 3> three = {"high", "medium", "low"};
  EXPECT_EQ(unknown_field("volumeId", one).message, "unknown field `volumeId`, expected `path`");
  EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `explicit` or `allMatching`");
  EXPECT_EQ(unknown_variant("High", three).message, "unknown variant `High`, expected one of `high`, `medium`, `low`");
  // A u16 ends at 65535, so 70000 has the right type but not a valid value.
  EXPECT_EQ(invalid_value(Found::of_unsigned(70000), "u16").message, "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(invalid_length(2, elements_in_sequence(1)).message, "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(invalid_length(3, elements_in_sequence(2)).message, "invalid length 3, expected 2 elements in sequence");
}

}  // namespace
}  // namespace holven::json
