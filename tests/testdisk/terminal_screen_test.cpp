#include "src/engines/terminal_screen.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "tests/testdisk/fixture_text.h"

namespace holven::engines {
namespace {

// A thorough search redraws only the digits that change ("40%" at one
// column, then "1%" one column on): fed as it was written, each state of the
// screen's search row holds the engine's whole figure: the share of the
// image's 2,097,152 sectors before its cylinder (16,065 sectors each), which
// never falls within a pass.
TEST(TerminalScreen, AThoroughSearchsRedrawsReadAsTheEnginesWholePercentage) {
  const std::string stream = fixture("blank.search.stdout");
  const std::regex row(R"(Analyse cylinder +(\d+)/130: (\d+)%)");
  TerminalScreen screen;
  std::vector<std::vector<int>> passes;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    screen.feed(std::string_view(stream).substr(at, 1));
    if (stream[at] != '%') continue;  // a redraw ends on its percent sign
    auto latest = screen.latest_row();
    ASSERT_TRUE(latest.has_value()) << "at byte " << at;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*latest, m, row)) << *latest;
    int cylinder = std::stoi(m[1]);
    int percent = std::stoi(m[2]);
    EXPECT_EQ(percent, cylinder * 16'065 * 100 / 2'097'152) << *latest;
    if (cylinder == 1) passes.emplace_back();
    ASSERT_FALSE(passes.empty());
    if (!passes.back().empty()) {
      EXPECT_GE(percent, passes.back().back()) << *latest;
    }
    passes.back().push_back(percent);
  }
  ASSERT_EQ(passes.size(), 2u) << "the analysis and the search each draw the row";
  for (const auto& pass : passes) {
    EXPECT_GE(pass.size(), 90u);
    EXPECT_EQ(pass.back(), 99);
  }

  // Fed at once, or in cuts through escape sequences, the screen is the same.
  TerminalScreen whole;
  whole.feed(stream);
  EXPECT_EQ(whole.latest_row(), screen.latest_row());
  for (std::size_t cut : {2u, 3u, 7u, 4096u}) {
    TerminalScreen pieces;
    for (std::size_t at = 0; at < stream.size(); at += cut) pieces.feed(std::string_view(stream).substr(at, cut));
    EXPECT_EQ(pieces.latest_row(), whole.latest_row()) << cut;
  }
}

TEST(TerminalScreen, TheLatestRowOfPlainTextAndOfAScreenEndedByAnErase) {
  struct Case {
    const char* stream;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"\x1b[?25l\x1b[H", std::nullopt},
      {"one\rtwo\r\n\n  \n", "two"},  // blanks written over a row are no news
      {"first\r\nsecond\r\n", "second"},
      {"\x1b[6dAnalyse  9%\x1b[6;10H10%", "Analyse  10%"},  // at the column the engine chose
      {"\x1b[2;1Habcdef\x1b[2;4H\x1b[K", "abc"},
      // A screen erased on exit keeps the row it showed last.
      {"\x1b[6;1H16/16: 100%\x1b[H\x1b[2J\x1b[24d\x1b[K", "16/16: 100%"},
      {"\x1b[2J\x1b[1;1Hold\x1b[2J\x1b[5;1Hnew", "new"},
      {"\x1b[1;600Hpast the edge\x1b[9999;1Hand the bottom", "and the bottom"},
  };
  for (const Case& c : cases) {
    TerminalScreen screen;
    screen.feed(c.stream);
    EXPECT_EQ(screen.latest_row(), c.want) << c.stream;
  }
}

}  // namespace
}  // namespace holven::engines
