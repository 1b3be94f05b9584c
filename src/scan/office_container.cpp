/*
 * Grades how well a file with an Office extension holds up as a ZIP package, collecting the
 * reasons as evidence texts on the way. The checks run in order: leading signature, central
 * directory found from the end of the file, then the sniffed package type against the extension. A
 * missing signature or an inconsistent directory ends the grading at Low, while a directory that
 * merely could not be checked lets it go on. The best grade given here is Medium.
 */
#include "src/scan/office_container.h"

#include <algorithm>
#include <array>
#include <optional>

#include "src/checkpoints/checkpoint_sniffer.h"
#include "src/formats/bounded_read.h"

namespace holven::scan {
namespace {

using checkpoints::SniffedContent;
using Bytes = std::span<const std::uint8_t>;

// The end record's fixed part; its comment of up to 65,535 bytes follows.
constexpr std::uint64_t kEndRecordBytes = 22;
// A directory header's fixed part, before its name, extra field and comment.
constexpr std::uint64_t kHeaderBytes = 46;

// Neither reader checks bounds: the caller must know that two bytes (le16) or four (le32) exist
// from `at` on.
std::uint32_t le16(Bytes b, std::uint64_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t le32(Bytes b, std::uint64_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

bool has_signature(Bytes b, std::uint64_t at, std::uint8_t third, std::uint8_t fourth) {
  return b[at] == 0x50 && b[at + 1] == 0x4b && b[at + 2] == third && b[at + 3] == fourth;
}

// The end record whose comment runs exactly to the end of the tail.
std::optional<std::uint64_t> find_end_record(Bytes tail) {
  // REQUIRES: a tail of at least 22 bytes, else the subtraction wraps. The search runs backwards
  // from the last place a record fits. In a 30-byte tail it starts at p = 8, where the comment
  // length must be 0; at p = 3 it must be 5. The length test rejects signature bytes that merely
  // occur inside a comment or in file data.
  for (std::uint64_t p = tail.size() - kEndRecordBytes + 1; p-- > 0;) {
    if (has_signature(tail, p, 0x05, 0x06) && le16(tail, p + 20) == tail.size() - p - kEndRecordBytes) return p;
  }
  return std::nullopt;
}

// Walks the central directory: consecutive 46-byte headers with their
// variable parts, ending exactly at the directory's end.
CentralDirectoryCheck walk_directory(Bytes directory, std::uint32_t entries) {
  std::uint64_t pos = 0;
  std::uint64_t seen = 0;
  while (pos < directory.size()) {
    // The length test comes first so that the signature and the three length fields are read
    // inside the directory.
    if (directory.size() - pos < kHeaderBytes || !has_signature(directory, pos, 0x01, 0x02)) {
      return CentralDirectoryCheck::Inconsistent;
    }
    // Adds the name, extra field and comment lengths: a header with an 8-byte name and nothing
    // else takes 54 bytes. Every step is at least 46 bytes, so the walk ends.
    pos += kHeaderBytes + le16(directory, pos + 28) + le16(directory, pos + 30) + le16(directory, pos + 32);
    if (pos > directory.size()) return CentralDirectoryCheck::Inconsistent;
    ++seen;
  }
  return seen == entries ? CentralDirectoryCheck::Closes : CentralDirectoryCheck::Inconsistent;
}

bool is_word(std::string_view e) { return e == "docx" || e == "docm" || e == "dotx" || e == "dotm"; }
bool is_spreadsheet(std::string_view e) {
  return e == "xlsx" || e == "xlsm" || e == "xlsb" || e == "xltx" || e == "xltm" || e == "xlam";
}
bool is_presentation(std::string_view e) {
  static constexpr std::array<std::string_view, 9> kNames = {"pptx", "pptm", "potx", "potm", "ppsx",
                                                             "ppsm", "ppam", "sldx", "sldm"};
  return std::find(kNames.begin(), kNames.end(), e) != kNames.end();
}

// The typed package an extension promises, if any.
std::optional<SniffedContent> family_of(std::string_view extension) {
  if (is_word(extension)) return SniffedContent::WordPackage;
  if (is_spreadsheet(extension)) return SniffedContent::ExcelPackage;
  if (is_presentation(extension)) return SniffedContent::PowerPointPackage;
  return std::nullopt;
}

Confidence judge_package(const std::optional<SniffedContent>& sniffed, std::string_view extension,
                         std::vector<std::string>& evidence) {
  if (sniffed.has_value() && checkpoints::is_typed_package(*sniffed)) {
    // `sniffed` holds a value here, so an extension of no known family (nullopt) cannot match it.
    if (family_of(extension) == sniffed) {
      evidence.emplace_back("Office package type matched; member decompression and CRC validation remain pending");
      return Confidence::Medium;
    }
    evidence.emplace_back("Office package contents do not agree with the filename extension");
    return Confidence::Low;
  }
  // An Office package of no specific type neither confirms nor contradicts the extension, so it
  // gets Medium without a text of its own. An empty `sniffed` compares unequal and falls through
  // to Low.
  if (sniffed == SniffedContent::OfficePackage) return Confidence::Medium;
  evidence.emplace_back("ZIP contents do not establish a valid Office Open XML package");
  return Confidence::Low;
}

}  // namespace

CentralDirectoryCheck check_zip_central_directory(Bytes prefix, Bytes tail, std::uint64_t file_size) {
  using enum CentralDirectoryCheck;
  if (tail.size() < kEndRecordBytes || tail.size() > file_size) return Inconsistent;
  std::optional<std::uint64_t> found = find_end_record(tail);
  if (!found.has_value()) return Inconsistent;
  std::uint64_t p = *found;
  std::uint32_t entries = le16(tail, p + 8);
  // Only single-disk archives pass: both disk numbers are 0, and the entry count for this disk
  // equals the total.
  if (le16(tail, p + 4) != 0 || le16(tail, p + 6) != 0 || entries != le16(tail, p + 10)) return Inconsistent;
  std::uint32_t dir_size = le32(tail, p + 12);
  std::uint32_t dir_offset = le32(tail, p + 16);
  // All-ones fields are ZIP64's sign that the real values stand in another record, which is not
  // read here. That leaves the directory unknown rather than wrong.
  if (entries == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) return CannotValidate;
  std::uint64_t window_start = file_size - tail.size();
  std::uint64_t record_offset = window_start + p;
  // The directory must end where the end record begins: offset 1,000 and size 108 need the record
  // at 1,108. The sum is made in 64 bits so that it cannot wrap. The slices below rely on this
  // equality to stay in range.
  if (record_offset != std::uint64_t{dir_offset} + dir_size) return Inconsistent;
  if (entries == 0) return dir_size == 0 ? Closes : Inconsistent;
  if (dir_size == 0) return Inconsistent;
  if (record_offset <= prefix.size()) return walk_directory(prefix.subspan(dir_offset, dir_size), entries);
  // The directory starts before the tail and is not wholly in the prefix, so no single buffer
  // holds it.
  if (dir_offset < window_start) return CannotValidate;
  // Turns a file offset into a tail index: for a 100,000-byte file with a 65,557-byte tail the
  // window starts at 34,443, so offset 90,000 becomes 55,557.
  return walk_directory(tail.subspan(dir_offset - window_start, dir_size), entries);
}

Result<Confidence, platform::IoError> classify_office_container(platform::Env& env, const platform::Fd& file,
                                                                std::uint64_t size,
                                                                Bytes prefix, std::string_view extension,
                                                                std::vector<std::string>& evidence) {
  // This is the signature of a local file header, so a ZIP without entries, which begins with its
  // end record, is turned down too.
  if (prefix.size() < 4 || !has_signature(prefix, 0, 0x03, 0x04)) {
    evidence.emplace_back("Office extension is present, but the required ZIP signature is missing");
    return Confidence::Low;
  }
  evidence.emplace_back("Matched the ZIP container signature used by modern Office files");
  // A file shorter than the window is read whole, from offset 0.
  std::uint64_t window = std::min(size, kZipTailWindow);
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> tail,
                    formats::read_bounded_from(env, file, size - window, window, window));
  switch (check_zip_central_directory(prefix, tail, size)) {
    case CentralDirectoryCheck::Inconsistent:
      evidence.emplace_back("ZIP central directory is missing, truncated, or inconsistent");
      return Confidence::Low;
    case CentralDirectoryCheck::Closes:
      evidence.emplace_back("ZIP central-directory structure closes at the end of the file");
      break;
    case CentralDirectoryCheck::CannotValidate:
      evidence.emplace_back(
          "ZIP container was found, but the bounded check could not validate its complete central directory");
      break;
  }
  HOLVEN_TRY_ASSIGN(std::optional<SniffedContent> sniffed,
                    checkpoints::sniff_open_checkpoint_candidate(env, file, size, checkpoints::kCheckpointHeadLimit,
                                                                 checkpoints::kCheckpointTailLimit));
  return judge_package(sniffed, extension, evidence);
}

}  // namespace holven::scan
