/*
 * Checks how content is classified from a window at the start of a file and an optional one at its
 * end. The in-memory tests feed built byte vectors to sniff_ooxml_package, and to the two helpers
 * tested separately: the ZIP entry name scan and the printable-text tests. The later tests write
 * files and go through sniff_checkpoint_candidate, which adds opening, refusal of non-regular
 * files and the head and tail limits. An unrecognised content is a successful result holding
 * nullopt, while a file that cannot be inspected gives an error.
 */
#include "src/checkpoints/checkpoint_sniffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "src/checkpoints/printable_text.h"
#include "src/checkpoints/zip_entry_names.h"
#include "tests/formats/fixtures.h"
#include "tests/support/temp_dir.h"

namespace holven::checkpoints {
namespace {

using namespace formats::fixtures;
using holven::testing::TempDir;
using S = SniffedContent;

// Writes code units as they come and adds no byte-order mark, so callers can prepend a mark or
// pass an unpaired surrogate. u"hi" in little-endian order becomes 68 00 69 00.
Bytes utf16(std::u16string_view s, bool little_endian) {
  Bytes out;
  for (char16_t c : s) {
    little_endian ? put_le16(out, c) : put_be16(out, c);
  }
  return out;
}

// The 8-byte compound file signature followed by zeros up to 512 bytes, the size of such a file's
// header.
Bytes ole_header() { return concat({bytes({0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1}), Bytes(504)}); }

TEST(SniffOoxmlPackage, DecidesFromTheHead) {
  struct Case {
    const char* name;
    Bytes head;
    std::optional<S> expected;
  };
  const std::string long_text(20000, 'a');
  // Byte 16,384 of the window falls inside a two-byte character.
  Bytes cut_character = text(std::string(16383, 'a'));
  // The first byte of the character lands at offset 16383, the last one inside the window, and its
  // second byte at 16384, just outside.
  append(cut_character, "\xc3\xa9 and more");
  // 91 letters and 9 vertical tabs make 100 characters, 9 % of them controls, which is refused.
  // The next fixture has 92 and 8, which is still text, so the pair fixes the threshold between 8
  // % and 9 %.
  Bytes controls = text(std::string(91, 'a'));
  append(controls, Bytes(9, 0x0b));
  Bytes few_controls = text(std::string(92, 'a'));
  append(few_controls, Bytes(8, 0x0b));
  // A fixed seed gives the same noise on each run, so the expected nullopt cannot flicker.
  std::mt19937 random(3);
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  // Rows come in neighbouring pairs that differ in one condition. A single main part names the
  // application even without [Content_Types].xml, but two main parts are an Office package only
  // with it and a plain ZIP without it. Unmarked text needs 8 bytes, whereas a byte-order mark
  // lets a single character pass.
  const Case cases[] = {
      {"word package", zip_archive({{"[Content_Types].xml", "x"}, {"word/document.xml", "x"}}), S::WordPackage},
      {"backslash and case", zip_archive({{"[Content_Types].xml", "x"}, {"Word\\Document.xml", "x"}}), S::WordPackage},
      {"workbook without content types", zip_archive({{"xl/workbook.bin", "x"}}), S::ExcelPackage},
      {"presentation", zip_archive({{"ppt/presentation.xml", "x"}}), S::PowerPointPackage},
      {"two main parts", zip_archive({{"[Content_Types].xml", ""}, {"word/document.xml", ""}, {"xl/workbook.xml", ""}}),
       S::OfficePackage},
      {"two main parts, no content types", zip_archive({{"word/document.xml", ""}, {"xl/workbook.xml", ""}}),
       S::ZipArchive},
      {"content types and rels", zip_archive({{"[content_types].xml", ""}, {"_rels/.rels", ""}}), S::OfficePackage},
      {"content types and a word part", zip_archive({{"[Content_Types].xml", ""}, {"word/styles.xml", ""}}),
       S::OfficePackage},
      {"content types alone", zip_archive({{"[Content_Types].xml", ""}}), S::ZipArchive},
      {"other zip", zip_archive({{"readme.txt", "hello"}}), S::ZipArchive},
      {"empty zip", zip_archive({}), S::ZipArchive},
      {"compound document", ole_header(), S::OleDocument},
      {"rtf", text("{\\rtf1\\ansi hello}"), S::RichText},
      {"rtf after a byte-order mark", concat({bytes({0xef, 0xbb, 0xbf}), text("{\\rtf1}")}), S::RichText},
      {"pdf", text("%PDF-1.7\n%binary"), S::PdfDocument},
      {"eight printable bytes", text("abcdefgh"), S::Utf8Text},
      {"seven printable bytes", text("abcdefg"), std::nullopt},
      {"long text", text(long_text), S::Utf8Text},
      {"window cuts a character", cut_character, std::nullopt},
      {"9 % controls", controls, std::nullopt},
      {"8 % controls", few_controls, S::Utf8Text},
      {"utf-8 mark and one character", concat({bytes({0xef, 0xbb, 0xbf}), text("x")}), S::Utf8Text},
      {"utf-8 mark alone", bytes({0xef, 0xbb, 0xbf}), std::nullopt},
      {"utf-16 mark alone", bytes({0xff, 0xfe}), std::nullopt},
      {"utf-16le with mark", concat({bytes({0xff, 0xfe}), utf16(u"hi", true)}), S::Utf16LeText},
      {"utf-16be with mark", concat({bytes({0xfe, 0xff}), utf16(u"hi", false)}), S::Utf16BeText},
      {"utf-16le without mark", utf16(u"Quarterly report draft", true), S::Utf16LeText},
      {"utf-16be without mark", utf16(u"Quarterly report draft", false), S::Utf16BeText},
      {"four utf-16 characters without mark", utf16(u"abcd", true), S::Utf16LeText},
      {"three utf-16 characters without mark", utf16(u"abc", true), std::nullopt},  // head under 8 bytes
      {"utf-16 with unpaired surrogate", concat({bytes({0xff, 0xfe}), utf16(u"ab\xd800", true)}), std::nullopt},
      {"noise", noise, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  // The tail is empty here, so each answer rests on the head alone.
  for (const Case& c : cases) EXPECT_EQ(sniff_ooxml_package(c.head, {}), c.expected) << c.name;
}

TEST(SniffOoxmlPackage, EntryNamesAlsoComeFromTheTail) {
  const Bytes head = zip_archive({{"[Content_Types].xml", ""}});
  const Bytes whole = zip_archive({{"[Content_Types].xml", ""}, {"ppt/presentation.xml", ""}});
  // The end record takes 22 bytes and the presentation's directory entry 46 + 20 = 66, so 100
  // bytes also include the last 12 bytes of the first entry's name. The scan therefore has to find
  // a header that does not start at offset 0.
  const Bytes tail(whole.end() - 100, whole.end());  // the central directory
  EXPECT_EQ(sniff_ooxml_package(head, {}), S::ZipArchive);
  EXPECT_EQ(sniff_ooxml_package(head, tail), S::PowerPointPackage);
  // Only the head decides whether names are looked for at all.
  EXPECT_EQ(sniff_ooxml_package(text("plain words here"), tail), S::Utf8Text);
}

// A local file header with chosen fields, followed by its name.
Bytes local_header(int version, int method, std::string_view name, std::uint32_t name_length) {
  // The 16 zero bytes stand for time, date, CRC and both sizes, which brings the fixed part to the
  // 30 bytes of a real header. name_length is passed apart from name so that a case can claim more
  // bytes than follow: "abc" with length 4 must be rejected.
  Bytes out = bytes({0x50, 0x4b, 0x03, 0x04});
  put_le16(out, version), put_le16(out, 0), put_le16(out, method);
  append(out, Bytes(16));
  put_le16(out, name_length), put_le16(out, 0);
  append(out, name);
  return out;
}

TEST(CollectZipEntryNames, AcceptsOnlyPlausibleHeadersAndCleanNames) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> expected;
  };
  // Accepted names are lower-cased in ASCII only, backslashes become slashes and leading
  // separators go, so "/\x\y" gives "x/y" while the capital letter in the non-ASCII row stays. A
  // name of slashes alone is still recorded, as an empty string. The embedded header follows three
  // extra 0x50 bytes, so a false start of the signature must not make the scan skip the true one.
  // In the last row the name occurs in both the local header and the directory, yet the set holds
  // it once.
  const Case cases[] = {
      {"plain", local_header(20, 8, "Docs/A.XML", 10), {"docs/a.xml"}},
      {"leading separators", local_header(20, 0, "/\\x\\y", 5), {"x/y"}},
      {"only slashes", local_header(20, 0, "//", 2), {""}},
      {"version 9", local_header(9, 0, "a", 1), {}},
      {"version 64", local_header(64, 0, "a", 1), {}},
      {"method 12", local_header(20, 12, "a", 1), {}},
      {"name length 0", local_header(20, 0, "", 0), {}},
      {"name past the end", local_header(20, 0, "abc", 4), {}},
      {"tab is allowed", local_header(20, 0, "a\tb", 3), {"a\tb"}},
      {"newline is not", local_header(20, 0, "a\nb", 3), {}},
      {"C1 control", local_header(20, 0, "a\xc2\x85", 3), {}},
      {"invalid utf-8", local_header(20, 0, "a\xff", 2), {}},
      {"non-ASCII kept", local_header(20, 0, "\xc3\x89t\xc3\xa9.txt", 9), {"\xc3\x89t\xc3\xa9.txt"}},
      {"embedded header", concat({Bytes(3, 0x50), local_header(20, 0, "in", 2)}), {"in"}},
      {"central directory", zip_archive({{"c.txt", "x"}}), {"c.txt"}},
  };
  for (const Case& c : cases) {
    ZipEntryNameSet names;
    collect_zip_entry_names(c.bytes, names);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), c.expected) << c.name;
  }
}

TEST(CollectZipEntryNames, StopsAtTheNameCap) {
  Bytes many;
  // The length is the letter plus the digits, so "n42" declares 3. The 5000 names are distinct;
  // duplicates would collapse in the set and might never reach the cap.
  for (int i = 0; i < 5000; ++i) append(many, local_header(20, 0, "n" + std::to_string(i), 1 + std::to_string(i).size()));
  ZipEntryNameSet names;
  collect_zip_entry_names(many, names);
  EXPECT_EQ(names.size(), kMaxZipEntryNames);
}

TEST(PrintableText, CountsCharactersNotBytes) {
  // The second argument is a minimum number of characters. These four bytes are two characters, so
  // 2 passes and 3 fails.
  EXPECT_TRUE(utf8_text_is_printable(text("\xc3\xa9\xc3\xa9"), 2));
  EXPECT_FALSE(utf8_text_is_printable(text("\xc3\xa9\xc3\xa9"), 3));
  // An overlong form of "/" and, below it, an encoded surrogate: both are malformed UTF-8 and fail
  // however low the minimum is.
  EXPECT_FALSE(utf8_text_is_printable(text("\xc0\xaf overlong"), 1));
  EXPECT_FALSE(utf8_text_is_printable(text("\xed\xa0\x80 surrogate"), 1));
  EXPECT_TRUE(utf8_text_is_printable(text("\t\n\x0c\r"), 4));
  EXPECT_TRUE(utf16_text_is_printable(concat({utf16(u"ok", true), bytes({0x41})}), true));  // odd byte ignored
  EXPECT_TRUE(utf16_text_is_printable(utf16(u"\xd83d\xde00!", true), true));                 // a surrogate pair
  EXPECT_FALSE(utf16_text_is_printable(utf16(u"\xde00!", true), true));
  EXPECT_FALSE(utf16_text_is_printable(utf16(u"x", true), true));  // fewer than two characters
  // Zeros sit at offsets 1, 3 and 4, hence two odd and one even. ASCII text in UTF-16 has its
  // zeros at odd offsets when little-endian and at even ones when big-endian.
  EXPECT_EQ(count_zero_bytes_odd_offsets(bytes({1, 0, 2, 0, 0})), 2u);
  EXPECT_EQ(count_zero_bytes_even_offsets(bytes({1, 0, 2, 0, 0})), 1u);
}

// --- Reading candidates

TEST(SniffCheckpointCandidate, ReadsAHeadAndATail) {
  TempDir dir;
  // A package whose main part is named only far beyond the head.
  const std::string filler(300000, 'z');
  // Entries are stored uncompressed, so the 300,000 filler bytes push the header of
  // word/document.xml beyond the head. Its name is then found through the central directory at the
  // end.
  const Bytes package =
      zip_archive({{"[Content_Types].xml", "<Types/>"}, {"filler.bin", filler}, {"word/document.xml", "<w/>"}});
  const std::string path = dir.write("AutoRecovery save of Report.asd", as_string(package));
  auto both = sniff_checkpoint_candidate(platform::Env::real(), path, kCheckpointHeadLimit, kCheckpointTailLimit);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_EQ(*both, S::WordPackage);
  // A tail limit of 0 leaves just the head, where [Content_Types].xml without a main part counts
  // as a plain ZIP.
  auto head_only = sniff_checkpoint_candidate(platform::Env::real(), path, kCheckpointHeadLimit, 0);
  ASSERT_TRUE(head_only.ok());
  EXPECT_EQ(*head_only, S::ZipArchive);
}

TEST(SniffCheckpointCandidate, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string target = dir.write("target.txt", "some text here");
  const std::string link = dir.file("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A blocking open for reading waits until a writer appears, and none does here, so an
  // implementation that opened the pipe that way before checking its type would hang the test.
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    platform::IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {link, platform::IoErrorKind::InvalidInput, "refusing to inspect a symbolic link"},
      {dir.mkdir("folder"), platform::IoErrorKind::InvalidInput, "checkpoint candidate is not a regular file"},
      {fifo, platform::IoErrorKind::InvalidInput, "checkpoint candidate is not a regular file"},
      {"/dev/zero", platform::IoErrorKind::InvalidInput, "checkpoint candidate is not a regular file"},
  };
  for (const Case& c : cases) {
    auto sniffed = sniff_checkpoint_candidate(platform::Env::real(), c.path, kCheckpointHeadLimit, kCheckpointTailLimit);
    ASSERT_FALSE(sniffed.ok()) << c.path;
    EXPECT_EQ(sniffed.error().kind, c.kind) << c.path;
    EXPECT_EQ(sniffed.error().message, c.message) << c.path;
  }
  // A missing path keeps its own error kind and is not folded into InvalidInput.
  auto missing = sniff_checkpoint_candidate(platform::Env::real(), dir.file("absent"), 16, 16);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, platform::IoErrorKind::NotFound);
}

TEST(SniffCheckpointCandidate, EmptyFileHasNoAnswer) {
  TempDir dir;
  auto sniffed = sniff_checkpoint_candidate(platform::Env::real(), dir.write("empty.tmp", ""), 16, 16);
  ASSERT_TRUE(sniffed.ok());
  EXPECT_EQ(*sniffed, std::nullopt);
}

TEST(SniffCheckpointCandidate, RecognisesAPackageFromARealZipTool) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the zip tool is not installed";
  TempDir dir;
  dir.write("pkg/[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
  dir.write("pkg/_rels/.rels", "<Relationships/>");
  dir.write("pkg/xl/workbook.xml", std::string(5000, 'w'));  // deflated by the tool
  // The archive lies outside pkg, so the recursive zip does not meet its own output.
  const std::string archive = dir.file("Budget.xlsx");
  // Changing into pkg makes entry names start at the package root: xl/workbook.xml, not
  // pkg/xl/workbook.xml, which would not be recognised as a main part. The quotes keep the shell
  // from splitting the paths.
  const std::string command = "cd '" + dir.path() + "/pkg' && zip -q -r '" + archive + "' . >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto sniffed = sniff_checkpoint_candidate(platform::Env::real(), archive, kCheckpointHeadLimit, kCheckpointTailLimit);
  ASSERT_TRUE(sniffed.ok()) << sniffed.error().message;
  EXPECT_EQ(*sniffed, S::ExcelPackage);
}

}  // namespace
}  // namespace holven::checkpoints
