// FormatCategory: the user-facing kind of a registry format. Its word is the
// category's only text form: an item's `kind` carries it, and the carved-file
// builder writes it too. Values and words are declared side by side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace holven::formats {

enum class FormatCategory : std::uint8_t { StillImage, RawImage, Video, Audio, Document, Archive, Project, Other };

inline constexpr std::array<std::string_view, 8> kFormatCategoryWords = {
    "still-image", "raw-image", "video", "audio", "document", "archive", "project", "other"};

constexpr std::string_view word(FormatCategory category) {
  return kFormatCategoryWords[static_cast<std::size_t>(category)];
}

inline std::string to_string(FormatCategory category) { return std::string(word(category)); }
inline std::ostream& operator<<(std::ostream& out, FormatCategory category) { return out << word(category); }

// The category whose word is exactly `text`, if any.
constexpr std::optional<FormatCategory> format_category_from_word(std::string_view text) {
  for (std::size_t i = 0; i < kFormatCategoryWords.size(); ++i) {
    if (kFormatCategoryWords[i] == text) return static_cast<FormatCategory>(i);
  }
  return std::nullopt;
}

}  // namespace holven::formats
