// The 107 registry entries, in registry order. Each entry's lists are named
// after its id; the table at the end refers to them. Byte strings are written
// in hexadecimal so that embedded zero bytes keep their length.
#include "src/formats/registry.h"

#include "src/formats/signature_index.h"

#include <array>
#include <string_view>

namespace holven::formats {
namespace {

using namespace std::string_view_literals;

// 0 jpeg
constexpr std::string_view jpeg_ext[] = {"jpg", "jpeg", "jpe", "jfif"};
// This MIME list is separate from the extension list, and the two are not matched by position:
// here four extensions go with one type. The same type is listed again under camera-thumbnail, so
// a MIME type alone does not settle which entry a file belongs to.
constexpr std::string_view jpeg_mime[] = {"image/jpeg"};
// A SignatureRule pairs a byte offset with the exact bytes expected there, here three bytes at
// offset 0. The sv suffix takes the length from the literal itself instead of searching for a
// terminating zero, which matters for the patterns further down that contain zero bytes.
constexpr SignatureRule jpeg_r0[] = {{0, "\xff\xd8\xff"sv}};
// Each element of a _sig array stands for one complete signature and refers to one rule array.
// Entries reach their rules through this array, so a new rule array has no effect until it is
// listed here. The table keeps referring to these arrays while the program runs, so they have to
// stay constants with static storage rather than become locals.
constexpr FormatSignature jpeg_sig[] = {{jpeg_r0}};

// 1 png
constexpr std::string_view png_ext[] = {"png"};
// PNG and JPEG are the two entries with structural_validation set. Their notes promise a walk that
// checks the content up to its exact end, while the RIFF-style entries such as webp promise an
// exact end without full validation. Keep the note and the flags in step when either changes.
constexpr std::string_view png_mime[] = {"image/png"};
// Each hex escape here ends because a backslash or the closing quote follows it. A \x escape
// swallows every hex digit after it, so mixing in plain letters is risky: \x0d followed by a plain
// A would be read as one escape, not as two characters. Writing all bytes as escapes avoids that.
constexpr SignatureRule png_r0[] = {{0, "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a"sv}};
constexpr FormatSignature png_sig[] = {{png_r0}};

// 2 gif
constexpr std::string_view gif_ext[] = {"gif"};
constexpr std::string_view gif_mime[] = {"image/gif"};
// The two GIF patterns are six bytes long and differ only in the fifth byte, 37 here and 39 below.
// A rule as used in this table carries an offset and exact bytes, with no mask or range, so each
// accepted value needs its own pattern.
constexpr SignatureRule gif_r0[] = {{0, "\x47\x49\x46\x38\x37\x61"sv}};
constexpr SignatureRule gif_r1[] = {{0, "\x47\x49\x46\x38\x39\x61"sv}};
// Both patterns start at offset 0 and disagree in one byte, so no file can satisfy both. The
// elements of a _sig array are therefore alternatives, unlike the rules inside one array such as
// webp_r0, which describe different places in the same file. The entry names GifBlocks as its
// strategy but leaves exact_boundary false, so a strategy name does not mean the end can be found.
constexpr FormatSignature gif_sig[] = {{gif_r0}, {gif_r1}};

// 3 tiff
constexpr std::string_view tiff_ext[] = {"tif", "tiff", "btf", "tf8"};
// The extension tif is also claimed by phase-one-raw, so an extension lookup over the registry can
// find more than one entry. Extensions are not unique keys in this table; the id is what
// find_format_by_id searches for.
constexpr std::string_view tiff_mime[] = {"image/tiff"};
// The last byte of this pattern is zero. Built from a plain character pointer, the view would stop
// there and hold three bytes; with the sv suffix it holds all four.
constexpr SignatureRule tiff_r0[] = {{0, "\x49\x49\x2a\x00"sv}};
// Here the zero is the third byte, so without the sv suffix the pattern would shrink to 4d 4d.
// Those two bytes also begin olympus_raw_r2, and the shortened rule would then accept those files
// as TIFF.
constexpr SignatureRule tiff_r1[] = {{0, "\x4d\x4d\x00\x2a"sv}};
// This pattern is eight bytes long and does not overlap tiff_r0: the third byte is 2b here and 2a
// there. The longer pattern asks for more evidence than the four-byte ones, and a prefix shorter
// than eight bytes cannot satisfy it.
constexpr SignatureRule tiff_r2[] = {{0, "\x49\x49\x2b\x00\x08\x00\x00\x00"sv}};
// This is the counterpart of tiff_r2 in the other byte order. TIFF files may store numbers either
// way round, so each 16-bit value has its two bytes swapped: 2b 00 becomes 00 2b, and 08 00
// becomes 00 08. The string as a whole is not reversed, so edit the two patterns value by value.
constexpr SignatureRule tiff_r3[] = {{0, "\x4d\x4d\x00\x2b\x00\x08\x00\x00"sv}};
// The four alternatives cover two header forms in two byte orders. The first two are also the
// opening rules of canon-cr2, so any data that satisfies a CR2 signature satisfies a TIFF one as
// well. Removing or tightening a TIFF rule does not affect CR2, because canon_cr2_r0 and
// canon_cr2_r1 carry their own copies of the bytes.
constexpr FormatSignature tiff_sig[] = {{tiff_r0}, {tiff_r1}, {tiff_r2}, {tiff_r3}};

// 4 bmp
constexpr std::string_view bmp_ext[] = {"bmp", "dib"};
// There is no rule array for this format, so its entry passes an empty signatures list and sets
// the level to StructureParsing. That goes with prefix_identification and whole_device_scan both
// being false: the file is found by its extension. Adding a signature later means changing the
// level, those flags and the note together.
constexpr std::string_view bmp_mime[] = {"image/bmp"};

// 5 webp
constexpr std::string_view webp_ext[] = {"webp"};
constexpr std::string_view webp_mime[] = {"image/webp"};
// The rule at offset 0 is shared with avi and wav, so the one at offset 8 is what tells the three
// apart. The gap covers bytes 4 to 7, where a RIFF file stores its size, which differs from file
// to file and cannot be part of a fixed pattern. Checking both rules takes 8 + 4 = 12 bytes of
// data.
constexpr SignatureRule webp_r0[] = {{0, "\x52\x49\x46\x46"sv}, {8, "\x57\x45\x42\x50"sv}};
// The two rules sit in one array and so form one signature. Listing them as two separate elements
// would turn them into alternatives, and the first rule alone would then also accept avi and wav
// files.
constexpr FormatSignature webp_sig[] = {{webp_r0}};

// 6 heif
constexpr std::string_view heif_ext[] = {"heif", "heic", "heifs", "heics", "hif"};
// Two MIME types cover five extensions and six signatures. None of the three lists lines up with
// another, so nothing in this table says which signature belongs to which type or extension.
constexpr std::string_view heif_mime[] = {"image/heif", "image/heic"};
// The first rule starts at offset 4 because an ISO media file opens with a four-byte box size,
// which varies. The second rule checks the four bytes right after it, so together they cover bytes
// 4 to 11. All six HEIF signatures repeat the first rule and change only the second.
constexpr SignatureRule heif_r0[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x68\x65\x69\x63"sv}};
constexpr SignatureRule heif_r1[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x68\x65\x69\x78"sv}};
constexpr SignatureRule heif_r2[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x68\x65\x76\x63"sv}};
constexpr SignatureRule heif_r3[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x68\x65\x76\x78"sv}};
// From here the bytes at offset 8 no longer share a start with those of the four signatures above.
// The patterns are still four bytes each, so this signature also needs 12 bytes of data, and a
// file matches at most one of the six because they all test the same place with different values.
constexpr SignatureRule heif_r4[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x6d\x69\x66\x31"sv}};
constexpr SignatureRule heif_r5[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x6d\x73\x66\x31"sv}};
// Data that satisfies any of these also satisfies iso_bmff_r0, which tests just the shared bytes
// at offset 4. The offset 8 rule is therefore what makes this the more specific entry, and
// dropping it from one signature would make heif claim any file of that container family.
constexpr FormatSignature heif_sig[] = {{heif_r0}, {heif_r1}, {heif_r2}, {heif_r3}, {heif_r4}, {heif_r5}};

// 7 avif
constexpr std::string_view avif_ext[] = {"avif", "avifs"};
constexpr std::string_view avif_mime[] = {"image/avif"};
// The pair has the same layout as the HEIF signatures, and the rule at offset 4 is identical. The
// value at offset 8 does not occur in the heif list, so the two entries cannot match the same
// data.
constexpr SignatureRule avif_r0[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x61\x76\x69\x66"sv}};
constexpr SignatureRule avif_r1[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x61\x76\x69\x73"sv}};
// The two alternatives differ in the last byte of the second rule, 66 against 73. The entry shares
// the IsoBmff probe family and the IsoBmffBoxes strategy with heif, and like heif it leaves
// bounded_carve and exact_boundary false.
constexpr FormatSignature avif_sig[] = {{avif_r0}, {avif_r1}};

// 8 jpeg-xl
constexpr std::string_view jpeg_xl_ext[] = {"jxl"};
constexpr std::string_view jpeg_xl_mime[] = {"image/jxl"};
// This pattern begins with three zero bytes, so a view built from a plain pointer would be empty
// and would test nothing. With the sv suffix it holds all 12 bytes. It starts at offset 0 and
// fixes the first four bytes as well, unlike the ISO patterns, which skip them.
constexpr SignatureRule jpeg_xl_r0[] = {{0, "\x00\x00\x00\x0c\x4a\x58\x4c\x20\x0d\x0a\x87\x0a"sv}};
constexpr FormatSignature jpeg_xl_sig[] = {{jpeg_xl_r0}};

// 9 photoshop-psd
constexpr std::string_view photoshop_psd_ext[] = {"psd", "pdd"};
// The same MIME type is listed for photoshop-psb, so it cannot separate the two Photoshop entries.
// The extensions and the second signature rule do that.
constexpr std::string_view photoshop_psd_mime[] = {"image/vnd.adobe.photoshop"};
// The two rules touch each other, bytes 0 to 3 and then 4 to 5, so they amount to six bytes in a
// row. The first is the same in photoshop_psb_r0; the second holds the value that separates the
// two formats.
constexpr SignatureRule photoshop_psd_r0[] = {{0, "\x38\x42\x50\x53"sv}, {4, "\x00\x01"sv}};
constexpr FormatSignature photoshop_psd_sig[] = {{photoshop_psd_r0}};

// 10 photoshop-psb
constexpr std::string_view photoshop_psb_ext[] = {"psb"};
constexpr std::string_view photoshop_psb_mime[] = {"image/vnd.adobe.photoshop"};
// Only the last byte differs from photoshop_psd_r0, 02 instead of 01. The second rule starts with
// a zero byte, so without the sv suffix it would be empty in both arrays, and nothing would be
// left to tell the two entries apart.
constexpr SignatureRule photoshop_psb_r0[] = {{0, "\x38\x42\x50\x53"sv}, {4, "\x00\x02"sv}};
constexpr FormatSignature photoshop_psb_sig[] = {{photoshop_psb_r0}};

// 11 openexr
constexpr std::string_view openexr_ext[] = {"exr", "sxr", "mxr"};
constexpr std::string_view openexr_mime[] = {"image/x-exr"};
// This pattern has four bytes and no zero among them. The entry uses a probe family of its own,
// Exr, but its strategy is UnknownEnd and bounded_carve is false: recognising the start of a file
// and knowing where it ends are recorded separately in this table.
constexpr SignatureRule openexr_r0[] = {{0, "\x76\x2f\x31\x01"sv}};
constexpr FormatSignature openexr_sig[] = {{openexr_r0}};

// 12 qoi
constexpr std::string_view qoi_ext[] = {"qoi"};
constexpr std::string_view qoi_mime[] = {"image/qoi"};
// Four fixed bytes are all that identify this format here, with no second rule at another offset
// to back them up. A short pattern like this matches unrelated data by chance more easily than the
// eight bytes of png_r0.
constexpr SignatureRule qoi_r0[] = {{0, "\x71\x6f\x69\x66"sv}};
constexpr FormatSignature qoi_sig[] = {{qoi_r0}};

// 13 icon
constexpr std::string_view icon_ext[] = {"ico", "cur"};
constexpr std::string_view icon_mime[] = {"image/x-icon"};
// Two of the first three bytes are zero, and so is the last. Cut at the first zero, both icon
// patterns would be empty. The two differ in the third byte alone, 01 here and 02 below.
constexpr SignatureRule icon_r0[] = {{0, "\x00\x00\x01\x00"sv}};
constexpr SignatureRule icon_r1[] = {{0, "\x00\x00\x02\x00"sv}};
// The entry sets whole_device_scan to true with a probe family of None, so having no probe family
// does not rule an entry out of scanning. What goes with the Signature level throughout the table
// is a non-empty signatures list.
constexpr FormatSignature icon_sig[] = {{icon_r0}, {icon_r1}};

// 14 gimp-xcf
constexpr std::string_view gimp_xcf_ext[] = {"xcf", "xcf.gz", "xcf.bz2"};
// Two of the extensions above contain a dot, xcf.gz and xcf.bz2. Taking just the text after the
// last dot would give gz or bz2, which are extensions of the gzip and bzip2 entries, so these
// names have to be compared as whole suffixes to lead here.
constexpr std::string_view gimp_xcf_mime[] = {"image/x-xcf"};
// The nine bytes describe an uncompressed project file. A file ending in xcf.gz starts with the
// bytes of the gzip wrapper instead, so its prefix fits gzip_r0 and not this rule, and its link to
// this entry is the extension alone.
constexpr SignatureRule gimp_xcf_r0[] = {{0, "\x67\x69\x6d\x70\x20\x78\x63\x66\x20"sv}};
constexpr FormatSignature gimp_xcf_sig[] = {{gimp_xcf_r0}};

// 15 targa
constexpr std::string_view targa_ext[] = {"tga", "icb", "vda", "vst"};
// Targa has the weakest level in the table, ExtensionOnly, together with the FilesystemOnly
// strategy. Every entry with that level uses that strategy and an empty signatures list. The
// extension vst also appears under ole-document, so even the extension leaves two candidates here.
constexpr std::string_view targa_mime[] = {"image/x-tga"};

// 16 svg
constexpr std::string_view svg_ext[] = {"svg", "svgz"};
// SVG is text and has no fixed byte pattern in this table, so it gets an empty signatures list and
// the ExtensionOnly level. With prefix_identification and whole_device_scan false, a file that has
// lost its name has nothing here that could lead back to this entry.
constexpr std::string_view svg_mime[] = {"image/svg+xml"};

// 17 camera-thumbnail
constexpr std::string_view camera_thumbnail_ext[] = {"thm"};
// The MIME type, probe family and strategy are those of JPEG, but the entry has no signature of
// its own. Copying jpeg_r0 here would make both entries match the same data with nothing to
// separate them, so the extension is what singles out a camera thumbnail.
constexpr std::string_view camera_thumbnail_mime[] = {"image/jpeg"};

// 18 canon-cr2
constexpr std::string_view canon_cr2_ext[] = {"cr2"};
constexpr std::string_view canon_cr2_mime[] = {"image/x-canon-cr2"};
// The first rule is the same as tiff_r0 and the second adds four bytes at offset 8, so a CR2 file
// also looks like a TIFF while an ordinary TIFF fails the second rule. Both rules end in a zero
// byte and rely on the sv suffix to keep it.
constexpr SignatureRule canon_cr2_r0[] = {{0, "\x49\x49\x2a\x00"sv}, {8, "\x43\x52\x02\x00"sv}};
// This variant opens with the other TIFF byte order, yet the four bytes at offset 8 are written
// the same way as in canon_cr2_r0. Do not swap them to match the header without checking real
// files.
constexpr SignatureRule canon_cr2_r1[] = {{0, "\x4d\x4d\x00\x2a"sv}, {8, "\x43\x52\x02\x00"sv}};
constexpr FormatSignature canon_cr2_sig[] = {{canon_cr2_r0}, {canon_cr2_r1}};

// 19 canon-cr3
constexpr std::string_view canon_cr3_ext[] = {"cr3"};
constexpr std::string_view canon_cr3_mime[] = {"image/x-canon-cr3"};
// This signature follows the HEIF layout, the shared rule at offset 4 and a distinguishing one at
// offset 8. The trailing 20 belongs to the pattern and must stay: without it the rule would test
// three bytes instead of four and accept anything in the last place.
constexpr SignatureRule canon_cr3_r0[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x63\x72\x78\x20"sv}};
constexpr FormatSignature canon_cr3_sig[] = {{canon_cr3_r0}};

// 20 canon-crw
constexpr std::string_view canon_crw_ext[] = {"crw"};
constexpr std::string_view canon_crw_mime[] = {"image/x-canon-crw"};
// The pattern is 14 bytes long with three zero bytes starting at index 3. Cut at the first of them
// it would be just 49 49 1a, so the more telling second half would go unchecked. It shares its
// first two bytes with tiff_r0 and differs in the third.
constexpr SignatureRule canon_crw_r0[] = {{0, "\x49\x49\x1a\x00\x00\x00\x48\x45\x41\x50\x43\x43\x44\x52"sv}};
constexpr FormatSignature canon_crw_sig[] = {{canon_crw_r0}};

// 21 canon-crn
constexpr std::string_view canon_crn_ext[] = {"crn"};

// 22 adobe-dng
constexpr std::string_view adobe_dng_ext[] = {"dng", "gpr"};
// No signature is given although the entry uses the Tiff probe family. The TIFF header bytes are
// shared by several RAW formats here, so listing them would not single this one out; the level is
// StructureParsing instead. The extension dng is also listed by leica-raw and pentax-raw.
constexpr std::string_view adobe_dng_mime[] = {"image/x-adobe-dng"};

// 23 nikon-raw
constexpr std::string_view nikon_raw_ext[] = {"nef", "nrw", "nefx"};
// Two MIME types stand beside three extensions, so one extension has no type of its own. Like
// adobe-dng, the entry relies on its extensions, with TiffIfd named as the strategy but all the
// carving flags false.
constexpr std::string_view nikon_raw_mime[] = {"image/x-nikon-nef", "image/x-nikon-nrw"};

// 24 sony-raw
constexpr std::string_view sony_raw_ext[] = {"arw", "arq", "srf", "sr2"};
// Three types go with four extensions. None of the extensions is shared with another entry, so for
// this format an extension match points to a single row of the table.
constexpr std::string_view sony_raw_mime[] = {"image/x-sony-arw", "image/x-sony-srf", "image/x-sony-sr2"};

// 25 fujifilm-raf
constexpr std::string_view fujifilm_raf_ext[] = {"raf"};
constexpr std::string_view fujifilm_raf_mime[] = {"image/x-fuji-raf"};
// At 16 bytes this is one of the longest patterns in the table, and it contains no zero bytes. The
// final 20 counts as part of the match, so trimming it as if it were padding would change what the
// rule requires.
constexpr SignatureRule fujifilm_raf_r0[] = {{0, "\x46\x55\x4a\x49\x46\x49\x4c\x4d\x43\x43\x44\x2d\x52\x41\x57\x20"sv}};
constexpr FormatSignature fujifilm_raf_sig[] = {{fujifilm_raf_r0}};

// 26 olympus-raw
constexpr std::string_view olympus_raw_ext[] = {"orf", "ori"};
constexpr std::string_view olympus_raw_mime[] = {"image/x-olympus-orf"};
// The olympus patterns are eight bytes each. This one and the next share the first three bytes and
// differ in the fourth, 4f against 53, so they could not be merged without dropping that byte from
// the test.
constexpr SignatureRule olympus_raw_r0[] = {{0, "\x49\x49\x52\x4f\x08\x00\x00\x00"sv}};
constexpr SignatureRule olympus_raw_r1[] = {{0, "\x49\x49\x52\x53\x08\x00\x00\x00"sv}};
// The third variant starts with 4d 4d, as tiff_r1 does, but continues with 4f instead of 00, so
// the two cannot match the same data. Its last four bytes are zero; a view cut at the first zero
// would keep four bytes and test half as much.
constexpr SignatureRule olympus_raw_r2[] = {{0, "\x4d\x4d\x4f\x52\x00\x00\x00\x00"sv}};
// The entry uses the Tiff probe family and the TiffIfd strategy although its header bytes differ
// from all four tiff signatures. The plain tiff entry therefore does not claim these files, and
// the three patterns here are what identifies them.
constexpr FormatSignature olympus_raw_sig[] = {{olympus_raw_r0}, {olympus_raw_r1}, {olympus_raw_r2}};

// 27 panasonic-raw
constexpr std::string_view panasonic_raw_ext[] = {"rw2"};
constexpr std::string_view panasonic_raw_mime[] = {"image/x-panasonic-rw2"};
// Compared with panasonic_legacy_raw_r0, the fifth byte is 18 instead of 08 and the rest is equal.
// A zero stands just before it, at index 3, so a cut at the first zero would leave 49 49 55 in
// both arrays and the two entries would match the same files.
constexpr SignatureRule panasonic_raw_r0[] = {{0, "\x49\x49\x55\x00\x18\x00\x00\x00"sv}};
constexpr FormatSignature panasonic_raw_sig[] = {{panasonic_raw_r0}};

// 28 panasonic-legacy-raw
constexpr std::string_view panasonic_legacy_raw_ext[] = {"raw"};
constexpr std::string_view panasonic_legacy_raw_mime[] = {"image/x-panasonic-rw"};
// This is the older sibling of panasonic_raw_r0, and the fifth byte decides between them. The
// extension raw is also listed by legacy-camera-raw, which has no signature, so a file with this
// name can be confirmed as this format by its bytes but not as the other one.
constexpr SignatureRule panasonic_legacy_raw_r0[] = {{0, "\x49\x49\x55\x00\x08\x00\x00\x00"sv}};
constexpr FormatSignature panasonic_legacy_raw_sig[] = {{panasonic_legacy_raw_r0}};

// 29 leica-raw
constexpr std::string_view leica_raw_ext[] = {"rwl", "dng"};
// This is the general type for unspecified binary data, so it says nothing about the format.
// Matching a reported MIME type against this entry would prove very little; of its two extensions,
// rwl is the one that no other entry lists.
constexpr std::string_view leica_raw_mime[] = {"application/octet-stream"};

// 30 pentax-raw
constexpr std::string_view pentax_raw_ext[] = {"pef", "ptx", "dng"};
// One type covers three extensions, and dng is among them although adobe-dng lists a different
// type for it. The type in an entry describes that entry and does not follow from the extension.
constexpr std::string_view pentax_raw_mime[] = {"image/x-pentax-pef"};

// 31 sigma-x3f
constexpr std::string_view sigma_x3f_ext[] = {"x3f"};
// The X3f probe family is used by this entry alone, unlike the many RAW entries that share Tiff.
// The strategy is UnknownEnd and the signatures list is empty, so the extension is what finds the
// file.
constexpr std::string_view sigma_x3f_mime[] = {"image/x-sigma-x3f"};

// 32 hasselblad-raw
constexpr std::string_view hasselblad_raw_ext[] = {"3fr", "fff"};
// Here two types meet two extensions and happen to line up in order. Other entries have lists of
// unequal length, so code reading the table must not rely on such pairing.
constexpr std::string_view hasselblad_raw_mime[] = {"image/x-hasselblad-3fr", "image/x-hasselblad-fff"};

// 33 phase-one-raw
constexpr std::string_view phase_one_raw_ext[] = {"iiq", "cap", "tif"};
// The entry combines the Tiff probe family with UnknownEnd rather than TiffIfd, so the strategy
// cannot be derived from the family. It also lists tif, which the tiff entry claims too; since
// this entry has no signature, a plain TIFF prefix points to tiff and not here.
constexpr std::string_view phase_one_raw_mime[] = {"image/x-phaseone-iiq"};

// 34 phase-one-eip
constexpr std::string_view phase_one_eip_ext[] = {"eip"};
// The type is the general ZIP one, which the zip entry lists as well. The package is stored in a
// ZIP container, so its first bytes would fit zip_r0 and could not name this format. The entry
// therefore has no signature and uses the StructureParsing level with the Zip family. Its category
// is Project, not RawImage.
constexpr std::string_view phase_one_eip_mime[] = {"application/zip"};

// 35 leaf-raw
constexpr std::string_view leaf_raw_ext[] = {"mos"};
// The entry follows the common pattern of the vendor RAW formats: Tiff family, TiffIfd strategy,
// no signature, found by extension. The category RawImage keeps it apart from the plain tiff
// entry, which is a StillImage.
constexpr std::string_view leaf_raw_mime[] = {"image/x-leaf-mos"};

// 36 mamiya-raw
constexpr std::string_view mamiya_raw_ext[] = {"mef"};
constexpr std::string_view mamiya_raw_mime[] = {"image/x-mamiya-mef"};

// 37 minolta-mrw
constexpr std::string_view minolta_mrw_ext[] = {"mrw"};
// Minolta has two entries. This one has its own probe family and the StructureParsing level, while
// minolta-mdc has no family and is ExtensionOnly. They share no extension or MIME type.
constexpr std::string_view minolta_mrw_mime[] = {"image/x-minolta-mrw"};

// 38 epson-raw
constexpr std::string_view epson_raw_ext[] = {"erf"};
constexpr std::string_view epson_raw_mime[] = {"image/x-epson-erf"};

// 39 samsung-raw
constexpr std::string_view samsung_raw_ext[] = {"srw"};
constexpr std::string_view samsung_raw_mime[] = {"image/x-samsung-srw"};

// 40 kodak-raw
constexpr std::string_view kodak_raw_ext[] = {"dcr", "kdc", "dcs", "drf", "k25", "kc2"};
// Six extensions share three types. As with phase-one-raw, the family is Tiff but the strategy is
// UnknownEnd, so do not fill in TiffIfd just because the neighbouring RAW entries have it.
constexpr std::string_view kodak_raw_mime[] = {"image/x-kodak-dcr", "image/x-kodak-kdc", "image/x-kodak-k25"};

// 41 legacy-camera-raw
constexpr std::string_view legacy_camera_raw_ext[] = {"raw", "bay", "bmq", "cs1", "dc2", "ia", "pxn", "qtk", "rdc", "rwz"};

// 42 minolta-mdc
constexpr std::string_view minolta_mdc_ext[] = {"mdc"};
// Unlike legacy-camera-raw before it, this entry does have a MIME type, but the type does not
// raise its detection level: with no signature and the FilesystemOnly strategy, the end of a file
// is known from the filesystem alone.
constexpr std::string_view minolta_mdc_mime[] = {"image/x-minolta-mdc"};

// 43 sinar-sti
constexpr std::string_view sinar_sti_ext[] = {"sti"};
constexpr std::string_view sinar_sti_mime[] = {"image/x-sinar-sti"};

// 44 iso-bmff
constexpr std::string_view iso_bmff_ext[] = {"mp4", "mov", "qt", "m4v", "f4v", "3gp", "3g2", "lrv", "insv"};
// The list of extensions above is identical to that of iso-video, and video/quicktime appears in
// both entries too. The two differ in category and evidence: this one is the container, category
// Other, identified by bytes; iso-video is the Video reading, found by extension.
constexpr std::string_view iso_bmff_mime[] = {"application/mp4", "video/quicktime"};
// One rule at offset 4 is all this signature asks for, so it also matches anything that heif,
// avif, canon-cr3 or motion-jpeg-2000 match, since their first rule is the same. It can serve as
// the general case for a file whose bytes at offset 8 are not listed by those entries.
constexpr SignatureRule iso_bmff_r0[] = {{4, "\x66\x74\x79\x70"sv}};
// Putting a rule for offset 8 into this signature would stop it from covering unlisted variants.
// Conversely, the category has to stay general, because the tested bytes do not show whether the
// file holds video, audio or a still image.
constexpr FormatSignature iso_bmff_sig[] = {{iso_bmff_r0}};

// 45 iso-video
constexpr std::string_view iso_video_ext[] = {"mp4", "mov", "qt", "m4v", "f4v", "3gp", "3g2", "lrv", "insv"};
// There is no signature here on purpose of the data model: the container bytes are already listed
// by iso-bmff and do not prove that the content is video. The level is StructureParsing, and the
// extensions lead to the entry. gopro-360 also lists insv and lrv.
constexpr std::string_view iso_video_mime[] = {"video/mp4", "video/quicktime"};

// 46 avi
constexpr std::string_view avi_ext[] = {"avi", "divx"};
constexpr std::string_view avi_mime[] = {"video/x-msvideo"};
// The layout matches webp_r0, with the same four bytes at offset 0 and a different value at offset
// 8. The closing 20 is the fourth byte of that value. A shorter rule would leave byte 11
// unchecked.
constexpr SignatureRule avi_r0[] = {{0, "\x52\x49\x46\x46"sv}, {8, "\x41\x56\x49\x20"sv}};
// The entry is one of the few with both bounded_carve and exact_boundary true, using RiffSize.
// Those two flags have equal values in every entry, and structural_validation stays false here
// because a size field gives an end without checking the content in between.
constexpr FormatSignature avi_sig[] = {{avi_r0}};

// 47 matroska
constexpr std::string_view matroska_ext[] = {"mkv", "mk3d", "webm"};
// Two types share a single signature, because WebM uses the same outer container as Matroska. The
// four tested bytes cannot say which of the two a file is, so both stay in one entry.
constexpr std::string_view matroska_mime[] = {"video/x-matroska", "video/webm"};
constexpr SignatureRule matroska_r0[] = {{0, "\x1a\x45\xdf\xa3"sv}};
constexpr FormatSignature matroska_sig[] = {{matroska_r0}};

// 48 mxf
constexpr std::string_view mxf_ext[] = {"mxf"};
constexpr std::string_view mxf_mime[] = {"application/mxf"};
// The pattern is 12 bytes with no zero among them, long enough to make a chance match unlikely.
// Even so the entry leaves whole_device_scan false, so a strong signature alone does not imply
// that flag; the note says the same and has to change with it.
constexpr SignatureRule mxf_r0[] = {{0, "\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01"sv}};
constexpr FormatSignature mxf_sig[] = {{mxf_r0}};

// 49 mpeg-ts
constexpr std::string_view mpeg_ts_ext[] = {"ts", "mts", "m2ts", "m2t", "tod", "tp", "trp"};
// This entry is the exception to the rule that prefix identification goes with a signature: its
// signatures list is empty, yet prefix_identification and whole_device_scan are true, since it is
// recognised by repeated packet synchronisation. Code that treats an empty list as unidentifiable
// would miss it. The extension ts is also listed by plain-text-document.
constexpr std::string_view mpeg_ts_mime[] = {"video/mp2t"};

// 50 mpeg-ps
constexpr std::string_view mpeg_ps_ext[] = {"mpg", "mpeg", "mpe", "vob", "vro", "mod", "ps", "m2p"};
constexpr std::string_view mpeg_ps_mime[] = {"video/mpeg"};
// The first two bytes are zero, so the sv suffix is what keeps this pattern from being empty. The
// entry can be identified from a prefix but is not enabled for whole-device scanning, and its note
// records that.
constexpr SignatureRule mpeg_ps_r0[] = {{0, "\x00\x00\x01\xba"sv}};
constexpr FormatSignature mpeg_ps_sig[] = {{mpeg_ps_r0}};

// 51 asf-container
constexpr std::string_view asf_container_ext[] = {"asf", "wmv", "wma", "dvr-ms"};
constexpr std::string_view asf_container_mime[] = {"application/vnd.ms-asf"};
// The zeros in this 16-byte pattern are at index 10 and 12. A view that stopped at the first zero
// would hold ten bytes and still match real files, so such a loss would be easy to overlook.
constexpr SignatureRule asf_container_r0[] = {{0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c"sv}};
// The signature belongs to the container entry alone. Audio and video use the same opening bytes,
// so windows-media-video and windows-media-audio carry empty lists and the container is in
// category Other. Its four extensions are the three of the video entry plus the one of the audio
// entry; keep the lists in step.
constexpr FormatSignature asf_container_sig[] = {{asf_container_r0}};

// 52 windows-media-video
constexpr std::string_view windows_media_video_ext[] = {"asf", "wmv", "dvr-ms"};
// This entry and windows-media-audio split the container's extensions by content: asf, wmv and
// dvr-ms here, wma there. Both are at the StructureParsing level, because telling them apart needs
// more than the header bytes.
constexpr std::string_view windows_media_video_mime[] = {"video/x-ms-asf", "video/x-ms-wmv"};

// 53 windows-media-audio
constexpr std::string_view windows_media_audio_ext[] = {"wma"};
constexpr std::string_view windows_media_audio_mime[] = {"audio/x-ms-wma"};

// 54 flv
constexpr std::string_view flv_ext[] = {"flv"};
constexpr std::string_view flv_mime[] = {"video/x-flv"};
// The fourth byte, 01, is part of the test, so data with the same first three bytes and another
// value after them does not match. The four bytes contain no zero, which means the pattern would
// survive even without the sv suffix.
constexpr SignatureRule flv_r0[] = {{0, "\x46\x4c\x56\x01"sv}};
constexpr FormatSignature flv_sig[] = {{flv_r0}};

// 55 ogg-container
constexpr std::string_view ogg_container_ext[] = {"ogg", "oga", "ogv", "ogm", "ogx", "opus", "spx"};
// The seven extensions here are the three of ogg-video and the four of ogg-audio together. A new
// Ogg extension belongs in this list and in the one that fits its content.
constexpr std::string_view ogg_container_mime[] = {"application/ogg"};
// An Ogg file is a run of pages that each begin with the same capture bytes, so this pattern also
// occurs again and again inside a file. A hit in raw data therefore need not be the start of one.
// The entry has whole_device_scan false while prefix_identification is true.
constexpr SignatureRule ogg_container_r0[] = {{0, "\x4f\x67\x67\x53"sv}};
constexpr FormatSignature ogg_container_sig[] = {{ogg_container_r0}};

// 56 ogg-video
constexpr std::string_view ogg_video_ext[] = {"ogv", "ogm", "ogx"};
// As with the other container families, the bytes are tested once, in ogg-container, and this
// entry adds the Video category by extension. It shares none of its extensions with ogg-audio, so
// the two do not compete for a file name.
constexpr std::string_view ogg_video_mime[] = {"video/ogg"};

// 57 real-media
constexpr std::string_view real_media_ext[] = {"rm", "rmvb"};
constexpr std::string_view real_media_mime[] = {"application/vnd.rn-realmedia"};
constexpr SignatureRule real_media_r0[] = {{0, "\x2e\x52\x4d\x46"sv}};
constexpr FormatSignature real_media_sig[] = {{real_media_r0}};

// 58 dv
constexpr std::string_view dv_ext[] = {"dv", "dif"};
// The level is RepeatedStructure, as for mpeg-ts, but here prefix_identification is false. The
// level tells what kind of evidence the format would need, and the flag tells whether it can be
// identified that way. The extension dif is also listed by plain-text-document.
constexpr std::string_view dv_mime[] = {"video/dv"};

// 59 elementary-video
constexpr std::string_view elementary_video_ext[] = {"h264", "264", "avc", "h265", "265", "hevc", "m1v", "m2v", "av1"};
// Nine extensions stand beside two types, so several extensions have no matching type. The
// FrameStream family used here is shared with mp3 and aac, which are audio, so the family does not
// imply the category.
constexpr std::string_view elementary_video_mime[] = {"video/h264", "video/h265"};

// 60 ivf-video
constexpr std::string_view ivf_video_ext[] = {"ivf"};
constexpr std::string_view ivf_video_mime[] = {"video/x-ivf"};
// Identification rests on these four bytes at offset 0. The entry allows whole-device scanning but
// gives no probe family and UnknownEnd, so a hit says where a file begins and nothing about its
// length.
constexpr SignatureRule ivf_video_r0[] = {{0, "\x44\x4b\x49\x46"sv}};
constexpr FormatSignature ivf_video_sig[] = {{ivf_video_r0}};

// 61 motion-jpeg-video
constexpr std::string_view motion_jpeg_video_ext[] = {"mjpeg", "mjpg", "mjpe"};
// The Jpeg family comes with RepeatedFrames here, not with JpegMarkers as in the jpeg entry. Such
// a stream is a series of JPEG images, so its first bytes also satisfy jpeg_r0; a signature in
// this entry would not separate it from a single picture, and none is given.
constexpr std::string_view motion_jpeg_video_mime[] = {"video/x-motion-jpeg"};

// 62 motion-jpeg-2000
constexpr std::string_view motion_jpeg_2000_ext[] = {"mj2", "mjp2"};
constexpr std::string_view motion_jpeg_2000_mime[] = {"video/mj2"};
// This is another member of the ISO family, with the shared rule at offset 4 and its own value at
// offset 8. The next array has the same first two bytes at offset 8 and differs in the last two.
constexpr SignatureRule motion_jpeg_2000_r0[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x6d\x6a\x70\x32"sv}};
constexpr SignatureRule motion_jpeg_2000_r1[] = {{4, "\x66\x74\x79\x70"sv}, {8, "\x6d\x6a\x32\x73"sv}};
// The signature makes this entry more specific than iso-bmff, which matches the same data through
// its single rule. Compare iso-video, which has no signature because the container bytes cannot
// prove its content; here the values at offset 8 are specific enough to give the entry the
// Signature level.
constexpr FormatSignature motion_jpeg_2000_sig[] = {{motion_jpeg_2000_r0}, {motion_jpeg_2000_r1}};

// 63 magic-lantern-mlv
constexpr std::string_view magic_lantern_mlv_ext[] = {"mlv"};

// 64 avchd-metadata
constexpr std::string_view avchd_metadata_ext[] = {"mpls", "clpi", "cpi", "bdmv"};

// 65 red-r3d
constexpr std::string_view red_r3d_ext[] = {"r3d"};

// 66 blackmagic-braw
constexpr std::string_view blackmagic_braw_ext[] = {"braw"};

// 67 canon-crm
constexpr std::string_view canon_crm_ext[] = {"crm"};

// 68 arri-raw
constexpr std::string_view arri_raw_ext[] = {"ari", "arx"};

// 69 phantom-cine
constexpr std::string_view phantom_cine_ext[] = {"cine"};

// 70 gopro-360
constexpr std::string_view gopro_360_ext[] = {"360", "insv", "lrv"};

// 71 gxf
constexpr std::string_view gxf_ext[] = {"gxf"};
// A type is listed but no signature, and both the probe family and the end are open, None and
// UnknownEnd. A MIME type in this table is a label and does not mean that the content can be
// recognised.
constexpr std::string_view gxf_mime[] = {"application/gxf"};

// 72 wav
constexpr std::string_view wav_ext[] = {"wav", "bwf"};
constexpr std::string_view wav_mime[] = {"audio/wav"};
// The four bytes at offset 8 are the same as in both rf64_wave arrays, so for wave audio it is the
// rule at offset 0 that decides. For webp and avi it is the other way round: they share offset 0
// with this rule and differ at offset 8.
constexpr SignatureRule wav_r0[] = {{0, "\x52\x49\x46\x46"sv}, {8, "\x57\x41\x56\x45"sv}};
constexpr FormatSignature wav_sig[] = {{wav_r0}};

// 73 rf64-wave
constexpr std::string_view rf64_wave_ext[] = {"rf64", "bw64", "wav", "bwf"};
// The type and the extensions wav and bwf are shared with the wav entry, so neither a name nor a
// type can separate the two. The signatures can, because their first four bytes differ.
constexpr std::string_view rf64_wave_mime[] = {"audio/wav"};
// A 32-bit RIFF size field cannot describe a file beyond 4 GiB; RF64 keeps its 64-bit sizes in a
// separate chunk. That is why the entry uses the Rf64Ds64 strategy and not RiffSize, even though
// the probe family is the same Riff. Its exact_boundary flag is false, unlike that of wav.
constexpr SignatureRule rf64_wave_r0[] = {{0, "\x52\x46\x36\x34"sv}, {8, "\x57\x41\x56\x45"sv}};
constexpr SignatureRule rf64_wave_r1[] = {{0, "\x42\x57\x36\x34"sv}, {8, "\x57\x41\x56\x45"sv}};
constexpr FormatSignature rf64_wave_sig[] = {{rf64_wave_r0}, {rf64_wave_r1}};

// 74 aiff
constexpr std::string_view aiff_ext[] = {"aif", "aiff", "aifc"};
constexpr std::string_view aiff_mime[] = {"audio/aiff"};
// The layout is the one used for RIFF files, an identifier, four bytes of size and then a type at
// offset 8. AIFF stores its size with the high byte first, whereas RIFF puts the low byte first,
// so the entry names its own strategy, AiffForm, while sharing the Riff family.
constexpr SignatureRule aiff_r0[] = {{0, "\x46\x4f\x52\x4d"sv}, {8, "\x41\x49\x46\x46"sv}};
constexpr SignatureRule aiff_r1[] = {{0, "\x46\x4f\x52\x4d"sv}, {8, "\x41\x49\x46\x43"sv}};
// The two alternatives differ in one byte, 46 against 43 at offset 11. Both lead to the same entry
// and the same strategy, so nothing after the match depends on which of them was found unless the
// caller keeps track of it.
constexpr FormatSignature aiff_sig[] = {{aiff_r0}, {aiff_r1}};

// 75 caf
constexpr std::string_view caf_ext[] = {"caf"};
constexpr std::string_view caf_mime[] = {"audio/x-caf"};
// A zero at index 4 is followed by one more byte. Cut at the zero, the pattern would be four bytes
// long and the value after it would no longer be checked, which would widen the match without any
// visible error.
constexpr SignatureRule caf_r0[] = {{0, "\x63\x61\x66\x66\x00\x01"sv}};
constexpr FormatSignature caf_sig[] = {{caf_r0}};

// 76 flac
constexpr std::string_view flac_ext[] = {"flac"};
constexpr std::string_view flac_mime[] = {"audio/flac"};
// FLAC needs just these four bytes at offset 0. The entry has no probe family and an UnknownEnd
// strategy, so the flags for carving, exact boundary and validation are all false.
constexpr SignatureRule flac_r0[] = {{0, "\x66\x4c\x61\x43"sv}};
constexpr FormatSignature flac_sig[] = {{flac_r0}};

// 77 mp3
constexpr std::string_view mp3_ext[] = {"mp3", "mp2", "mpa"};
constexpr std::string_view mp3_mime[] = {"audio/mpeg"};
// The three mp3 patterns share their first three bytes and list 02, 03 and 04 as the fourth.
// Spelling out the accepted values keeps the test strict: data with 05 in that place satisfies
// none of them.
constexpr SignatureRule mp3_r0[] = {{0, "\x49\x44\x33\x02"sv}};
constexpr SignatureRule mp3_r1[] = {{0, "\x49\x44\x33\x03"sv}};
constexpr SignatureRule mp3_r2[] = {{0, "\x49\x44\x33\x04"sv}};
// The patterns are tied to the start of the file, while the entry's strategy is RepeatedFrames.
// The start and the end of this format thus rest on different evidence, and the end is not
// available yet, as exact_boundary is false.
constexpr FormatSignature mp3_sig[] = {{mp3_r0}, {mp3_r1}, {mp3_r2}};

// 78 aac
constexpr std::string_view aac_ext[] = {"aac", "adts"};
// AAC shares the FrameStream family and RepeatedFrames with mp3 but has no fixed header pattern in
// this table. Its level is RepeatedStructure, and with prefix_identification false it is found by
// its two extensions.
constexpr std::string_view aac_mime[] = {"audio/aac"};

// 79 iso-audio
constexpr std::string_view iso_audio_ext[] = {"m4a", "m4b", "m4p", "m4r", "3ga"};
// This is the audio reading of the ISO container, the counterpart of iso-video. Its five
// extensions do not appear in the iso-bmff list, so a file named m4a can match iso-bmff by its
// bytes while its name leads here.
constexpr std::string_view iso_audio_mime[] = {"audio/mp4"};

// 80 camera-sidecars
constexpr std::string_view camera_sidecars_ext[] = {"rmd", "rtn", "sidecar"};

// 81 ogg-audio
constexpr std::string_view ogg_audio_ext[] = {"ogg", "oga", "opus", "spx"};
// The four extensions complete the ogg-container list. The generic ogg is placed here and not
// under ogg-video, so an extension lookup for it gives the container and the audio entry but not
// the video one.
constexpr std::string_view ogg_audio_mime[] = {"audio/ogg"};

// 82 monkeys-audio
constexpr std::string_view monkeys_audio_ext[] = {"ape"};
constexpr std::string_view monkeys_audio_mime[] = {"audio/ape"};
// The closing 20 is the fourth byte of the pattern, not padding. Three bytes alone would match
// more unrelated data, which matters because the entry takes part in whole-device scanning.
constexpr SignatureRule monkeys_audio_r0[] = {{0, "\x4d\x41\x43\x20"sv}};
constexpr FormatSignature monkeys_audio_sig[] = {{monkeys_audio_r0}};

// 83 wavpack
constexpr std::string_view wavpack_ext[] = {"wv"};
constexpr std::string_view wavpack_mime[] = {"audio/wavpack"};
// A WavPack file is a sequence of blocks that each start with these bytes, so a hit in raw data
// may lie in the middle of a file. The entry is identified from a prefix but has whole_device_scan
// false, the same combination as ogg-container.
constexpr SignatureRule wavpack_r0[] = {{0, "\x77\x76\x70\x6b"sv}};
constexpr FormatSignature wavpack_sig[] = {{wavpack_r0}};

// 84 dsf
constexpr std::string_view dsf_ext[] = {"dsf"};
constexpr std::string_view dsf_mime[] = {"audio/dsf"};
// The same four bytes also occur in dff_r0, but at offset 12. Here they stand at offset 0, so the
// offset is part of the identity of the format and the two entries do not overlap.
constexpr SignatureRule dsf_r0[] = {{0, "\x44\x53\x44\x20"sv}};
constexpr FormatSignature dsf_sig[] = {{dsf_r0}};

// 85 dff
constexpr std::string_view dff_ext[] = {"dff"};
constexpr std::string_view dff_mime[] = {"audio/dff"};
// The second rule is at offset 12 and not 8 because DSDIFF uses an eight-byte chunk size: 4 bytes
// of identifier plus 8 bytes of size. Checking both rules takes 12 + 4 = 16 bytes of data, more
// than the 12 needed by the RIFF-style entries.
constexpr SignatureRule dff_r0[] = {{0, "\x46\x52\x4d\x38"sv}, {12, "\x44\x53\x44\x20"sv}};
constexpr FormatSignature dff_sig[] = {{dff_r0}};

// 86 pdf
constexpr std::string_view pdf_ext[] = {"pdf", "ai"};
constexpr std::string_view pdf_mime[] = {"application/pdf"};
// The pattern must stand at offset 0, so data with anything in front of it does not match this
// rule. The extension list also contains ai, since Illustrator files can be stored as PDF; such a
// file is then reported as a PDF document.
constexpr SignatureRule pdf_r0[] = {{0, "\x25\x50\x44\x46\x2d"sv}};
constexpr FormatSignature pdf_sig[] = {{pdf_r0}};

// 87 zip
constexpr std::string_view zip_ext[] = {"zip", "zipx", "jar", "apk", "ipa", "epub", "kra", "ora"};
// The extensions name formats that are ZIP archives inside, but the Office, OpenDocument, XPS and
// iWork ones are kept in entries of their own. A file of those kinds matches zip by its bytes and
// its own entry by its extension.
constexpr std::string_view zip_mime[] = {"application/zip"};
// This is the pattern for an archive that begins with a stored file. It has no zero byte and is
// four bytes long, and every file inside an archive has the same header in front of it, so the
// pattern can occur many times in one ZIP. The entry is not enabled for whole-device scanning.
constexpr SignatureRule zip_r0[] = {{0, "\x50\x4b\x03\x04"sv}};
// The two patterns part at the third byte, 03 against 05. This one continues with a run of zeros,
// which the sv suffix preserves. Without it the rule would shrink to its first four bytes and
// accept data with other values after them, which this signature rejects.
constexpr SignatureRule zip_r1[] = {{0, "\x50\x4b\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv}};
constexpr FormatSignature zip_sig[] = {{zip_r0}, {zip_r1}};

// 88 openxml
constexpr std::string_view openxml_ext[] = {"docx", "docm", "dotx", "dotm", "xlsx", "xlsm", "xlsb", "xltx", "xltm", "xlam", "pptx", "pptm", "potx", "potm", "ppsx", "ppsm", "ppam", "sldx", "sldm", "vsdx", "vsdm", "vssx", "vssm", "vstx", "vstm", "thmx"};
// Four types serve 26 extensions, so most extensions have no type of their own here. The entry
// uses the Zip family and ZipContainer but no signature, because these documents are ZIP files and
// the bytes at the start do not reveal an Office document.
constexpr std::string_view openxml_mime[] = {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "application/vnd.ms-excel.sheet.binary.macroenabled.12"};

// 89 opendocument
constexpr std::string_view opendocument_ext[] = {"odt", "ods", "odp", "odg", "odf", "odm", "ott", "ots", "otp", "otg", "fodt", "fods", "fodp", "fodg"};
// A single type stands for 14 extensions that include spreadsheets and presentations, so it must
// not be read as the type of each extension. The category is Document for the whole entry.
constexpr std::string_view opendocument_mime[] = {"application/vnd.oasis.opendocument.text"};

// 90 office-recovery-artifact
constexpr std::string_view office_recovery_artifact_ext[] = {"asd", "wbk", "xlk", "xar"};

// 91 onenote
constexpr std::string_view onenote_ext[] = {"one", "onepkg", "onetoc2"};
// No extension in this entry is used elsewhere in the table. Content identification is marked as
// StructureParsing, and both the probe family and the end are left open.
constexpr std::string_view onenote_mime[] = {"application/onenote"};

// 92 microsoft-access
constexpr std::string_view microsoft_access_ext[] = {"accdb", "accde", "accdt", "accdr", "mdb", "mde"};
// Six extensions share one type. The entry is a Document like the Office ones, but it has neither
// the Zip nor the Ole family, so it must not be grouped with them when choosing a parser.
constexpr std::string_view microsoft_access_mime[] = {"application/vnd.ms-access"};

// 93 outlook-data
constexpr std::string_view outlook_data_ext[] = {"pst", "ost"};
constexpr std::string_view outlook_data_mime[] = {"application/vnd.ms-outlook"};

// 94 xps-document
constexpr std::string_view xps_document_ext[] = {"xps", "oxps"};
// Two types go with two extensions but in the opposite order: the first extension is xps, while
// the first type is the OpenXPS one. This is a concrete case where pairing the lists by index
// would give a wrong result.
constexpr std::string_view xps_document_mime[] = {"application/oxps", "application/vnd.ms-xpsdocument"};

// 95 apple-iwork
constexpr std::string_view apple_iwork_ext[] = {"pages", "numbers", "key"};

// 96 plain-text-document
constexpr std::string_view plain_text_document_ext[] = {"txt", "text", "log", "md", "markdown", "csv", "tsv", "json", "xml", "yaml", "yml", "toml", "ini", "tex", "rst", "slk", "dif", "ts"};
// The type for TypeScript is listed because ts is among the extensions, and mpeg-ts claims the
// same extension. When the bytes show transport-stream synchronisation, mpeg-ts has evidence that
// this entry cannot offer, since its level is ExtensionOnly. The extension dif is shared with dv
// in the same way.
constexpr std::string_view plain_text_document_mime[] = {"text/plain", "text/typescript"};

// 97 web-document
constexpr std::string_view web_document_ext[] = {"html", "htm", "mht", "mhtml", "webarchive"};
// The level is StructureParsing, one step apart from plain-text-document, which is ExtensionOnly.
// The result today is similar, since both have empty signatures and are found by extension, but
// the strategy differs: UnknownEnd here, FilesystemOnly there.
constexpr std::string_view web_document_mime[] = {"text/html", "multipart/related"};

// 98 ole-document
constexpr std::string_view ole_document_ext[] = {"doc", "dot", "xls", "xlt", "xla", "xlw", "ppt", "pps", "pot", "ppa", "mpp", "vsd", "vst", "vss", "pub", "msg"};
constexpr std::string_view ole_document_mime[] = {"application/x-ole-storage"};
// One eight-byte pattern covers all 16 extensions, since the older Office formats share the same
// compound file container. A match proves the container and not the program that wrote it; telling
// a document from a spreadsheet needs the extension or a look inside.
constexpr SignatureRule ole_document_r0[] = {{0, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv}};
constexpr FormatSignature ole_document_sig[] = {{ole_document_r0}};

// 99 rtf
constexpr std::string_view rtf_ext[] = {"rtf"};
constexpr std::string_view rtf_mime[] = {"application/rtf"};
// The pattern is five bytes of plain text characters written as escapes like the others. The entry
// is enabled for whole-device scanning with UnknownEnd, so a hit gives a start without a length.
constexpr SignatureRule rtf_r0[] = {{0, "\x7b\x5c\x72\x74\x66"sv}};
constexpr FormatSignature rtf_sig[] = {{rtf_r0}};

// 100 rar
constexpr std::string_view rar_ext[] = {"rar"};
constexpr std::string_view rar_mime[] = {"application/vnd.rar"};
// The seven bytes here are not a prefix of rar_r1: index 6 is 00 in this pattern and 01 in the
// next. The final zero is what separates them, so if it were lost, this rule would accept both
// kinds of archive.
constexpr SignatureRule rar_r0[] = {{0, "\x52\x61\x72\x21\x1a\x07\x00"sv}};
constexpr SignatureRule rar_r1[] = {{0, "\x52\x61\x72\x21\x1a\x07\x01\x00"sv}};
// Both header versions belong to one entry, so a match says RAR without saying which version. The
// lengths differ, seven and eight bytes, and a reader needs eight bytes available before it can
// rule out the second.
constexpr FormatSignature rar_sig[] = {{rar_r0}, {rar_r1}};

// 101 7zip
constexpr std::string_view f_7zip_ext[] = {"7z"};
// The arrays are named f_7zip because a C++ identifier cannot start with a digit. The id in the
// table is plain 7zip, and that is the text to pass to find_format_by_id; the prefixed name exists
// in the source alone.
constexpr std::string_view f_7zip_mime[] = {"application/x-7z-compressed"};
// The pattern is six bytes without a zero. Its second and third bytes also follow one another in
// no other pattern here, so the entry has no overlap to resolve with the other archives.
constexpr SignatureRule f_7zip_r0[] = {{0, "\x37\x7a\xbc\xaf\x27\x1c"sv}};
constexpr FormatSignature f_7zip_sig[] = {{f_7zip_r0}};

// 102 gzip
constexpr std::string_view gzip_ext[] = {"gz", "tgz"};
// The extension tgz names a compressed TAR archive, but it belongs here and not under tar, because
// the outer bytes are those of gzip. The same reasoning places tbz, txz and tzst with their
// compressors.
constexpr std::string_view gzip_mime[] = {"application/gzip"};
// At three bytes this and jpeg_r0 are the shortest patterns in the table, so a chance match in raw
// data is more likely than for the others. The third byte is part of the test, and data with
// another value there is rejected.
constexpr SignatureRule gzip_r0[] = {{0, "\x1f\x8b\x08"sv}};
constexpr FormatSignature gzip_sig[] = {{gzip_r0}};

// 103 bzip2
constexpr std::string_view bzip2_ext[] = {"bz2", "tbz", "tbz2"};
constexpr std::string_view bzip2_mime[] = {"application/x-bzip2"};
// The nine bzip2 patterns share three bytes and run through 31 to 39 in the fourth. Listing all
// nine keeps the check on that byte; a single three-byte rule would also accept values outside the
// range, such as 30 or 3a.
constexpr SignatureRule bzip2_r0[] = {{0, "\x42\x5a\x68\x31"sv}};
constexpr SignatureRule bzip2_r1[] = {{0, "\x42\x5a\x68\x32"sv}};
constexpr SignatureRule bzip2_r2[] = {{0, "\x42\x5a\x68\x33"sv}};
constexpr SignatureRule bzip2_r3[] = {{0, "\x42\x5a\x68\x34"sv}};
constexpr SignatureRule bzip2_r4[] = {{0, "\x42\x5a\x68\x35"sv}};
constexpr SignatureRule bzip2_r5[] = {{0, "\x42\x5a\x68\x36"sv}};
constexpr SignatureRule bzip2_r6[] = {{0, "\x42\x5a\x68\x37"sv}};
constexpr SignatureRule bzip2_r7[] = {{0, "\x42\x5a\x68\x38"sv}};
constexpr SignatureRule bzip2_r8[] = {{0, "\x42\x5a\x68\x39"sv}};
// All nine alternatives must be listed, since a rule array left out here is never reached from the
// table. Each signature also goes into the index built at the end, so long lists like this one
// count towards the bucket limit that the static_assert guards.
constexpr FormatSignature bzip2_sig[] = {{bzip2_r0}, {bzip2_r1}, {bzip2_r2}, {bzip2_r3}, {bzip2_r4}, {bzip2_r5}, {bzip2_r6}, {bzip2_r7}, {bzip2_r8}};

// 104 xz
constexpr std::string_view xz_ext[] = {"xz", "txz"};
constexpr std::string_view xz_mime[] = {"application/x-xz"};
// The last of the six bytes is zero and is kept by the sv suffix. Its second and third bytes, 37
// 7a, are also the first two of f_7zip_r0, but at another position, so the two patterns cannot
// match at the same offset.
constexpr SignatureRule xz_r0[] = {{0, "\xfd\x37\x7a\x58\x5a\x00"sv}};
constexpr FormatSignature xz_sig[] = {{xz_r0}};

// 105 zstd
constexpr std::string_view zstd_ext[] = {"zst", "zstd", "tzst"};
constexpr std::string_view zstd_mime[] = {"application/zstd"};
// The four bytes are compared in the order in which they stand in the file. If they are checked
// against a specification that gives the value as one 32-bit number with the low byte first, the
// order there looks reversed.
constexpr SignatureRule zstd_r0[] = {{0, "\x28\xb5\x2f\xfd"sv}};
constexpr FormatSignature zstd_sig[] = {{zstd_r0}};

// 106 tar
constexpr std::string_view tar_ext[] = {"tar"};
// TAR has the RepeatedStructure level but no signature, no probe family and no known end, so it is
// found by its one extension. Compressed archives do not reach this entry by name, because their
// short extensions are listed with the compressors.
constexpr std::string_view tar_mime[] = {"application/x-tar"};

// Rows follow the numbering of the lists above. Designated initialisers must keep the member order
// of FormatDescriptor. A surplus row fails to compile, but a missing one leaves a default-filled
// row at the end without an error, so check the count after edits. In every row
// filesystem_recovery is true, bounded_carve equals exact_boundary, and the Signature level goes
// with a non-empty signatures list. Code that switches on a flag relies on these values, so change
// the flags, level and note of a row together.
constexpr std::array<FormatDescriptor, kFormatRegistrySize> kEntries = {{
    {.id = "jpeg", .display_name = "JPEG image",
     .extensions = jpeg_ext, .mime_types = jpeg_mime, .signatures = jpeg_sig,
     .note = "Identified by its byte signature; a bounded structural walk validates it up to its exact end.",
     .probe_family = ProbeFamily::Jpeg, .boundary_strategy = BoundaryStrategy::JpegMarkers,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = true},
    {.id = "png", .display_name = "PNG image",
     .extensions = png_ext, .mime_types = png_mime, .signatures = png_sig,
     .note = "Identified by its byte signature; a bounded structural walk validates it up to its exact end.",
     .probe_family = ProbeFamily::Png, .boundary_strategy = BoundaryStrategy::PngChunks,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = true},
    {.id = "gif", .display_name = "GIF image",
     .extensions = gif_ext, .mime_types = gif_mime, .signatures = gif_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Gif, .boundary_strategy = BoundaryStrategy::GifBlocks,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "tiff", .display_name = "TIFF/BigTIFF image",
     .extensions = tiff_ext, .mime_types = tiff_mime, .signatures = tiff_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "bmp", .display_name = "Windows bitmap",
     .extensions = bmp_ext, .mime_types = bmp_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "webp", .display_name = "WebP image",
     .extensions = webp_ext, .mime_types = webp_mime, .signatures = webp_sig,
     .note = "Identified by its byte signature; its size fields give an exact end, but the content is not fully validated.",
     .probe_family = ProbeFamily::Riff, .boundary_strategy = BoundaryStrategy::RiffSize,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = false},
    {.id = "heif", .display_name = "HEIF image container",
     .extensions = heif_ext, .mime_types = heif_mime, .signatures = heif_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "avif", .display_name = "AVIF image",
     .extensions = avif_ext, .mime_types = avif_mime, .signatures = avif_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "jpeg-xl", .display_name = "JPEG XL image",
     .extensions = jpeg_xl_ext, .mime_types = jpeg_xl_mime, .signatures = jpeg_xl_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::JpegXl, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "photoshop-psd", .display_name = "Adobe Photoshop document",
     .extensions = photoshop_psd_ext, .mime_types = photoshop_psd_mime, .signatures = photoshop_psd_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Psd, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "photoshop-psb", .display_name = "Adobe Photoshop large document",
     .extensions = photoshop_psb_ext, .mime_types = photoshop_psb_mime, .signatures = photoshop_psb_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Psd, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "openexr", .display_name = "OpenEXR image",
     .extensions = openexr_ext, .mime_types = openexr_mime, .signatures = openexr_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Exr, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "qoi", .display_name = "Quite OK Image",
     .extensions = qoi_ext, .mime_types = qoi_mime, .signatures = qoi_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Qoi, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "icon", .display_name = "Windows icon",
     .extensions = icon_ext, .mime_types = icon_mime, .signatures = icon_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "gimp-xcf", .display_name = "GIMP image project",
     .extensions = gimp_xcf_ext, .mime_types = gimp_xcf_mime, .signatures = gimp_xcf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "targa", .display_name = "Targa image",
     .extensions = targa_ext, .mime_types = targa_mime, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "svg", .display_name = "SVG image",
     .extensions = svg_ext, .mime_types = svg_mime, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "camera-thumbnail", .display_name = "Camera thumbnail",
     .extensions = camera_thumbnail_ext, .mime_types = camera_thumbnail_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Jpeg, .boundary_strategy = BoundaryStrategy::JpegMarkers,
     .category = FormatCategory::StillImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "canon-cr2", .display_name = "Canon RAW 2",
     .extensions = canon_cr2_ext, .mime_types = canon_cr2_mime, .signatures = canon_cr2_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "canon-cr3", .display_name = "Canon RAW 3",
     .extensions = canon_cr3_ext, .mime_types = canon_cr3_mime, .signatures = canon_cr3_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "canon-crw", .display_name = "Canon RAW/CIFF",
     .extensions = canon_crw_ext, .mime_types = canon_crw_mime, .signatures = canon_crw_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Ciff, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "canon-crn", .display_name = "Canon CRN RAW package",
     .extensions = canon_crn_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "adobe-dng", .display_name = "Adobe Digital Negative",
     .extensions = adobe_dng_ext, .mime_types = adobe_dng_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "nikon-raw", .display_name = "Nikon RAW",
     .extensions = nikon_raw_ext, .mime_types = nikon_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "sony-raw", .display_name = "Sony RAW",
     .extensions = sony_raw_ext, .mime_types = sony_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "fujifilm-raf", .display_name = "Fujifilm RAW",
     .extensions = fujifilm_raf_ext, .mime_types = fujifilm_raf_mime, .signatures = fujifilm_raf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Raf, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "olympus-raw", .display_name = "Olympus/OM System RAW",
     .extensions = olympus_raw_ext, .mime_types = olympus_raw_mime, .signatures = olympus_raw_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "panasonic-raw", .display_name = "Panasonic RAW",
     .extensions = panasonic_raw_ext, .mime_types = panasonic_raw_mime, .signatures = panasonic_raw_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "panasonic-legacy-raw", .display_name = "Legacy Panasonic RAW",
     .extensions = panasonic_legacy_raw_ext, .mime_types = panasonic_legacy_raw_mime, .signatures = panasonic_legacy_raw_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "leica-raw", .display_name = "Leica RAW",
     .extensions = leica_raw_ext, .mime_types = leica_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "pentax-raw", .display_name = "Pentax RAW",
     .extensions = pentax_raw_ext, .mime_types = pentax_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "sigma-x3f", .display_name = "Sigma/Foveon RAW",
     .extensions = sigma_x3f_ext, .mime_types = sigma_x3f_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::X3f, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "hasselblad-raw", .display_name = "Hasselblad/Imacon RAW",
     .extensions = hasselblad_raw_ext, .mime_types = hasselblad_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "phase-one-raw", .display_name = "Phase One RAW/package",
     .extensions = phase_one_raw_ext, .mime_types = phase_one_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "phase-one-eip", .display_name = "Phase One Enhanced Image Package",
     .extensions = phase_one_eip_ext, .mime_types = phase_one_eip_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "leaf-raw", .display_name = "Leaf RAW",
     .extensions = leaf_raw_ext, .mime_types = leaf_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "mamiya-raw", .display_name = "Mamiya RAW",
     .extensions = mamiya_raw_ext, .mime_types = mamiya_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "minolta-mrw", .display_name = "Minolta RAW",
     .extensions = minolta_mrw_ext, .mime_types = minolta_mrw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Mrw, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "epson-raw", .display_name = "Epson RAW",
     .extensions = epson_raw_ext, .mime_types = epson_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "samsung-raw", .display_name = "Samsung RAW",
     .extensions = samsung_raw_ext, .mime_types = samsung_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::TiffIfd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "kodak-raw", .display_name = "Kodak RAW",
     .extensions = kodak_raw_ext, .mime_types = kodak_raw_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Tiff, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "legacy-camera-raw", .display_name = "Legacy camera RAW",
     .extensions = legacy_camera_raw_ext, .mime_types = {}, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "minolta-mdc", .display_name = "Minolta RD-175 RAW",
     .extensions = minolta_mdc_ext, .mime_types = minolta_mdc_mime, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "sinar-sti", .display_name = "Sinar RAW",
     .extensions = sinar_sti_ext, .mime_types = sinar_sti_mime, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::RawImage, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "iso-bmff", .display_name = "ISO Base Media/QuickTime container",
     .extensions = iso_bmff_ext, .mime_types = iso_bmff_mime, .signatures = iso_bmff_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::Other, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "iso-video", .display_name = "ISO Base Media/QuickTime video",
     .extensions = iso_video_ext, .mime_types = iso_video_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "avi", .display_name = "AVI video",
     .extensions = avi_ext, .mime_types = avi_mime, .signatures = avi_sig,
     .note = "Identified by its byte signature; its size fields give an exact end, but the content is not fully validated.",
     .probe_family = ProbeFamily::Riff, .boundary_strategy = BoundaryStrategy::RiffSize,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = false},
    {.id = "matroska", .display_name = "Matroska/WebM video",
     .extensions = matroska_ext, .mime_types = matroska_mime, .signatures = matroska_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Ebml, .boundary_strategy = BoundaryStrategy::EbmlElements,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "mxf", .display_name = "Material Exchange Format",
     .extensions = mxf_ext, .mime_types = mxf_mime, .signatures = mxf_sig,
     .note = "Identified by its byte signature; not enabled for whole-device scanning.",
     .probe_family = ProbeFamily::Mxf, .boundary_strategy = BoundaryStrategy::MxfPartitions,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "mpeg-ts", .display_name = "MPEG transport stream/AVCHD",
     .extensions = mpeg_ts_ext, .mime_types = mpeg_ts_mime, .signatures = {},
     .note = "Identified by repeated transport-stream packet synchronisation in the file prefix.",
     .probe_family = ProbeFamily::MpegTs, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "mpeg-ps", .display_name = "MPEG program stream",
     .extensions = mpeg_ps_ext, .mime_types = mpeg_ps_mime, .signatures = mpeg_ps_sig,
     .note = "Identified by its byte signature; not enabled for whole-device scanning.",
     .probe_family = ProbeFamily::MpegPs, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "asf-container", .display_name = "ASF/Windows Media container",
     .extensions = asf_container_ext, .mime_types = asf_container_mime, .signatures = asf_container_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Asf, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Other, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "windows-media-video", .display_name = "Windows Media video",
     .extensions = windows_media_video_ext, .mime_types = windows_media_video_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Asf, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "windows-media-audio", .display_name = "Windows Media audio",
     .extensions = windows_media_audio_ext, .mime_types = windows_media_audio_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Asf, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "flv", .display_name = "Flash video",
     .extensions = flv_ext, .mime_types = flv_mime, .signatures = flv_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Flv, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "ogg-container", .display_name = "Ogg container",
     .extensions = ogg_container_ext, .mime_types = ogg_container_mime, .signatures = ogg_container_sig,
     .note = "Identified by its byte signature; not enabled for whole-device scanning.",
     .probe_family = ProbeFamily::Ogg, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Other, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "ogg-video", .display_name = "Ogg video",
     .extensions = ogg_video_ext, .mime_types = ogg_video_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Ogg, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "real-media", .display_name = "RealMedia video",
     .extensions = real_media_ext, .mime_types = real_media_mime, .signatures = real_media_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::RealMedia, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "dv", .display_name = "DV/DIF video",
     .extensions = dv_ext, .mime_types = dv_mime, .signatures = {},
     .note = "Identification needs repeated structures to be validated, so it is found by extension only.",
     .probe_family = ProbeFamily::Dv, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "elementary-video", .display_name = "Elementary video bitstream",
     .extensions = elementary_video_ext, .mime_types = elementary_video_mime, .signatures = {},
     .note = "Identification needs repeated structures to be validated, so it is found by extension only.",
     .probe_family = ProbeFamily::FrameStream, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "ivf-video", .display_name = "IVF video container",
     .extensions = ivf_video_ext, .mime_types = ivf_video_mime, .signatures = ivf_video_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "motion-jpeg-video", .display_name = "Motion JPEG video",
     .extensions = motion_jpeg_video_ext, .mime_types = motion_jpeg_video_mime, .signatures = {},
     .note = "Identification needs repeated structures to be validated, so it is found by extension only.",
     .probe_family = ProbeFamily::Jpeg, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "motion-jpeg-2000", .display_name = "Motion JPEG 2000 video",
     .extensions = motion_jpeg_2000_ext, .mime_types = motion_jpeg_2000_mime, .signatures = motion_jpeg_2000_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "magic-lantern-mlv", .display_name = "Magic Lantern RAW video",
     .extensions = magic_lantern_mlv_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "avchd-metadata", .display_name = "AVCHD/Blu-ray clip metadata",
     .extensions = avchd_metadata_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "red-r3d", .display_name = "RED camera RAW video",
     .extensions = red_r3d_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::R3d, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "blackmagic-braw", .display_name = "Blackmagic RAW video",
     .extensions = blackmagic_braw_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Braw, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "canon-crm", .display_name = "Canon Cinema RAW Light",
     .extensions = canon_crm_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "arri-raw", .display_name = "ARRIRAW sequence",
     .extensions = arri_raw_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Arri, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "phantom-cine", .display_name = "Phantom CINE video",
     .extensions = phantom_cine_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Cine, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "gopro-360", .display_name = "360-camera video",
     .extensions = gopro_360_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "gxf", .display_name = "General eXchange Format",
     .extensions = gxf_ext, .mime_types = gxf_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Video, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "wav", .display_name = "WAVE/Broadcast Wave audio",
     .extensions = wav_ext, .mime_types = wav_mime, .signatures = wav_sig,
     .note = "Identified by its byte signature; its size fields give an exact end, but the content is not fully validated.",
     .probe_family = ProbeFamily::Riff, .boundary_strategy = BoundaryStrategy::RiffSize,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = false},
    {.id = "rf64-wave", .display_name = "RF64/BW64 audio",
     .extensions = rf64_wave_ext, .mime_types = rf64_wave_mime, .signatures = rf64_wave_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Riff, .boundary_strategy = BoundaryStrategy::Rf64Ds64,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "aiff", .display_name = "AIFF/AIFC audio",
     .extensions = aiff_ext, .mime_types = aiff_mime, .signatures = aiff_sig,
     .note = "Identified by its byte signature; its size fields give an exact end, but the content is not fully validated.",
     .probe_family = ProbeFamily::Riff, .boundary_strategy = BoundaryStrategy::AiffForm,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = true, .exact_boundary = true, .structural_validation = false},
    {.id = "caf", .display_name = "Core Audio Format",
     .extensions = caf_ext, .mime_types = caf_mime, .signatures = caf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "flac", .display_name = "FLAC audio",
     .extensions = flac_ext, .mime_types = flac_mime, .signatures = flac_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "mp3", .display_name = "MP3 audio",
     .extensions = mp3_ext, .mime_types = mp3_mime, .signatures = mp3_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::FrameStream, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "aac", .display_name = "AAC audio",
     .extensions = aac_ext, .mime_types = aac_mime, .signatures = {},
     .note = "Identification needs repeated structures to be validated, so it is found by extension only.",
     .probe_family = ProbeFamily::FrameStream, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "iso-audio", .display_name = "ISO Base Media audio",
     .extensions = iso_audio_ext, .mime_types = iso_audio_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::IsoBmff, .boundary_strategy = BoundaryStrategy::IsoBmffBoxes,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "camera-sidecars", .display_name = "Camera metadata sidecars",
     .extensions = camera_sidecars_ext, .mime_types = {}, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::Project, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "ogg-audio", .display_name = "Ogg audio",
     .extensions = ogg_audio_ext, .mime_types = ogg_audio_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Ogg, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "monkeys-audio", .display_name = "Monkey's Audio",
     .extensions = monkeys_audio_ext, .mime_types = monkeys_audio_mime, .signatures = monkeys_audio_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "wavpack", .display_name = "WavPack audio",
     .extensions = wavpack_ext, .mime_types = wavpack_mime, .signatures = wavpack_sig,
     .note = "Identified by its byte signature; not enabled for whole-device scanning.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::RepeatedFrames,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "dsf", .display_name = "DSD Stream File",
     .extensions = dsf_ext, .mime_types = dsf_mime, .signatures = dsf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "dff", .display_name = "DSDIFF audio",
     .extensions = dff_ext, .mime_types = dff_mime, .signatures = dff_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Audio, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "pdf", .display_name = "PDF document",
     .extensions = pdf_ext, .mime_types = pdf_mime, .signatures = pdf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Pdf, .boundary_strategy = BoundaryStrategy::PdfTrailer,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "zip", .display_name = "ZIP container",
     .extensions = zip_ext, .mime_types = zip_mime, .signatures = zip_sig,
     .note = "Identified by its byte signature; not enabled for whole-device scanning.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "openxml", .display_name = "Modern Office document",
     .extensions = openxml_ext, .mime_types = openxml_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "opendocument", .display_name = "OpenDocument file",
     .extensions = opendocument_ext, .mime_types = opendocument_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "office-recovery-artifact", .display_name = "Microsoft Office recovery/backup artifact",
     .extensions = office_recovery_artifact_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "onenote", .display_name = "Microsoft OneNote notebook",
     .extensions = onenote_ext, .mime_types = onenote_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "microsoft-access", .display_name = "Microsoft Access database",
     .extensions = microsoft_access_ext, .mime_types = microsoft_access_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "outlook-data", .display_name = "Microsoft Outlook data",
     .extensions = outlook_data_ext, .mime_types = outlook_data_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "xps-document", .display_name = "XPS/OpenXPS document",
     .extensions = xps_document_ext, .mime_types = xps_document_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "apple-iwork", .display_name = "Apple iWork document",
     .extensions = apple_iwork_ext, .mime_types = {}, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::Zip, .boundary_strategy = BoundaryStrategy::ZipContainer,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "plain-text-document", .display_name = "Plain-text and source document",
     .extensions = plain_text_document_ext, .mime_types = plain_text_document_mime, .signatures = {},
     .note = "No content identification exists; the file is found by extension and its end is known only from the filesystem.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::FilesystemOnly,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::ExtensionOnly,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "web-document", .display_name = "HTML/web archive document",
     .extensions = web_document_ext, .mime_types = web_document_mime, .signatures = {},
     .note = "Identification needs vendor or structure parsing, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::StructureParsing,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "ole-document", .display_name = "Legacy Office/OLE compound file",
     .extensions = ole_document_ext, .mime_types = ole_document_mime, .signatures = ole_document_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::Ole, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "rtf", .display_name = "Rich Text Format",
     .extensions = rtf_ext, .mime_types = rtf_mime, .signatures = rtf_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Document, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "rar", .display_name = "RAR archive",
     .extensions = rar_ext, .mime_types = rar_mime, .signatures = rar_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "7zip", .display_name = "7-Zip archive",
     .extensions = f_7zip_ext, .mime_types = f_7zip_mime, .signatures = f_7zip_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "gzip", .display_name = "gzip stream",
     .extensions = gzip_ext, .mime_types = gzip_mime, .signatures = gzip_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "bzip2", .display_name = "bzip2 stream",
     .extensions = bzip2_ext, .mime_types = bzip2_mime, .signatures = bzip2_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "xz", .display_name = "XZ stream",
     .extensions = xz_ext, .mime_types = xz_mime, .signatures = xz_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "zstd", .display_name = "Zstandard stream",
     .extensions = zstd_ext, .mime_types = zstd_mime, .signatures = zstd_sig,
     .note = "Identified by its byte signature; no bounded walk finds its end yet.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::Signature,
     .filesystem_recovery = true, .prefix_identification = true, .whole_device_scan = true, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
    {.id = "tar", .display_name = "TAR archive",
     .extensions = tar_ext, .mime_types = tar_mime, .signatures = {},
     .note = "Identification needs repeated structures to be validated, so it is found by extension only.",
     .probe_family = ProbeFamily::None, .boundary_strategy = BoundaryStrategy::UnknownEnd,
     .category = FormatCategory::Archive, .detection_level = DetectionLevel::RepeatedStructure,
     .filesystem_recovery = true, .prefix_identification = false, .whole_device_scan = false, .bounded_carve = false, .exact_boundary = false, .structural_validation = false},
}};

// The index is computed by the compiler from the finished table, so it costs no start-up time and
// cannot go stale: editing a signature rebuilds it. It has to follow kEntries, and everything it
// reads must be usable in a constant expression, which is why the lists above are constexpr.
constexpr SignatureIndex kSignatureIndex = build_signature_index(kEntries);
// The builder reports a full bucket through a flag and does not stop by itself. This check turns
// the flag into a build error, so a table with too many signatures for the index cannot be shipped
// with an incomplete one. If it fires after a signature was added, the bucket capacity has to
// grow.
static_assert(!kSignatureIndex.overflow, "a signature bucket is too small");

}  // namespace

// The table itself is private to this source, and other code sees it through this span, which
// carries the address and length but owns nothing. constinit guarantees that the span is set
// before any dynamic initialisation runs, so start-up code elsewhere may already iterate over it.
// Both the span and the elements are const, so callers cannot redirect or alter the registry.
constinit const std::span<const FormatDescriptor> FORMAT_REGISTRY{kEntries};

// Returning a reference avoids copying the index. The object is a constant with static storage, so
// the reference stays valid for the whole run and can be used from several threads without
// locking. It describes the same rows that FORMAT_REGISTRY exposes.
const SignatureIndex& format_registry_signature_index() { return kSignatureIndex; }

// The result points into the static table, so the caller must not delete it and may keep it as
// long as it likes. The argument is used just during the call and is not stored, so a view of a
// temporary string is fine. Callers have to test for a null result before using it.
const FormatDescriptor* find_format_by_id(std::string_view id) {
  // The rows are ordered by format family and not by id, so a binary search would not work and the
  // scan goes from the front. For png it compares jpeg, then png, and returns the address of row
  // 1; an unknown id costs one comparison per row. Iterating by reference matters, because the
  // address of a copy would dangle.
  for (const FormatDescriptor& format : kEntries) {
    // The comparison is exact and case-sensitive: JPEG does not find jpeg, and the extension jpg
    // does not either, because just the id is tested. Should two rows ever share an id, the
    // earlier one would win and the later could not be reached through this function.
    if (format.id == id) return &format;
  }
  // An id that is not in the table, including an empty one, ends here. Null is the ordinary answer
  // for an unknown format and not an error state, so ids from stored settings or user input can be
  // looked up directly as long as the result is checked.
  return nullptr;
}

}  // namespace holven::formats
