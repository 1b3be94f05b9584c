// Classification work per file: signature matching alone, and matching plus
// the structural probe of the best match, over a mixed set of file prefixes.
// Items per second are prefixes per second.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "src/formats/signature_match.h"
#include "src/formats/structural_probe.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Shifts of 24, 16, 8 and 0 put the highest byte first whatever the host's byte order: 4008
// becomes 00 00 0f a8.
void put_be32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// The length field counts the data alone, while the checksum covers type and data. The type must
// have four characters, since the checksum reads exactly four.
Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  append(out, type);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib's crc32 returns its start value when given a null pointer, which an empty vector may hand
  // over. Without the check, IEND could lose the checksum of its type.
  if (!data.empty()) crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

Bytes png(std::size_t idat_bytes) {
  Bytes b = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a};
  Bytes ihdr = {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0};
  for (auto part : {png_chunk("IHDR", ihdr), png_chunk("IDAT", Bytes(idat_bytes, 0x55)), png_chunk("IEND", {})}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

Bytes jpeg(std::size_t entropy_bytes) {
  Bytes b = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
             0xff, 0xc0, 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0, 0xff, 0xda, 0, 8, 1, 1, 0, 0, 0x3f, 0};
  // The remainder stays within 0 to 250, so no 0xff occurs here that could pass for a marker
  // before the closing ff d9.
  for (std::size_t i = 0; i < entropy_bytes; ++i) b.push_back(static_cast<std::uint8_t>(i % 251));
  b.push_back(0xff), b.push_back(0xd9);
  return b;
}

Bytes iso_bmff() {
  Bytes b;
  // A box size includes its own header: 4 for the size, 8 for "ftypisom", 4 for the zero and 8 for
  // "isomavc1" make 24. Likewise 4008 below is 8 plus 4000, so a changed payload needs a changed
  // size.
  put_be32(b, 24), append(b, "ftypisom"), put_be32(b, 0), append(b, "isomavc1");
  put_be32(b, 4008), append(b, "moov"), b.resize(b.size() + 4000, 0);
  put_be32(b, 8), append(b, "mdat");
  return b;
}

Bytes transport_stream(int packets) {
  Bytes b;
  for (int i = 0; i < packets; ++i) {
    // Sync bytes must lie exactly 188 bytes apart; 22 packets give 4136 bytes.
    Bytes p(188, 0xff);
    p[0] = 0x47, p[1] = 0x01, p[3] = 0x10;
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

// Whole copies are appended until n is reached, then the excess is cut, possibly mid-pattern. An
// empty s would loop forever for n above zero.
Bytes text_of(std::string_view s, std::size_t n) {
  Bytes b;
  while (b.size() < n) append(b, s);
  b.resize(n);
  return b;
}

// A mix like a user folder: photos, documents, archives, video, text, noise.
std::vector<Bytes> mixed_prefixes() {
  std::vector<Bytes> set = {
      jpeg(4000),
      png(4000),
      iso_bmff(),
      transport_stream(22),
      text_of("PK\x03\x04\x14\0\0\0\x08\0", 4096),
      text_of("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", 4096),
      text_of("The quick brown fox jumps over the lazy dog.\n", 4096),
      text_of("RIFF\x24\x10\0\0WAVEfmt ", 4096),
  };
  // The fixed seed yields the same noise in every run, so results stay comparable.
  std::mt19937 random(1);
  Bytes noise(4096);
  for (auto& x : noise) x = static_cast<std::uint8_t>(random());
  set.push_back(noise);
  return set;
}

void BM_MatchingFormats(benchmark::State& state) {
  const auto prefixes = mixed_prefixes();
  std::size_t i = 0;
  for (auto _ : state) {
    auto matches = holven::formats::matching_formats(prefixes[i]);
    benchmark::DoNotOptimize(matches.data());
    // Nine prefixes take turns, one per iteration, which is why iterations equal items.
    i = (i + 1) % prefixes.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MatchingFormats);

void BM_MatchingAndProbing(benchmark::State& state) {
  const auto prefixes = mixed_prefixes();
  std::size_t i = 0;
  for (auto _ : state) {
    auto matches = holven::formats::matching_formats(prefixes[i]);
    // A prefix without a match has no front element to probe; its iteration costs only the
    // matching but still counts as an item.
    if (!matches.empty()) {
      auto probe = holven::formats::probe_structure(*matches.front().format, prefixes[i]);
      benchmark::DoNotOptimize(probe);
    }
    i = (i + 1) % prefixes.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MatchingAndProbing);

}  // namespace

BENCHMARK_MAIN();
