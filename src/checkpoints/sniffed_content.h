// SniffedContent: what the checkpoint sniffer decides a file's bytes are. "No
// answer" is a separate outcome (an empty optional), not a variant.
#pragma once

#include <cstdint>
#include <optional>

namespace holven::checkpoints {

enum class SniffedContent : std::uint8_t {
  Utf8Text,           // printable UTF-8, with or without a byte-order mark
  Utf16LeText,        // printable UTF-16, little-endian
  Utf16BeText,        // printable UTF-16, big-endian
  WordPackage,        // OOXML package whose only main part is word/document.xml
  ExcelPackage,       // ... xl/workbook.xml or xl/workbook.bin
  PowerPointPackage,  // ... ppt/presentation.xml
  OfficePackage,      // OOXML package of undetermined type
  ZipArchive,         // a ZIP without OOXML evidence
  OleDocument,        // legacy compound document
  RichText,           // RTF
  PdfDocument,        // PDF
};

constexpr bool is_text(SniffedContent c) {
  return c == SniffedContent::Utf8Text || c == SniffedContent::Utf16LeText || c == SniffedContent::Utf16BeText;
}
constexpr bool is_text(const std::optional<SniffedContent>& c) { return c && is_text(*c); }

constexpr bool is_typed_package(SniffedContent c) {
  return c == SniffedContent::WordPackage || c == SniffedContent::ExcelPackage ||
         c == SniffedContent::PowerPointPackage;
}

}  // namespace holven::checkpoints
