/*
 * Names the kind of content in a file from a bounded head and tail. The path entry opens the file
 * and hands it to the open-file entry, which reads both pieces and passes them to the byte-level
 * decision. There signature matches come first, and a ZIP match is refined by entry names gathered
 * from both pieces. Text tests run only when no signature gave an answer.
 */
#include "src/checkpoints/checkpoint_sniffer.h"

#include <algorithm>
#include <vector>

#include "src/checkpoints/printable_text.h"
#include "src/checkpoints/zip_entry_names.h"
#include "src/formats/bounded_read.h"
#include "src/formats/candidate_file.h"
#include "src/formats/signature_match.h"

namespace holven::checkpoints {
namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts_with(Bytes bytes, std::initializer_list<std::uint8_t> mark) {
  return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
}

bool has_match(const std::vector<formats::FormatMatch>& matches, std::string_view id) {
  return std::any_of(matches.begin(), matches.end(), [&](const formats::FormatMatch& m) { return m.format->id == id; });
}

bool has_name_starting_with(const ZipEntryNameSet& names, std::string_view start) {
  // Names are sorted, so those with this prefix stand together and lower_bound lands on the first
  // of them; one look is enough.
  auto it = names.lower_bound(start);
  return it != names.end() && it->starts_with(start);
}

// Which Office Open XML package the entry names show, if any.
SniffedContent judge_zip(Bytes head, Bytes tail) {
  ZipEntryNameSet names;
  collect_zip_entry_names(head, names);
  collect_zip_entry_names(tail, names);
  const bool word = names.contains("word/document.xml");
  const bool workbook = names.contains("xl/workbook.xml") || names.contains("xl/workbook.bin");
  const bool presentation = names.contains("ppt/presentation.xml");
  // Each bool adds 0 or 1. A sum above 1, say from a workbook stored uncompressed inside a
  // document, is ambiguous and falls through to the untyped checks.
  if (word + workbook + presentation == 1) {
    return word ? SniffedContent::WordPackage
                : workbook ? SniffedContent::ExcelPackage : SniffedContent::PowerPointPackage;
  }
  const bool office_parts = has_name_starting_with(names, "word/") || has_name_starting_with(names, "xl/") ||
                            has_name_starting_with(names, "ppt/") || names.contains("_rels/.rels");
  // Both signs are needed: the content-types entry alone leaves the answer at ZipArchive.
  if (names.contains("[content_types].xml") && office_parts) return SniffedContent::OfficePackage;
  return SniffedContent::ZipArchive;
}

// The documents that signature matching settles, by priority.
std::optional<SniffedContent> judge_signatures(Bytes head, Bytes tail) {
  // The UTF-8 mark is dropped only for matching, so that signatures are tested from the byte
  // behind it; judge_zip still gets the whole head.
  Bytes signed_bytes = starts_with(head, {0xef, 0xbb, 0xbf}) ? head.subspan(3) : head;
  const auto matches = formats::matching_formats(signed_bytes);
  if (has_match(matches, "zip")) return judge_zip(head, tail);
  if (has_match(matches, "ole-document")) return SniffedContent::OleDocument;
  if (has_match(matches, "rtf")) return SniffedContent::RichText;
  if (has_match(matches, "pdf")) return SniffedContent::PdfDocument;
  return std::nullopt;
}

// UTF-16 without a byte-order mark: one of every two bytes is mostly zero.
std::optional<SniffedContent> judge_unmarked_utf16(Bytes window) {
  // An even byte count, not a count of pairs. Zeros must reach a fifth of it: a 100-byte window
  // needs 20 among its 50 odd offsets, where little-endian ASCII has its high bytes.
  const std::size_t units = window.size() & ~std::size_t{1};
  if (5 * count_zero_bytes_odd_offsets(window) >= units && utf16_text_is_printable(window, true)) {
    return SniffedContent::Utf16LeText;
  }
  if (5 * count_zero_bytes_even_offsets(window) >= units && utf16_text_is_printable(window, false)) {
    return SniffedContent::Utf16BeText;
  }
  return std::nullopt;
}

std::optional<SniffedContent> judge_text(Bytes head) {
  const Bytes window = head.first(std::min(head.size(), kTextWindowBytes));
  auto answer_if = [](bool holds, SniffedContent c) { return holds ? std::optional(c) : std::nullopt; };
  // A mark settles the encoding: when the text behind it fails, no other encoding is tried. One
  // character is enough after this mark, against 8 without one.
  if (starts_with(window, {0xef, 0xbb, 0xbf})) {
    return answer_if(utf8_text_is_printable(window.subspan(3), 1), SniffedContent::Utf8Text);
  }
  if (starts_with(window, {0xff, 0xfe})) {
    return answer_if(utf16_text_is_printable(window.subspan(2), true), SniffedContent::Utf16LeText);
  }
  if (starts_with(window, {0xfe, 0xff})) {
    return answer_if(utf16_text_is_printable(window.subspan(2), false), SniffedContent::Utf16BeText);
  }
  // UTF-8 can go first because ASCII stored as UTF-16 fails it: each NUL is a valid but
  // unprintable character, so only about 50 % are printable.
  if (utf8_text_is_printable(window, 8)) return SniffedContent::Utf8Text;
  if (head.size() >= 8) return judge_unmarked_utf16(window);
  return std::nullopt;
}

}  // namespace

std::optional<SniffedContent> sniff_ooxml_package(Bytes head, Bytes tail) {
  // Signatures precede text because RTF, for one, is itself readable ASCII and could pass as UTF-8
  // text.
  if (auto document = judge_signatures(head, tail)) return document;
  return judge_text(head);
}

Result<std::optional<SniffedContent>, platform::IoError> sniff_checkpoint_candidate(platform::Env& env,
                                                                                    const std::string& path,
                                                                                    std::uint64_t head_limit,
                                                                                    std::uint64_t tail_limit) {
  HOLVEN_TRY_ASSIGN(platform::OpenedFile file,
                    formats::open_regular_candidate(env, path, {kRefusingSymbolicLink, kCandidateNotRegular}));
  return sniff_open_checkpoint_candidate(env, file.fd, file.info.size, head_limit, tail_limit);
}

Result<std::optional<SniffedContent>, platform::IoError> sniff_open_checkpoint_candidate(platform::Env& env,
                                                                                         const platform::Fd& file,
                                                                                         std::uint64_t size,
                                                                                         std::uint64_t head_limit,
                                                                                         std::uint64_t tail_limit) {
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> head,
                    formats::read_bounded_prefix(env, file, head_limit, std::min(head_limit, size)));
  std::vector<std::uint8_t> tail;
  if (tail_limit != 0 && head.size() < size) {
    // The tail may overlap the head: with the header's default limits, a file of 300,000 bytes has
    // its tail start at 234,443, inside the 262,144-byte head. Names seen twice collapse in the
    // set.
    const std::uint64_t t = std::min(tail_limit, size);
    HOLVEN_TRY_ASSIGN(tail, formats::read_bounded_from(env, file, size - t, t, t));
  }
  return sniff_ooxml_package(head, tail);
}

}  // namespace holven::checkpoints
