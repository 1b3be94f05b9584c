// The inline preview of one candidate file: a "data:" URL of the whole file for
// a validated image of a supported type (at most kMaxPreviewImageBytes), a text
// excerpt (at most kMaxPreviewTextBytes) for text files, and otherwise an
// explanation of why nothing is shown. Reads only regular files, never follows
// a link, never blocks on special files, and notices a file whose length
// changes while it is read. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/preview/file_preview.h"

namespace holven::preview {

inline constexpr std::uint64_t kPreviewSignatureBytes = 64;
inline constexpr std::uint64_t kMaxPreviewTextBytes = 262144;
inline constexpr std::uint64_t kMaxPreviewImageBytes = 12582912;

// Content refusals come back as previews of kind unsupported with a warning.
// Errors: "preview source must be a regular file" (invalid input) for a
// directory, link or special file; "preview source changed while it was being
// inspected" (invalid data) when the file's length changed before the full
// read; any open, metadata or read error unchanged. `carved_format` is the
// registry id a deep scan recorded for a carved file: one whose first bytes
// no longer begin as that format gets a preview of kind unsupported with the
// words of formats::carved_content_refusal, whatever its route would be.
Result<FilePreview, platform::IoError> build_inline_preview(
    platform::Env& env, const std::string& path, const std::optional<std::string>& carved_format = std::nullopt);

}  // namespace holven::preview
