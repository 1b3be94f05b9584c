// TestDiskStatusLine: what a running TestDisk is doing, said in a person's
// words, for the status line of an analysis or an undelete. It is read from
// the whole of what TestDisk shows, never from one piece of it: the engine
// redraws a figure a digit at a time, leaves its disk line ("Disk
// /proc/self/fd/7 - 536 MB / 512 MiB - CHS 65 255 63"), its key help and its
// warnings on the screen, and names what it finds in cylinders and sectors.
// None of that is shown; what is said is one of:
//
//   "Reading the partition table…"        before a search draws its figure
//   "Searching: 25 %"                     an analysis, or a thorough one's first sweep
//   "Searching deeper: 25 %"              the second sweep of a thorough search
//   "Searching: 25 %; found NTFS, 133 MB" with what the screen lists as found
//   "Found: NTFS, 133 MB; FAT32, 67.1 MB" a partition listing
//   "Looking for deleted files…"          an undelete before its log counts them
//   "Undeleting 120 files…"               an undelete once it has
//
// Found partitions are named by file system and size (three at most, then a
// count); a size is said only where the sector size is known (an image:
// TestDisk reads image files in 512-byte sectors). A screen between two
// sweeps, which shows no figure, keeps the line said before it. A thorough
// search's second sweep is told by its figure starting again, or by a
// figure on a screen drawn anew after one that had a figure.
//
// A plain value fed by one poller; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engines/terminal_screen.h"
#include "src/engines/testdisk/run_result.h"

namespace holven::engines {

class TestDiskStatusLine {
 public:
  // `sector_size`: bytes per sector of what TestDisk reads, when known.
  TestDiskStatusLine(TestDiskPlanKind plan, std::optional<std::uint32_t> sector_size)
      : plan_(plan), sector_size_(sector_size) {}

  // The line for an analysis or a search, from TestDisk's screen as it
  // stands now and the screens it erased since the last call (taken from it).
  std::string from_screen(TerminalScreen& screen);
  // The line for a partition listing, from its plain output so far.
  std::string from_listing(std::string_view output);
  // The line for an undelete, given the next piece of its log (any cut).
  std::string from_undelete_log(std::string_view more);
  // Whether the undelete's log has said how many files it undeletes (no
  // more of it is needed).
  bool counted_files() const { return files_.has_value(); }

 private:
  std::string found_text(const std::vector<std::string>& rows) const;
  // Reads one screen's settled rows (`number`: which screen it is); false
  // when it shows neither a figure nor a partition.
  bool read_screen(const std::vector<std::string>& rows, std::uint64_t number);

  TestDiskPlanKind plan_;
  std::optional<std::uint32_t> sector_size_;
  std::optional<std::uint64_t> last_cylinder_;
  std::uint64_t figure_screen_ = 0;  // the number of the screen a figure was last seen on
  bool deeper_ = false;
  std::optional<std::string> said_;
  std::string log_line_;  // the log's unfinished last line
  std::optional<std::uint64_t> files_;
};

}  // namespace holven::engines
