/*
 * Finds ZIP entry names by looking for header signatures at any offset, so a cut-off piece of an
 * archive is enough. The scan hands a hit to header_name, which picks the central-directory or
 * local layout and returns the name's place if the fields look plausible. The name is then
 * checked, normalised and added to the caller's set, which can gather several pieces.
 */
#include "src/checkpoints/zip_entry_names.h"

#include <cstring>
#include <optional>

#include "src/checkpoints/utf8_decoder.h"

namespace holven::checkpoints {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }

// The field holds ten times the version, so this accepts 1.0 to 6.3.
bool version_plausible(std::uint32_t version) { return version >= 10 && version <= 63; }
// Stored or deflated entries only.
bool method_plausible(std::uint32_t method) { return method == 0 || method == 8; }
bool name_length_plausible(std::uint32_t length) { return length >= 1 && length <= 4096; }

// Where a header's name lies, when the header at `at` is plausible.
struct NameSpan {
  std::size_t start;
  std::size_t length;
};

std::optional<NameSpan> central_directory_name(Bytes b, std::size_t at) {
  if (b.size() - at < 46) return std::nullopt;
  const std::uint32_t name = le16(b, at + 28);
  if (!version_plausible(le16(b, at + 6)) || !method_plausible(le16(b, at + 10)) || !name_length_plausible(name)) {
    return std::nullopt;
  }
  // Extra field and comment must fit as well, though only the name is used; a header cut off by
  // the end of the piece is dropped.
  const std::size_t variable = std::size_t{name} + le16(b, at + 30) + le16(b, at + 32);
  if (b.size() - at - 46 < variable) return std::nullopt;
  return NameSpan{at + 46, name};
}

std::optional<NameSpan> local_header_name(Bytes b, std::size_t at) {
  if (b.size() - at < 30) return std::nullopt;
  const std::uint32_t name = le16(b, at + 26);
  if (!version_plausible(le16(b, at + 4)) || !method_plausible(le16(b, at + 8)) || !name_length_plausible(name)) {
    return std::nullopt;
  }
  // The size check above keeps this subtraction from wrapping.
  if (b.size() - at - 30 < std::size_t{name} + le16(b, at + 28)) return std::nullopt;
  return NameSpan{at + 30, name};
}

std::optional<NameSpan> header_name(Bytes b, std::size_t at) {
  // The caller guarantees four readable bytes, of which it has already matched the first two.
  if (b[at + 2] == 0x01 && b[at + 3] == 0x02) return central_directory_name(b, at);
  if (b[at + 2] == 0x03 && b[at + 3] == 0x04) return local_header_name(b, at);
  return std::nullopt;
}

bool control_character(char32_t c) { return (c < 0x20 && c != 0x09) || (c >= 0x7f && c <= 0x9f); }

// Valid UTF-8 without NUL or control characters.
bool clean_name(Bytes name) {
  for (std::size_t at = 0; at < name.size();) {
    auto c = decode_utf8_char(name, at);
    if (!c || control_character(*c)) return false;
  }
  return true;
}

std::string normalise(Bytes name) {
  // For example, "/Word\Document.xml" becomes "word/document.xml".
  std::size_t skip = 0;
  while (skip < name.size() && (name[skip] == '/' || name[skip] == '\\')) ++skip;
  std::string out;
  out.reserve(name.size() - skip);
  for (std::size_t i = skip; i < name.size(); ++i) {
    char c = static_cast<char>(name[i]);
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.push_back(c);
  }
  return out;
}

}  // namespace

void collect_zip_entry_names(Bytes bytes, ZipEntryNameSet& names) {
  for (std::size_t i = 0; i + 4 <= bytes.size() && names.size() < kMaxZipEntryNames; ++i) {
    // Jump to the next "PK"; headers can sit at any offset.
    const void* found = std::memchr(bytes.data() + i, 0x50, bytes.size() - 3 - i);
    if (found == nullptr) return;
    // The search leaves out the last three bytes, so i + 3 stays in range: in 10 bytes the last
    // possible hit is at 6.
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
    if (bytes[i + 1] != 0x4b) continue;
    auto span = header_name(bytes, i);
    // The scan moves on by one byte only, so a chance match cannot hide a real header that starts
    // inside it.
    if (!span) continue;
    const Bytes name = bytes.subspan(span->start, span->length);
    if (clean_name(name)) names.insert(normalise(name));
  }
}

}  // namespace holven::checkpoints
