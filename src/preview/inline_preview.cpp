// Inline preview. The route is chosen from the first 64 bytes: a supported
// image signature leads to full validation and a data URL; otherwise the
// extension decides between a text excerpt, the .ts question (transport
// stream or source text) and an explanation.
#include "src/preview/inline_preview.h"

#include <algorithm>
#include <vector>

#include "src/checkpoints/checkpoint_sniffer.h"
#include "src/formats/bounded_read.h"
#include "src/formats/candidate_file.h"
#include "src/formats/carved_content.h"
#include "src/formats/signature_match.h"
#include "src/json/utf8.h"
#include "src/preview/base64.h"
#include "src/preview/preview_extensions.h"
#include "src/preview/preview_image.h"

namespace holven::preview {
namespace {

using platform::IoError;
using platform::IoErrorKind;
using Bytes = std::span<const std::uint8_t>;

// One text serves both kinds of refusal that build_inline_preview hands to open_regular_candidate.
constexpr std::string_view kNotRegular = "preview source must be a regular file";
constexpr std::string_view kChanged = "preview source changed while it was being inspected";
constexpr std::string_view kNoImageSignature =
    "Inline preview refused because the file does not have a supported image signature";
constexpr std::string_view kNotAvailable = "A safe inline preview is not available for this format yet";
constexpr std::string_view kTransportStream =
    "MPEG transport-stream content was verified; a safe inline video preview is not available yet";
constexpr std::string_view kAmbiguousTs =
    "The ambiguous .ts file does not contain enough bounded text or MPEG transport-stream evidence for a safe preview";
constexpr std::string_view kTooLarge =
    "Image signature matched, but the file is too large for bounded structural validation and inline preview";

// What the route steps need to know of the opened file.
struct Source {
  // Borrowed for the length of one build_inline_preview call; the opened file, by contrast, is
  // owned here, so every read of a route goes through the same descriptor.
  platform::Env& env;
  platform::OpenedFile file;
  // The length taken when the file was opened. The routes size their reads by it, and image_route
  // compares what it read against it.
  std::uint64_t size;
  std::string extension;  // lower-cased; empty when none or not valid UTF-8
  FilePreview preview;    // path filled in; the route fills the rest
};

// The text after the last '.' of the file name; none for names without one,
// names whose only '.' leads, and "..".
std::string preview_extension(const std::string& path) {
  const std::string name = platform::file_name(path);
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  // The extension can end up word for word in a warning, so bytes that are not valid UTF-8 are
  // treated as no extension at all.
  if (!json::is_valid_utf8(extension)) return {};
  // Only ASCII letters change: "photo.JPG" gives "jpg", while the bytes of a multi-byte character
  // lie outside A to Z and pass through untouched.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return extension;
}

// Picks the route only; validate_preview_image decides later whether the bytes are shown. BMP is
// tested by hand because its table entry has no registry id that could select it. For the others,
// a match that names no image type is skipped, and the first one that does wins.
std::optional<PreviewImageType> detect_image_type(Bytes prefix) {
  if (prefix.size() >= 2 && prefix[0] == 'B' && prefix[1] == 'M') return PreviewImageType::Bmp;
  for (const formats::FormatMatch& match : formats::matching_formats(prefix)) {
    if (auto type = image_type_for_registry_id(match.format->id)) return type;
  }
  return std::nullopt;
}

// Takes the preview by value so that callers move theirs in with the path already set. The warning
// is copied, so a view of a temporary string is fine.
FilePreview with_warning(FilePreview preview, PreviewKind kind, std::string_view warning) {
  preview.kind = kind;
  preview.warning = std::string(warning);
  return preview;
}

bool contains_match(Bytes bytes, std::string_view id) {
  const auto matches = formats::matching_formats(bytes);
  return std::any_of(matches.begin(), matches.end(), [&](const formats::FormatMatch& m) { return m.format->id == id; });
}

// `size` is the full file length, not the excerpt's. A 300000-byte file read to 262144 bytes is
// marked truncated and gets the warning; one of 262144 bytes or fewer, read whole, is not. The cut
// can fall inside a multi-byte character, which is one reason the bytes pass through
// to_valid_utf8.
FilePreview text_preview(FilePreview preview, Bytes bytes, std::uint64_t size) {
  preview.kind = PreviewKind::Text;
  preview.mimeType = "text/plain";
  preview.text = json::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  preview.truncated = bytes.size() < size;
  if (preview.truncated) preview.warning = truncated_preview_warning();
  return preview;
}

// Text files and .ts files: a bounded excerpt, or the transport-stream verdict.
Result<FilePreview, IoError> text_route(Source& source) {
  const std::uint64_t limit = std::min(source.size, kMaxPreviewTextBytes);
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                    formats::read_bounded_prefix(source.env, source.file.fd, limit, limit));
  // The 64-byte head is shorter than a single 188-byte transport-stream packet, so the question is
  // put to the longer excerpt. The stream test comes first; only when it fails must the bytes
  // prove to be text, and a .ts file that is neither gets the ambiguity warning.
  if (source.extension == "ts") {
    if (contains_match(bytes, "mpeg-ts")) {
      FilePreview preview = with_warning(std::move(source.preview), PreviewKind::Video, kTransportStream);
      preview.mimeType = "video/mp2t";
      return preview;
    }
    if (!checkpoints::is_text(checkpoints::sniff_ooxml_package(bytes, {}))) {
      return with_warning(std::move(source.preview), PreviewKind::Unsupported, kAmbiguousTs);
    }
  }
  return text_preview(std::move(source.preview), bytes, source.size);
}

// Reached only after detect_image_type found nothing, so an image extension here contradicts the
// content: a "photo.jpg" holding plain text is refused, not shown as text. Video and document
// files keep their kind for the page but are not read any further.
Result<FilePreview, IoError> route_without_image(Source& source) {
  const std::string& e = source.extension;
  if (is_image_extension(e)) return with_warning(std::move(source.preview), PreviewKind::Unsupported, kNoImageSignature);
  if (is_text_extension(e) || e == "ts") return text_route(source);
  const PreviewKind kind = is_video_extension(e)      ? PreviewKind::Video
                           : is_document_extension(e) ? PreviewKind::Document
                                                      : PreviewKind::Unsupported;
  return with_warning(std::move(source.preview), kind, kNotAvailable);
}

Result<FilePreview, IoError> image_route(Source& source, PreviewImageType type) {
  FilePreview preview = std::move(source.preview);
  // Exactly 12582912 bytes still passes. Above that, the preview keeps kind Image and the detected
  // MIME type but has no data URL, and the full read is skipped.
  if (source.size > kMaxPreviewImageBytes) {
    preview.kind = PreviewKind::Image;
    preview.mimeType = std::string(image_type_mime_type(type));
    preview.warning = std::string(kTooLarge);
    return preview;
  }
  // One byte past the largest image, so that growth past it is noticed too.
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                    formats::read_bounded_prefix(source.env, source.file.fd, kMaxPreviewImageBytes + 1, source.size));
  // Validation and the data URL need the whole file, so a length other than the one seen at
  // opening is an error and not a warning. A change that keeps the length is not noticed here.
  if (bytes.size() != source.size) return Err(IoError::of(IoErrorKind::InvalidData, std::string(kChanged)));
  // A refusal turns the kind to Unsupported and leaves the MIME type unset, unlike the too-large
  // case, where only the signature was judged.
  if (auto refusal = validate_preview_image(type, bytes)) {
    return with_warning(std::move(preview), PreviewKind::Unsupported, "Inline preview refused: " + *refusal);
  }
  const std::string mime(image_type_mime_type(type));
  preview.kind = PreviewKind::Image;
  preview.mimeType = mime;
  // Base64 adds a third: a 12582912-byte image becomes 16777216 characters after the prefix.
  preview.dataUrl = "data:" + mime + ";base64," + base64_encode(bytes);
  // The content decides the type, so a misnamed image is still shown, with a note. A matching
  // extension leaves the warning empty.
  preview.warning = extension_mismatch_warning(type, source.extension);
  return preview;
}

}  // namespace

Result<FilePreview, IoError> build_inline_preview(platform::Env& env, const std::string& path,
                                                  const std::optional<std::string>& carved_format) {
  HOLVEN_TRY_ASSIGN(platform::OpenedFile file, formats::open_regular_candidate(env, path, {kNotRegular, kNotRegular}));
  // Copied out before `file` is moved into the Source below.
  const std::uint64_t size = file.info.size;
  Source source{env, std::move(file), size, preview_extension(path), FilePreview{}};
  source.preview.path = json::to_valid_utf8(path);
  // A file shorter than 64 bytes is asked for its own length only.
  const std::uint64_t head = std::min(size, kPreviewSignatureBytes);
  HOLVEN_TRY_ASSIGN(std::vector<std::uint8_t> prefix, formats::read_bounded_prefix(env, source.file.fd, head, head));
  // Comes before any route is chosen, so a carved file whose beginning was overwritten by some
  // other valid image is not shown as if it were the recorded one.
  if (carved_format) {
    if (auto refused = formats::carved_content_refusal(*carved_format, prefix)) {
      return with_warning(std::move(source.preview), PreviewKind::Unsupported, *refused);
    }
  }
  if (auto type = detect_image_type(prefix)) return image_route(source, *type);
  return route_without_image(source);
}

}  // namespace holven::preview
