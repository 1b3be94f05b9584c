// The format registry: the program's fixed knowledge of 107 file formats, one
// constant table compiled into the program in a significant order (extension
// lookups return candidates in registry order and classification takes the
// first suitable one). Nothing is loaded, built or changed at run time, so the
// table may be read from any thread and references into it never dangle.
//
// Invariants the readers rely on (checked by the formats tests):
//   - 107 entries, ids unique;
//   - an entry has signature alternatives exactly when its level is Signature
//     (52 entries); no alternative and no rule is empty;
//   - every rule ends within the first kMaxSignatureEnd bytes of a file;
//   - every entry has filesystem_recovery set;
//   - only iso-bmff, asf-container and ogg-container have category Other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "src/formats/format_category.h"

namespace holven::formats {

// Structural family of a format. Only MpegTs is consulted (by the probe).
enum class ProbeFamily : std::uint8_t {
  Jpeg = 0, Png, Gif, Tiff, Ciff, IsoBmff, Riff, Ebml, Mxf, MpegTs, MpegPs, Asf, Ogg, Flv, RealMedia, Dv,
  Zip, Ole, Pdf, Psd, Exr, JpegXl, Qoi, Raf, X3f, Mrw, R3d, Braw, Arri, Cine, FrameStream, None,
};

// How the end of a file is found; selects the structural probe. 0 is unused.
enum class BoundaryStrategy : std::uint8_t {
  FilesystemOnly = 1, JpegMarkers, PngChunks, GifBlocks, TiffIfd, IsoBmffBoxes, RiffSize, AiffForm,
  Rf64Ds64, EbmlElements, MxfPartitions, RepeatedFrames, ZipContainer, PdfTrailer, UnknownEnd,
};

// How content identifies a format.
enum class DetectionLevel : std::uint8_t {
  Signature = 0,          // byte rules are evaluated
  StructureParsing = 1,   // never matched by content
  RepeatedStructure = 2,  // only mpeg-ts has a rule (the packet rule)
  ExtensionOnly = 3,      // never matched by content
};

// Holds when the file's bytes at `offset` equal `bytes` (never empty).
struct SignatureRule {
  std::uint64_t offset = 0;
  std::string_view bytes;
};

// One signature alternative: all its rules must hold at once (never empty).
struct FormatSignature {
  std::span<const SignatureRule> rules;
};

struct FormatDescriptor {
  std::string_view id;            // lower-case letters, digits, hyphens; unique
  std::string_view display_name;  // "JPEG image"
  std::span<const std::string_view> extensions;  // lower case, no dot; at least one
  std::span<const std::string_view> mime_types;  // descriptive only
  std::span<const FormatSignature> signatures;   // non-empty exactly at level Signature
  std::string_view note;                         // descriptive only
  ProbeFamily probe_family = ProbeFamily::None;
  BoundaryStrategy boundary_strategy = BoundaryStrategy::UnknownEnd;
  FormatCategory category = FormatCategory::Other;
  DetectionLevel detection_level = DetectionLevel::ExtensionOnly;
  bool filesystem_recovery = false;
  bool prefix_identification = false;
  bool whole_device_scan = false;
  bool bounded_carve = false;
  bool exact_boundary = false;
  bool structural_validation = false;  // the only flag read: gates high confidence
};

inline constexpr std::size_t kFormatRegistrySize = 107;
// Every signature rule ends within this many bytes from the start of a file.
inline constexpr std::uint64_t kMaxSignatureEnd = 20;

// The 107 entries in registry order; lives for the whole process.
extern const std::span<const FormatDescriptor> FORMAT_REGISTRY;

// The entry whose id equals `id` byte for byte, or null.
const FormatDescriptor* find_format_by_id(std::string_view id);

}  // namespace holven::formats
