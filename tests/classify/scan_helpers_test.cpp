/*
 * Tests three helpers on values in memory: the capped warning list, the choice of preview kind,
 * and the consistency check of a ZIP central directory. Their tables pair an input with the exact
 * result expected. The ZIP tests take an archive built by the fixtures, change header fields in
 * copies of it, and hand the check a leading view, a trailing view and the full length.
 */
#include <gtest/gtest.h>

#include "src/scan/office_container.h"
#include "src/scan/preview_kind.h"
#include "src/scan/scan_warnings.h"
#include "tests/classify/fixture_files.h"

namespace holven::scan {
namespace {

using formats::FormatCategory;
namespace fx = testing::fixtures;

TEST(ScanWarnings, CapKeepsTheListBoundedAndCountsWhatItHides) {
  struct Case {
    std::optional<std::size_t> cap;
    std::size_t pushes;
    std::size_t stored;
    std::string last;
  };
  // The summary takes the last slot, so it also counts the warning it displaces. With cap 1000 and
  // 1500 pushes, 999 warnings stay and 1500 - 999 = 501 are omitted; with 1001 pushes the figure
  // is 2, not 1. Exactly 1000 pushes need no summary, and cap 0 leaves no room even for that.
  const Case cases[] = {
      {1000, 1500, 1000, "501 additional scan warnings omitted"},
      {1000, 1000, 1000, "warning 999"},
      {1000, 1001, 1000, "2 additional scan warnings omitted"},
      {3, 2, 2, "warning 1"},
      {0, 5, 0, ""},
      {std::nullopt, 1500, 1500, "warning 1499"},
  };
  for (const auto& c : cases) {
    ScanWarnings warnings;
    for (std::size_t i = 0; i < c.pushes; ++i) warnings.push(c.cap, "warning " + std::to_string(i));
    warnings.finish(c.cap);
    EXPECT_EQ(warnings.total_pushed, c.pushes);
    ASSERT_EQ(warnings.texts.size(), c.stored) << c.pushes;
    // Calling back() on an empty vector is undefined, so the cap 0 row ends with the size check.
    if (c.stored > 0) {
      EXPECT_EQ(warnings.texts.back(), c.last) << c.pushes;
    }
  }
}

TEST(ScanWarnings, TotalSaturates) {
  ScanWarnings warnings;
  // Starting at the maximum makes one more push enough to show that the counter stays there
  // instead of wrapping to 0.
  warnings.total_pushed = UINT64_MAX;
  warnings.push(1, "x");
  EXPECT_EQ(warnings.total_pushed, UINT64_MAX);
}

TEST(PreviewKindFor, ByCategoryAndTextExtensions) {
  struct Case {
    FormatCategory category;
    std::optional<std::string_view> extension;
    PreviewKind expected;
  };
  // The category decides first: "txt" gives Text only for a document, so an archive with that
  // extension stays Unsupported. Audio shares the Video preview, and a document whose extension is
  // not treated as text, such as "toml", falls back to Document.
  const Case cases[] = {
      {FormatCategory::StillImage, "jpg", PreviewKind::Image},
      {FormatCategory::RawImage, "dng", PreviewKind::Image},
      {FormatCategory::Video, "mp4", PreviewKind::Video},
      {FormatCategory::Audio, "mp3", PreviewKind::Video},
      {FormatCategory::Document, "ts", PreviewKind::Text},
      {FormatCategory::Document, "yml", PreviewKind::Text},
      {FormatCategory::Document, "log", PreviewKind::Text},
      {FormatCategory::Document, "pdf", PreviewKind::Document},
      {FormatCategory::Document, "toml", PreviewKind::Document},
      {FormatCategory::Document, std::nullopt, PreviewKind::Document},
      {FormatCategory::Archive, "txt", PreviewKind::Unsupported},
      {FormatCategory::Project, "prproj", PreviewKind::Unsupported},
      {FormatCategory::Other, std::nullopt, PreviewKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_kind_for(c.category, c.extension), c.expected) << c.extension.value_or("-");
  }
}

// The span only borrows the string's memory, so the string must outlive it and must not be resized
// meanwhile.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes a little-endian field into an archive built by the fixtures.
void put_le(std::string& s, std::size_t at, std::uint64_t value, int width) {
  // The lowest byte goes first: value 3 with width 2 writes 03 00. The caller must make sure that
  // at + width stays within the string.
  for (int i = 0; i < width; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
}

TEST(CentralDirectory, ClosesOnlyWhenEveryFieldAgrees) {
  const std::string good = fx::zip({{"a.txt", "hello"}, {"b/c.xml", "<x/>"}});
  // A ZIP end record without a comment is 22 bytes long, so this is where it starts. Offsets from
  // here reach the disk number at 4, the entry counts at 8 and 10, the directory offset at 16 and
  // the comment length at 20.
  const std::size_t end = good.size() - 22;
  auto modified = [&](std::size_t at, std::uint64_t value, int width) {
    std::string s = good;
    put_le(s, at, value, width);
    return s;
  };
  struct Case {
    std::string name;
    std::string archive;
    std::size_t prefix_len;
    CentralDirectoryCheck expected;
  };
  const std::string empty_zip = fx::zip({});
  // The good archive has two entries, so writing 1 at offset 8 makes the two counts disagree.
  // All-ones values mean that the real figure is in a ZIP64 record, which gives CannotValidate
  // rather than Inconsistent. Cutting off the final byte leaves only 21 bytes of the end record.
  const Case cases[] = {
      {"whole file in prefix", good, good.size(), CentralDirectoryCheck::Closes},
      {"directory read from the tail", good, 4, CentralDirectoryCheck::Closes},
      {"empty archive", empty_zip, empty_zip.size(), CentralDirectoryCheck::Closes},
      {"comment length disagrees", modified(end + 20, 3, 2), good.size(), CentralDirectoryCheck::Inconsistent},
      {"second disk", modified(end + 4, 1, 2), good.size(), CentralDirectoryCheck::Inconsistent},
      {"entry counts differ", modified(end + 8, 1, 2), good.size(), CentralDirectoryCheck::Inconsistent},
      {"one entry too many", modified(end + 10, 3, 2), good.size(), CentralDirectoryCheck::Inconsistent},
      {"zip64 entry count", modified(end + 8, 0xffff, 2).replace(end + 10, 2, "\xff\xff"), good.size(),
       CentralDirectoryCheck::CannotValidate},
      {"zip64 offset", modified(end + 16, 0xffffffff, 4), good.size(), CentralDirectoryCheck::CannotValidate},
      {"offset plus size misses the record", modified(end + 16, 1, 4), good.size(),
       CentralDirectoryCheck::Inconsistent},
      {"bad header signature", modified(good.find("PK\x01\x02"), 0, 1), good.size(),
       CentralDirectoryCheck::Inconsistent},
      {"no end record", good.substr(0, good.size() - 1), good.size() - 1, CentralDirectoryCheck::Inconsistent},
  };
  for (const auto& c : cases) {
    // The second argument is the whole archive in every row, so a 4-byte prefix forces the
    // directory to be found through the tail.
    auto prefix = bytes(c.archive).first(c.prefix_len);
    EXPECT_EQ(check_zip_central_directory(prefix, bytes(c.archive), c.archive.size()), c.expected) << c.name;
  }
}

TEST(CentralDirectory, DirectoryStartingBeforeTheTailWindowCannotBeValidated) {
  // A stored member larger than the tail window pushes nothing before the
  // directory into it, but a long directory can start before the window.
  std::vector<std::pair<std::string, std::string>> entries;
  // Each directory entry takes at least 46 bytes plus its name, so 1500 of them come to more than
  // 115,000 bytes even though the members are empty.
  for (int i = 0; i < 1500; ++i) entries.emplace_back("member-with-a-long-name-" + std::to_string(i) + ".xml", "");
  std::string archive = fx::zip(entries);
  ASSERT_GT(archive.size(), kZipTailWindow);
  auto all = bytes(archive);
  auto tail = all.last(kZipTailWindow);
  // The tail is the same in both calls. Only the longer prefix reaches the start of the directory,
  // which turns CannotValidate into Closes.
  EXPECT_EQ(check_zip_central_directory(all.first(4), tail, archive.size()), CentralDirectoryCheck::CannotValidate);
  EXPECT_EQ(check_zip_central_directory(all, tail, archive.size()), CentralDirectoryCheck::Closes);
}

}  // namespace
}  // namespace holven::scan
