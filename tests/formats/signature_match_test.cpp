/*
 * Checks how the first bytes of a file are matched to formats, and how its extension then confirms
 * or narrows the result. matching_formats returns scored matches, highest first and by id on a
 * tie; transport streams reach it through a packet rule. The two extension functions take a format
 * id together with the candidates from formats_for_extension. One test compares the indexed and
 * the linear way of matching, and the others hold inputs against fixed results.
 */
#include "src/formats/signature_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "src/formats/extension_lookup.h"
#include "src/formats/mpeg_ts_sync.h"
#include "tests/formats/fixtures.h"

namespace holven::formats {
namespace {

using namespace fixtures;
using Scored = std::vector<std::pair<std::string_view, std::uint64_t>>;

Scored scored(std::span<const std::uint8_t> prefix) {
  Scored out;
  for (const FormatMatch& m : matching_formats(prefix)) out.emplace_back(m.format->id, m.score);
  return out;
}

Bytes with_at(Bytes base, std::size_t at, std::string_view s) {
  if (base.size() < at + s.size()) base.resize(at + s.size());
  std::copy(s.begin(), s.end(), base.begin() + static_cast<std::ptrdiff_t>(at));
  return base;
}

TEST(MatchingFormats, ScoresAndOrdersMatches) {
  // The score is the number of bytes in the matched rules: ftyp plus heic gives 8 for heif, ftyp
  // alone gives 4 for iso-bmff. A rule must fit in the prefix completely, so the CR rule fails on
  // 11 bytes and matches on 12. An archive without entries matches the 20-byte zip signature, one
  // with an entry only a 4-byte one.
  const std::pair<Bytes, Scored> cases[] = {
      {{}, {}},
      {bytes({0xff, 0xd8}), {}},
      {bytes({0xff, 0xd8, 0xff}), {{"jpeg", 3}}},
      {lit("\0\0\0\x18" "ftypheic"), {{"heif", 8}, {"iso-bmff", 4}}},
      {lit("II*\0\0\0\0\0CR\x02"), {{"tiff", 4}}},
      {concat({bytes({0x49, 0x49, 0x2a, 0x00, 0, 0, 0, 0}), bytes({0x43, 0x52, 0x02, 0x00})}),
       {{"canon-cr2", 8}, {"tiff", 4}}},
      {zip_archive({}), {{"zip", 20}}},
      {zip_archive({{"a.txt", "hi"}}), {{"zip", 4}}},
      {lit("RIFF\x10\0\0\0WAVEfmt "), {{"wav", 8}}},
      {lit("RIFF\x10\0\0\0WEBPVP8 "), {{"webp", 8}}},
      {lit("FRM8\0\0\0\0\0\0\0\0DSD "), {{"dff", 8}}},
      {lit("FRM8\0\0\0\0\0\0\0\0DSD"), {}},
      {text("BZh9"), {{"bzip2", 4}}},
      {text("%PDF-1.7"), {{"pdf", 5}}},
      {text("{\\rtf1"), {{"rtf", 5}}},
      {lit("BM\x10\0\0\0"), {}},  // bmp is never matched by content
      {lit("ustar\0"), {}},        // nor tar
  };
  for (const auto& [prefix, expected] : cases) {
    EXPECT_EQ(scored(prefix), expected) << as_string(prefix);
  }
}

TEST(MatchingFormats, EqualScoresAreOrderedById) {
  // Four-byte rules at offset 0 and an ftyp at offset 4 tie at score 4.
  EXPECT_EQ(scored(text("qoifftyp")), (Scored{{"iso-bmff", 4}, {"qoi", 4}}));
  EXPECT_EQ(scored(text("fLaCftyp")), (Scored{{"flac", 4}, {"iso-bmff", 4}}));
  // Every alternative is tried: the longer TIFF alternative wins over the shorter.
  EXPECT_EQ(scored(lit("II+\0\x08\0\0\0")), (Scored{{"tiff", 8}}));
}

TEST(MatchingFormats, IndexedMatchingAgreesWithALinearScan) {
  // A copy of the registry has another address, so it is matched linearly.
  const std::vector<FormatDescriptor> copy(FORMAT_REGISTRY.begin(), FORMAT_REGISTRY.end());
  std::vector<Bytes> prefixes;
  for (const FormatDescriptor& f : FORMAT_REGISTRY) {
    for (const FormatSignature& alternative : f.signatures) {
      // Builds a prefix that meets the rules of this alternative, with zeros in the gaps. The copy
      // cut to 5 bytes keeps short signatures but breaks rules that end later, so near misses are
      // compared too.
      Bytes p(24, 0);
      for (const SignatureRule& rule : alternative.rules) p = with_at(p, rule.offset, rule.bytes);
      prefixes.push_back(p);
      prefixes.push_back(Bytes(p.begin(), p.begin() + 5));
    }
  }
  prefixes.push_back(ts_packets(5));
  prefixes.push_back(ts_packets(5, 192, 4));
  // The fixed seed gives the same 2000 inputs on each run, with lengths from 0 to 39.
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    Bytes p(random() % 40);
    for (auto& b : p) b = static_cast<std::uint8_t>(random() % 8 == 0 ? 0 : random());
    prefixes.push_back(p);
  }
  for (const Bytes& p : prefixes) {
    const auto indexed = matching_formats(p);
    const auto linear = matching_formats(copy, p);
    // Stops on different sizes, because the loop below indexes both lists with one counter. Ids
    // are compared instead of pointers, since the two results point into different tables.
    ASSERT_EQ(indexed.size(), linear.size()) << as_string(p);
    for (std::size_t i = 0; i < indexed.size(); ++i) {
      EXPECT_EQ(indexed[i].format->id, linear[i].format->id);
      EXPECT_EQ(indexed[i].score, linear[i].score);
    }
  }
}

TEST(MpegTsPacketRule, NeedsFiveCoherentHeadersInTheLayoutsOrder) {
  struct Case {
    const char* name;
    Bytes prefix;
    std::optional<MpegTsSync> expected;
  };
  const Bytes five188 = ts_packets(5);
  Bytes broken_byte1 = ts_packets(5);
  // Sets the transport error bit in the fourth packet. Further down, the fifth packet gets 0xc0 in
  // byte 3, which leaves the adaptation bits 0x30 clear. The sync bytes stay intact in both, so
  // looking for 0x47 alone would accept them.
  broken_byte1[3 * 188 + 1] = 0x80;
  Bytes broken_byte3 = ts_packets(5);
  broken_byte3[4 * 188 + 3] = 0xc0;
  const Bytes stamped = ts_packets(5, 192, 4);
  const Bytes wide = ts_packets(5, 204);
  // The shortest accepted prefix ends after the fifth 4-byte header: 4 * 188 + 4 = 756, 4 + 4 *
  // 192 + 4 = 776 and 4 * 204 + 4 = 820. One byte less fails in each layout. The value 20 equals
  // five headers of 4 bytes and returns as the score of mpeg-ts below.
  const Case cases[] = {
      {"188 in 756 bytes", Bytes(five188.begin(), five188.begin() + 756), MpegTsSync{188, 0, 20}},
      {"188 in 755 bytes", Bytes(five188.begin(), five188.begin() + 755), std::nullopt},
      {"192 from offset 4", Bytes(stamped.begin(), stamped.begin() + 776),
       MpegTsSync{192, 4, 20}},
      {"192 in 775 bytes", Bytes(stamped.begin(), stamped.begin() + 775), std::nullopt},
      {"204 packets", wide, MpegTsSync{204, 0, 20}},
      {"204 in 819 bytes", Bytes(wide.begin(), wide.begin() + 819), std::nullopt},
      {"four headers", ts_packets(4), std::nullopt},
      {"transport error bit", broken_byte1, std::nullopt},
      {"adaptation control 00", broken_byte3, std::nullopt},
      {"one sync byte", bytes({0x47}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mpeg_ts_packet_sync(c.prefix), c.expected) << c.name;
}

TEST(MatchingFormats, TransportStreamMatchesThroughThePacketRule) {
  EXPECT_EQ(scored(ts_packets(5)), (Scored{{"mpeg-ts", 20}}));
  EXPECT_EQ(scored(ts_packets(4)), Scored{});
}

TEST(ExtensionAgreement, FollowsTheContainerRules) {
  struct Case {
    std::string_view extension;
    std::string_view format_id;
    bool agrees;
  };
  // A container does not accept each extension built on it: docx and odt agree with zip, but m4a
  // does not agree with iso-bmff. The extension tmp has no registry entry, so its candidate list
  // is empty and cannot agree.
  const Case cases[] = {
      {"jpg", "jpeg", true},     {"gif", "png", false},       {"docx", "zip", true},
      {"odt", "zip", true},      {"zip", "zip", true},        {"mp4", "iso-bmff", true},
      {"m4a", "iso-bmff", false}, {"asd", "ole-document", false}, {"dng", "tiff", false},
      {"tmp", "zip", false},     {"docx", "openxml", true},   {"mov", "iso-video", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extension_agrees_with_format(formats_for_extension(c.extension), c.format_id), c.agrees)
        << c.extension << " " << c.format_id;
  }
}

TEST(RefineByExtension, PicksTheSpecificCandidateOfAGenericContainer) {
  struct Case {
    std::string_view format_id;
    std::string_view extension;
    std::string_view refined;  // empty: none
  };
  // The candidates for mp4 are iso-bmff and iso-video, and the specific one is returned. For insv
  // there is also gopro-360, yet iso-video is expected.
  const Case cases[] = {
      {"iso-bmff", "mp4", "iso-video"}, {"iso-bmff", "insv", "iso-video"}, {"iso-bmff", "m4a", ""},
      {"iso-bmff", "heic", ""},         {"zip", "docx", "openxml"},         {"zip", "ods", "opendocument"},
      {"zip", "zip", ""},               {"zip", "epub", ""},                {"jpeg", "jpg", ""},
      {"ogg-container", "ogv", ""},
  };
  for (const Case& c : cases) {
    const FormatDescriptor* refined = refine_format_by_extension(c.format_id, formats_for_extension(c.extension));
    EXPECT_EQ(refined == nullptr ? std::string_view() : refined->id, c.refined) << c.format_id << " " << c.extension;
  }
}

}  // namespace
}  // namespace holven::formats
