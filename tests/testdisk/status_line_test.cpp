#include "src/engines/testdisk/status_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "src/core/size_text.h"
#include "src/engines/terminal_screen.h"
#include "tests/support/testdisk_images.h"
#include "tests/testdisk/fixture_text.h"

namespace holven::engines {
namespace {

// Every line the status line says while a recorded screen is replayed, one
// poll after every byte the engine wrote (in the middle of its redraws too),
// with the changes kept in order.
std::vector<std::string> said_while_drawn(const std::string& stream, TestDiskPlanKind plan) {
  TestDiskStatusLine status(plan, 512);
  TerminalScreen screen;
  std::vector<std::string> said;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    screen.feed(std::string_view(stream).substr(at, 1));
    std::string line = status.from_screen(screen);
    if (said.empty() || said.back() != line) said.push_back(line);
  }
  return said;
}

// The engine's screens of an analysis and of thorough searches, as TestDisk
// drew them: the line says the search and its figure in words, and what the
// screen lists as found, never the engine's rows (its disk line, "Stop", a
// partition's cylinders, its warnings, a read error past the image's end).
TEST(TestDiskStatusLine, RecordedSearchScreensSayTheSearchInWords) {
  struct Case {
    const char* fixture;
    TestDiskPlanKind plan;
    std::vector<std::string> among;  // said in this order, with others between
    std::string last;
  } cases[] = {
      {"ntfs.analyze.stdout", TestDiskPlanKind::Analyze,
       {"Reading the partition table…", "Found: NTFS, 133 MB", "Searching: 12 %; found NTFS, 133 MB",
        "Searching: 50 %; found NTFS, 133 MB"},
       "Searching: 99 %; found NTFS, 133 MB"},
      {"ntfs.search.stdout", TestDiskPlanKind::Search,
       {"Reading the partition table…", "Searching: 12 %; found NTFS, 133 MB", "Searching: 99 %; found NTFS, 133 MB",
        "Searching deeper: 0 %; found NTFS, 133 MB", "Searching deeper: 50 %; found NTFS, 133 MB"},
       "Searching deeper: 99 %; found NTFS, 133 MB"},
      // The second sweep lists the NTFS partition again once it reaches it.
      {"mbr.search.stdout", TestDiskPlanKind::Search,
       {"Reading the partition table…", "Found: FAT32, 67.1 MB", "Searching: 50 %; found FAT32, 67.1 MB",
        "Searching: 100 %; found FAT32, 67.1 MB; NTFS, 66.1 MB", "Searching deeper: 6 %; found FAT32, 67.1 MB",
        "Searching deeper: 55 %; found FAT32, 67.1 MB; NTFS, 66.1 MB"},
       "Searching deeper: 98 %; found FAT32, 67.1 MB; NTFS, 66.1 MB"},
      {"gpt.search.stdout", TestDiskPlanKind::Search,
       {"Reading the partition table…", "Searching: 79 %; found a partition, 52.4 MB",
        "Searching deeper: 12 %; found a partition, 52.4 MB"},
       "Searching deeper: 98 %; found a partition, 52.4 MB"},
      {"blank.search.stdout", TestDiskPlanKind::Search,
       {"Reading the partition table…", "Searching: 0 %", "Searching: 99 %", "Searching deeper: 0 %"},
       "Searching deeper: 99 %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::vector<std::string> said = said_while_drawn(fixture(c.fixture), c.plan);
    ASSERT_FALSE(said.empty());
    for (const std::string& line : said) {
      EXPECT_TRUE(testing::is_analysis_status_line(line)) << line;
      for (const char* engine : {"Disk", "/", "CHS", "Stop", "Analyse", "[", "Warning", "Read error", "check_FAT"}) {
        EXPECT_EQ(line.find(engine), std::string::npos) << line;
      }
    }
    auto from = said.begin();
    for (const std::string& want : c.among) {
      from = std::find(from, said.end(), want);
      ASSERT_NE(from, said.end()) << "not said, or out of order: " << want;
    }
    EXPECT_EQ(said.back(), c.last);
    // Within a sweep the figure never goes back.
    const std::regex figure(R"((Searching|Searching deeper): (\d+) %.*)");
    std::string sweep;
    int before = -1;
    for (const std::string& line : said) {
      std::smatch m;
      if (!std::regex_match(line, m, figure)) continue;
      if (m[1] != sweep) before = -1;
      sweep = m[1];
      EXPECT_GE(std::stoi(m[2]), before) << line;
      before = std::stoi(m[2]);
    }
  }
}

// However far apart its polls, and wherever they cut the engine's output
// (inside a redraw, a row or an escape sequence), a run says only what a
// poll after every byte would have said, in the same order.
TEST(TestDiskStatusLine, PollsFarApartSayWhatPollsAfterEveryRedrawSay) {
  for (const char* name : {"ntfs.search.stdout", "mbr.search.stdout", "blank.search.stdout"}) {
    SCOPED_TRACE(name);
    const std::string stream = fixture(name);
    const std::vector<std::string> fine = said_while_drawn(stream, TestDiskPlanKind::Search);
    for (std::size_t cut : {7u, 100u, 1000u, 4096u}) {
      TerminalScreen screen;
      TestDiskStatusLine status(TestDiskPlanKind::Search, 512);
      auto from = fine.begin();
      std::string line;
      for (std::size_t at = 0; at < stream.size(); at += cut) {
        screen.feed(std::string_view(stream).substr(at, cut));
        line = status.from_screen(screen);
        from = std::find(from, fine.end(), line);
        ASSERT_NE(from, fine.end()) << "cut " << cut << " said " << line;
      }
      EXPECT_TRUE(screen.lines().empty()) << "the engine erases its screen on exit";
      // The last poll, after the engine erased its screen on exit, says
      // what that screen showed last, whatever the polls before it saw.
      EXPECT_TRUE(line.ends_with(fine.back().substr(fine.back().find(':')))) << cut << ": " << line;
    }
  }
}

TEST(TestDiskStatusLine, PartitionListingsSayWhatTheyFound) {
  struct Case {
    const char* fixture;
    std::optional<std::uint32_t> sector_size;
    std::string want;
  } cases[] = {
      {"mbr.lu.txt", 512, "Found: FAT32, 67.1 MB; NTFS, 66.1 MB"},
      // "MS Data" says nothing of its file system; the line below it does.
      {"gpt.lu.txt", 512, "Found: FAT16, 52.4 MB"},
      {"fat.lu.txt", 512, "Found: FAT12, 8.39 MB"},
      // A device's sector size is its own: no size is guessed.
      {"mbr.lu.txt", std::nullopt, "Found: FAT32; NTFS"},
  };
  for (const Case& c : cases) {
    TestDiskStatusLine status(TestDiskPlanKind::PartitionList, c.sector_size);
    EXPECT_EQ(status.from_listing(fixture(c.fixture)), c.want) << c.fixture;
  }
  TestDiskStatusLine status(TestDiskPlanKind::PartitionList, 512);
  EXPECT_EQ(status.from_listing(""), "Reading the partition table…");
  EXPECT_EQ(status.from_listing("TestDisk 7.1, Data Recovery Utility, July 2019\nPlease wait...\n"
                                "Disk ../x.img - 134 MB / 128 MiB - CHS 17 255 63\n"),
            "Reading the partition table…");
  std::string many;
  for (int i = 1; i <= 5; ++i) {
    many += " " + std::to_string(i) + " P Linux " + std::to_string(i * 1000) + " " + std::to_string(i * 1000 + 99) +
            " 100\n";
  }
  EXPECT_EQ(status.from_listing(many), "Found: 5 partitions");
  // A row not yet ended may be cut inside its size.
  EXPECT_EQ(status.from_listing(" 1 P HPFS - NTFS 2048 262143 260096 [A]\n 2 P FAT32 LBA 262144 270000 78"),
            "Found: NTFS, 133 MB");
}

// An undelete draws nothing while it works (its screen shows the disk line
// throughout); its log says how many files it undeletes, once TestDisk has
// written that far, in whatever pieces a poll reads it.
TEST(TestDiskStatusLine, AnUndeleteSaysHowManyFilesOnceItsLogCountsThem) {
  const std::string log = fixture("undelete.log");
  for (std::size_t cut : {1u, 13u, 500u}) {
    TestDiskStatusLine status(TestDiskPlanKind::UndeleteAll, 512);
    std::vector<std::string> said;
    for (std::size_t at = 0; at < log.size(); at += cut) {
      std::string line = status.from_undelete_log(std::string_view(log).substr(at, cut));
      if (said.empty() || said.back() != line) said.push_back(line);
    }
    EXPECT_EQ(said, (std::vector<std::string>{"Looking for deleted files…", "Undeleting 2 files…"})) << cut;
    EXPECT_TRUE(status.counted_files());
  }
  struct Case {
    std::string log;
    std::string want;
  } cases[] = {
      {"Files with potentially recoverable content: 1\n", "Undeleting 1 file…"},
      {"Files with potentially recoverable content: 0\n", "Found no deleted files"},
      {"Files with potentially recoverable content: 12", "Looking for deleted files…"},  // not yet whole
      {"Interface Advanced\n", "Looking for deleted files…"},
  };
  for (const Case& c : cases) {
    TestDiskStatusLine status(TestDiskPlanKind::UndeleteAll, 512);
    EXPECT_EQ(status.from_undelete_log(c.log), c.want) << c.log;
  }
}

TEST(DecimalSizeText, WrittenAsThePageWritesSizes) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      // The page's own answers (formatBytes in ui/js/format.js), its
      // rounding of binary fractions ("1.00 kB" for 1,005) included.
      {0, "0 bytes"},           {1, "1 byte"},           {999, "999 bytes"},
      {1000, "1.00 kB"},        {1005, "1.00 kB"},       {9995, "9.99 kB"},
      {60116992, "60.1 MB"},    {67108864, "67.1 MB"},   {133169152, "133 MB"},
      {999949, "1000 kB"},      {999950, "1.00 MB"},     {1073741824, "1.07 GB"},
      {1099511627776, "1.10 TB"}, {18446744073709551615u, "18.4 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(decimal_size_text(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace holven::engines
