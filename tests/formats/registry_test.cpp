/*
 * Checks the format table FORMAT_REGISTRY and the lookups that read it by id, by extension and by
 * category word. The first tests loop over the table and compare each entry with its rules and the
 * whole table with fixed totals, so adding or reclassifying an entry means changing numbers here
 * too. Later tests compare chosen entries by position, bytes and id lists. Expected lists are in
 * table order, so order counts as much as content.
 */
#include "src/formats/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/formats/extension_lookup.h"

namespace holven::formats {
namespace {

// Writes the six flags as ones and zeros in the order of the list, so 111000 means that the first
// three are set. The string is a map key below, so reordering the list changes what the expected
// patterns mean.
std::string flag_pattern(const FormatDescriptor& f) {
  std::string p;
  for (bool flag : {f.filesystem_recovery, f.prefix_identification, f.whole_device_scan, f.bounded_carve,
                    f.exact_boundary, f.structural_validation}) {
    p += flag ? '1' : '0';
  }
  return p;
}

bool lower_id_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

TEST(FormatRegistry, HoldsTheTableInvariants) {
  // The flag patterns further down add up to the same total: 2 + 4 + 42 + 5 + 54 = 107. A new
  // entry changes one of those counts as well.
  ASSERT_EQ(FORMAT_REGISTRY.size(), 107u);
  std::set<std::string_view> ids;
  std::size_t with_signatures = 0;
  for (const FormatDescriptor& f : FORMAT_REGISTRY) {
    SCOPED_TRACE(std::string(f.id));
    EXPECT_TRUE(ids.insert(f.id).second) << "duplicate id";
    EXPECT_TRUE(!f.id.empty() && std::all_of(f.id.begin(), f.id.end(), lower_id_character));
    EXPECT_FALSE(f.display_name.empty());
    EXPECT_FALSE(f.extensions.empty());
    EXPECT_TRUE(f.filesystem_recovery);
    // Holds in both directions: signatures require the Signature level, and that level requires at
    // least one signature. This is why the 52 counted here returns as the count of
    // DetectionLevel::Signature below.
    EXPECT_EQ(!f.signatures.empty(), f.detection_level == DetectionLevel::Signature);
    with_signatures += f.signatures.empty() ? 0 : 1;
    for (const FormatSignature& alternative : f.signatures) {
      EXPECT_FALSE(alternative.rules.empty());
      for (const SignatureRule& rule : alternative.rules) {
        EXPECT_FALSE(rule.bytes.empty());
        // A rule ends at its offset plus its length: the second dff rule has 4 bytes at offset 12
        // and ends at 16.
        EXPECT_LE(rule.offset + rule.bytes.size(), kMaxSignatureEnd);
      }
    }
    for (std::string_view e : f.extensions) {
      EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << e;
      EXPECT_FALSE(e.starts_with("."));
    }
  }
  EXPECT_EQ(with_signatures, 52u);
}

TEST(FormatRegistry, OnlyThreeGenericContainersAreOther) {
  std::vector<std::string_view> other;
  for (const FormatDescriptor& f : FORMAT_REGISTRY) {
    if (f.category == FormatCategory::Other) other.push_back(f.id);
  }
  EXPECT_EQ(other, (std::vector<std::string_view>{"iso-bmff", "asf-container", "ogg-container"}));
}

TEST(FormatRegistry, FlagPatternsOccurInTheirCounts) {
  std::map<std::string, std::vector<std::string_view>> by_pattern;
  for (const FormatDescriptor& f : FORMAT_REGISTRY) by_pattern[flag_pattern(f)].push_back(f.id);
  // Checked before the map is indexed, because operator[] inserts an empty list for a missing key
  // and would change the size.
  ASSERT_EQ(by_pattern.size(), 5u);
  EXPECT_EQ(by_pattern["111111"], (std::vector<std::string_view>{"jpeg", "png"}));
  EXPECT_EQ(by_pattern["111110"], (std::vector<std::string_view>{"webp", "avi", "wav", "aiff"}));
  EXPECT_EQ(by_pattern["111000"].size(), 42u);
  EXPECT_EQ(by_pattern["110000"],
            (std::vector<std::string_view>{"mxf", "mpeg-ps", "ogg-container", "wavpack", "zip"}));
  EXPECT_EQ(by_pattern["100000"].size(), 54u);
}

TEST(FormatRegistry, CodeCountsMatchTheirTables) {
  std::map<BoundaryStrategy, int> strategies;
  std::map<ProbeFamily, int> families;
  std::map<DetectionLevel, int> levels;
  for (const FormatDescriptor& f : FORMAT_REGISTRY) {
    ++strategies[f.boundary_strategy];
    ++families[f.probe_family];
    ++levels[f.detection_level];
  }
  // A value that no entry uses reads as 0 through operator[]. The six strategies listed cover 95
  // of the 107 entries, so a change among the others goes unnoticed here.
  EXPECT_EQ(strategies[BoundaryStrategy::FilesystemOnly], 7);
  EXPECT_EQ(strategies[BoundaryStrategy::TiffIfd], 15);
  EXPECT_EQ(strategies[BoundaryStrategy::IsoBmffBoxes], 8);
  EXPECT_EQ(strategies[BoundaryStrategy::RepeatedFrames], 8);
  EXPECT_EQ(strategies[BoundaryStrategy::ZipContainer], 6);
  EXPECT_EQ(strategies[BoundaryStrategy::UnknownEnd], 51);
  EXPECT_EQ(families[ProbeFamily::Tiff], 17);
  EXPECT_EQ(families[ProbeFamily::None], 35);
  EXPECT_EQ(levels[DetectionLevel::Signature], 52);
  EXPECT_EQ(levels[DetectionLevel::RepeatedStructure], 6);
  EXPECT_EQ(levels[DetectionLevel::ExtensionOnly], 7);
}

TEST(FormatRegistry, KeepsTheEntriesOtherCodeNames) {
  struct Case {
    std::size_t position;
    std::string_view id;
    std::string_view display_name;
    FormatCategory category;
  };
  const Case cases[] = {
      {0, "jpeg", "JPEG image", FormatCategory::StillImage},
      {44, "iso-bmff", "ISO Base Media/QuickTime container", FormatCategory::Other},
      {49, "mpeg-ts", "MPEG transport stream/AVCHD", FormatCategory::Video},
      {82, "monkeys-audio", "Monkey's Audio", FormatCategory::Audio},
      {87, "zip", "ZIP container", FormatCategory::Archive},
      {88, "openxml", "Modern Office document", FormatCategory::Document},
      {96, "plain-text-document", "Plain-text and source document", FormatCategory::Document},
      {101, "7zip", "7-Zip archive", FormatCategory::Archive},
      {106, "tar", "TAR archive", FormatCategory::Archive},
  };
  for (const Case& c : cases) {
    const FormatDescriptor& f = FORMAT_REGISTRY[c.position];
    EXPECT_EQ(f.id, c.id);
    EXPECT_EQ(f.display_name, c.display_name);
    EXPECT_EQ(f.category, c.category);
    // Compares addresses: the lookup has to return the table's own element, not an equal copy.
    EXPECT_EQ(find_format_by_id(c.id), &f);
  }
  EXPECT_EQ(find_format_by_id("JPEG"), nullptr);
  EXPECT_EQ(find_format_by_id("jpe"), nullptr);
  EXPECT_EQ(find_format_by_id(""), nullptr);
}

TEST(FormatRegistry, SignatureBytesKeepEmbeddedZeros) {
  const FormatDescriptor* zip = find_format_by_id("zip");
  ASSERT_NE(zip, nullptr);
  ASSERT_EQ(zip->signatures.size(), 2u);
  // The explicit length 20 keeps the sixteen zero bytes after the four marker bytes. Built from
  // the literal alone, the view would end at the first zero.
  EXPECT_EQ(zip->signatures[1].rules[0].bytes, std::string_view("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20));
  const FormatDescriptor* dff = find_format_by_id("dff");
  ASSERT_EQ(dff->signatures[0].rules.size(), 2u);
  EXPECT_EQ(dff->signatures[0].rules[1].offset, 12u);
  EXPECT_EQ(dff->signatures[0].rules[1].bytes, "DSD ");
}

TEST(FormatCategoryWords, AreTheEightWordsInOrder) {
  const std::string_view words[] = {"still-image", "raw-image", "video", "audio",
                                    "document",    "archive",   "project", "other"};
  // The cast ties the enumerator values 0 to 7 to the order of the words, so reordering
  // FormatCategory fails here even if each enumerator keeps its word.
  for (std::size_t i = 0; i < 8; ++i) {
    const auto category = static_cast<FormatCategory>(i);
    EXPECT_EQ(word(category), words[i]);
    EXPECT_EQ(to_string(category), std::string(words[i]));
    EXPECT_EQ(format_category_from_word(words[i]), category);
    std::ostringstream written;
    written << category;
    EXPECT_EQ(written.str(), words[i]);
  }
  EXPECT_EQ(format_category_from_word("Video"), std::nullopt);
}

std::vector<std::string_view> ids_for(std::string_view extension) {
  std::vector<std::string_view> ids;
  for (const FormatDescriptor* f : formats_for_extension(extension)) ids.push_back(f->id);
  return ids;
}

TEST(FormatsForExtension, SharedExtensionsYieldEveryEntryInRegistryOrder) {
  using Ids = std::vector<std::string_view>;
  // Leading dots and ASCII case in the query are ignored, but nothing else is trimmed: "jpg " with
  // a trailing space finds nothing, and "..." finds nothing, like the empty string. A compound
  // extension is looked up whole, so "xcf.gz" gives gimp-xcf while "gz" gives gzip.
  const std::pair<std::string_view, Ids> cases[] = {
      {"ts", {"mpeg-ts", "plain-text-document"}},
      {"dif", {"dv", "plain-text-document"}},
      {"vst", {"targa", "ole-document"}},
      {"tif", {"tiff", "phase-one-raw"}},
      {"raw", {"panasonic-legacy-raw", "legacy-camera-raw"}},
      {"dng", {"adobe-dng", "leica-raw", "pentax-raw"}},
      {"mp4", {"iso-bmff", "iso-video"}},
      {"qt", {"iso-bmff", "iso-video"}},
      {"3g2", {"iso-bmff", "iso-video"}},
      {"lrv", {"iso-bmff", "iso-video", "gopro-360"}},
      {"insv", {"iso-bmff", "iso-video", "gopro-360"}},
      {"wav", {"wav", "rf64-wave"}},
      {"bwf", {"wav", "rf64-wave"}},
      {"asf", {"asf-container", "windows-media-video"}},
      {"dvr-ms", {"asf-container", "windows-media-video"}},
      {"wma", {"asf-container", "windows-media-audio"}},
      {"ogg", {"ogg-container", "ogg-audio"}},
      {"opus", {"ogg-container", "ogg-audio"}},
      {"ogm", {"ogg-container", "ogg-video"}},
      {"ogx", {"ogg-container", "ogg-video"}},
      {"JPG", {"jpeg"}},
      {".jpg", {"jpeg"}},
      {"..Jpg", {"jpeg"}},
      {"jpg ", {}},
      {"", {}},
      {"...", {}},
      {"xcf.gz", {"gimp-xcf"}},
      {"gz", {"gzip"}},
      {"tmp", {}},
      {"j\xc3\xa9pg", {}},
  };
  for (const auto& [extension, expected] : cases) EXPECT_EQ(ids_for(extension), expected) << extension;
}

// The first literal is split in two because c is a hexadecimal digit and would otherwise be read
// as part of the escape before it. The ASCII query shows that the same word is found once its
// letters can be folded.
TEST(FormatsForExtension, FoldsOnlyAsciiLetters) {
  // A non-ASCII byte must be identical; U+0130 (dotted capital I) is not 'i'.
  EXPECT_EQ(ids_for("\xc4\xb0" "co"), std::vector<std::string_view>{});
  EXPECT_EQ(ids_for("ICO"), std::vector<std::string_view>{"icon"});
}

}  // namespace
}  // namespace holven::formats
