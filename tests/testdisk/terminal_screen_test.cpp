#include "src/engines/terminal_screen.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "tests/testdisk/fixture_text.h"

namespace holven::engines {
namespace {

// A thorough search redraws only the digits that change ("40%" at one
// column, then "1%" one column on): fed as it was written, each state of the
// screen's search row holds the engine's whole figure once its redraw is
// drawn (the cursor past its "%"): the share of the image's 2,097,152
// sectors before its cylinder (16,065 sectors each), which never falls
// within a pass. Halfway through a redraw ("41%" going to "50%" shows "51%"
// once its "5" is written) the row is said to be drawing.
TEST(TerminalScreen, AThoroughSearchsRedrawsReadAsTheEnginesWholePercentage) {
  const std::string stream = fixture("blank.search.stdout");
  const std::regex row(R"(Analyse cylinder +(\d+)/130: (\d+)%)");
  constexpr std::size_t kSearchRow = 5;
  TerminalScreen screen;
  std::vector<std::vector<int>> passes;
  std::size_t partial = 0;
  for (std::size_t at = 0; at < stream.size(); ++at) {
    screen.feed(std::string_view(stream).substr(at, 1));
    const std::string line = screen.line(kSearchRow);
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    int cylinder = std::stoi(m[1]);
    int percent = std::stoi(m[2]);
    const bool whole = percent == cylinder * 16'065 * 100 / 2'097'152 ||
                       percent == (cylinder - 1) * 16'065 * 100 / 2'097'152;  // its "%" not yet redrawn
    if (screen.drawing(kSearchRow)) {
      if (!whole) ++partial;
      continue;
    }
    ASSERT_TRUE(whole) << line << " at byte " << at;
    if (stream[at] != '%') continue;
    if (cylinder == 1) passes.emplace_back();
    ASSERT_FALSE(passes.empty());
    if (!passes.back().empty()) {
      EXPECT_GE(percent, passes.back().back()) << line;
    }
    passes.back().push_back(percent);
  }
  EXPECT_GT(partial, 0u) << "no redraw was ever seen half done";
  ASSERT_EQ(passes.size(), 2u) << "the analysis and the search each draw the row";
  for (const auto& pass : passes) {
    EXPECT_GE(pass.size(), 90u);
    EXPECT_EQ(pass.back(), 99);
  }

  // Fed at once, or in cuts through escape sequences, the screen is the same.
  TerminalScreen whole;
  whole.feed(stream);
  for (std::size_t cut : {2u, 3u, 7u, 4096u}) {
    TerminalScreen pieces;
    for (std::size_t at = 0; at < stream.size(); at += cut) pieces.feed(std::string_view(stream).substr(at, cut));
    EXPECT_EQ(pieces.lines(), whole.lines()) << cut;
    EXPECT_EQ(pieces.erasures(), whole.erasures()) << cut;
    std::vector<std::vector<std::string>> a, b;
    for (auto& e : pieces.take_erased()) a.push_back(e.lines);
    for (auto& e : TerminalScreen(whole).take_erased()) b.push_back(e.lines);
    EXPECT_EQ(a, b) << cut;
  }
}

TEST(TerminalScreen, RowsWhatIsBeingDrawnAndWhatAnEraseTookAway) {
  struct Case {
    const char* stream;
    std::vector<std::string> lines;
    bool drawing;  // the cursor's row
    std::vector<std::vector<std::string>> erased;
  } cases[] = {
      {"", {}, false, {}},
      {"\x1b[?25l\x1b[H", {}, false, {}},
      {"one\rtwo\r\n\n  \n", {"two"}, false, {}},
      {"first\r\nsecond\r\n", {"first", "second"}, false, {}},
      {"\x1b[6dAnalyse  9%\x1b[6;10H10%", {"Analyse  10%"}, false, {}},  // at the column the engine chose
      {"\x1b[6dAnalyse 19%\x1b[6;9H2", {"Analyse 29%"}, true, {}},        // a redraw half done
      {"\x1b[2;1Habcdef\x1b[2;4H\x1b[K", {"abc"}, false, {}},
      // A screen erased on exit keeps what it showed until asked.
      {"\x1b[6;1H16/16: 100%\x1b[H\x1b[2J\x1b[24d\x1b[K", {}, false, {{"16/16: 100%"}}},
      {"\x1b[2J\x1b[1;1Hold\x1b[2J\x1b[5;1Hnew", {"new"}, false, {{"old"}}},
      {"\x1b[1;600Hpast the edge\x1b[9999;1Hand the bottom", {"e", "and the bottom"}, false, {}},
  };
  for (const Case& c : cases) {
    TerminalScreen screen;
    screen.feed(c.stream);
    EXPECT_EQ(screen.lines(), c.lines) << c.stream;
    EXPECT_EQ(screen.drawing(screen.row()), c.drawing) << c.stream;
    std::vector<std::vector<std::string>> erased;
    for (auto& e : screen.take_erased()) erased.push_back(e.lines);
    EXPECT_EQ(erased, c.erased) << c.stream;
    EXPECT_TRUE(screen.take_erased().empty()) << "taken once";
  }
}

}  // namespace
}  // namespace holven::engines
