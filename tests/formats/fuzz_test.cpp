// Random and mutated prefixes through every probe and the sniffer: no crash,
// no read outside the bytes (run under the sanitizers), and every verdict
// paired with the boundary its class allows.
#include <gtest/gtest.h>

#include <random>

#include "src/checkpoints/checkpoint_sniffer.h"
#include "src/checkpoints/zip_entry_names.h"
#include "src/formats/signature_match.h"
#include "src/formats/structural_probe.h"
#include "src/preview/preview_image.h"
#include "tests/formats/fixtures.h"

namespace holven::formats {
namespace {

using namespace fixtures;
using Kind = ProbeBoundary::Kind;

// Ties each verdict to the boundary kind it may carry, so a caller can rely on the pair. len is
// the prefix length: a found end may not lie beyond it, and a truncated probe may not ask for less
// than it already had. The id serves only the failure trace.
void expect_consistent(const StructuralProbe& p, std::size_t len, std::string_view id) {
  SCOPED_TRACE(std::string(id) + " len " + std::to_string(len) + " " + std::string(p.message));
  EXPECT_FALSE(p.message.empty());
  switch (p.verdict) {
    case ProbeVerdict::Validated:
    case ProbeVerdict::BoundaryWithErrors:
      EXPECT_EQ(p.boundary.kind, Kind::Exact);
      EXPECT_LE(p.boundary.value, len);
      EXPECT_FALSE(p.failure_offset.has_value());
      break;
    case ProbeVerdict::PartiallyValidated:
      EXPECT_TRUE(p.boundary.kind == Kind::ValidatedPrefix || p.boundary.kind == Kind::ExtendsToSourceEnd);
      if (p.boundary.kind == Kind::ValidatedPrefix) {
        EXPECT_LE(p.boundary.value, len);
      }
      break;
    case ProbeVerdict::Truncated:
      EXPECT_EQ(p.boundary.kind, Kind::NeedsAtLeast);
      EXPECT_GE(p.boundary.value, len);
      EXPECT_FALSE(p.failure_offset.has_value());
      break;
    case ProbeVerdict::Invalid:
    case ProbeVerdict::NotImplemented:
      EXPECT_EQ(p.boundary.kind, Kind::NoBoundary);
      // An offset is optional for these verdicts and may equal len, meaning the failure lies right
      // at the end of the bytes.
      if (p.failure_offset) {
        EXPECT_LE(*p.failure_offset, len);
      }
      break;
  }
}

// Every probe, the matcher, the sniffer and the image validators on one prefix.
void feed(const Bytes& prefix) {
  // Each format in the registry probes the prefix, including those it does not belong to, since
  // probes must reject foreign bytes in a consistent way too.
  for (const FormatDescriptor& f : FORMAT_REGISTRY) expect_consistent(probe_structure(f, prefix), prefix.size(), f.id);
  for (const FormatMatch& m : matching_formats(prefix)) EXPECT_GT(m.score, 0u);
  (void)checkpoints::sniff_ooxml_package(prefix, prefix);
  // Results are dropped; these calls only have to return. The loop bound must follow the number of
  // PreviewImageType values, here 0 to 5.
  for (int t = 0; t < 6; ++t) (void)preview::validate_preview_image(static_cast<preview::PreviewImageType>(t), prefix);
}

Bytes mutate(Bytes b, std::mt19937& random) {
  // Without this return, random() % b.size() would divide by zero.
  if (b.empty()) return b;
  switch (random() % 4) {
    // The new length is strictly smaller and may be 0; an emptied prefix then stays empty until
    // the caller restores the seed.
    case 0: b.resize(random() % b.size()); break;                               // truncate
    case 1: b[random() % b.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;  // flip a bit
    case 2: b[random() % b.size()] = 0xff; break;                              // lying length byte
    default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(random() % b.size()), static_cast<std::uint8_t>(random()));
  }
  return b;
}

TEST(ProbeFuzz, RandomPrefixesAlwaysGiveConsistentVerdicts) {
  // The generator is seeded with a constant, so a failing prefix comes back on the next run.
  std::mt19937 random(20240601);
  for (int i = 0; i < 3000; ++i) {
    Bytes prefix(random() % 1200);
    for (auto& b : prefix) b = static_cast<std::uint8_t>(random());
    feed(prefix);
  }
}

TEST(ProbeFuzz, MutatedFixturesAlwaysGiveConsistentVerdicts) {
  const Bytes seeds[] = {
      minimal_png(),
      minimal_jpeg(),
      concat({ftyp("avif", {"mif1"}), iso_box("meta", Bytes(8)), iso_box("mdat", Bytes(8))}),
      riff("WAVE", concat({riff_chunk("fmt ", Bytes(16)), riff_chunk("data", Bytes(5))})),
      concat({riff("AVI ", riff_chunk("LIST", Bytes(4))), riff("AVIX", riff_chunk("movi", Bytes(2)))}),
      riff("WEBP", riff_chunk("VP8L", Bytes(5))),
      aiff("AIFF", Bytes(6)),
      ts_packets(6),
      ts_packets(6, 192, 4),
      zip_archive({{"[Content_Types].xml", "x"}, {"word/document.xml", "y"}}),
      lit("GIF89a\x01\0\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02\x4c\x01\0;"),
      text("\xef\xbb\xbf" "plain text that goes on"),
  };
  std::mt19937 random(99);
  for (const Bytes& seed : seeds) {
    feed(seed);
    Bytes current = seed;
    for (int i = 0; i < 400; ++i) {
      // Mutations pile up for at most 15 rounds before the seed is restored, so over 400 rounds
      // each seed starts afresh 25 times. Without the reset, repeated truncation would leave
      // little to probe.
      current = (i % 16 == 0) ? seed : mutate(current, random);
      feed(current);
    }
  }
}

TEST(ProbeFuzz, ZipNameCollectionToleratesHostileHeaders) {
  std::mt19937 random(5);
  for (int i = 0; i < 500; ++i) {
    Bytes b(random() % 400);
    // About a quarter of the bytes become 0x50 and another quarter 0x4b, so signature beginnings
    // are far more common than in plain noise.
    for (auto& x : b) x = static_cast<std::uint8_t>(random() % 4 == 0 ? 0x50 : random() % 3 == 0 ? 0x4b : random());
    // Plants signatures 1 to 50 bytes apart, so one may overwrite part of another. The third byte
    // is 1 or 3 and the fourth one more, giving the central (01 02) or local (03 04) form. Adding
    // 4 to at, and not subtracting it from size(), avoids wrap-around when b is shorter than 4
    // bytes.
    for (std::size_t at = 0; at + 4 <= b.size(); at += 1 + random() % 50) {
      b[at] = 0x50, b[at + 1] = 0x4b, b[at + 2] = (random() % 2) ? 1 : 3, b[at + 3] = b[at + 2] + 1;
    }
    checkpoints::ZipEntryNameSet names;
    checkpoints::collect_zip_entry_names(b, names);
    EXPECT_LE(names.size(), checkpoints::kMaxZipEntryNames);
  }
}

}  // namespace
}  // namespace holven::formats
