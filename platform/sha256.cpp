/*
 * Feeds bytes through an OpenSSL digest context owned by State, then renders the 32-byte result as
 * hex; sha256_hex runs that whole sequence for one buffer.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

namespace holven::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Frees the context together with the hasher; EVP_MD_CTX_free accepts null.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) { EVP_DigestUpdate(state_->ctx, data, len); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

// Ends the digest through finish, so call one or the other, once.
std::string Sha256::finish_hex() {
  auto digest = finish();
  return to_hex(digest.data(), digest.size());
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::string to_hex(const std::uint8_t* bytes, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    // High nibble first: 0xaf at index 1 puts 'a' at 2 and 'f' at 3.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace holven::platform
