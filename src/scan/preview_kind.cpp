#include "src/scan/preview_kind.h"

#include <algorithm>
#include <array>

namespace holven::scan {
namespace {

constexpr std::array<std::string_view, 10> kTextExtensions = {"md",  "ts",  "json", "yaml", "txt",
                                                              "csv", "tsv", "xml",  "yml",  "log"};

bool is_text_extension(std::optional<std::string_view> extension) {
  return extension.has_value() &&
         std::find(kTextExtensions.begin(), kTextExtensions.end(), *extension) != kTextExtensions.end();
}

}  // namespace

PreviewKind preview_kind_for(formats::FormatCategory category, std::optional<std::string_view> extension) {
  using formats::FormatCategory;
  switch (category) {
    case FormatCategory::StillImage:
    case FormatCategory::RawImage: return PreviewKind::Image;
    case FormatCategory::Video:
    case FormatCategory::Audio: return PreviewKind::Video;
    case FormatCategory::Document: return is_text_extension(extension) ? PreviewKind::Text : PreviewKind::Document;
    case FormatCategory::Archive:
    case FormatCategory::Project:
    case FormatCategory::Other: return PreviewKind::Unsupported;
  }
  return PreviewKind::Unsupported;
}

}  // namespace holven::scan
