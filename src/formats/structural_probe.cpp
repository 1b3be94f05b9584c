/*
 * Selects the container walk that fits a descriptor's boundary strategy and returns that walk's
 * result unchanged; no prefix byte is read here.
 */
#include "src/formats/structural_probe.h"

#include "src/formats/probe_walks.h"

namespace holven::formats {

StructuralProbe probe_structure(const FormatDescriptor& format, std::span<const std::uint8_t> prefix) {
  switch (format.boundary_strategy) {
    case BoundaryStrategy::JpegMarkers:
      return walks::walk_jpeg_markers(prefix);
    case BoundaryStrategy::PngChunks:
      return walks::walk_png_chunks(prefix);
    case BoundaryStrategy::IsoBmffBoxes:
      return walks::walk_iso_bmff_boxes(format.id, prefix);
    case BoundaryStrategy::RiffSize:
      return walks::walk_riff_size(format.id, prefix);
    case BoundaryStrategy::AiffForm:
      return walks::walk_aiff_form(prefix);
    case BoundaryStrategy::RepeatedFrames:
      // The strategy alone does not settle the walk here: another probe family breaks out to the
      // same answer as an unlisted strategy.
      if (format.probe_family == ProbeFamily::MpegTs) return walks::walk_mpeg_ts_packets(prefix);
      break;
    default:
      break;
  }
  return walks::not_implemented("bounded structural probe not implemented");
}

}  // namespace holven::formats
