/*
 * Turns one raw manifest line into an item, a skip or a message. The size is tested before the
 * line end is cut, and only text that is not empty then reaches the JSON reader.
 */
#include "app/records/recovery_manifest.h"

#include "app/records/recovery_item_json.h"
#include "src/json/text_deserializer.h"
#include "src/json/text_reader.h"

namespace holven::records {
namespace {

std::string_view without_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    // Tested only after a line feed was cut, so a lone "\r" at the end stays in the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

Result<RecoveryItem, json::JsonError> read_item(std::string_view text) {
  json::TextReader reader(text);
  json::TextDeserializer de(reader);
  HOLVEN_TRY_ASSIGN(RecoveryItem item, deserialize_recovery_item(de));
  // Without this, a second value on the line would be dropped unnoticed.
  HOLVEN_TRY(reader.end());
  return item;
}

}  // namespace

Result<std::optional<RecoveryItem>, std::string> read_recovery_manifest_line(std::string_view line) {
  if (line.size() > kManifestLineLimit) return Err(std::string("A recovery manifest record exceeded its safe size limit"));
  std::string_view text = without_line_end(line);
  if (text.empty()) return std::optional<RecoveryItem>();
  auto item = read_item(text);
  if (!item.ok()) return Err("The recovery manifest is invalid: " + item.error().text());
  return std::optional<RecoveryItem>(std::move(item).value());
}

}  // namespace holven::records
