// SHA-256 digests (OpenSSL EVP), written as 64 lower-case hexadecimal digits.
// Sha256 is an incremental hasher; one instance per thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace holven::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the digest; the hasher may not be updated afterwards.
  std::array<std::uint8_t, 32> finish();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
// Lower-case hexadecimal of arbitrary bytes.
std::string to_hex(const std::uint8_t* bytes, std::size_t len);

}  // namespace holven::platform
