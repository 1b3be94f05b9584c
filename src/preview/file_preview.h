// FilePreview: the inline preview of one candidate file, as the preview
// command returns it to the page (its JSON writer lives with the UI records).
// Fields in their JSON order.
#pragma once

#include <optional>
#include <string>

#include "src/items/enumerations.h"

namespace holven::preview {

struct FilePreview {
  std::string path;                    // the given path as valid UTF-8 text
  PreviewKind kind = PreviewKind::Unsupported;
  std::optional<std::string> mimeType;  // what is shown or detected
  std::optional<std::string> dataUrl;   // "data:" URL of a validated image only
  std::optional<std::string> text;      // text excerpt only
  bool truncated = false;               // a text excerpt shorter than the file
  std::optional<std::string> warning;   // why the preview is limited or refused

  bool operator==(const FilePreview&) const = default;
};

}  // namespace holven::preview
