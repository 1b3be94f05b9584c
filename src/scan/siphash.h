// SipHash with a 128-bit key and a 64-bit result, fed incrementally. The
// quick scan's item ids use SipHash-1-3 (one compression round per 8-byte
// word, three finalisation rounds) under a zero key; the round counts are
// template parameters so that the published SipHash-2-4 vectors can check
// the shared core.
//
// A plain value; one hasher per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace holven::scan {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull),
        v1_(k1 ^ 0x646f72616e646f6dull),
        v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  // Appends bytes to the message; the hash is over the concatenation of all
  // writes, however they were split.
  void write(std::string_view bytes) {
    for (char c : bytes) {
      tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * tail_len_);
      ++length_;
      if (++tail_len_ == 8) {
        compress(tail_);
        tail_ = 0;
        tail_len_ = 0;
      }
    }
  }

  // Appends the eight little-endian bytes of `value`.
  void write_u64_le(std::uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    write(std::string_view(bytes, 8));
  }

  // The hash of everything written so far; the hasher is left unchanged.
  std::uint64_t finish() const {
    SipHasher copy = *this;
    copy.compress(copy.tail_ | (static_cast<std::uint64_t>(copy.length_) << 56));
    copy.v2_ ^= 0xff;
    for (int i = 0; i < FinalizationRounds; ++i) copy.round();
    return copy.v0_ ^ copy.v1_ ^ copy.v2_ ^ copy.v3_;
  }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }

  void compress(std::uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < CompressionRounds; ++i) round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;      // bytes of the unfinished word, little-endian
  std::size_t tail_len_ = 0;    // how many of them
  std::uint64_t length_ = 0;    // message length in bytes (its low byte enters the last word)
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

}  // namespace holven::scan
