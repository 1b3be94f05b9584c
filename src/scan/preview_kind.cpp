/*
 * Maps a format category to a preview kind, with the extension deciding only between text and
 * document. Both public functions share one switch and differ just in the extension list they look
 * in.
 */
#include "src/scan/preview_kind.h"

#include <algorithm>
#include <array>

namespace holven::scan {
namespace {

constexpr std::array<std::string_view, 10> kTextExtensions = {"md",  "ts",  "json", "yaml", "txt",
                                                              "csv", "tsv", "xml",  "yml",  "log"};

// Lacks "ts", "yaml" and "yml", so a carved document with one of these gets Document where
// preview_kind_for gives Text.
constexpr std::array<std::string_view, 7> kCarvedTextExtensions = {"md", "json", "txt", "csv", "tsv", "xml", "log"};

template <std::size_t N>
bool is_in(const std::array<std::string_view, N>& list, std::optional<std::string_view> extension) {
  // No extension counts as not listed, which makes such a document a Document.
  return extension.has_value() && std::find(list.begin(), list.end(), *extension) != list.end();
}

PreviewKind preview_kind_with(formats::FormatCategory category, bool text_extension) {
  using formats::FormatCategory;
  switch (category) {
    case FormatCategory::StillImage:
    case FormatCategory::RawImage: return PreviewKind::Image;
    case FormatCategory::Video:
    case FormatCategory::Audio: return PreviewKind::Video;
    // The flag is read for documents alone: a "ts" file in the Video category stays Video.
    case FormatCategory::Document: return text_extension ? PreviewKind::Text : PreviewKind::Document;
    case FormatCategory::Archive:
    case FormatCategory::Project:
    case FormatCategory::Other: return PreviewKind::Unsupported;
  }
  // Reached only by a value outside the enumerators.
  return PreviewKind::Unsupported;
}

}  // namespace

PreviewKind preview_kind_for(formats::FormatCategory category, std::optional<std::string_view> extension) {
  return preview_kind_with(category, is_in(kTextExtensions, extension));
}

PreviewKind carved_preview_kind_for(formats::FormatCategory category, std::optional<std::string_view> extension) {
  return preview_kind_with(category, is_in(kCarvedTextExtensions, extension));
}

}  // namespace holven::scan
