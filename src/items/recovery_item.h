// RecoveryItem: one candidate file, the record that classification, the
// catalog and the page share. Fields are declared in the order of their JSON
// keys. `kind` holds the format category word as text and is not checked here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/items/enumerations.h"

namespace holven {

struct RecoveryItem {
  std::string id;
  std::string source_path;
  std::string display_name;
  std::optional<std::string> extension;
  std::optional<std::string> format_id;
  std::string format_name;
  std::string kind;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_ms;
  Confidence confidence = Confidence::Low;
  ResultOrigin origin = ResultOrigin::ExistingFile;
  PreviewKind preview_kind = PreviewKind::Unsupported;
  bool recoverable = false;
  std::vector<std::string> evidence;

  bool operator==(const RecoveryItem&) const = default;
};

}  // namespace holven
