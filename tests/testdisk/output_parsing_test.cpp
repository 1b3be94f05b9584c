#include "src/engines/testdisk/output_parsing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/core/white_space.h"
#include "src/engines/testdisk/output_text.h"
#include "tests/testdisk/fixture_text.h"

namespace holven::engines {
namespace {

const TestDiskPlan kListPlan = TestDiskPlan::partition_list();
const TestDiskPlan kAnalyzePlan = TestDiskPlan::analyze();

// What a candidate line must yield, in a compact form for tables.
struct Expected {
  std::string id;
  std::optional<std::uint32_t> index;
  TestDiskPartitionStatus status;
  TestDiskFilesystem filesystem;
  std::optional<std::string> label;
  std::uint64_t start, end, count;
};

void expect_candidates(const std::vector<TestDiskPartitionCandidate>& got, const std::vector<Expected>& want,
                       const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(where + " candidate " + std::to_string(i));
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].index, want[i].index);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].filesystem, want[i].filesystem);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].start_sector, want[i].start);
    EXPECT_EQ(got[i].end_sector, want[i].end);
    EXPECT_EQ(got[i].sector_count, want[i].count);
    EXPECT_TRUE(got[i].virtual_only);
  }
}

TEST(TestDiskSectorSize, MarkersAndAcceptedValues) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"Sector size: 4096\n", 4096},
      {"Disk x - CHS 17 255 63, sector size=512\n", 512},
      {"sectorsize=520\nSector size:2048\n", 2048},          // 520 passes on to the next line
      {"sector size: abc\nsector size=1024\n", 1024},          // letters abandon the line
      {"sector size: 256\n", 256},
      {"sector size: 131072\n", std::nullopt},
      {"sector size: 0 sector size=512\n", 512},               // next marker of the same line
      {"sector size: 99999999999 sector size=512\n", std::nullopt},  // too large abandons the line
      {"sector size:\t\f 128\n", 128},
      {"nothing here\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_testdisk_output(c.text, kListPlan).sector_size, c.want) << c.text;
  }
}

TEST(TestDiskPartitionTableKind, MarkerLinesAndWords) {
  struct Case {
    std::string text;
    std::optional<TestDiskPartitionTable> want;
  } cases[] = {
      {"Partition table type (auto): Intel\n", TestDiskPartitionTable::Mbr},
      {"Partition table type: EFI GPT\n", TestDiskPartitionTable::Gpt},
      {"Partition table type: None\n", TestDiskPartitionTable::None},
      {"partition table: Apple\n", TestDiskPartitionTable::Apple},
      {"Detected partition table: humax\n", TestDiskPartitionTable::Humax},
      {"Partition table type: ???\nPartition table type: Sun\n", TestDiskPartitionTable::Sun},
      {"Intel outside a marker line\n", std::nullopt},
      // "gpt" is tried before "mbr" on the same line.
      {"Partition table type: mbr gpt\n", TestDiskPartitionTable::Gpt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_testdisk_output(c.text, kListPlan).partition_table, c.want) << c.text;
  }
}

TEST(TestDiskFilesystemWords, ClassifiesInTableOrder) {
  struct Case {
    std::string_view text;
    TestDiskFilesystem want;
  } cases[] = {
      {"exFAT", TestDiskFilesystem::ExFat},       {"HPFS - NTFS", TestDiskFilesystem::Ntfs},
      {"FAT32 LBA", TestDiskFilesystem::Fat32},   {"FAT16 >32M", TestDiskFilesystem::Fat16},
      {"FAT12", TestDiskFilesystem::Fat12},       {"Linux ext4", TestDiskFilesystem::Ext4},
      {"HFS+", TestDiskFilesystem::HfsPlus},      {"Mac HFS", TestDiskFilesystem::Hfs},
      {"Linux Swap", TestDiskFilesystem::LinuxSwap}, {"XFS 5", TestDiskFilesystem::Xfs},
      {"ReiserFS 3.6", TestDiskFilesystem::ReiserFs}, {"APFS", TestDiskFilesystem::Apfs},
      {"MS Data", TestDiskFilesystem::Unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_testdisk_filesystem(c.text), c.want) << c.text;
}

TEST(TestDiskCandidateLines, LineForms) {
  using S = TestDiskPartitionStatus;
  using F = TestDiskFilesystem;
  struct Case {
    std::string text;
    std::vector<Expected> want;
  } cases[] = {
      {" 1 * HPFS - NTFS 64 163 100 [System Reserved]\n",
       {{"testdisk:64:100", 1, S::Bootable, F::Ntfs, "System Reserved", 64, 163, 100}}},
      {" 1 * HPFS - NTFS 64 163 101 [System Reserved]\n", {}},  // count does not add up
      {" 1 P Linux 2,048 4,095 2,048\n", {{"testdisk:2048:2048", 1, S::Primary, F::Unknown, std::nullopt, 2048, 4095, 2048}}},
      {" 1 P 64 163 100\n", {}},   // only three tokens after the status
      {" P 64 163 100\n", {}},     // four tokens in all
      {" P FAT12 0 16383 16384 [TESTVOL]\n",
       {{"testdisk:0:16384", std::nullopt, S::Primary, F::Fat12, "TESTVOL", 0, 16383, 16384}}},
      {" 5 L HPFS - NTFS 4096 8191 4096\n", {{"testdisk:4096:4096", 5, S::Logical, F::Ntfs, std::nullopt, 4096, 8191, 4096}}},
      {" 1 D Linux 0 0 0\n", {}},                     // empty partition
      {" 1 Q Linux 10 19 10\n", {}},                  // unknown status
      {" 1 P Partition 10 19 10\n", {}},              // a header, not a type
      {" 1 P Linux [x] 10 19 10\n", {}},              // bracket without a trailing label
      {" 1 P Linux 10 19 10 []\n", {{"testdisk:10:10", 1, S::Primary, F::Unknown, std::nullopt, 10, 19, 10}}},
      // A GPT partition name before the filesystem label: the label is the last group.
      {" 1 P MS Data 2048 104447 102400 [data] [GPTFAT]\n",
       {{"testdisk:2048:102400", 1, S::Primary, F::Unknown, "GPTFAT", 2048, 104447, 102400}}},
      {" 1 P MS Data 2048 104447 102400 [my data] [GPT FAT]\n",
       {{"testdisk:2048:102400", 1, S::Primary, F::Unknown, "GPT FAT", 2048, 104447, 102400}}},
      // Seven numbers need a geometry: none here.
      {" 1 P FAT32 0 32 33 8 73 1 131072\n", {}},
      // A label may hold brackets and spaces of its own.
      {" 1 P HPFS - NTFS 2048 104447 102400 [Data [old]]\n",
       {{"testdisk:2048:102400", 1, S::Primary, F::Ntfs, "Data [old]", 2048, 104447, 102400}}},
      {" 1 * HPFS - NTFS 2048 104447 102400 [Backup [2019] A]\n",
       {{"testdisk:2048:102400", 1, S::Bootable, F::Ntfs, "Backup [2019] A", 2048, 104447, 102400}}},
      {" 1 P HPFS - NTFS 2048 104447 102400 [Old] disk]\n",
       {{"testdisk:2048:102400", 1, S::Primary, F::Ntfs, "Old] disk", 2048, 104447, 102400}}},
      {" 1 P HPFS - NTFS 2048 104447 102400 [[x]\n",
       {{"testdisk:2048:102400", 1, S::Primary, F::Ntfs, "[x", 2048, 104447, 102400}}},
  };
  for (const Case& c : cases) {
    expect_candidates(parse_testdisk_output(c.text, kAnalyzePlan).candidates, c.want, c.text);
  }
}

// Whatever characters a label or a GPT name holds, the partition stays with
// its number and the text as TestDisk printed it: spaces at either end, words
// that read like the disk's geometry, line breaks, brackets. Each case is
// read after a disk line, as TestDisk prints it, and in cylinders too.
TEST(TestDiskCandidateLines, LabelsAndNamesAsPrinted) {
  using S = TestDiskPartitionStatus;
  using F = TestDiskFilesystem;
  const std::string disk = "Disk ../x.img - 134 MB / 128 MiB - CHS 17 255 63\n";
  struct Case {
    std::string line;
    std::optional<std::string> label;
    std::string description;
    F filesystem;
  } cases[] = {
      {" 1 P HPFS - NTFS 2048 104447 102400 [  lead]\n", "  lead", "HPFS - NTFS", F::Ntfs},
      {" 1 P HPFS - NTFS 2048 104447 102400 [trail  ]\n", "trail  ", "HPFS - NTFS", F::Ntfs},
      {" 1 P HPFS - NTFS 2048 104447 102400 [   ]\n", std::nullopt, "HPFS - NTFS", F::Ntfs},
      {" 1 P FAT32 2048 104447 102400 [- CHS 1 2 3]\n", "- CHS 1 2 3", "FAT32", F::Fat32},
      {" 1 P FAT32 0 32 33 6 127 57 102400 [- CHS 1 2 3]\n", "- CHS 1 2 3", "FAT32", F::Fat32},
      {" 1 P HPFS - NTFS 2048 104447 102400 [two\nlines]\n", "two\nlines", "HPFS - NTFS", F::Ntfs},
      {" 1 P HPFS - NTFS 2048 104447 102400 [ends with a break\n]\n", "ends with a break\n", "HPFS - NTFS", F::Ntfs},
      {" 1 P MS Data 2048 104447 102400 [Photos\n2024] [PHOTOS]\n", "PHOTOS", "MS Data [Photos\n2024]", F::Unknown},
      {" 1 P MS Data 2048 104447 102400 [Photos [2024]] [a\nb\nc]\n", "a\nb\nc", "MS Data [Photos [2024]]", F::Unknown},
      {" 1 P HPFS - NTFS 2048 104447 102400 [Backup [2019] A]\n", "Backup [2019] A", "HPFS - NTFS", F::Ntfs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = parse_testdisk_output(disk + c.line, kAnalyzePlan);
    ASSERT_EQ(out.candidates.size(), 1u);
    const auto& got = out.candidates[0];
    EXPECT_EQ(got.id, "testdisk:2048:102400");
    EXPECT_EQ(got.index, 1u);
    EXPECT_EQ(got.status, S::Primary);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.description, c.description);
    EXPECT_EQ(got.filesystem, c.filesystem);
    EXPECT_TRUE(out.unplaced_lines.empty());
  }
  // A name whose lines read like partition lines is the name's text: the
  // engine indents its partition lines, a line of a name starts as it was
  // written.
  for (const std::string name : {"x\n1 P MS Data 4096 8191 4096\n", "1 P MS Data 4096 8191 4096"}) {
    SCOPED_TRACE(name);
    auto out = parse_testdisk_output(disk + " 1 P MS Data 2048 104447 102400 [" + name + "] [PHOTOS]\n", kAnalyzePlan);
    ASSERT_EQ(out.candidates.size(), 1u);
    EXPECT_EQ(out.candidates[0].id, "testdisk:2048:102400");
    EXPECT_EQ(out.candidates[0].index, 1u);
    EXPECT_EQ(out.candidates[0].label, "PHOTOS");
  }
  // A line that never closes its group is still no partition, and the lines
  // after it stay lines of their own.
  auto open = parse_testdisk_output(disk + " 1 P HPFS - NTFS 2048 104447 102400 [open\n 2 P FAT32 104448 106495 2048 [B]\n",
                                    kAnalyzePlan);
  ASSERT_EQ(open.candidates.size(), 1u);
  EXPECT_EQ(open.candidates[0].index, 2u);
}

TEST(TestDiskCandidateLines, FieldsFromSectorSizeAndPlan) {
  auto out = parse_testdisk_output("Sector size:512\n 1 * HPFS - NTFS 64 163 100 [System Reserved]\n",
                                   TestDiskPlan::search());
  ASSERT_EQ(out.candidates.size(), 1u);
  const auto& c = out.candidates[0];
  EXPECT_EQ(c.sector_size, 512u);
  EXPECT_EQ(c.byte_offset, 64u * 512);
  EXPECT_EQ(c.byte_length, 100u * 512);
  EXPECT_EQ(c.description, "HPFS - NTFS");
  EXPECT_EQ(c.confidence, TestDiskConfidence::Medium);
  EXPECT_EQ(c.found_by, TestDiskPass::Search);

  // A product beyond 64 bits leaves the byte fields absent.
  auto huge = parse_testdisk_output("sector size=4096\n P Linux 18446744073709551000 18446744073709551009 10\n",
                                    kListPlan);
  ASSERT_EQ(huge.candidates.size(), 1u);
  EXPECT_FALSE(huge.candidates[0].byte_offset.has_value());
  EXPECT_EQ(huge.candidates[0].byte_length, 40960u);
  EXPECT_EQ(huge.candidates[0].confidence, TestDiskConfidence::Low);
}

// A GPT partition's name stands in brackets before the filesystem label:
// the label is the last group, the description keeps the name.
TEST(TestDiskCandidateLines, GptPartitionNamesStayInTheDescription) {
  struct Case {
    std::string line;
    std::optional<std::string> label;
    std::string description;
  } cases[] = {
      {" 1 P MS Data 2048 104447 102400 [data] [GPTFAT]", "GPTFAT", "MS Data [data]"},
      {" 2 P EFI System 2048 206847 204800 [EFI System Partition] [NO NAME]", "NO NAME",
       "EFI System [EFI System Partition]"},
      {" 3 P Linux filesys. data 10 19 10 [home] [x] [y]", "y", "Linux filesys. data [home] [x]"},
      {" 4 P MS Data 30 39 10 [only]", "only", "MS Data"},
      {" 5 P MS Data 50 59 10", std::nullopt, "MS Data"},
      // Names with brackets of their own.
      {" 1 P MS Data 2048 104447 102400 [Photos [2024]] [PHOTOS]", "PHOTOS", "MS Data [Photos [2024]]"},
      {" 1 P MS Data 2048 104447 102400 [Old] disk] [OLD]", "OLD", "MS Data [Old] disk]"},
      {" 1 P MS Data 2048 104447 102400 [a [b] c] [x [y]]", "x [y]", "MS Data [a [b] c]"},
      {" 1 P MS Data 2048 104447 102400 [7 [b]] [x]", "x", "MS Data [7 [b]]"},
  };
  for (const Case& c : cases) {
    auto out = parse_testdisk_output(c.line + "\n", kListPlan);
    ASSERT_EQ(out.candidates.size(), 1u) << c.line;
    EXPECT_EQ(out.candidates[0].label, c.label) << c.line;
    EXPECT_EQ(out.candidates[0].description, c.description) << c.line;
  }
}

// On a GPT disk the one bracket group of a partition whose file system
// TestDisk did not recognise is the partition's name, never a label.
TEST(TestDiskCandidateLines, LoneGptNameIsNoLabel) {
  const std::string gpt = "Partition table type: EFI GPT\n";
  struct Case {
    std::string text;
    std::optional<std::string> label;
    std::string description;
  } cases[] = {
      {gpt + " 1 P Linux filesys. data 2048 206847 204800 [Holiday Pics]\n", std::nullopt,
       "Linux filesys. data [Holiday Pics]"},
      {gpt + " 1 P MS Data 2048 104447 102400 [data] [GPTFAT]\n", "GPTFAT", "MS Data [data]"},
      {gpt + " 1 P MS Data 10 19 10 [CARD]\n     FAT32, blocksize=512\n", "CARD", "MS Data"},
      {"Partition table type: Intel\n 1 P Linux 10 19 10 [CARD]\n", "CARD", "Linux"},
  };
  for (const Case& c : cases) {
    auto out = parse_testdisk_output(c.text, kListPlan);
    ASSERT_EQ(out.candidates.size(), 1u) << c.text;
    EXPECT_EQ(out.candidates[0].label, c.label) << c.text;
    EXPECT_EQ(out.candidates[0].description, c.description) << c.text;
  }
}

TEST(TestDiskCandidateLines, ContinuationDuplicatesAndNumbers) {
  // An indented line names the filesystem of an unknown candidate just above it.
  auto cont = parse_testdisk_output(" 1 P MS Data 10 19 10\n     FAT32, blocksize=512\n", kListPlan);
  ASSERT_EQ(cont.candidates.size(), 1u);
  EXPECT_EQ(cont.candidates[0].filesystem, TestDiskFilesystem::Fat32);
  EXPECT_EQ(cont.candidates[0].confidence, TestDiskConfidence::Medium);

  // The same indented line after a line without a candidate changes nothing,
  // nor does a second indented line.
  auto none = parse_testdisk_output(" 1 P MS Data 10 19 10\nnothing\n     FAT32\n", kListPlan);
  EXPECT_EQ(none.candidates[0].filesystem, TestDiskFilesystem::Unknown);
  auto second = parse_testdisk_output(" 1 P MS Data 10 19 10\n     blocksize\n     FAT32\n", kListPlan);
  EXPECT_EQ(second.candidates[0].filesystem, TestDiskFilesystem::Unknown);

  // The same start and count twice give one candidate, from the first line;
  // the line after the duplicate follows no candidate.
  auto dup = parse_testdisk_output(" 1 P MS Data 10 19 10 [log]\n 1 P Other 10 19 10 [out]\n     NTFS\n", kListPlan);
  ASSERT_EQ(dup.candidates.size(), 1u);
  EXPECT_EQ(dup.candidates[0].label, "log");
  EXPECT_EQ(dup.candidates[0].filesystem, TestDiskFilesystem::Unknown);

  // A number on two candidates is dropped from both; the others keep theirs.
  auto numbers = parse_testdisk_output(" 2 P Linux 10 19 10\n 2 P Linux 30 39 10\n 3 P Linux 50 59 10\n", kListPlan);
  ASSERT_EQ(numbers.candidates.size(), 3u);
  EXPECT_FALSE(numbers.candidates[0].index.has_value());
  EXPECT_FALSE(numbers.candidates[1].index.has_value());
  EXPECT_EQ(numbers.candidates[2].index, 3u);
}

TEST(TestDiskCandidateLines, StopsAtTheCandidateLimit) {
  std::string text;
  for (std::uint64_t i = 0; i < kTestDiskCandidateLimit + 10; ++i) {
    text += " P Linux " + std::to_string(i * 10) + " " + std::to_string(i * 10 + 9) + " 10\n";
  }
  EXPECT_EQ(parse_testdisk_output(text, kListPlan).candidates.size(), kTestDiskCandidateLimit);
}

TEST(TestDiskGeometry, CylinderHeadSectorLines) {
  const std::string line = " 1 P FAT32 0 32 33 8 73 1 131072\n";
  struct Case {
    std::string name;
    std::string prefix;
    std::optional<std::uint64_t> start;
  } cases[] = {
      {"disk line geometry", "Disk x - 134 MB / 128 MiB - CHS 17 255 63\n", 2048},
      // The table's guess disagrees with the disk line: the disk line decides.
      {"disk line beats table guess", "Disk x - CHS 17 255 63\nGeometry from i386 MBR: head=82 sector=1\n", 2048},
      {"latest disk line", "Disk x - CHS 256 16 32\nDisk x - CHS 17 255 63\n", 2048},
      {"table geometry alone", "Geometry from i386 MBR: head=255 sector=63\n", 2048},
      {"two equal table lines", "Geometry from i386 MBR: head=255 sector=63\ngeometry from x: head=255 sector=63\n", 2048},
      {"two different table lines", "geometry from a: head=255 sector=63\ngeometry from b: head=16 sector=63\n", std::nullopt},
      {"zero heads", "geometry from a: head=0 sector=63\ngeometry from b: head=255 sector=63\n", std::nullopt},
      {"out of range disk line", "Disk x - CHS 17 256 63\n", std::nullopt},
      {"disk line after the partition line", "", std::nullopt},
      {"table guess the line does not fit", "Geometry from i386 MBR: head=16 sector=32\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto out = parse_testdisk_output(c.prefix + line + (c.prefix.empty() ? "Disk x - CHS 17 255 63\n" : ""), kListPlan);
    if (c.start) {
      ASSERT_EQ(out.candidates.size(), 1u) << c.name;
      EXPECT_EQ(out.candidates[0].start_sector, *c.start) << c.name;
      EXPECT_EQ(out.candidates[0].end_sector, 133119u) << c.name;
      EXPECT_TRUE(out.unplaced_lines.empty()) << c.name;
    } else {
      EXPECT_TRUE(out.candidates.empty()) << c.name;
      EXPECT_EQ(out.unplaced_lines, std::vector<std::string>{"1 P FAT32 0 32 33 8 73 1 131072"}) << c.name;
    }
  }
}

// TestDisk cuts a disk line at about 127 characters: on a long image path
// the "- CHS c h s" goes, and on a disk whose table was lost nothing else
// gives the geometry. The deep search's find can then not be placed; the
// run must say so rather than end with an empty list and no word.
TEST(TestDiskGeometry, FindsThatCannotBePlacedAreSaid) {
  const std::string log = fixture("lost-long-path.search.log");
  const std::string find = "1 * FAT32 0 32 33 8 40 32 129024 [LOSTPART]";
  auto parsed = parse_testdisk_output(log, TestDiskPlan::search());
  EXPECT_TRUE(parsed.candidates.empty());
  EXPECT_EQ(parsed.unplaced_lines, std::vector<std::string>{find});

  const LabelledTestDiskCapture captures[] = {{"TestDisk", {log, false}}};
  auto run = interpret_testdisk_output(captures, TestDiskRunStatus::Completed, false, "/srv/card/lost.img",
                                       TestDiskPlan::search());
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->candidates.empty());
  ASSERT_FALSE(run->diagnostics.empty());
  EXPECT_EQ(run->diagnostics.back(), std::string(kUnplacedPartitionLine) + find);

  // The same log with its disk lines whole reads the find.
  std::string whole;
  for (std::string_view line : split_output_lines(log)) {
    whole.append(line);
    if (line.starts_with("Disk /srv/card/")) whole.append(" - 67 MB / 64 MiB - CHS 9 255 63");
    whole.push_back('\n');
  }
  auto placed = parse_testdisk_output(whole, TestDiskPlan::search());
  ASSERT_EQ(placed.candidates.size(), 1u);
  EXPECT_EQ(placed.candidates[0].id, "testdisk:2048:129024");
  EXPECT_EQ(placed.candidates[0].label, "LOSTPART");
  EXPECT_TRUE(placed.unplaced_lines.empty());
}

TEST(TestDiskRealOutput, Captures) {
  using S = TestDiskPartitionStatus;
  using F = TestDiskFilesystem;
  const Expected fat{"testdisk:2048:131072", 1, S::Primary, F::Fat32, "FATPART", 2048, 133119, 131072};
  const Expected ntfs{"testdisk:133120:129024", 2, S::Primary, F::Ntfs, "NTFSPART", 133120, 262143, 129024};
  struct Case {
    std::string file;
    std::optional<TestDiskPartitionTable> table;
    std::vector<Expected> want;
  } cases[] = {
      {"mbr.lu.txt", std::nullopt, {fat, ntfs}},
      {"mbr.analyze.log", TestDiskPartitionTable::Mbr, {fat, ntfs}},
      {"gpt.lu.txt", std::nullopt, {{"testdisk:2048:102400", 1, S::Primary, F::Fat16, "GPTFAT", 2048, 104447, 102400}}},
      // The FAT16 line of the analysis follows the search line, which has no
      // status and so gives no candidate: the partition stays unknown.
      {"gpt.analyze.log", TestDiskPartitionTable::Gpt,
       {{"testdisk:2048:102400", 1, S::Primary, F::Unknown, "GPTFAT", 2048, 104447, 102400}}},
      {"fat.lu.txt", std::nullopt, {{"testdisk:0:16384", std::nullopt, S::Primary, F::Fat12, "TESTVOL", 0, 16383, 16384}}},
      // A table made with 16 heads and 32 sectors: TestDisk's disk line turns to it.
      {"chs16.analyze.log", TestDiskPartitionTable::Mbr,
       {{"testdisk:2048:40960", 1, S::Primary, F::Fat32, std::nullopt, 2048, 43007, 40960},
        {"testdisk:43008:88064", 2, S::Primary, F::Ntfs, std::nullopt, 43008, 131071, 88064}}},
      // No table and no table geometry: the disk line converts the NTFS line.
      {"undelete.log", TestDiskPartitionTable::None,
       {{"testdisk:0:65536", std::nullopt, S::Primary, F::Ntfs, "BARENTFS", 0, 65535, 65536}}},
  };
  for (const Case& c : cases) {
    auto out = parse_testdisk_output(fixture(c.file), kAnalyzePlan);
    EXPECT_EQ(out.sector_size, 512u) << c.file;
    EXPECT_EQ(out.partition_table, c.table) << c.file;
    expect_candidates(out.candidates, c.want, c.file);
    EXPECT_TRUE(out.unplaced_lines.empty()) << c.file << ": " << out.unplaced_lines.front();
  }
}

TEST(TestDiskInterpretation, DiagnosticsTruncationAndPermission) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\r\n\n";
  std::vector<LabelledTestDiskCapture> captures = {
      {"TestDisk", {hundred, false}},
      {"stdout", {fixture("mbr.analyze.stdout"), true}},
      {"stderr", {"", false}},
  };
  auto out = interpret_testdisk_output(captures, TestDiskRunStatus::Completed, false, "/img", kAnalyzePlan);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->capture_truncated);
  ASSERT_GE(out->diagnostics.size(), 41u);
  EXPECT_EQ(out->diagnostics.front(), "TestDisk: line 61");
  EXPECT_EQ(out->diagnostics[39], "TestDisk: line 100");
  for (std::size_t i = 40; i < out->diagnostics.size(); ++i) {
    EXPECT_TRUE(out->diagnostics[i].starts_with("stdout: ")) << out->diagnostics[i];
    EXPECT_EQ(out->diagnostics[i].find('\x1b'), std::string::npos) << out->diagnostics[i];
  }

  struct Case {
    TestDiskRunStatus status;
    bool raw_device;
    bool refused;
  } cases[] = {
      {TestDiskRunStatus::Failed, true, true},
      {TestDiskRunStatus::Failed, false, false},
      {TestDiskRunStatus::Cancelled, true, false},
      {TestDiskRunStatus::Completed, true, false},
  };
  for (std::string_view phrase : {"open: Permission denied", "You MUST BE ROOT", "Access is denied."}) {
    std::vector<LabelledTestDiskCapture> denied = {{"stderr", {std::string(phrase) + "\n", false}}};
    for (const Case& c : cases) {
      auto r = interpret_testdisk_output(denied, c.status, c.raw_device, "/dev/sdz", kListPlan);
      EXPECT_EQ(!r.ok(), c.refused) << phrase;
      if (r.ok()) {
        EXPECT_EQ(r->diagnostics, std::vector<std::string>{"stderr: " + std::string(phrase)});
      } else {
        EXPECT_EQ(r.error(), TestDiskError(TestDiskError::AdministratorRequired{"/dev/sdz"}));
      }
    }
  }
}

TEST(TestDiskOutputText, TerminalLinesBecomePlainText) {
  struct Case {
    std::string in;
    std::string want;  // trimmed
  } cases[] = {
      {"\x1b[?1l\x1b>", ""},
      {"\x1b[6dAnalyse cylinder     8/16: 50%", "Analyse cylinder     8/16: 50%"},
      {"\x1b(B\x1b[mStop\x1b[0;7m", "Stop"},
      {"a\tb\x7f" "c", "a b c"},
      {"caf\xc3\xa9 \x1b", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string cleaned = clean_terminal_line(c.in);
    EXPECT_EQ(std::string(trim_white_space(cleaned)), c.want);
  }
  EXPECT_EQ(cut_characters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  // A real analysis screen ends on a terminal reset; the last line shown is text.
  auto lines = last_display_lines(fixture("mbr.analyze.stdout"), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_NE(lines[0].find("16/16: 100%"), std::string::npos) << lines[0];
}

TEST(TestDiskSyntaxError, FoundOnlyAtTheStartOfALine) {
  std::string line;
  EXPECT_TRUE(testdisk_log_reports_syntax_error(fixture("syntax-error.log"), &line));
  EXPECT_EQ(line, "Syntax error in command line: undelete,allundelete");
  EXPECT_FALSE(testdisk_log_reports_syntax_error(fixture("undelete.log")));
  EXPECT_FALSE(testdisk_log_reports_syntax_error("note: Syntax error in command line: x\n"));
}

}  // namespace
}  // namespace holven::engines

namespace holven::engines {
namespace {

// The undelete log: the listing of deleted files (root, folder and bare
// names, a name with spaces, a blank date), the lines of files TestDisk could
// not create or write, and its final count; folders and other lines are not
// files.
TEST(TestDiskUndeleteLog, ListingFailuresAndCount) {
  const std::string log =
      "Directory /\n"
      "      67 -r--r--r--     0     0      5000 14-Dec-2026 22:12 ./b.bin\n"
      "      68 -r--r--r--     0     0         3  4-Jan-2025 09:05 ./two words .txt\n"
      "      66 -r--r--r--     0     0 1048576000 14-Dec-2026 22:12 /sub/deeper/a.bin\n"
      "      70 -r--r--r--     0     0        12                   orphan.doc\n"
      "      71 dr-xr-xr-x     0     0         0 14-Dec-2026 22:12 /sub\n"
      " 1 P HPFS - NTFS              0  32 33     7 152 17     120000 [LBL]\n"
      "Couldn't create output file ./d/long-name-cut\n"
      "Couldn't create file ./resident.txt\n"
      "Write failed\n"
      "Write failed\r\n"
      "NTFS undelete done (3/6)\n";
  TestDiskUndeleteLog got = parse_testdisk_undelete_log(log);
  ASSERT_EQ(got.listed.size(), 4u);
  const std::pair<std::string, std::uint64_t> want[] = {
      {"./b.bin", 5000}, {"./two words .txt", 3}, {"/sub/deeper/a.bin", 1048576000}, {"orphan.doc", 12}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got.listed[i].path, want[i].first);
    EXPECT_EQ(got.listed[i].size, want[i].second);
  }
  EXPECT_EQ(got.not_created, (std::vector<std::string>{"./d/long-name-cut", "./resident.txt"}));
  EXPECT_EQ(got.write_failures, 2u);
  EXPECT_EQ(got.written, 3u);
  EXPECT_EQ(got.tried, 6u);

  TestDiskUndeleteLog unfinished = parse_testdisk_undelete_log("Files with potentially recoverable content: 2\n");
  EXPECT_TRUE(unfinished.listed.empty());
  EXPECT_FALSE(unfinished.written.has_value());
}

// A name with line breaks runs on over the lines after its own, up to the
// next listed entry, a line the engine logs of its own or the start of a
// listing line cut short; a name the engine could not create runs on only as
// far as a listed name does.
TEST(TestDiskUndeleteLog, NamesWithLineBreaksRunOnToTheNextEntry) {
  const std::string log =
      "Directory /\n"
      "      67 -r--r--r--     0     0      5000 14-Dec-2026 22:12 ./holiday\n"
      "photos.zip\n"
      "      71 dr-xr-xr-x     0     0         0 14-Dec-2026 22:12 /two\n"
      "lines\n"
      "      68 -r--r--r--     0     0         3  4-Jan-2025 09:05 /two\n"
      "lines/a\n"
      "b\n"
      "c.txt\n"
      "      69 -r--r--r--     0     0         7  4-Jan-2025 09:05 ./last\n"
      "name\n"
      "Couldn't create output file ./last\n"
      "name\n"
      "Couldn't create output file ./holiday\n"
      "photos.zip\n"
      "Files with potentially recoverable content: 3\n"
      "NTFS undelete done (2/3)\n";
  TestDiskUndeleteLog got = parse_testdisk_undelete_log(log);
  ASSERT_EQ(got.listed.size(), 3u);
  EXPECT_EQ(got.listed[0].path, "./holiday\nphotos.zip");
  EXPECT_EQ(got.listed[1].path, "/two\nlines/a\nb\nc.txt");
  EXPECT_EQ(got.listed[2].path, "./last\nname");
  EXPECT_EQ(got.not_created, (std::vector<std::string>{"./last\nname", "./holiday\nphotos.zip"}));
  EXPECT_EQ(got.written, 2u);
}

// A log cut while its drive filled ends inside a listing line; the line
// before it is a whole name, and a line the listing never had is no part of
// a name the engine could not create.
TEST(TestDiskUndeleteLog, ALineOfTheLogIsNeverPartOfAName) {
  struct Case {
    const char* log;
    std::vector<std::string> listed;
    std::vector<std::string> not_created;
  };
  const Case cases[] = {
      {"      41 -r--r--r--     0     0     90000 14-Dec-2026 22:12 /Users/Public/Pictures/2/IMG_0042.jpg\n"
       "     113 -r-",
       {"/Users/Public/Pictures/2/IMG_0042.jpg"},
       {}},
      {"      41 -r--r--r--     0     0     90000 14-Dec-2026 22:12 /a/IMG_0042.jpg\n"
       "     113\n",
       {"/a/IMG_0042.jpg"},
       {}},
      {"      41 -r--r--r--     0     0     90000 14-Dec-2026 22:12 /a/b.jpg\n"
       "12345678 -rw\n"
       "      42 -r--r--r--     0     0         5 14-Dec-2026 22:12 /a/c.jpg\n",
       {"/a/b.jpg", "/a/c.jpg"},
       {}},
      {"      41 -r--r--r--     0     0     90000 14-Dec-2026 22:12 /a/b.jpg\n"
       "Couldn't create output file ./a/b.jpg\n"
       "Directory /a/deeper\n",
       {"/a/b.jpg"},
       {"./a/b.jpg"}},
      // A name's own line that reads like numbers stays the name's.
      {"      41 -r--r--r--     0     0     90000 14-Dec-2026 22:12 /a/take\n"
       "2024 and 113.jpg\n",
       {"/a/take\n2024 and 113.jpg"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    TestDiskUndeleteLog got = parse_testdisk_undelete_log(c.log);
    std::vector<std::string> listed;
    for (const auto& file : got.listed) listed.push_back(file.path);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(got.not_created, c.not_created);
  }
}

}  // namespace
}  // namespace holven::engines
