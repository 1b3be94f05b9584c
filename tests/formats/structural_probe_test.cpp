/*
 * Checks probe_structure, which walks a prefix by the rules of a format and reports how far the
 * file reaches. The ProbeCase tables go through expect_cases, which looks up the format by id and
 * compares verdict, boundary, message and failure offset. The boundary tells what is known: an
 * exact end, a validated part, a total length still needed, an end at the end of the source, or
 * nothing. Inputs are put together from small fixture parts, so many expected offsets are sums of
 * part sizes.
 */
#include "src/formats/structural_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/formats/fixtures.h"

namespace holven::formats {
namespace {

using namespace fixtures;
using B = ProbeBoundary;
using V = ProbeVerdict;

struct ProbeCase {
  const char* name;
  Bytes prefix;
  StructuralProbe expected;
};

// Takes the verdict first, while StructuralProbe starts with the offset. Leaving the offset out
// means that none is expected, so a probe that reports one fails its case.
StructuralProbe result(V verdict, B boundary, std::string_view message, std::optional<std::uint64_t> offset = {}) {
  return StructuralProbe{offset, boundary, message, verdict};
}

// A failed ASSERT leaves only this helper, and the calling test goes on with its next statement.
void expect_cases(std::string_view id, std::span<const ProbeCase> cases) {
  const FormatDescriptor* format = find_format_by_id(id);
  ASSERT_NE(format, nullptr) << id;
  for (const ProbeCase& c : cases) {
    const StructuralProbe got = probe_structure(*format, c.prefix);
    EXPECT_EQ(got.verdict, c.expected.verdict) << c.name;
    EXPECT_EQ(got.boundary, c.expected.boundary) << c.name << ": kind " << int(got.boundary.kind) << " value "
                                                 << got.boundary.value;
    EXPECT_EQ(got.failure_offset, c.expected.failure_offset) << c.name;
    EXPECT_EQ(got.message, c.expected.message) << c.name;
  }
}

Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// --- JPEG

TEST(JpegMarkerWalk, FollowsSegmentsAndEntropyData) {
  const Bytes jpeg = minimal_jpeg();
  const std::uint64_t n = jpeg.size();
  // Without a frame header the walk still reaches EOI, so the end is exact while the verdict
  // reports errors.
  const Bytes no_frame = concat({jpeg_soi(), jpeg_scan_header(), bytes({0x11}), jpeg_eoi()});
  // Marker 0xc4 lies among the frame header markers but introduces a Huffman table. Its length
  // field is 2 + 2 = 4, too short for a frame header, so taking it for one would reject the file.
  const Bytes short_dht = concat({jpeg_soi(), jpeg_segment(0xc4, bytes({1, 2})), jpeg_frame_header(),
                                  jpeg_scan_header(), jpeg_eoi()});
  // The length field counts its own two bytes, which gives 5 + 2 = 7 here and 3 + 2 = 5 for the
  // scan header below. Both are reported at offset 4, behind 2 bytes of SOI and 2 of marker.
  const Bytes short_sof = concat({jpeg_soi(), jpeg_segment(0xc0, bytes({1, 2, 3, 4, 5}))});
  const Bytes short_sos = concat({jpeg_soi(), jpeg_segment(0xda, bytes({1, 2, 3}))});
  // Inside a scan, ff 00 is a stuffed data byte, ff d3 is a restart marker, and the first ff of
  // the last three bytes is fill. Only the closing ff d9 ends the scan.
  const Bytes scan_fill = concat({jpeg_soi(), jpeg_frame_header(), jpeg_scan_header(),
                                  bytes({0xff, 0x00, 0xff, 0xd3, 0xff, 0xff, 0xd9})});
  const Bytes restart_outside = concat({jpeg_soi(), bytes({0xff, 0xd0}), jpeg_frame_header(), jpeg_scan_header(),
                                        jpeg_eoi()});
  const Bytes fill_before_marker = concat({jpeg_soi(), bytes({0xff, 0xff, 0xff}), jpeg_frame_header(),
                                           jpeg_scan_header(), jpeg_eoi()});
  // needs_at_least holds a total prefix length, not the number of missing bytes. SOI plus one ff
  // gives 4, the end of the marker, and the file cut at 10 gives 20, the end of its first segment.
  // Inside entropy data the value is the length so far, 2 + 13 + 10 + 2 = 27, but a final ff needs
  // its second byte, so the same length gives 2 + 13 + 10 + 1 + 2 = 28.
  const ProbeCase cases[] = {
      {"valid", jpeg, result(V::Validated, B::exact(n), "JPEG frame and scan structures close with EOI")},
      {"bytes after EOI", concat({jpeg, bytes({0, 0, 0})}),
       result(V::Validated, B::exact(n), "JPEG frame and scan structures close with EOI")},
      {"no frame header", no_frame,
       result(V::BoundaryWithErrors, B::exact(no_frame.size()), "JPEG EOI found, but a frame or scan header is missing")},
      {"EOI right after SOI", concat({jpeg_soi(), jpeg_eoi()}),
       result(V::BoundaryWithErrors, B::exact(4), "JPEG EOI found, but a frame or scan header is missing")},
      {"stuffing, restart and fill stay in the scan", scan_fill,
       result(V::Validated, B::exact(scan_fill.size()), "JPEG frame and scan structures close with EOI")},
      {"short DHT is no frame header", short_dht,
       result(V::Validated, B::exact(short_dht.size()), "JPEG frame and scan structures close with EOI")},
      {"restart marker outside a scan", restart_outside,
       result(V::Validated, B::exact(restart_outside.size()), "JPEG frame and scan structures close with EOI")},
      {"fill bytes before a marker", fill_before_marker,
       result(V::Validated, B::exact(fill_before_marker.size()), "JPEG frame and scan structures close with EOI")},
      {"empty", {}, result(V::Invalid, B::none(), "missing JPEG SOI marker")},
      {"no SOI", bytes({0xff, 0xd9, 0xff}), result(V::Invalid, B::none(), "missing JPEG SOI marker")},
      {"SOI only", jpeg_soi(), result(V::Truncated, B::needs_at_least(2), "JPEG ended before EOI")},
      {"SOI and FF", bytes({0xff, 0xd8, 0xff}), result(V::Truncated, B::needs_at_least(4), "truncated JPEG marker")},
      {"no marker prefix", bytes({0xff, 0xd8, 0x00}),
       result(V::Invalid, B::none(), "expected JPEG marker prefix", 2)},
      {"duplicate SOI", bytes({0xff, 0xd8, 0xff, 0xd8}),
       result(V::Invalid, B::none(), "duplicate JPEG SOI marker", 3)},
      {"cut in segment length", bytes({0xff, 0xd8, 0xff, 0xe0, 0x00}),
       result(V::Truncated, B::needs_at_least(6), "truncated JPEG segment length")},
      {"segment length 1", bytes({0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01}),
       result(V::Invalid, B::none(), "invalid JPEG segment length", 4)},
      {"frame header of length 7", short_sof, result(V::Invalid, B::none(), "JPEG frame header is too short", 4)},
      {"scan header of length 5", short_sos, result(V::Invalid, B::none(), "JPEG scan header is too short", 4)},
      {"segment past the prefix", cut(minimal_jpeg(), 10),
       result(V::Truncated, B::needs_at_least(20), "JPEG segment exceeds available bytes")},
      {"ends after a segment", concat({jpeg_soi(), jpeg_frame_header()}),
       result(V::Truncated, B::needs_at_least(2 + 13), "JPEG ended before EOI")},
      {"ends inside entropy data", concat({jpeg_soi(), jpeg_frame_header(), jpeg_scan_header(), bytes({1, 2})}),
       result(V::Truncated, B::needs_at_least(2 + 13 + 10 + 2), "JPEG ended before EOI")},
      {"FF last in entropy data", concat({jpeg_soi(), jpeg_frame_header(), jpeg_scan_header(), bytes({1, 0xff})}),
       result(V::Truncated, B::needs_at_least(2 + 13 + 10 + 1 + 2), "truncated JPEG entropy marker")},
  };
  expect_cases("jpeg", cases);
  // Runs only the first case, the valid file, through another entry that gives the same JPEG
  // result.
  expect_cases("camera-thumbnail", std::span(cases, 1));
}

// --- PNG

Bytes png_with(std::initializer_list<Bytes> chunks) {
  Bytes out = png_signature();
  for (const Bytes& c : chunks) append(out, c);
  return out;
}

TEST(PngChunkWalk, ChecksOrderFieldsAndCrcs) {
  const Bytes png = minimal_png();
  Bytes bad_crc = png;
  // The index adds 8 signature bytes, 25 bytes of IHDR (4 length, 4 type, 13 data, 4 CRC), 8 bytes
  // of IDAT length and type, and 2 bytes into the data. The lengths stay intact, so the walk still
  // reaches IEND.
  bad_crc[8 + 25 + 10] ^= 0x01;  // a byte of the IDAT data
  const Bytes palette_missing = png_with({png_ihdr(1, 1, 8, 3), png_idat(), png_iend()});
  const Bytes palette_ok = png_with({png_ihdr(1, 1, 8, 3), png_chunk("PLTE", bytes({1, 2, 3})), png_idat(), png_iend()});
  // IDAT chunks must follow each other directly. The tEXt chunk breaks the run here, while in
  // text_after it comes behind the last IDAT and is accepted.
  const Bytes split_idat = png_with({png_ihdr(1, 1, 8, 0), png_idat(), png_chunk("tEXt", text("a")), png_idat(), png_iend()});
  const Bytes text_after = png_with({png_ihdr(1, 1, 8, 0), png_idat(), png_chunk("tEXt", text("a")), png_iend()});
  const Bytes no_idat = png_with({png_ihdr(1, 1, 8, 0), png_iend()});
  const Bytes iend_data = png_with({png_ihdr(1, 1, 8, 0), png_idat(), png_chunk("IEND", bytes({0}))});
  const Bytes after_iend = concat({png, bytes({1, 2, 3})});
  const std::uint64_t n = png.size();
  const char* kValid = "PNG chunks and CRCs close with IEND";
  const char* kErrors = "PNG boundary found but structural or CRC checks failed";
  // Errors that leave the chunks readable up to IEND keep an exact boundary. An Invalid chunk is
  // reported at the offset where it starts: 8 for the first one, and 8 + 25 = 33 for the one after
  // IHDR. A chunk header takes 8 bytes, so the bare signature asks for 8 + 8 = 16. The palette
  // after image data uses colour type 2, where PLTE is allowed, so only its position is wrong.
  const ProbeCase cases[] = {
      {"valid", png, result(V::Validated, B::exact(n), kValid)},
      {"bytes after IEND", after_iend, result(V::Validated, B::exact(n), kValid)},
      {"palette image with palette", palette_ok, result(V::Validated, B::exact(palette_ok.size()), kValid)},
      {"ancillary chunk before IEND", text_after, result(V::Validated, B::exact(text_after.size()), kValid)},
      {"one wrong CRC", bad_crc, result(V::BoundaryWithErrors, B::exact(n), kErrors)},
      {"palette image without palette", palette_missing,
       result(V::BoundaryWithErrors, B::exact(palette_missing.size()), kErrors)},
      {"image data split by tEXt", split_idat, result(V::BoundaryWithErrors, B::exact(split_idat.size()), kErrors)},
      {"no image data", no_idat, result(V::BoundaryWithErrors, B::exact(no_idat.size()), kErrors)},
      {"IEND with data", iend_data, result(V::BoundaryWithErrors, B::exact(iend_data.size()), kErrors)},
      {"no signature", cut(png, 7), result(V::Invalid, B::none(), "missing PNG signature")},
      {"signature only", png_signature(), result(V::Truncated, B::needs_at_least(16), "truncated PNG chunk header")},
      {"cut inside IHDR", cut(png, 20), result(V::Truncated, B::needs_at_least(33), "PNG chunk exceeds available bytes")},
      {"bad chunk type", png_with({png_chunk("IH1R", Bytes(13))}),
       result(V::Invalid, B::none(), "invalid PNG chunk type", 8)},
      {"IDAT first", png_with({png_idat()}), result(V::Invalid, B::none(), "PNG does not begin with a valid IHDR", 8)},
      {"duplicate IHDR", png_with({png_ihdr(1, 1, 8, 0), png_ihdr(1, 1, 8, 0)}),
       result(V::Invalid, B::none(), "duplicate or malformed PNG IHDR", 33)},
      {"zero width", png_with({png_ihdr(0, 1, 8, 0)}), result(V::Invalid, B::none(), "invalid PNG IHDR fields", 8)},
      {"RGB of depth 4", png_with({png_ihdr(1, 1, 4, 2)}), result(V::Invalid, B::none(), "invalid PNG IHDR fields", 8)},
      {"colour type 5", png_with({png_ihdr(1, 1, 8, 5)}), result(V::Invalid, B::none(), "invalid PNG IHDR fields", 8)},
      {"interlace 2", png_with({png_ihdr(1, 1, 8, 0, 2)}), result(V::Invalid, B::none(), "invalid PNG IHDR fields", 8)},
      {"palette in grey image", png_with({png_ihdr(1, 1, 8, 0), png_chunk("PLTE", bytes({1, 2, 3}))}),
       result(V::Invalid, B::none(), "invalid PNG palette placement or length", 33)},
      {"palette of 4 bytes", png_with({png_ihdr(1, 1, 8, 3), png_chunk("PLTE", bytes({1, 2, 3, 4}))}),
       result(V::Invalid, B::none(), "invalid PNG palette placement or length", 33)},
      {"palette after image data",
       png_with({png_ihdr(1, 1, 8, 2), png_idat(), png_chunk("PLTE", bytes({1, 2, 3}))}),
       result(V::Invalid, B::none(), "invalid PNG palette placement or length", 33 + png_idat().size())},
      {"unknown critical chunk", png_with({png_ihdr(1, 1, 8, 0), png_chunk("ABCD", {})}),
       result(V::Invalid, B::none(), "unknown critical PNG chunk", 33)},
  };
  expect_cases("png", cases);
}

TEST(PngChunkWalk, UnknownAncillaryChunkIsAccepted) {
  // The lower-case first letter marks the chunk as ancillary. With a capital, ABCD is critical and
  // rejected in the table above.
  const Bytes png = png_with({png_ihdr(1, 1, 8, 0), png_chunk("aBCD", {}), png_idat(), png_iend()});
  EXPECT_EQ(probe_structure(*find_format_by_id("png"), png).verdict, V::Validated);
}

TEST(PngChunkWalk, HugeDeclaredLengthIsTruncatedNotRead) {
  Bytes png = png_with({png_ihdr(1, 1, 8, 0)});
  put_be32(png, 0xffffffff);
  append(png, "IDAT");
  const auto probe = probe_structure(*find_format_by_id("png"), png);
  EXPECT_EQ(probe.verdict, V::Truncated);
  // Adds the 33 bytes before the chunk, 12 for its length, type and CRC, and the declared data.
  // The sum is 4294967340 and would wrap to 44 in 32 bits.
  EXPECT_EQ(probe.boundary, B::needs_at_least(33 + 12 + 0xffffffffull));
}

// --- ISO BMFF

TEST(IsoBmffBoxWalk, BoundsTopLevelBoxes) {
  const Bytes avif = concat({ftyp("avif", {"mif1"}), iso_box("meta", Bytes(4)), iso_box("mdat", Bytes(3))});
  const Bytes two_boxes = concat({iso_box("free", Bytes(4)), iso_box("skip", Bytes(2))});
  const Bytes ftyp_second = concat({iso_box("free", Bytes(4)), ftyp("isom")});
  Bytes third_cut_in_header = concat({two_boxes, bytes({0, 0, 0, 0x20, 'm'})});
  // The mdat box has 8 + 24 = 32 bytes and is cut to its header plus 4 bytes. Its size is already
  // readable, so the probe can ask for the full 22 + 32 = 54 bytes.
  Bytes third_cut_after_header = concat({two_boxes, iso_box("mdat", Bytes(24))});
  third_cut_after_header.resize(two_boxes.size() + 12);
  Bytes large = ftyp("isom");
  // A 32-bit size of 1 means that a 64-bit size follows the type. The 17 covers 16 header bytes
  // and one byte of payload.
  append(large, bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 17, 0}));
  Bytes large_cut = ftyp("isom");
  append(large_cut, bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}));
  Bytes huge = ftyp("isom");
  // The box starts behind ftyp, so its start plus this size exceeds 64 bits. The result has to be
  // Invalid, because a wrapped sum would look like a small end.
  append(huge, bytes({0, 0, 0, 1, 'm', 'd', 'a', 't', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // Size 0 means that the box runs to the end of the file. This is accepted after an ftyp or for
  // the ftyp itself, but not for a box in front of it.
  Bytes zero_after_ftyp = concat({ftyp("isom"), bytes({0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2})});
  const Bytes zero_before_ftyp = bytes({0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2});
  const Bytes zero_ftyp = lit("\0\0\0\0ftypisom\0\0\0\0avif");
  // An ftyp payload is a 4-byte brand, 4 more bytes and then whole 4-byte brands. The line above
  // has 12 bytes of payload and this one 11, so its last brand is incomplete.
  const Bytes zero_ftyp_odd = lit("\0\0\0\0ftypisom\0\0\0\0avi");
  // The type starts with 0x01, which is not printable, so the walk stops there and keeps the end
  // of ftyp as the validated prefix.
  Bytes binary_type = concat({ftyp("isom"), bytes({0, 0, 0, 8, 0x01, 'a', 'b', 'c'})});
  const std::uint64_t ftyp_size = ftyp("isom").size();
  const char* kBounded = "top-level ISO boxes are bounded; media/item graphs still require validation";
  const char* kTrailing = "valid ISO boxes precede trailing or incomplete bytes";
  // PartiallyValidated is the best verdict in this table, because box sizes say nothing about the
  // media inside. Empty input is Invalid at 0, while seven bytes are Truncated and ask for a whole
  // 8-byte header.
  const ProbeCase cases[] = {
      {"ftyp, meta, mdat", avif, result(V::PartiallyValidated, B::validated_prefix(avif.size()), kBounded)},
      {"empty", {}, result(V::Invalid, B::none(), "no valid ISO ftyp box", 0)},
      {"seven bytes", Bytes(7), result(V::Truncated, B::needs_at_least(8), "truncated ISO box header")},
      {"third box cut inside its header", third_cut_in_header,
       result(V::PartiallyValidated, B::validated_prefix(two_boxes.size()), kTrailing)},
      // The box header is whole, so the walk knows the box runs past the prefix.
      {"third box cut after its header", third_cut_after_header,
       result(V::Truncated, B::needs_at_least(two_boxes.size() + 32), "ISO box exceeds available bytes")},
      {"ftyp after another box", ftyp_second,
       result(V::PartiallyValidated, B::validated_prefix(ftyp_second.size()), kBounded)},
      {"complete boxes without ftyp", two_boxes, result(V::Invalid, B::none(), "no valid ISO ftyp box", two_boxes.size())},
      {"64-bit size", large, result(V::PartiallyValidated, B::validated_prefix(large.size()), kBounded)},
      {"64-bit size cut", large_cut,
       result(V::Truncated, B::needs_at_least(ftyp_size + 16), "truncated extended ISO box size")},
      {"64-bit size overflow", huge, result(V::Invalid, B::none(), "ISO box size overflow")},
      {"box smaller than header", bytes({0, 0, 0, 4, 'f', 'r', 'e', 'e'}),
       result(V::Invalid, B::none(), "ISO box is smaller than its header", 0)},
      {"size 0 after ftyp", zero_after_ftyp,
       result(V::PartiallyValidated, B::extends_to_source_end(), "ISO box extends to the source's external EOF")},
      {"size 0 before ftyp", zero_before_ftyp,
       result(V::Invalid, B::none(), "zero-sized ISO box appears before a valid ftyp", 0)},
      {"ftyp of size 0", zero_ftyp,
       result(V::PartiallyValidated, B::extends_to_source_end(), "ISO box extends to the source's external EOF")},
      {"ftyp of size 0, ragged payload", zero_ftyp_odd,
       result(V::Invalid, B::none(), "invalid ISO ftyp payload or unexpected brand", 0)},
      {"non-printable type ends the walk", binary_type,
       result(V::PartiallyValidated, B::validated_prefix(ftyp_size), kBounded)},
      {"ftyp with 10-byte payload", iso_box("ftyp", lit("isom\0\0\0\0ab")),
       result(V::Invalid, B::none(), "invalid ISO ftyp payload or unexpected brand", 0)},
      {"binary major brand", ftyp(std::string_view("\x01som", 4)),
       result(V::Invalid, B::none(), "invalid ISO ftyp payload or unexpected brand", 0)},
  };
  expect_cases("iso-bmff", cases);
}

TEST(IsoBmffBoxWalk, FtypBrandRulesPerEntry) {
  struct Case {
    std::string_view id;
    Bytes box;
    bool accepted;
  };
  // Major and compatible brands both count: isom with heic passes as heif, and mif1 with avis
  // passes as avif. A major mif1 is enough for heif, but a compatible mif1 beside heic is not
  // enough for avif. Four bytes are compared, so crx needs its trailing space. The gopro-360 case
  // fails on its 10-byte payload, which ends in half a brand.
  const Case cases[] = {
      {"heif", ftyp("mif1"), true},
      {"heif", ftyp("isom", {"heic"}), true},
      {"heif", ftyp("avif"), false},
      {"avif", ftyp("mif1", {"avis"}), true},
      {"avif", ftyp("avif"), true},
      {"avif", ftyp("heic", {"mif1"}), false},
      {"motion-jpeg-2000", ftyp("mj2s"), true},
      {"motion-jpeg-2000", ftyp("mjp2"), true},
      {"motion-jpeg-2000", ftyp("isom"), false},
      {"canon-cr3", ftyp("crx "), true},
      {"canon-cr3", ftyp("crx_"), false},
      {"iso-video", ftyp("qt  "), true},
      {"iso-audio", ftyp("M4A "), true},
      {"gopro-360", iso_box("ftyp", lit("isom\0\0\0\0ab")), false},
  };
  for (const Case& c : cases) {
    const auto probe = probe_structure(*find_format_by_id(c.id), c.box);
    EXPECT_EQ(probe.verdict, c.accepted ? V::PartiallyValidated : V::Invalid) << c.id << " " << as_string(c.box);
  }
}

// --- RIFF and AIFF

TEST(RiffSizeWalk, ClosesOnTheDeclaredSize) {
  const Bytes wav = riff("WAVE", concat({riff_chunk("fmt ", Bytes(16)), riff_chunk("data", Bytes(4))}));
  Bytes odd_wav = riff("WAVE", riff_chunk("data", Bytes(3)));
  // The size field counts 4 bytes of form, 8 of chunk header, 3 of data and 1 of padding, so it
  // drops from 16 to 15. The boundary is then 8 + 15 = 23, the length left after pop_back.
  odd_wav[4] -= 1;   // declared size odd: the pad byte is not counted
  odd_wav.pop_back();  // and lies just past the prefix
  const char* kClosed = "RIFF size fields provide a closed boundary";
  // The size includes the 4-byte form, so 3 is invalid. The marker is checked before the length:
  // four bytes of RIFX are Invalid, while six bytes that begin with RIFF are Truncated and ask for
  // the 12-byte header.
  const ProbeCase cases[] = {
      {"wav", wav, result(V::Validated, B::exact(wav.size()), kClosed)},
      {"odd size, pad byte past the prefix", odd_wav, result(V::Validated, B::exact(odd_wav.size()), kClosed)},
      {"no RIFF", text("RIFX"), result(V::Invalid, B::none(), "missing RIFF marker")},
      {"short header", lit("RIFF\x04\0"), result(V::Truncated, B::needs_at_least(12), "truncated RIFF header")},
      {"other form", riff("AVI ", {}), result(V::Invalid, B::none(), "RIFF form does not match the requested format", 8)},
      {"size below 4", lit("RIFF\x03\0\0\0WAVE"), result(V::Invalid, B::none(), "invalid RIFF size", 0)},
      {"chunk past the prefix", cut(wav, 20),
       result(V::Truncated, B::needs_at_least(wav.size()), "RIFF chunk exceeds available bytes")},
  };
  expect_cases("wav", cases);
  // rf64-wave has its own boundary strategy, so it has no RIFF walk at all.
  EXPECT_EQ(probe_structure(*find_format_by_id("rf64-wave"), wav).message, "bounded structural probe not implemented");
}

TEST(RiffSizeWalk, AviFollowsAvixSegments) {
  const Bytes first = riff("AVI ", riff_chunk("LIST", Bytes(4)));
  const Bytes avix = riff("AVIX", riff_chunk("movi", Bytes(6)));
  const Bytes other = riff("WAVE", riff_chunk("data", Bytes(2)));
  const Bytes both = concat({first, avix});
  Bytes bad_size = concat({first, lit("RIFF\x02\0\0\0AVIX")});
  const char* kClosed = "RIFF size fields provide a closed boundary";
  // An AVIX segment directly behind the first one belongs to the file and moves the end from 24 to
  // 24 + 26 = 50. A segment of another form stays outside. Errors inside an AVIX segment do count:
  // size 2 is invalid at offset 24, where that segment starts.
  const ProbeCase cases[] = {
      {"AVIX extends the boundary", both, result(V::Validated, B::exact(both.size()), kClosed)},
      {"another form stops the walk", concat({first, other}), result(V::Validated, B::exact(first.size()), kClosed)},
      {"AVIX past the prefix", cut(both, first.size() + 14),
       result(V::Truncated, B::needs_at_least(both.size()), "RIFF chunk exceeds available bytes")},
      {"AVIX of size 2", bad_size, result(V::Invalid, B::none(), "invalid RIFF size", first.size())},
  };
  expect_cases("avi", cases);
}

TEST(RiffSizeWalk, WebpNeedsItsForm) {
  const Bytes webp = riff("WEBP", riff_chunk("VP8L", Bytes(5)));
  EXPECT_EQ(probe_structure(*find_format_by_id("webp"), webp).verdict, V::Validated);
  EXPECT_EQ(probe_structure(*find_format_by_id("webp"), riff("WAVE", {})).failure_offset, 8u);
}

TEST(AiffFormWalk, ClosesOnTheFormSize) {
  const Bytes aiff_file = aiff("AIFF", Bytes(10));
  // The length is checked before the marker here: four bytes of XXXX are Truncated, where the RIFF
  // walk would call them Invalid. A form without chunks closes right after its 12-byte header.
  const ProbeCase cases[] = {
      {"aiff", aiff_file, result(V::Validated, B::exact(aiff_file.size()), "AIFF FORM size provides a closed boundary")},
      {"aifc", aiff("AIFC", {}), result(V::Validated, B::exact(12), "AIFF FORM size provides a closed boundary")},
      {"short", text("XXXX"), result(V::Truncated, B::needs_at_least(12), "truncated FORM header")},
      {"wrong form", aiff("WAVE", {}), result(V::Invalid, B::none(), "invalid AIFF FORM header")},
      {"past the prefix", cut(aiff_file, 15),
       result(V::Truncated, B::needs_at_least(aiff_file.size()), "AIFF FORM exceeds available bytes")},
  };
  expect_cases("aiff", cases);
}

// --- MPEG transport stream

TEST(MpegTsPacketWalk, FollowsThePacketsOfThePrefix) {
  const Bytes seven = ts_packets(7);
  Bytes broken = ts_packets(7);
  // Clears the sync byte of the seventh packet, at 6 * 188 = 1128. The first five headers are
  // intact, so the loss is found by walking on past them.
  broken[6 * 188] = 0x00;
  const Bytes ragged = cut(seven, 6 * 188 + 2);
  const Bytes stamped = ts_packets(6, 192, 4);
  const char* kPrefix = "validated repeated MPEG transport-stream packet headers in the bounded prefix";
  const char* kMissing = "missing repeated MPEG transport-stream packet synchronization";
  const char* kShort = "MPEG transport stream ended before five coherent packet headers";
  // In 700 bytes four headers fit, at 0, 188, 376 and 564 or at 4, 196, 388 and 580. That is
  // enough to tell the packet size and ask for 756 or 776 bytes. Three bytes hold no complete
  // header, so they count as missing synchronization and not as truncation.
  const ProbeCase cases[] = {
      {"seven packets", seven, result(V::PartiallyValidated, B::validated_prefix(7 * 188), kPrefix)},
      {"trailing partial packet", ragged, result(V::PartiallyValidated, B::validated_prefix(6 * 188), kPrefix)},
      {"192-byte packets", stamped, result(V::PartiallyValidated, B::validated_prefix(6 * 192), kPrefix)},
      {"sync lost at packet 7", broken,
       result(V::Invalid, B::none(), "MPEG transport-stream packet synchronization was interrupted", 6 * 188)},
      {"700 bytes", cut(seven, 700), result(V::Truncated, B::needs_at_least(756), kShort)},
      {"700 bytes of 192-byte packets", cut(stamped, 700), result(V::Truncated, B::needs_at_least(776), kShort)},
      {"zeros", Bytes(1000), result(V::Invalid, B::none(), kMissing)},
      {"three bytes", bytes({0x47, 0, 0x10}), result(V::Invalid, B::none(), kMissing)},
  };
  expect_cases("mpeg-ts", cases);
}

TEST(StructuralProbe, StrategiesWithoutAWalkAreNotImplemented) {
  for (std::string_view id : {"gif", "tiff", "zip", "pdf", "mpeg-ps", "dv", "bmp", "matroska", "rf64-wave"}) {
    // The prefix is a stream that the mpeg-ts entry would accept, so the answer has to come from
    // the entry and not from the bytes.
    const auto probe = probe_structure(*find_format_by_id(id), ts_packets(6));
    EXPECT_EQ(probe, result(V::NotImplemented, B::none(), "bounded structural probe not implemented")) << id;
  }
}

}  // namespace
}  // namespace holven::formats

namespace holven::formats {
namespace {

TEST(RiffSizeWalk, AnEntryWithoutAnExpectedFormIsNotProbed) {
  // Works on a copy, which keeps the boundary strategy of wav and changes only the id. The RIFF
  // probe is therefore still reached, and it is the id that leaves it without an expected form.
  FormatDescriptor other = *find_format_by_id("wav");
  other.id = "riff-other";
  const auto probe = probe_structure(other, fixtures::riff("WAVE", {}));
  EXPECT_EQ(probe.verdict, ProbeVerdict::NotImplemented);
  EXPECT_EQ(probe.message, "RIFF probe has no expected form for this catalog entry");
}

}  // namespace
}  // namespace holven::formats
