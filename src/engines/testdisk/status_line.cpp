#include "src/engines/testdisk/status_line.h"

#include <algorithm>
#include <charconv>

#include "src/core/ascii.h"
#include "src/core/saturating.h"
#include "src/core/size_text.h"
#include "src/core/white_space.h"
#include "src/engines/testdisk/output_parsing.h"
#include "src/engines/testdisk/output_text.h"

namespace holven::engines {
namespace {

constexpr std::string_view kReadingTable = "Reading the partition table…";
constexpr std::string_view kLookingForFiles = "Looking for deleted files…";
constexpr std::string_view kFilesCounted = "Files with potentially recoverable content: ";
constexpr std::size_t kNamedFinds = 3;

std::optional<std::uint64_t> whole_number(std::string_view token) {
  std::uint64_t value = 0;
  if (token.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// "Analyse cylinder   41/130: 31%": the cylinder reached and the percentage.
struct SearchFigure {
  std::uint64_t cylinder = 0;
  std::uint64_t percent = 0;
};

std::optional<SearchFigure> search_figure(std::string_view row) {
  std::vector<std::string_view> tokens = split_white_space(row);
  if (tokens.size() < 3 || tokens.front() != "Analyse") return std::nullopt;
  std::string_view place = tokens[tokens.size() - 2];
  std::string_view share = tokens.back();
  if (!place.ends_with(':') || !share.ends_with('%')) return std::nullopt;
  place.remove_suffix(1);
  share.remove_suffix(1);
  std::size_t slash = place.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto cylinder = whole_number(place.substr(0, slash));
  auto total = whole_number(place.substr(slash + 1));
  auto percent = whole_number(share);
  if (!cylinder || !total || !percent) return std::nullopt;
  return SearchFigure{*cylinder, std::min<std::uint64_t>(*percent, 100)};
}

// A partition as TestDisk lists it: its type ("HPFS - NTFS", "FAT32", "MS
// Data"), then its place (start and end in cylinders, heads and sectors, or
// in sectors) with its size in sectors last, then its name and label in
// brackets. A listing puts the partition's number and status first.
struct ListedPartition {
  std::string type;
  std::uint64_t sectors = 0;
  std::string key;  // the row as read, to tell one partition from another
};

std::optional<ListedPartition> listed_partition(std::string_view row) {
  std::vector<std::string_view> tokens = split_white_space(row);
  std::size_t first = 0;
  if (first < tokens.size() && whole_number(tokens[first])) ++first;
  if (first + 1 < tokens.size() && tokens[first].size() == 1) {
    // An extended partition ("E") holds others, not a file system.
    if (tokens[first] == "E" || tokens[first] == "e") return std::nullopt;
    if (std::string_view("*PpLlDdXx").find(tokens[first][0]) != std::string_view::npos) ++first;
  }
  std::size_t end = tokens.size();
  for (std::size_t k = first + 1; k < tokens.size(); ++k) {
    if (tokens[k].starts_with('[') && whole_number(tokens[k - 1])) {
      end = k;
      break;
    }
  }
  std::size_t numbers = 0;
  while (numbers < end - first && whole_number(tokens[end - 1 - numbers])) ++numbers;
  if (numbers != 3 && numbers != 7) return std::nullopt;
  const std::size_t type_end = end - numbers;
  if (type_end <= first) return std::nullopt;
  std::string type;
  for (std::size_t k = first; k < type_end; ++k) {
    if (!type.empty()) type.push_back(' ');
    type.append(tokens[k]);
  }
  // The disk's own line ("Disk x - 1073 MB / 1024 MiB - CHS 131 255 63") and
  // the engine's notes ("check_FAT: ...") are not partitions.
  if (type.starts_with("Disk ") || type.find(':') != std::string::npos ||
      std::none_of(type.begin(), type.end(), is_ascii_letter)) {
    return std::nullopt;
  }
  return ListedPartition{type, *whole_number(tokens[end - 1]), std::string(row)};
}

}  // namespace

std::string TestDiskStatusLine::found_text(const std::vector<std::string>& rows) const {
  struct Found {
    ListedPartition partition;
    TestDiskFilesystem filesystem;
  };
  std::vector<Found> found;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    auto partition = listed_partition(rows[at]);
    if (!partition) continue;
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.partition.key == partition->key; })) {
      continue;
    }
    TestDiskFilesystem filesystem = classify_testdisk_filesystem(partition->type);
    // A listing names a partition's file system on the line below it
    // ("MS Data ...", then "FAT16, blocksize=2048").
    if (filesystem == TestDiskFilesystem::Unknown && at + 1 < rows.size() &&
        rows[at + 1].find(", blocksize=") != std::string::npos) {
      filesystem = classify_testdisk_filesystem(rows[at + 1]);
    }
    found.push_back(Found{std::move(*partition), filesystem});
  }
  if (found.empty()) return std::string();
  if (found.size() > kNamedFinds) return std::to_string(found.size()) + " partitions";
  std::string text;
  for (const Found& f : found) {
    if (!text.empty()) text.append("; ");
    text.append(f.filesystem == TestDiskFilesystem::Unknown ? std::string("a partition")
                                                            : std::string(display_name(f.filesystem)));
    const std::uint64_t sectors = f.partition.sectors;
    if (sector_size_ && *sector_size_ > 0 && sectors <= kMaxU64 / *sector_size_) {
      text.append(", ").append(decimal_size_text(sectors * *sector_size_));
    }
  }
  return text;
}

bool TestDiskStatusLine::read_screen(const std::vector<std::string>& rows, std::uint64_t number) {
  std::optional<SearchFigure> figure;
  for (const std::string& row : rows) {
    if (auto f = search_figure(row)) figure = f;
  }
  const std::string found = found_text(rows);
  if (!figure) {
    // Before the first sweep what the table lists is found; between two
    // sweeps the line stays as it was.
    if (!found.empty() && !last_cylinder_) said_ = "Found: " + found;
    return !found.empty();
  }
  // A thorough search sweeps the disk twice, each sweep on a screen of its
  // own, its figure starting again.
  if (plan_ == TestDiskPlanKind::Search && last_cylinder_ &&
      (figure->cylinder < *last_cylinder_ || number != figure_screen_)) {
    deeper_ = true;
  }
  last_cylinder_ = figure->cylinder;
  figure_screen_ = number;
  std::string text = std::string(deeper_ ? "Searching deeper: " : "Searching: ") + std::to_string(figure->percent) + " %";
  if (!found.empty()) text.append("; found ").append(found);
  said_ = std::move(text);
  return true;
}

std::string TestDiskStatusLine::from_screen(TerminalScreen& screen) {
  // Each screen erased since the last poll is read as it stood last, so no
  // sweep goes unseen however far apart the polls.
  for (const TerminalScreen::ErasedScreen& erased : screen.take_erased()) read_screen(erased.lines, erased.number);
  // A row being drawn may show a redraw in part ("29%" between "19%" and
  // "20%", "HPFS - NTFS 0 32 33" of a row that goes on to its size): it is
  // read once the engine has moved on, and so is a row the cursor is on.
  bool redrawing = false;
  std::vector<std::string> settled;
  for (std::size_t at = 0; at < TerminalScreen::kRows; ++at) {
    std::string row = screen.line(at);
    if (row.empty()) continue;
    const bool figure = search_figure(row).has_value();
    if (screen.drawing(at)) {
      redrawing = redrawing || figure;
    } else if (at != screen.row() || figure) {
      // The figure's row is whole once the cursor rests after its "%".
      settled.push_back(std::move(row));
    }
  }
  if (!(redrawing && said_)) read_screen(settled, screen.erasures());
  return said_.value_or(std::string(kReadingTable));
}

std::string TestDiskStatusLine::from_listing(std::string_view output) {
  // The line being written is read once it ends.
  output = output.substr(0, output.rfind('\n') == std::string_view::npos ? 0 : output.rfind('\n') + 1);
  std::vector<std::string> rows;
  for (std::string_view line : split_output_lines(output)) rows.emplace_back(trim_white_space(clean_terminal_line(line)));
  const std::string found = found_text(rows);
  return found.empty() ? std::string(kReadingTable) : "Found: " + found;
}

std::string TestDiskStatusLine::from_undelete_log(std::string_view more) {
  log_line_.append(more);
  std::size_t end = 0;
  for (std::size_t feed = log_line_.find('\n'); feed != std::string::npos; feed = log_line_.find('\n', end)) {
    std::string_view line = std::string_view(log_line_).substr(end, feed - end);
    if (line.starts_with(kFilesCounted)) {
      if (auto n = whole_number(trim_white_space(line.substr(kFilesCounted.size())))) files_ = n;
    }
    end = feed + 1;
  }
  log_line_.erase(0, end);
  // A line never ends in a log that is not TestDisk's: it is not kept whole.
  if (log_line_.size() > 4096) log_line_.clear();
  if (!files_) return std::string(kLookingForFiles);
  if (*files_ == 0) return "Found no deleted files";
  return *files_ == 1 ? std::string("Undeleting 1 file…") : "Undeleting " + std::to_string(*files_) + " files…";
}

}  // namespace holven::engines
