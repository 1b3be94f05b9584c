#include "src/engines/testdisk/output_parsing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "src/core/ascii.h"
#include "src/core/white_space.h"
#include "src/engines/testdisk/output_text.h"

namespace holven::engines {
namespace {

constexpr std::size_t kTextFieldCharacters = 256;
// The most line breaks a label or partition name is read across.
constexpr std::size_t kLabelLineBreaks = 4;

template <class T>
struct WordRow {
  T value;
  std::array<std::string_view, 3> words;  // empty entries unused
};

constexpr std::array<WordRow<TestDiskPartitionTable>, 7> kTableWords = {{
    {TestDiskPartitionTable::Gpt, {"gpt", "efi"}},
    {TestDiskPartitionTable::Mbr, {"i386", "intel", "mbr"}},
    {TestDiskPartitionTable::Apple, {"apple", " mac"}},
    {TestDiskPartitionTable::Sun, {"sun"}},
    {TestDiskPartitionTable::Xbox, {"xbox"}},
    {TestDiskPartitionTable::Humax, {"humax"}},
    {TestDiskPartitionTable::None, {"none", "unpartitioned"}},
}};

// Order matters: exFAT before the FAT sizes, HFS+ before HFS, swap before xfs.
constexpr std::array<WordRow<TestDiskFilesystem>, 15> kFilesystemWords = {{
    {TestDiskFilesystem::ExFat, {"exfat"}},
    {TestDiskFilesystem::Ntfs, {"ntfs"}},
    {TestDiskFilesystem::Fat32, {"fat32"}},
    {TestDiskFilesystem::Fat16, {"fat16"}},
    {TestDiskFilesystem::Fat12, {"fat12"}},
    {TestDiskFilesystem::Ext4, {"ext4"}},
    {TestDiskFilesystem::Ext3, {"ext3"}},
    {TestDiskFilesystem::Ext2, {"ext2"}},
    {TestDiskFilesystem::HfsPlus, {"hfs+", "hfs plus"}},
    {TestDiskFilesystem::Apfs, {"apfs"}},
    {TestDiskFilesystem::Hfs, {"hfs"}},
    {TestDiskFilesystem::Btrfs, {"btrfs"}},
    {TestDiskFilesystem::ReiserFs, {"reiser"}},
    {TestDiskFilesystem::LinuxSwap, {"linux swap", "swap"}},
    {TestDiskFilesystem::Xfs, {"xfs"}},
}};

constexpr std::array<std::string_view, 6> kPermissionPhrases = {
    "permission denied", "access is denied",   "access denied",
    "operation not permitted", "must be root", "administrator privileges"};

template <class T, std::size_t N>
std::optional<T> first_row_contained(const std::array<WordRow<T>, N>& rows, std::string_view lowered) {
  for (const auto& row : rows) {
    for (std::string_view w : row.words) {
      if (!w.empty() && lowered.find(w) != std::string_view::npos) return row.value;
    }
  }
  return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a number; nothing when empty or beyond 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string_view digit_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  return text.substr(0, n);
}

// A token with every "," removed that is one or more ASCII digits below 2^64.
std::optional<std::uint64_t> number_token(std::string_view token) {
  std::string digits;
  for (char c : token) {
    if (c == ',') continue;
    if (!is_ascii_digit(c)) return std::nullopt;
    digits.push_back(c);
  }
  return parse_digits(digits);
}

std::optional<std::uint32_t> sector_size_pass(const std::vector<std::string_view>& lines) {
  static constexpr std::array<std::string_view, 3> kMarkers = {"sector size:", "sector size=", "sectorsize="};
  for (std::string_view line : lines) {
    std::string lowered = ascii_lower(line);
    for (std::string_view marker : kMarkers) {
      std::size_t at = lowered.find(marker);
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(lowered).substr(at + marker.size());
      std::size_t skip = rest.find_first_not_of("\t\n\f\r ");
      rest = skip == std::string_view::npos ? std::string_view() : rest.substr(skip);
      std::optional<std::uint64_t> value = parse_digits(digit_run(rest));
      if (!value || *value > std::numeric_limits<std::uint32_t>::max()) break;  // the line is abandoned
      bool power_of_two = (*value & (*value - 1)) == 0;
      if (*value >= 128 && *value <= 65536 && power_of_two) return static_cast<std::uint32_t>(*value);
    }
  }
  return std::nullopt;
}

std::optional<TestDiskPartitionTable> partition_table_pass(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    std::string lowered = ascii_lower(line);
    if (!contains(lowered, "partition table type") && !contains(lowered, "partition table:") &&
        !contains(lowered, "detected partition table")) {
      continue;
    }
    if (auto kind = first_row_contained(kTableWords, lowered)) return kind;
  }
  return std::nullopt;
}

struct Geometry {
  std::uint64_t heads = 0;
  std::uint64_t sectors = 0;
  bool operator<(const Geometry& o) const { return std::pair(heads, sectors) < std::pair(o.heads, o.sectors); }
};

bool usable_geometry(std::uint64_t heads, std::uint64_t sectors) {
  return heads >= 1 && heads <= 255 && sectors >= 1 && sectors <= 63;
}

// The geometry TestDisk reads from a partition table ("Geometry from i386
// MBR: head=H sector=S"): one distinct pair, else none.
std::optional<Geometry> table_geometry_pass(const std::vector<std::string_view>& lines) {
  std::set<Geometry> seen;
  for (std::string_view line : lines) {
    std::string lowered = ascii_lower(line);
    if (!contains(lowered, "geometry from ")) continue;
    auto value_after = [&](std::string_view key) -> std::optional<std::uint64_t> {
      std::size_t at = lowered.find(key);
      if (at == std::string::npos) return std::nullopt;
      return parse_digits(digit_run(std::string_view(lowered).substr(at + key.size())));
    };
    std::optional<std::uint64_t> heads = value_after("head=");
    std::optional<std::uint64_t> sectors = value_after("sector=");
    if (!heads || !sectors || !usable_geometry(*heads, *sectors)) return std::nullopt;
    seen.insert({*heads, *sectors});
  }
  if (seen.size() != 1) return std::nullopt;
  return *seen.begin();
}

// Whether `at` lies inside a bracket group of `line`: a partition's label
// or name, which may read like anything ("[- CHS 1 2 3]").
bool inside_brackets(std::string_view line, std::size_t at) {
  std::ptrdiff_t depth = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (line[i] == '[') ++depth;
    if (line[i] == ']' && depth > 0) --depth;
  }
  return depth > 0;
}

// The geometry of a disk line ("Disk x - 134 MB / 128 MiB - CHS 17 255 63"),
// the last well-formed "- CHS c h s" of the line outside brackets.
std::optional<Geometry> disk_line_geometry(std::string_view line) {
  std::string lowered = ascii_lower(line);
  std::optional<Geometry> found;
  static constexpr std::string_view kMarker = "- chs ";
  for (std::size_t at = lowered.find(kMarker); at != std::string::npos; at = lowered.find(kMarker, at + 1)) {
    if (inside_brackets(lowered, at)) continue;
    std::string_view rest = std::string_view(lowered).substr(at + kMarker.size());
    std::array<std::uint64_t, 3> values{};
    bool ok = true;
    for (std::uint64_t& v : values) {
      std::size_t skip = rest.find_first_not_of(' ');
      rest = skip == std::string_view::npos ? std::string_view() : rest.substr(skip);
      std::string_view run = digit_run(rest);
      std::optional<std::uint64_t> parsed = parse_digits(run);
      if (!parsed) {
        ok = false;
        break;
      }
      v = *parsed;
      rest.remove_prefix(run.size());
    }
    if (ok && usable_geometry(values[1], values[2])) found = Geometry{values[1], values[2]};
  }
  return found;
}

std::optional<TestDiskPartitionStatus> status_of(std::string_view token) {
  if (token.size() != 1) return std::nullopt;
  switch (token[0]) {
    case '*': return TestDiskPartitionStatus::Bootable;
    case 'P': case 'p': return TestDiskPartitionStatus::Primary;
    case 'L': case 'l': return TestDiskPartitionStatus::Logical;
    case 'E': case 'e': return TestDiskPartitionStatus::Extended;
    case 'D': case 'd': return TestDiskPartitionStatus::Deleted;
    case 'X': case 'x': return TestDiskPartitionStatus::Other;
    default: return std::nullopt;
  }
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// (cylinder × H + head) × S + sector − 1, within 64 bits and the geometry.
std::optional<std::uint64_t> chs_to_sector(std::uint64_t cylinder, std::uint64_t head, std::uint64_t sector,
                                           const Geometry& g) {
  if (head >= g.heads || sector < 1 || sector > g.sectors) return std::nullopt;
  auto track = checked_mul(cylinder, g.heads);
  if (!track) return std::nullopt;
  track = checked_add(*track, head);
  if (!track) return std::nullopt;
  auto first = checked_mul(*track, g.sectors);
  if (!first) return std::nullopt;
  return checked_add(*first, sector - 1);
}

struct Address {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;
};

// `unplaced` is set for a line in cylinders, heads and sectors that no
// geometry places: none is known, or the one known does not fit the line.
std::optional<Address> address_of(std::span<const std::uint64_t> n, const std::optional<Geometry>& geometry,
                                  bool& unplaced) {
  unplaced = n.size() == 7;
  if (n.size() == 3) {
    if (n[2] == 0 || n[1] < n[0] || n[1] - n[0] != n[2] - 1) return std::nullopt;
    return Address{n[0], n[1], n[2]};
  }
  if (n.size() == 7 && geometry) {
    auto start = chs_to_sector(n[0], n[1], n[2], *geometry);
    auto end = chs_to_sector(n[3], n[4], n[5], *geometry);
    if (!start || !end || *end < *start || n[6] == 0 || *end - *start != n[6] - 1) return std::nullopt;
    unplaced = false;
    return Address{*start, *end, n[6]};
  }
  return std::nullopt;
}

bool starts_with(std::string_view s, char c) { return !s.empty() && s.front() == c; }
bool ends_with(std::string_view s, char c) { return !s.empty() && s.back() == c; }

std::string join(std::span<const std::string_view> tokens) {
  std::string out;
  for (std::string_view t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

// The texts inside the bracket groups of `area` (which opens with "[" and
// closes with "]"), in order. Groups are read as balanced brackets, one
// after another, white space between them; where that does not read the
// whole area (a name such as "Old] disk"), the last "] [" parts the names
// from the label, and without one the area is a single group.
std::vector<std::string_view> bracket_groups(std::string_view area) {
  std::vector<std::string_view> balanced;
  std::size_t at = 0;
  while (at < area.size() && area[at] == '[') {
    std::size_t depth = 0;
    std::size_t end = at;
    for (; end < area.size(); ++end) {
      if (area[end] == '[') ++depth;
      if (area[end] == ']' && --depth == 0) break;
    }
    if (end == area.size()) break;
    balanced.push_back(area.substr(at + 1, end - at - 1));
    at = area.find_first_not_of(" \t", end + 1);
    if (at == std::string_view::npos) return balanced;
  }
  const std::size_t parting = area.rfind("] [");
  if (parting == std::string_view::npos) return {area.substr(1, area.size() - 2)};
  return {area.substr(1, parting - 1), area.substr(parting + 3, area.size() - parting - 4)};
}

// What steps 1 to 7 read from one line, before the duplicate check.
struct LineCandidate {
  std::optional<std::uint32_t> index;
  TestDiskPartitionStatus status = TestDiskPartitionStatus::Other;
  Address address;
  std::string type_text;
  std::optional<std::string> label;
  std::string names;  // the bracket groups before the label: a GPT partition's name
};

std::optional<LineCandidate> read_partition_line(std::string_view line, const std::optional<Geometry>& geometry,
                                                 bool& unplaced) {
  std::vector<std::string_view> tokens = split_white_space(line);
  if (tokens.size() < 5) return std::nullopt;
  LineCandidate out;
  std::size_t status_at = 0;
  if (auto n = number_token(tokens[0]); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
    out.index = static_cast<std::uint32_t>(*n);
    status_at = 1;
  }
  std::optional<TestDiskPartitionStatus> status = status_of(tokens[status_at]);
  if (!status || tokens.size() - status_at - 1 < 4) return std::nullopt;
  out.status = *status;

  // The bracket groups close the line: a GPT partition's name, then the
  // filesystem label ("[data] [GPTFAT]"), or the label alone. A name or a
  // label may itself hold brackets and spaces ("[Photos [2024]] [PHOTOS]",
  // "[Backup [2019] A]"), so the groups begin at the first token that opens
  // with "[" right after a number (the end of the address), and are told
  // apart as a whole (bracket_groups).
  const std::size_t first_after_status = status_at + 1;
  std::size_t label_begin = tokens.size();
  std::vector<std::string_view> groups;
  if (ends_with(tokens.back(), ']')) {
    for (std::size_t k = first_after_status + 1; k < tokens.size(); ++k) {
      if (starts_with(tokens[k], '[') && number_token(tokens[k - 1])) {
        label_begin = k;
        break;
      }
    }
    if (label_begin == tokens.size()) return std::nullopt;
    const char* area_end = tokens.back().data() + tokens.back().size();
    groups = bracket_groups(std::string_view(tokens[label_begin].data(),
                                             static_cast<std::size_t>(area_end - tokens[label_begin].data())));
  } else {
    for (std::string_view t : tokens) {
      if (contains(t, "[") || contains(t, "]")) return std::nullopt;
    }
  }

  std::size_t run_begin = label_begin;
  std::vector<std::uint64_t> numbers;
  while (run_begin > first_after_status) {
    auto n = number_token(tokens[run_begin - 1]);
    if (!n) break;
    numbers.insert(numbers.begin(), *n);
    --run_begin;
  }
  out.type_text = join(std::span(tokens).subspan(first_after_status, run_begin - first_after_status));
  const bool typed = !out.type_text.empty() && ascii_lower(out.type_text) != "partition";
  bool chs_unplaced = false;
  auto address = address_of(numbers, geometry, chs_unplaced);
  if (!address || !typed) {
    // A line that is a partition in all but its placement.
    unplaced = typed && chs_unplaced;
    return std::nullopt;
  }
  out.address = *address;

  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    if (!out.names.empty()) out.names.push_back(' ');
    out.names.append("[").append(groups[g]).append("]");
  }
  // The label as TestDisk printed it, spaces at either end included; one of
  // white space alone is none.
  if (!groups.empty() && !trim_white_space(groups.back()).empty()) {
    out.label = std::string(cut_characters(groups.back(), kTextFieldCharacters));
  }
  return out;
}

TestDiskConfidence confidence_for(TestDiskFilesystem fs) {
  return fs == TestDiskFilesystem::Unknown ? TestDiskConfidence::Low : TestDiskConfidence::Medium;
}

}  // namespace

TestDiskFilesystem classify_testdisk_filesystem(std::string_view text) {
  return first_row_contained(kFilesystemWords, ascii_lower(text)).value_or(TestDiskFilesystem::Unknown);
}

TestDiskParsedOutput parse_testdisk_output(std::string_view text, const TestDiskPlan& plan) {
  std::vector<std::string_view> lines = split_output_lines(text);
  TestDiskParsedOutput out;
  out.sector_size = sector_size_pass(lines);
  out.partition_table = partition_table_pass(lines);
  std::optional<Geometry> table_geometry = table_geometry_pass(lines);
  TestDiskPass found_by = testdisk_pass_of(plan);

  std::optional<Geometry> disk_geometry;
  std::set<std::pair<std::uint64_t, std::uint64_t>> taken;
  bool previous_was_candidate = false;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    std::string_view line = lines[at];
    if (out.candidates.size() == kTestDiskCandidateLimit) break;
    if (auto g = disk_line_geometry(line)) disk_geometry = g;
    bool after_candidate = previous_was_candidate;
    previous_was_candidate = false;
    bool unplaced = false;
    const std::optional<Geometry>& geometry = disk_geometry ? disk_geometry : table_geometry;
    std::optional<LineCandidate> read = read_partition_line(line, geometry, unplaced);
    // A label or name with line breaks in it runs on over the next lines:
    // a line whose last bracket group stays open is read again with them,
    // up to a line that is a partition line of its own. TestDisk indents its
    // partition lines; a line of the name does not start that way, and is
    // the name's text whatever it reads like.
    std::string joined(line);
    for (std::size_t more = 1; !read && more <= kLabelLineBreaks && at + more < lines.size() &&
                               inside_brackets(joined, joined.size());
         ++more) {
      bool own_unplaced = false;
      const std::string_view next = lines[at + more];
      const bool indented = !next.empty() && trim_white_space(next).data() != next.data();
      if (indented && (read_partition_line(next, geometry, own_unplaced) || own_unplaced)) break;
      joined.append("\n").append(lines[at + more]);
      bool joined_unplaced = false;
      read = read_partition_line(joined, geometry, joined_unplaced);
      if (read) {
        at += more;
        unplaced = false;
      }
    }
    if (unplaced && out.unplaced_lines.size() < kTestDiskDiagnosticsPerCapture) {
      std::string shown(cut_characters(join(split_white_space(line)), 512));
      if (std::find(out.unplaced_lines.begin(), out.unplaced_lines.end(), shown) == out.unplaced_lines.end()) {
        out.unplaced_lines.push_back(std::move(shown));
      }
    }
    if (!read) {
      // A continuation line ("     FAT32, blocksize=512") names the
      // filesystem of the partition line above it.
      bool indented = !line.empty() && trim_white_space(line).data() != line.data();
      if (after_candidate && indented) {
        TestDiskPartitionCandidate& previous = out.candidates.back();
        TestDiskFilesystem fs = classify_testdisk_filesystem(line);
        if (fs != TestDiskFilesystem::Unknown && previous.filesystem == TestDiskFilesystem::Unknown) {
          previous.filesystem = fs;
          previous.confidence = TestDiskConfidence::Medium;
        }
      }
      continue;
    }
    if (!taken.insert({read->address.start, read->address.count}).second) continue;

    TestDiskPartitionCandidate c;
    c.id = testdisk_candidate_id(read->address.start, read->address.count);
    c.index = read->index;
    c.status = read->status;
    c.filesystem = classify_testdisk_filesystem(read->type_text);
    c.label = std::move(read->label);
    c.start_sector = read->address.start;
    c.end_sector = read->address.end;
    c.sector_count = read->address.count;
    c.sector_size = out.sector_size;
    if (out.sector_size) {
      c.byte_offset = checked_mul(c.start_sector, *out.sector_size);
      c.byte_length = checked_mul(c.sector_count, *out.sector_size);
    }
    c.confidence = confidence_for(c.filesystem);
    c.found_by = found_by;
    c.virtual_only = true;
    std::string described(trim_white_space(read->type_text));
    if (!read->names.empty()) described += " " + read->names;
    c.description = std::string(cut_characters(described, kTextFieldCharacters));
    out.candidates.push_back(std::move(c));
    previous_was_candidate = true;
  }

  name_unlabelled_gpt_partitions(out.candidates, out.partition_table);

  // A partition number seen on more than one candidate names none of them.
  std::map<std::uint32_t, int> uses;
  for (const auto& c : out.candidates) {
    if (c.index) ++uses[*c.index];
  }
  for (auto& c : out.candidates) {
    if (c.index && uses[*c.index] > 1) c.index.reset();
  }
  return out;
}

void name_unlabelled_gpt_partitions(std::vector<TestDiskPartitionCandidate>& candidates,
                                    const std::optional<TestDiskPartitionTable>& table) {
  if (table != TestDiskPartitionTable::Gpt) return;
  for (TestDiskPartitionCandidate& c : candidates) {
    if (c.filesystem != TestDiskFilesystem::Unknown || !c.label || contains(c.description, "[")) continue;
    std::string described = c.description + " [" + *c.label + "]";
    c.description = std::string(cut_characters(described, kTextFieldCharacters));
    c.label.reset();
  }
}

Result<TestDiskInterpretation, TestDiskError> interpret_testdisk_output(std::span<const LabelledTestDiskCapture> captures,
                                                                        TestDiskRunStatus status, bool raw_device,
                                                                        const std::string& source,
                                                                        const TestDiskPlan& plan) {
  TestDiskInterpretation out;
  std::string combined;
  for (const auto& c : captures) {
    combined.append(c.capture.text);
    combined.push_back('\n');
    out.capture_truncated = out.capture_truncated || c.capture.truncated;
    for (std::string& line : last_display_lines(c.capture.text, kTestDiskDiagnosticsPerCapture)) {
      if (!is_engine_screen_furniture(line)) out.diagnostics.push_back(c.label + ": " + line);
    }
  }
  if (status == TestDiskRunStatus::Failed && raw_device) {
    std::string lowered = ascii_lower(combined);
    for (std::string_view phrase : kPermissionPhrases) {
      if (contains(lowered, phrase)) return Err(TestDiskError(TestDiskError::AdministratorRequired{source}));
    }
  }
  TestDiskParsedOutput parsed = parse_testdisk_output(combined, plan);
  out.partition_table = parsed.partition_table;
  out.sector_size = parsed.sector_size;
  out.candidates = std::move(parsed.candidates);
  for (const std::string& line : parsed.unplaced_lines) {
    out.diagnostics.push_back(std::string(kUnplacedPartitionLine) + line);
  }
  return out;
}

namespace {

// "<digits>" then at least one space; the rest after the spaces.
std::optional<std::uint64_t> take_number(std::string_view& rest) {
  std::size_t digits = 0;
  while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
  auto value = parse_digits(rest.substr(0, digits));
  if (!value || digits == rest.size() || rest[digits] != ' ') return std::nullopt;
  rest.remove_prefix(digits);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  return value;
}

// One line of TestDisk's listing of deleted files: the inode right-aligned
// in seven columns, a ten-character mode, owner and group, the size, a
// seventeen-character date ("14-Dec-2026 22:12", or spaces), then the path.
// `folder` tells a folder's line (which names no file) from a file's.
std::optional<TestDiskUndeleteLog::Listed> listed_entry(std::string_view line, bool& folder) {
  std::string_view rest = line.substr(std::min(line.find_first_not_of(' '), line.size()));
  if (!take_number(rest)) return std::nullopt;
  constexpr std::string_view kModeKinds = "-dlcbps";
  if (rest.size() < 11 || kModeKinds.find(rest[0]) == std::string_view::npos || rest[10] != ' ') return std::nullopt;
  for (char c : rest.substr(1, 9)) {
    if (std::string_view("rwxsStT-").find(c) == std::string_view::npos) return std::nullopt;
  }
  folder = rest[0] != '-';  // folders are not written
  rest.remove_prefix(11);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  if (!take_number(rest) || !take_number(rest)) return std::nullopt;
  // After the size: one space, the date in exactly 17 characters (a day
  // below ten starts with a space), one space, the path.
  std::size_t digits = 0;
  while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
  auto size = parse_digits(rest.substr(0, digits));
  if (!size || rest.size() < digits + 1 + 17 + 2 || rest[digits] != ' ' || rest[digits + 18] != ' ') {
    return std::nullopt;
  }
  std::string_view path = rest.substr(digits + 19);
  if (path.empty()) return std::nullopt;
  return TestDiskUndeleteLog::Listed{std::string(path), *size};
}

}  // namespace

namespace {

// The lines an NTFS undelete logs of its own after its listing: none of them
// is the rest of a name.
constexpr std::array<std::string_view, 12> kUndeleteMessages = {
    "Couldn't ", "Write failed", "Read failed", "Close failed", "Truncation", "File has ",
    "Record is in use", "Can't read", "ERROR", "NTFS undelete done", "TestDisk exited", "Files with potentially"};

bool is_undelete_message(std::string_view line) {
  for (std::string_view m : kUndeleteMessages) {
    if (line.starts_with(m)) return true;
  }
  return false;
}

// The start of a line of the listing, whole or cut short (a log cut when its
// drive filled ends inside one): the inode right-aligned in its columns,
// then a space and the mode's kind, as far as the line goes. Such a line is
// the listing's own, never the rest of a name.
bool starts_like_listing(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  std::size_t digits = 0;
  while (spaces + digits < line.size() && is_ascii_digit(line[spaces + digits])) ++digits;
  const std::size_t width = spaces + digits;
  if (digits == 0 || (width != 7 && width != 8 && !(spaces <= 1 && digits >= 7))) return false;
  std::string_view rest = line.substr(spaces + digits);
  if (rest.empty()) return spaces > 0;
  if (rest[0] != ' ') return false;
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  if (std::string_view("-dlcbps").find(rest[0]) == std::string_view::npos) return false;
  for (char c : rest.substr(1, std::min<std::size_t>(rest.size() - 1, 9))) {
    if (std::string_view("rwxsStT-").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Where the engine could not create a file whose name it logged with line
// breaks, the lines after its own are that name's only as far as a listed
// name has them: past that they are other lines of the log.
std::string listed_name_run(std::string_view joined, const std::vector<TestDiskUndeleteLog::Listed>& listed) {
  std::size_t first_break = joined.find('\n');
  if (first_break == std::string_view::npos) return std::string(joined);
  std::size_t keep = first_break;
  for (const auto& file : listed) {
    if (file.path.find('\n') == std::string::npos) continue;
    // The longest run of the joined lines, from the first break on, that a
    // listed name holds as it stands.
    for (std::size_t end = joined.size(); end > keep; end = joined.rfind('\n', end - 1)) {
      if (file.path.find(joined.substr(first_break, end - first_break)) != std::string::npos) {
        keep = end;
        break;
      }
    }
  }
  return std::string(joined.substr(0, keep));
}

}  // namespace

TestDiskUndeleteLog parse_testdisk_undelete_log(std::string_view log) {
  TestDiskUndeleteLog out;
  constexpr std::array<std::string_view, 2> kNotCreated = {"Couldn't create output file ", "Couldn't create file "};
  constexpr std::string_view kDone = "NTFS undelete done (";
  // A name with a line break in it runs on over the next lines: a line after
  // a listed file (or a "Couldn't create" line) that is neither another
  // listed file nor one of the engine's own lines is the rest of that name.
  std::string* open_name = nullptr;
  std::string folder_name;
  for (std::string_view line : split_output_lines(log)) {
    bool folder = false;
    std::optional<TestDiskUndeleteLog::Listed> listed = listed_entry(line, folder);
    if (open_name != nullptr && !line.empty() && !is_undelete_message(line) && !listed &&
        !starts_like_listing(line)) {
      open_name->append("\n").append(line);
      continue;
    }
    open_name = nullptr;
    bool matched = false;
    for (std::string_view prefix : kNotCreated) {
      if (line.starts_with(prefix)) {
        out.not_created.emplace_back(line.substr(prefix.size()));
        open_name = &out.not_created.back();
        matched = true;
      }
    }
    if (matched) continue;
    if (line == "Write failed") {
      ++out.write_failures;
    } else if (line.starts_with(kDone)) {
      std::string_view rest = line.substr(kDone.size());
      std::size_t slash = rest.find('/');
      std::size_t close = rest.find(')');
      if (slash != std::string_view::npos && close != std::string_view::npos && slash < close) {
        out.written = parse_digits(rest.substr(0, slash));
        out.tried = parse_digits(rest.substr(slash + 1, close - slash - 1));
      }
    } else if (listed && folder) {
      folder_name = std::move(listed->path);
      open_name = &folder_name;
    } else if (listed) {
      out.listed.push_back(std::move(*listed));
      open_name = &out.listed.back().path;
    }
  }
  for (std::string& name : out.not_created) name = listed_name_run(name, out.listed);
  return out;
}

bool testdisk_log_reports_syntax_error(std::string_view log, std::string* line) {
  for (std::string_view l : split_output_lines(log)) {
    if (l.starts_with("Syntax error in command line")) {
      if (line) *line = std::string(l);
      return true;
    }
  }
  return false;
}

}  // namespace holven::engines

namespace holven::engines {

TestDiskPass testdisk_pass_of(const TestDiskPlan& plan) {
  switch (plan.kind()) {
    case TestDiskPlanKind::PartitionList: return TestDiskPass::PartitionList;
    case TestDiskPlanKind::Analyze: return TestDiskPass::Analyze;
    case TestDiskPlanKind::Search: return TestDiskPass::Search;
    case TestDiskPlanKind::List: return TestDiskPass::List;
    case TestDiskPlanKind::UndeleteAll: return TestDiskPass::Undelete;
  }
  return TestDiskPass::PartitionList;
}

}  // namespace holven::engines
