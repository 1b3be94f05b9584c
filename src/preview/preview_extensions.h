// Filename-extension groups and notes of the inline preview. Extensions are
// compared lower-cased, without the dot. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/preview/preview_image.h"

namespace holven::preview {

// jpg, jpe, jpeg, jfif, png, gif, webp, avif, avifs, bmp, dib
bool is_image_extension(std::string_view extension);
// txt, md, csv, tsv, json, xml, yaml, yml, log, rst, tex
bool is_text_extension(std::string_view extension);
// mov, mp4, m4v, mkv, avi, mts, mpg, mpeg, m2ts, webm
bool is_video_extension(std::string_view extension);
// doc, docx, docm, xls, xlsx, xlsm, ppt, pptx, pptm, pdf, rtf, odt, ods, odp
bool is_document_extension(std::string_view extension);
// Whether `extension` is one the image type is usually saved under.
bool extension_matches_image_type(std::string_view extension, PreviewImageType type);

// The note added to a previewed image whose extension does not name its type,
// or none when it does. An empty extension means the file has none.
std::optional<std::string> extension_mismatch_warning(PreviewImageType type, std::string_view extension);
// "Preview is truncated; recovery copies the full file"
std::string truncated_preview_warning();

}  // namespace holven::preview
