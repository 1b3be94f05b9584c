#include "src/preview/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace holven::preview {
namespace {

// A multiple of 3 input bytes per call, so that only the last call pads and
// every length stays far inside the encoder's int range.
constexpr std::size_t kChunk = 3 * 1024 * 1024;

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    // EVP_EncodeBlock writes a terminating NUL; the buffer is grown by one for it.
    std::string block((n + 2) / 3 * 4 + 1, '\0');
    const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes.data() + at,
                                         static_cast<int>(n));
    std::copy_n(block.data(), produced, out.data() + written);
    written += static_cast<std::size_t>(produced);
  }
  out.resize(written);
  return out;
}

}  // namespace holven::preview
