/*
 * Tells whether a carved file's first bytes still match the signature of its format, and words the
 * refusal when they do not.
 */
#include "src/formats/carved_content.h"

#include <array>

#include "src/formats/signature_match.h"

namespace holven::formats {
namespace {

// Signature formats whose files may begin otherwise (see the header).
constexpr std::array<std::string_view, 6> kSignatureNotRequired = {
    "iso-bmff", "mp3", "mpeg-ps", "jpeg-xl", "panasonic-legacy-raw", "motion-jpeg-2000"};

}  // namespace

const FormatDescriptor* judged_carved_format(std::string_view format_id) {
  const FormatDescriptor* format = find_format_by_id(format_id);
  // Null means "not judged": an unknown id, a format detected by other means, or one with no
  // signatures to compare.
  if (format == nullptr || format->detection_level != DetectionLevel::Signature || format->signatures.empty()) {
    return nullptr;
  }
  for (std::string_view id : kSignatureNotRequired) {
    if (format->id == id) return nullptr;
  }
  return format;
}

std::optional<std::string> carved_content_refusal(std::string_view format_id, std::span<const std::uint8_t> head) {
  const FormatDescriptor* format = judged_carved_format(format_id);
  // No refusal is therefore not proof of a match: for "mp3" the result is empty whatever `head`
  // holds.
  if (format == nullptr || matches_signature(*format, head)) return std::nullopt;
  return "The carved " + std::string(format->display_name) +
         " no longer holds what the deep scan found: it may have been lost in a power cut or changed since. "
         "Run the deep scan again to find it";
}

}  // namespace holven::formats
