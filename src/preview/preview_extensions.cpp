/*
 * Sorts extensions into fixed groups by exact comparison and words the notes that go with a
 * preview. The groups steer files without an image signature; for a detected image, the extension
 * only decides whether a mismatch note is added. Nothing here changes case or strips a dot, so
 * callers must have done both.
 */
#include "src/preview/preview_extensions.h"

#include <algorithm>
#include <initializer_list>

namespace holven::preview {
namespace {

bool one_of(std::string_view extension, std::initializer_list<std::string_view> group) {
  return std::find(group.begin(), group.end(), extension) != group.end();
}

}  // namespace

// Holds the same names as all the lists of extension_matches_image_type together. One missing here
// would get the general "not available" warning instead of the one about the image signature.
bool is_image_extension(std::string_view e) {
  return one_of(e, {"jpg", "jpe", "jpeg", "jfif", "png", "gif", "webp", "avif", "avifs", "bmp", "dib"});
}

bool is_text_extension(std::string_view e) {
  return one_of(e, {"txt", "md", "csv", "tsv", "json", "xml", "yaml", "yml", "log", "rst", "tex"});
}

// "ts" is in neither this group nor the text group, because route_without_image settles it by
// content.
bool is_video_extension(std::string_view e) {
  return one_of(e, {"mov", "mp4", "m4v", "mkv", "avi", "mts", "mpg", "mpeg", "m2ts", "webm"});
}

bool is_document_extension(std::string_view e) {
  return one_of(e, {"doc", "docx", "docm", "xls", "xlsx", "xlsm", "ppt", "pptx", "pptm", "pdf", "rtf", "odt", "ods",
                    "odp"});
}

bool extension_matches_image_type(std::string_view e, PreviewImageType type) {
  switch (type) {
    case PreviewImageType::Jpeg: return one_of(e, {"jpg", "jpe", "jpeg", "jfif"});
    case PreviewImageType::Png: return e == "png";
    case PreviewImageType::Gif: return e == "gif";
    case PreviewImageType::WebP: return e == "webp";
    case PreviewImageType::Bmp: return one_of(e, {"bmp", "dib"});
    case PreviewImageType::Avif: return one_of(e, {"avif", "avifs"});
  }
  return false;
}

std::optional<std::string> extension_mismatch_warning(PreviewImageType type, std::string_view extension) {
  // An empty extension matches no type, so it always reaches the wording for a missing one. PNG
  // content under "jpg" gives "Detected PNG content does not match the .jpg filename extension".
  if (extension_matches_image_type(extension, type)) return std::nullopt;
  const std::string label(image_type_label(type));
  if (extension.empty()) return "Detected " + label + " content, but the filename has no matching image extension";
  return "Detected " + label + " content does not match the ." + std::string(extension) + " filename extension";
}

std::string truncated_preview_warning() { return "Preview is truncated; recovery copies the full file"; }

}  // namespace holven::preview
