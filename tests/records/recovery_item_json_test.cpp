/*
 * Checks the JSON form of one recovery item in both directions, and the manifest line that carries
 * such an item. Most inputs are a minimal valid object with one member swapped by replaced(), and
 * read() takes them through the text reader, the item deserializer and a final end-of-input check.
 * Refusals are compared as whole messages, position included, with after() and at() working out
 * most columns from the same text. The line tests call the manifest reader directly, which adds
 * its own rules for line ends, empty lines and size.
 */
#include "app/records/recovery_item_json.h"

#include <gtest/gtest.h>

#include "app/records/recovery_manifest.h"
#include "src/json/text_reader.h"

namespace holven::records {
namespace {

// The eleven required keys; tests change one member at a time.
const std::string kRequiredOnly =
    R"({"id":"a","sourcePath":"/s","displayName":"d","formatName":"F","kind":"document","size":1,)"
    R"("confidence":"high","origin":"carved","previewKind":"text","recoverable":true,"evidence":[]})";

// Swaps the first match only. A pattern that is not found fails the test and returns the text
// unchanged, so a mistyped one cannot pass unnoticed as an unmodified input.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Column of the byte just after the first `token` (where the reader stands
// once it has read it) and of the token's first byte (a byte it peeked at).
std::string after(const std::string& text, std::string_view token) {
  // find() counts from zero, so offset plus length is the one-based column of the token's last
  // byte: in {"a":null} the token null starts at offset 5 and gives column 9. The first match
  // counts, so the token must not occur earlier in the text, and no line feed may come before it.
  return " at line 1 column " + std::to_string(text.find(token) + token.size());
}
std::string at(const std::string& text, std::string_view token) {
  // For the same {"a":null} and token null this gives 5 + 1 = 6, the column of the letter n.
  return " at line 1 column " + std::to_string(text.find(token) + 1);
}

// end() has to follow the item: the deserializer is done at the closing bracket, and it is this
// check that refuses a complete item with more text behind it. Both kinds of failure come back as
// plain message text, so the tests can compare strings.
Result<RecoveryItem, std::string> read(std::string_view text) {
  json::TextReader reader(text);
  json::TextDeserializer de(reader);
  auto item = deserialize_recovery_item(de);
  if (!item.ok()) return Err(item.error().text());
  auto end = reader.end();
  if (!end.ok()) return Err(end.error().text());
  return std::move(item).value();
}

// Every optional is filled, and the quotes in the path and the tab in the evidence make the writer
// escape something.
RecoveryItem full_item() {
  return RecoveryItem{"id-1",     "/mnt/src/a \"b\".jpg", "a.jpg",  "jpg",  "jpeg",
                      "JPEG",     "still-image",          12345,    1700000000000ull,
                      Confidence::Medium, ResultOrigin::OfficeCheckpoint, PreviewKind::Image, true,
                      {"signature matched", "tab\there"}};
}

TEST(RecoveryItemJson, WritesEveryKeyInDeclaredOrder) {
  json::Writer out;
  serialize_recovery_item(full_item(), out);
  EXPECT_EQ(out.text(),
            R"({"id":"id-1","sourcePath":"/mnt/src/a \"b\".jpg","displayName":"a.jpg","extension":"jpg",)"
            R"("formatId":"jpeg","formatName":"JPEG","kind":"still-image","size":12345,)"
            R"("modifiedUnixMs":1700000000000,"confidence":"medium","origin":"officeCheckpoint",)"
            R"("previewKind":"image","recoverable":true,"evidence":["signature matched","tab\there"]})");
}

TEST(RecoveryItemJson, PathBytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  RecoveryItem item = full_item();
  // Neither byte can occur in UTF-8, and each gets a replacement character of its own, so two bad
  // bytes become two characters.
  item.source_path = "/mnt/\xff\xfe.jpg";
  // 0xC3 opens a two-byte sequence, but the bracket after it is no continuation byte. Only the
  // 0xC3 is replaced and the bracket survives.
  item.display_name = "\xc3(.jpg";
  json::Writer out;
  serialize_recovery_item(item, out);
  EXPECT_NE(out.text().find("\"sourcePath\":\"/mnt/\xEF\xBF\xBD\xEF\xBF\xBD.jpg\",\"displayName\":\"\xEF\xBF\xBD(.jpg\""),
            std::string::npos)
      << out.text();
  // Only acceptance is checked here, because the replaced bytes cannot be recovered from the text
  // and the item would not compare equal.
  EXPECT_TRUE(read(out.text()).ok());
}

// A missing optional key and an explicit null mean the same to the reader, but the writer leaves
// no key out: eleven keys go in and fourteen come out, the three extra ones as null.
TEST(RecoveryItemJson, RequiredKeysOnlyReadsAsNoneAndWritesNull) {
  auto item = read(kRequiredOnly);
  ASSERT_TRUE(item.ok()) << item.error();
  EXPECT_EQ(item->extension, std::nullopt);
  EXPECT_EQ(item->format_id, std::nullopt);
  EXPECT_EQ(item->modified_unix_ms, std::nullopt);
  EXPECT_EQ(item->origin, ResultOrigin::Carved);
  json::Writer out;
  serialize_recovery_item(*item, out);
  EXPECT_EQ(out.text(),
            R"({"id":"a","sourcePath":"/s","displayName":"d","extension":null,"formatId":null,"formatName":"F",)"
            R"("kind":"document","size":1,"modifiedUnixMs":null,"confidence":"high","origin":"carved",)"
            R"("previewKind":"text","recoverable":true,"evidence":[]})");
}

TEST(RecoveryItemJson, WrittenFormReadsBackEqual) {
  RecoveryItem big = full_item();
  // The largest unsigned 64-bit value. A detour through a double would round it, and the item read
  // back would differ.
  big.size = 18446744073709551615ull;
  big.extension.reset();
  big.evidence.clear();
  for (const RecoveryItem& item : {full_item(), big}) {
    json::Writer out;
    serialize_recovery_item(item, out);
    auto back = read(out.text());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, item);
  }
  json::Writer out;
  serialize_recovery_item(big, out);
  // The round trip alone would not show how the number is spelled, so the digits are checked in
  // the text as well.
  EXPECT_NE(out.text().find(R"("size":18446744073709551615,)"), std::string::npos);
}

TEST(RecoveryItemJson, ArrayFormAndAcceptedVariants) {
  // An array has no keys, so each value is matched by its position in the declared order, and
  // absent optionals need a null to hold their place. The words may also be written as an object
  // with one member whose value is null, as {"carved":null} is here.
  auto array = read(R"(["a","/s","d",null,"jpeg","F","document",7,null,"low",{"carved":null},{"image":null},false,["x"]])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->format_id, "jpeg");
  EXPECT_EQ(array->size, 7u);
  EXPECT_EQ(array->origin, ResultOrigin::Carved);
  EXPECT_EQ(array->preview_kind, PreviewKind::Image);
  EXPECT_EQ(array->evidence, std::vector<std::string>{"x"});

  // The first text has the unknown key "note" twice: ignored keys take no part in the duplicate
  // check. The others cover an explicit null for an optional, spaces inside a word's object form,
  // and white space around the item.
  const std::string accepted[] = {
      replaced(kRequiredOnly, R"("id":"a",)", R"("note":{"x":[1,{"y":null}]},"id":"a","note":[],)"),
      replaced(kRequiredOnly, R"("id":"a",)", R"("id":"a","extension":null,)"),
      replaced(kRequiredOnly, R"("origin":"carved")", R"("origin" : { "carved" : null })"),
      " \n" + kRequiredOnly + " \t\r\n",
      // Ignored members are skipped without a nesting limit, as the reader
      // these lines come from does.
      replaced(kRequiredOnly, R"("id":"a",)", "\"deep\":" + std::string(5000, '[') + std::string(5000, ']') + R"(,"id":"a",)"),
  };
  for (const auto& text : accepted) {
    auto item = read(text);
    EXPECT_TRUE(item.ok()) << text << ": " << (item.ok() ? "" : item.error());
  }
}

// Each text breaks one rule, or two where the order of the checks matters. The expected column
// shows when the reader notices: after a token it has consumed, or on a byte it has only peeked
// at.
TEST(RecoveryItemJson, Refusals) {
  const std::string& r = kRequiredOnly;
  struct Row {
    std::string text;
    std::string error;
  };
  const std::string size_null = replaced(r, R"("size":1)", R"("size":null)");
  const std::string size_negative = replaced(r, R"("size":1)", R"("size":-1)");
  const std::string size_float = replaced(r, R"("size":1)", R"("size":1.0)");
  // One above the largest unsigned 64-bit value. The number is then taken as floating point, which
  // is why the message shows the rounded 18446744073709552000.0 and complains of the type, not the
  // range.
  const std::string size_huge = replaced(r, R"("size":1)", R"("size":18446744073709551616)");
  // The refusal comes as soon as the second key is read, before its value: in {"id":"a","id" the
  // second key ends at column 14.
  const std::string id_twice = replaced(r, R"("id":"a",)", R"("id":"a","id":"a",)");
  // The first value is null, yet the key counts as seen. The duplicate check therefore cannot rest
  // on whether the optional holds a value.
  const std::string modified_twice = replaced(r, R"("size":1,)", R"("size":1,"modifiedUnixMs":null,"modifiedUnixMs":5,)");
  // With two keys missing, the one declared first is reported, and only at the end of the object,
  // when no more keys can come.
  const std::string no_id_no_size = replaced(replaced(r, R"("id":"a",)", ""), R"("size":1,)", "");
  // Keys are matched by exact case. SourcePath is skipped as unknown, so the error names the
  // missing sourcePath.
  const std::string cased = replaced(r, R"("sourcePath")", R"("SourcePath")");
  const std::string high = replaced(r, R"("confidence":"high")", R"("confidence":"High")");
  const std::string stored = replaced(r, R"("origin":"carved")", R"("origin":"existing_file")");
  const std::string origin_one = replaced(r, R"("origin":"carved")", R"("origin":{"carved":1})");
  // The object form of a word must close after its one member, so the reader stops right behind
  // "high":null.
  const std::string two_members = replaced(r, R"("confidence":"high")", R"("confidence":{"high":null,"low":null})");
  const std::string no_member = replaced(r, R"("confidence":"high")", R"("confidence":{})");
  const std::string number_key = replaced(r, R"("confidence":"high")", R"("confidence":{5:null})");
  const std::string number_word = replaced(r, R"("confidence":"high")", R"("confidence":5)");
  // A word field refuses null at its first byte, whereas the text field in the next case consumes
  // the null and reports its end.
  const std::string null_word = replaced(r, R"("previewKind":"text")", R"("previewKind":null)");
  const std::string text_null = replaced(r, R"("kind":"document")", R"("kind":null)");
  const std::string evidence_text = replaced(r, R"("evidence":[])", R"("evidence":"x")");
  const std::string evidence_number = replaced(r, R"("evidence":[])", R"("evidence":["x",2])");
  const std::string recoverable_null = replaced(r, R"("recoverable":true)", R"("recoverable":null)");
  const std::string thirteen = R"(["a","/s","d",null,null,"F","document",1,null,"high","carved","text",true])";
  // The fifteenth element is refused where it starts, one byte before the closing bracket, hence
  // size() - 1. An array that is too short is noticed only at its closing bracket.
  const std::string fifteen = R"(["a","/s","d",null,null,"F","document",1,null,"high","carved","text",true,[],1])";
  const std::string trailing_comma = R"(["a","/s","d",null,null,"F","document",1,null,"high","carved","text",true,[] , ])";
  // The texts without a helper variable cover values that are no item at all, input that ends
  // early, and bad escapes and numbers. Their columns can be counted by hand: in {"id":"a" the
  // text ends after nine bytes, and an empty text fails at column 0. In the huge exponent after
  // "size", column 20 is the tenth exponent digit.
  const Row rows[] = {
      {size_null, "invalid type: null, expected u64" + after(size_null, "null")},
      {size_negative, "invalid value: integer `-1`, expected u64" + after(size_negative, "-1")},
      {size_float, "invalid type: floating point `1.0`, expected u64" + after(size_float, "1.0")},
      {size_huge, "invalid type: floating point `18446744073709552000.0`, expected u64" +
                      after(size_huge, "18446744073709551616")},
      {id_twice, "duplicate field `id` at line 1 column 14"},
      {modified_twice, "duplicate field `modifiedUnixMs`" + after(modified_twice, "null,\"modifiedUnixMs\"")},
      {no_id_no_size, "missing field `id` at line 1 column " + std::to_string(no_id_no_size.size())},
      {cased, "missing field `sourcePath` at line 1 column " + std::to_string(cased.size())},
      {high, "unknown variant `High`, expected one of `high`, `medium`, `low`" + after(high, "\"High\"")},
      {stored, "unknown variant `existing_file`, expected one of `existingFile`, `officeCheckpoint`, `carved`, "
               "`filesystemUndelete`" + after(stored, "\"existing_file\"")},
      {origin_one, "invalid type: integer `1`, expected unit" + after(origin_one, "\"carved\":1")},
      {two_members, "expected value" + after(two_members, "\"high\":null")},
      {no_member, "expected value" + after(no_member, "{}")},
      {number_key, "key must be a string" + at(number_key, "5:")},
      {number_word, "expected value" + at(number_word, "5,")},
      {null_word, "expected value" + at(null_word, "null")},
      {text_null, "invalid type: null, expected a string" + after(text_null, "null")},
      {evidence_text, "invalid type: string \"x\", expected a sequence" + after(evidence_text, "\"x\"")},
      {evidence_number, "invalid type: integer `2`, expected a string" + after(evidence_number, "\"x\",2")},
      {recoverable_null, "invalid type: null, expected a boolean" + after(recoverable_null, "null")},
      {"[]", "invalid length 0, expected struct RecoveryItem with 14 elements at line 1 column 2"},
      {thirteen, "invalid length 13, expected struct RecoveryItem with 14 elements at line 1 column " +
                     std::to_string(thirteen.size())},
      {fifteen, "trailing characters at line 1 column " + std::to_string(fifteen.size() - 1)},
      {trailing_comma, "trailing comma at line 1 column " + std::to_string(trailing_comma.size())},
      {"5", "invalid type: integer `5`, expected struct RecoveryItem at line 1 column 1"},
      {"\"item\"", "invalid type: string \"item\", expected struct RecoveryItem at line 1 column 6"},
      {"null", "invalid type: null, expected struct RecoveryItem at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"id\":\"a\"", "EOF while parsing an object at line 1 column 9"},
      {r + "x", "trailing characters at line 1 column " + std::to_string(r.size() + 1)},
      // A bad \u escape fails just after its first digit that is not hex, also
      // in a member that is skipped; a huge exponent at the digit that overflows
      // (a skipped number is not evaluated). A found string escapes a
      // right-to-left override.
      {R"({"id":"\u1g23"})", "invalid escape at line 1 column 11"},
      {R"({"note":"\ug000","id":"a"})", "invalid escape at line 1 column 12"},
      {R"({"sourcePath":"a\ug123"})", "invalid escape at line 1 column 19"},
      {R"({"size":1e99999999999})", "number out of range at line 1 column 20"},
      {R"({"note":1e99999999999,"id":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {replaced(r, R"("evidence":[])", R"("evidence":"x\u202e")"),
       R"(invalid type: string "x\u{202e}", expected a sequence)" +
           after(replaced(r, R"("evidence":[])", R"("evidence":"x\u202e")"), R"("x\u202e")")},
  };
  for (const auto& row : rows) {
    auto item = read(row.text);
    // The word "accepted" stands in for the error when a text is read after all, so the row fails
    // with its text shown and error() is not called on a success.
    EXPECT_EQ(item.ok() ? "accepted" : item.error(), row.error) << row.text;
  }
}

// A key's number is its place in the declared order, counted from zero. The value 14, one past the
// last field, stands for a key that is not known, such as one in the wrong case or an empty one.
TEST(RecoveryItemJson, FieldNumbersOfKeys) {
  EXPECT_EQ(visit_recovery_item_field("id"), 0u);
  EXPECT_EQ(visit_recovery_item_field("modifiedUnixMs"), 8u);
  EXPECT_EQ(visit_recovery_item_field("evidence"), 13u);
  EXPECT_EQ(visit_recovery_item_field("Id"), 14u);
  EXPECT_EQ(visit_recovery_item_field(""), 14u);
}

TEST(RecoveryManifestLine, LineRules) {
  // A line with nothing before its line end is a success without an item, not an error, so callers
  // must check for both.
  EXPECT_EQ(*read_recovery_manifest_line("\n"), std::nullopt);
  EXPECT_EQ(*read_recovery_manifest_line("\r\n"), std::nullopt);
  EXPECT_EQ(*read_recovery_manifest_line(""), std::nullopt);
  auto item = read_recovery_manifest_line(kRequiredOnly + "\r\n");
  ASSERT_TRUE(item.ok()) << item.error();
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ((*item)->id, "a");
  // Spaces do not count as an empty line: they reach the JSON reader, which finds no value after
  // two bytes.
  EXPECT_EQ(read_recovery_manifest_line("  \n").error(),
            "The recovery manifest is invalid: EOF while parsing a value at line 1 column 2");
  // The space after the item is allowed, so the error points at the bracket one byte further on,
  // at size() + 2.
  EXPECT_EQ(read_recovery_manifest_line(kRequiredOnly + " {}\n").error(),
            "The recovery manifest is invalid: trailing characters at line 1 column " +
                std::to_string(kRequiredOnly.size() + 2));
  EXPECT_EQ(read_recovery_manifest_line("{}\n").error(),
            "The recovery manifest is invalid: missing field `id` at line 1 column 2");
}

TEST(RecoveryManifestLine, SizeLimitCountsTheLineFeed) {
  // Pad the evidence so that the line, its line feed included, is exactly
  // at the limit; one byte more is refused before anything is read.
  std::string head = replaced(kRequiredOnly, R"("evidence":[])", R"("evidence":[")");
  // The closing brace of kRequiredOnly is still at the end of head, where it now becomes the first
  // byte of the evidence text. The tail therefore has to close the string, the array and the
  // object itself.
  std::string tail = "\"]}";
  // The extra 1 taken off leaves room for the line feed.
  std::string line = head + std::string(kManifestLineLimit - head.size() - tail.size() - 1, 'x') + tail + "\n";
  ASSERT_EQ(line.size(), kManifestLineLimit);
  auto ok = read_recovery_manifest_line(line);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_TRUE(ok->has_value());
  // A leading space is harmless to JSON, so the size alone, now one over the limit, can cause this
  // refusal.
  EXPECT_EQ(read_recovery_manifest_line(" " + line).error(), "A recovery manifest record exceeded its safe size limit");
  // A run of opening braces is invalid JSON. Getting the size message instead shows that the limit
  // is checked before parsing.
  EXPECT_EQ(read_recovery_manifest_line(std::string(kManifestLineLimit + 1, '{')).error(),
            "A recovery manifest record exceeded its safe size limit");
}

}  // namespace
}  // namespace holven::records
