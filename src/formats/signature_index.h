// SignatureIndex: the registry's signature entries bucketed by the byte they
// require at offset 0 (or, for the "ftyp" family whose rules all start at
// offset 4, at offset 4), so that matching a prefix tests a handful of
// entries instead of all 107. The index for FORMAT_REGISTRY is computed at
// compile time beside the table; any other registry is matched linearly.
//
// An entry sits in the bucket of every byte that one of its alternatives
// requires at the key offset; an alternative can only hold when the prefix
// has that byte there, so the buckets of the prefix's bytes hold every entry
// that can match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/formats/registry.h"

namespace holven::formats {

struct SignatureIndex {
  static constexpr std::size_t kBucketCapacity = 16;
  struct Bucket {
    std::array<std::uint8_t, kBucketCapacity> entries{};  // registry positions
    std::uint8_t count = 0;
    constexpr std::span<const std::uint8_t> positions() const { return {entries.data(), count}; }
  };

  std::array<Bucket, 256> by_byte_at_0{};
  std::array<Bucket, 256> by_byte_at_4{};
  Bucket unkeyed{};                        // signature entries with no common key offset
  std::optional<std::uint8_t> mpeg_ts;     // the packet-rule entry, if present
  bool overflow = false;                   // a bucket was too small (must stay false)
};

namespace signature_index_detail {

// The offset every alternative of `format` has a rule at, if 0 or 4.
constexpr std::optional<std::uint64_t> common_key_offset(const FormatDescriptor& format) {
  for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{4}}) {
    bool all = true;
    for (const FormatSignature& alternative : format.signatures) {
      bool has = false;
      for (const SignatureRule& rule : alternative.rules) has = has || rule.offset == key;
      all = all && has;
    }
    if (all) return key;
  }
  return std::nullopt;
}

constexpr void add(SignatureIndex::Bucket& bucket, std::uint8_t position, bool& overflow) {
  for (std::uint8_t i = 0; i < bucket.count; ++i) {
    if (bucket.entries[i] == position) return;
  }
  if (bucket.count == SignatureIndex::kBucketCapacity) {
    overflow = true;
    return;
  }
  bucket.entries[bucket.count++] = position;
}

constexpr void index_signature_entry(SignatureIndex& index, const FormatDescriptor& format, std::uint8_t position) {
  std::optional<std::uint64_t> key = common_key_offset(format);
  if (!key) {
    add(index.unkeyed, position, index.overflow);
    return;
  }
  auto& buckets = *key == 0 ? index.by_byte_at_0 : index.by_byte_at_4;
  for (const FormatSignature& alternative : format.signatures) {
    for (const SignatureRule& rule : alternative.rules) {
      if (rule.offset == *key) add(buckets[static_cast<std::uint8_t>(rule.bytes[0])], position, index.overflow);
    }
  }
}

}  // namespace signature_index_detail

// REQUIRES: registry.size() <= 255
constexpr SignatureIndex build_signature_index(std::span<const FormatDescriptor> registry) {
  SignatureIndex index;
  for (std::size_t i = 0; i < registry.size(); ++i) {
    const FormatDescriptor& format = registry[i];
    auto position = static_cast<std::uint8_t>(i);
    if (format.detection_level == DetectionLevel::Signature) {
      signature_index_detail::index_signature_entry(index, format, position);
    } else if (format.detection_level == DetectionLevel::RepeatedStructure && format.id == "mpeg-ts") {
      index.mpeg_ts = position;
    }
  }
  return index;
}

// The compile-time index of FORMAT_REGISTRY.
const SignatureIndex& format_registry_signature_index();

}  // namespace holven::formats
