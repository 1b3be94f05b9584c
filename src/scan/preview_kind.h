// Which preview the page may ask for, by a format's category and the file's
// extension.
#pragma once

#include <optional>
#include <string_view>

#include "src/formats/format_category.h"
#include "src/items/enumerations.h"

namespace holven::scan {

// Still and raw images: image. Video and audio: video. Documents: text for
// the plain-text extensions (md, ts, json, yaml, txt, csv, tsv, xml, yml,
// log), document otherwise. Archives, projects and other: unsupported.
// REQUIRES: `extension` already in lower case.
PreviewKind preview_kind_for(formats::FormatCategory category, std::optional<std::string_view> extension);

// The same for a carved file, whose extension comes as the engine named it:
// text only for md, json, txt, csv, tsv, xml and log, compared byte for byte
// (an upper-case "TXT" is a document).
PreviewKind carved_preview_kind_for(formats::FormatCategory category, std::optional<std::string_view> extension);

}  // namespace holven::scan
