/*
 * Replays terminal byte streams on a TerminalScreen and checks the rows of text that remain, then
 * checks the parsers that read a status line, a percentage and a remaining time from such rows.
 * Tables of short inputs cover one step at a time. The last test joins the steps on captured
 * engine output: bytes go through render, and the resulting lines go to search_progress_lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/engines/photorec/progress_lines.h"
#include "src/engines/terminal_screen.h"
#include "tests/photorec/photorec_test_support.h"

namespace holven::engines {
namespace {

using Lines = std::vector<std::string>;

// Each call gets a blank screen, so no text or cursor position passes between table rows. The
// expected lists rely on lines() leaving out blank rows and leading spaces: an x drawn at row 5,
// column 10 comes back as the single line "x".
Lines render(const std::string& bytes) {
  TerminalScreen screen;
  screen.feed(bytes);
  return screen.lines();
}

const std::string E = "\x1b";

TEST(PhotoRecScreen, BytesAndSequencesDrawTheScreen) {
  struct Row {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  std::string wide(300, 'w');
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "r" + std::to_string(i) + "\r\n";
  // The 64 ones fill the parameter limit, and the 9 is the byte that breaks it. The sequence is
  // dropped together with that 9, so the text resumes at x.
  std::string long_sequence = E + "[" + std::string(64, '1') + "9xyz";
  std::vector<Row> rows = {
      {"carriage return", "ab\rc", {"cb"}},
      {"clear all", "top" + E + "[2J", {}},
      {"J without 2 keeps", "top" + E + "[J" + E + "[1J", {"top"}},
      {"position", E + "[5;10Hx", {"x"}},
      {"home", "abc" + E + "[Hz" + E + "[0;0Hy", {"ybc"}},
      {"private mode ignored", "ab" + E + "[?25lc", {"abc"}},
      {"65th parameter byte abandons", long_sequence, {"xyz"}},
      {"right edge overwrites column 255", wide, {std::string(256, 'w')}},
      {"bottom row keeps being written", deep, {}},
      {"tab and backspace", "a\tb\bc", {"a       c"}},
      {"erase to end, to start, whole row", "abcdef" + E + "[3D" + E + "[K\r\n123456" + E + "[4G" + E + "[1K\r\nxyz" +
                                                E + "[2K",
       {"abc", "56"}},
      {"moves clamp at the edges", E + "[99Aa" + E + "[99Db" + E + "[3Bc" + E + "[2Cd" + E + "[2de", {"b", "e", "c  d"}},
      {"reverse index", "\n\n" + E + "Mx" + E + "Zy", {"xy"}},
      {"G with parameter 0 is column 0", "abc" + E + "[0Gz", {"zbc"}},
      {"H with a plus and an oversized column", "abc" + E + "[+1;99999999999999999999Hq", {"qbc"}},
      {"control and high bytes ignored", std::string("a\x01\x7f\xc3\xa9") + "b", {"ab"}},
  };
  for (const Row& row : rows) {
    Lines got = render(row.bytes);
    // There are 64 rows and a line feed on the last one does not scroll, so r0 stays on top while
    // r63 to r69 overwrite each other at the bottom.
    if (std::string(row.name) == "bottom row keeps being written") {
      ASSERT_EQ(got.size(), 64u);
      EXPECT_EQ(got.front(), "r0");
      EXPECT_EQ(got.back(), "r69");  // rows 63..69 all landed on the last row; short ones leave tails
      continue;
    }
    EXPECT_EQ(got, row.lines) << row.name;
  }
  TerminalScreen screen;
  screen.feed(E + "[5;10H");
  EXPECT_EQ(screen.row(), 4u);
  EXPECT_EQ(screen.column(), 9u);
}

TEST(PhotoRecScreen, PercentOfALine) {
  struct Row {
    const char* line;
    std::optional<float> percent;
  };
  // A percentage must lie within 0 to 100: 150% is passed over and 37/200 gives 18.5. A percent
  // sign without a readable number yields nothing, even with 1/2 after it. Fractions with a zero
  // divisor or above one are skipped, so 2/4 decides.
  std::vector<Row> rows = {
      {"done 12.5%", 12.5f},
      {"Pass 1 - Reading sector 37/200", 18.5f},
      {"150% then 37/200", 18.5f},
      {"at 123/456, ok", 123.0f * 100 / 456},
      {"[37/200]", 18.5f},
      {"1/2/3", std::nullopt},
      {"%", std::nullopt},
      {"x% but 1/2", std::nullopt},
      {"1.2.3%", std::nullopt},
      {"5/0 and 6/3 and 2/4", 50.0f},
      {"100%", 100.0f},
      {"0/10", 0.0f},
      {"no figures", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(line_progress_percent(row.line), row.percent) << row.line;
}

TEST(PhotoRecScreen, DurationsOfTheEstimate) {
  struct Row {
    const char* run;
    std::optional<std::uint64_t> ms;
  };
  // A bare number at the end counts as the unit below the last one: 0h12m34 is 754 seconds. In
  // 1m5s7 the 7 replaces the 5, giving 67 seconds. Units must descend without repeats, and 60
  // minutes or seconds is refused. The last value still fits 64 bits as seconds
  // (18446744073709551600) but overflows as milliseconds.
  std::vector<Row> rows = {
      {"0h12m34", 754000},  {"2h", 7200000},   {"45s", 45000},          {"45", std::nullopt},
      {"1h60m", std::nullopt}, {"0h00m08", 8000}, {"1m5s7", 67000},      {"5s1h", std::nullopt},
      {"1h2h", std::nullopt},  {"h", std::nullopt}, {"", std::nullopt},    {"0m60", std::nullopt},
      {"99999999999999999999h", std::nullopt},   {"5124095576030431h", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(read_duration_ms(row.run), row.ms) << row.run;
}

TEST(PhotoRecScreen, TheLowestLinesGiveTheFigures) {
  struct Row {
    const char* name;
    Lines lines;
    std::optional<std::string> status;
    std::optional<float> percent;
    std::optional<std::uint64_t> estimate;
  };
  // The three figures are searched for independently, each from the bottom up, so status and
  // percentage may come from different lines. A lower estimate that cannot be read does not hide a
  // readable one above it, hence 8000 in the last row.
  std::vector<Row> rows = {
      {"sector line above the estimate",
       {"Pass 1 - Reading sector 1000/4000", "Elapsed time 0h00m10s - Estimated time to completion 0h00m30"},
       "Pass 1 - Reading sector 1000/4000", 25.0f, 30000},
      {"the lower percentage wins", {"Reading sector 10/100", "50% done"}, "Reading sector 10/100", 50.0f, {}},
      {"pass needs a figure", {"Pass 2", "Nothing"}, {}, {}, {}},
      {"pass with a percentage", {"pass 3: 7%"}, "pass 3: 7%", 7.0f, {}},
      {"upper-case unit ends the run", {"Estimated time to completion 1H"}, {}, {}, {}},
      {"unreadable estimate leaves none", {"Estimated time to completion 0h00m08", "estimated time to completion 45"},
       {}, {}, 8000},
  };
  for (const Row& row : rows) {
    ProgressLineValues found = search_progress_lines(row.lines);
    EXPECT_EQ(found.status_line, row.status) << row.name;
    EXPECT_EQ(found.percent, row.percent) << row.name;
    EXPECT_EQ(found.estimated_remaining_ms, row.estimate) << row.name;
  }
  std::string long_line = "Reading sector " + std::string(600, 'x');
  EXPECT_EQ(search_progress_lines({long_line}).status_line, long_line.substr(0, 512));
}

TEST(PhotoRecScreen, RealCapturesRenderTheirFrames) {
  // The last frame of a run clears the screen; the frame before it holds
  // the final figures.
  std::string capture = photorec_test::fixture("filler1g.stdout.log");
  // Cutting just before the last home-and-clear pair keeps the final drawn frame; the uncut
  // capture renders to no lines at all, as checked further down.
  std::size_t last_clear = capture.rfind(E + "[H" + E + "[2J");
  ASSERT_NE(last_clear, std::string::npos);
  ProgressLineValues frame = search_progress_lines(render(capture.substr(0, last_clear)));
  ASSERT_TRUE(frame.status_line.has_value());
  EXPECT_TRUE(frame.status_line->starts_with("Pass 2 - Reading sector")) << *frame.status_line;
  EXPECT_TRUE(frame.status_line->ends_with("/2097152, 20000 files found")) << *frame.status_line;
  ASSERT_TRUE(frame.percent.has_value());
  EXPECT_NEAR(*frame.percent, 394584.0 * 100 / 2097152, 0.001);
  EXPECT_EQ(frame.estimated_remaining_ms, 8000u);
  EXPECT_EQ(render(capture), Lines{});

  Lines refused = render(photorec_test::fixture("unknown_family.stdout.log"));
  ASSERT_FALSE(refused.empty());
  EXPECT_TRUE(refused.back().starts_with("PhotoRec syntax error: nosuchfamily")) << refused.back();
  EXPECT_FALSE(search_progress_lines(refused).status_line.has_value());
}

}  // namespace
}  // namespace holven::engines
