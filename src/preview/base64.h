// Standard Base64 (RFC 4648 alphabet, "=" padding), through OpenSSL's encoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace holven::preview {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace holven::preview
