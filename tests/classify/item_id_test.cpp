/*
 * Checks the hash behind item ids and then the ids themselves, from the bottom up. SipHasher24 and
 * SipHasher13 are compared with known vectors, derive_item_id with ids printed by a separate
 * script, and path_relative_to with paths worked out by hand. Ids have to stay the same from one
 * run to the next, so a failure here means that existing files would get new ids.
 */
#include <gtest/gtest.h>

#include "src/scan/item_id.h"
#include "src/scan/siphash.h"

namespace holven::scan {
namespace {

// Gives the bytes 0, 1, 2 and so on, so that each position differs and swapped or dropped bytes
// change the hash.
std::string bytes_0_to(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(i));
  return out;
}

std::uint64_t sip13(std::string_view message) {
  SipHasher13 h(0, 0);
  h.write(message);
  return h.finish();
}

TEST(SipHash, PublishedSipHash24Vectors) {
  // Key 00 01 .. 0f, message 00 01 .. (n-1): the reference implementation's
  // vectors for n = 0 and 1 and the paper's worked example for n = 15.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {15, 0xa129ca6149be45e5ull}};
  for (const auto& [n, expected] : cases) {
    SipHasher24 h(k0, k1);
    h.write(bytes_0_to(n));
    EXPECT_EQ(h.finish(), expected) << n;
  }
}

TEST(SipHash, SipHash13UnderAZeroKeyMatchesAnIndependentImplementation) {
  // From CPython 3.11's bytes hash (SipHash-1-3; PYTHONHASHSEED=0 zeroes the
  // key) and from tests/classify/item_id_reference.py, which agree.
  const std::pair<std::size_t, std::uint64_t> cases[] = {
      {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},  {8, 0xead411e67ebe2eeaull},
      {9, 0x75927f9d95124362ull},  {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull},
      {63, 0x385d3e39e5f37359ull},
  };
  // The lengths 7, 8, 9, 15 and 16 lie around the eight-byte words in which SipHash consumes its
  // input, where handling of a partial last word can go wrong.
  for (const auto& [n, expected] : cases) EXPECT_EQ(sip13(bytes_0_to(n)), expected) << n;
}

TEST(SipHash, SplittingTheInputDoesNotChangeTheHash) {
  std::string message = bytes_0_to(40);
  // Runs through 41 cuts, including an empty first and an empty second part. Most cuts fall inside
  // an eight-byte word, so the hasher has to carry the partial word over to the next write.
  for (std::size_t cut = 0; cut <= message.size(); ++cut) {
    SipHasher13 h(0, 0);
    h.write(std::string_view(message).substr(0, cut));
    h.write(std::string_view(message).substr(cut));
    EXPECT_EQ(h.finish(), sip13(message)) << cut;
  }
}

TEST(ItemId, MatchesTheReferenceScript) {
  // Expected ids printed by tests/classify/item_id_reference.py.
  struct Case {
    std::string path;
    std::uint64_t size;
    // No value and 0 are different inputs and give different ids.
    std::optional<std::uint64_t> modified;
    std::string id;
  };
  // "a//b/./c" and "a/b/c" share an id, because empty and "." components do not count, while
  // "a\b", "a/b" and "ab" all differ.
  const Case cases[] = {
      {"photo.jpg", 102400, 1700000000123, "file-bb3cb8f56153c0ee"},
      {"a/b/c.txt", 0, std::nullopt, "file-bf2b7989f058e1ac"},
      {"a\\b", 5, 1, "file-1859d885963d63f5"},
      {"a/b", 5, 1, "file-8cb5da975841687e"},
      {"ab", 5, 1, "file-623717caa1266616"},
      {"a//b/./c", 7, 0, "file-5f05e514729d197e"},
      {"a/b/c", 7, 0, "file-5f05e514729d197e"},
      {"./a", 1, 2, "file-3fa6540839bb38ca"},
      {"\xff\xfe.bin", UINT64_MAX, UINT64_MAX, "file-34c072996770eea5"},
      {"", 0, std::nullopt, "file-f9003207cf9e4d4c"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_item_id(c.path, c.size, c.modified), c.id) << c.path;
}

TEST(ItemId, BackslashIsANameCharacterAndKnownTimeDiffersFromUnknown) {
  EXPECT_NE(derive_item_id("a\\b", 1, 2), derive_item_id("a/b", 1, 2));
  EXPECT_NE(derive_item_id("x", 1, std::nullopt), derive_item_id("x", 1, 0));
  EXPECT_NE(derive_item_id("x", 1, 2), derive_item_id("x", 2, 2));
}

TEST(ItemId, RelativePathIsTakenByComponents) {
  struct Case {
    std::string path, root, relative;
  };
  // The root has to match whole components: "/scan/rootx/a" is not below "/scan/root". A path
  // outside the root comes back unchanged, and the root itself gives an empty path.
  const Case cases[] = {
      {"/scan/root/a/b.txt", "/scan/root", "a/b.txt"},
      {"/scan/root/a/b.txt", "/scan/root/", "a/b.txt"},
      {"/scan//root/./a", "/scan/root", "a"},
      {"/scan/rootx/a", "/scan/root", "/scan/rootx/a"},
      {"/other/a", "/scan/root", "/other/a"},
      {"/scan/root", "/scan/root", ""},
      {"rel/a", "/rel", "rel/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_relative_to(c.path, c.root), c.relative) << c.path;
}

}  // namespace
}  // namespace holven::scan
