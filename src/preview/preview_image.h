// The six image formats an inline preview can show, and the complete
// validation an image must pass before its bytes are handed to the page.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace holven::preview {

enum class PreviewImageType : std::uint8_t { Jpeg, Png, Gif, WebP, Bmp, Avif };

std::string_view image_type_label(PreviewImageType type);      // "JPEG", "PNG", "GIF", "WebP", "BMP", "AVIF"
std::string_view image_type_mime_type(PreviewImageType type);  // "image/jpeg", ...
// The type of registry id "jpeg", "png", "gif", "webp" or "avif"; none otherwise.
std::optional<PreviewImageType> image_type_for_registry_id(std::string_view id);

// Validates the whole file `bytes` as `type`. Returns none on success, else the
// refusal message (the probe's message, or a fixed text of this module).
std::optional<std::string> validate_preview_image(PreviewImageType type, std::span<const std::uint8_t> bytes);

}  // namespace holven::preview
