/*
 * Turns the files a PhotoRec run reports into recovery items and stores them in batches.
 * record_carved_file finds the format for the extension through the sink's map, appends the item,
 * checks the destination at intervals and hands a full batch to insert_recovery_items. Items below
 * the batch limit stay in the sink until a caller stores them with that same function.
 * bind_deep_scan_output is separate from this path: it checks the directories again and then
 * writes the output binding into the job.
 */
#include "app/jobs/carved_files.h"

#include <limits>

#include "app/catalog/bindings.h"
#include "app/catalog/results.h"
#include "app/jobs/catalog_lock.h"
#include "src/core/ascii.h"
#include "src/formats/extension_lookup.h"
#include "src/json/utf8.h"
#include "src/scan/preview_kind.h"

namespace holven::jobs {
namespace {

using engines::CarvedFile;
using engines::CarvedFileMarker;

// The text becomes the item's single line of evidence. The default branch also takes an embedded
// preview, which can get here through recovery_item_from_carved_file but not through the sink.
std::string_view evidence_of(CarvedFileMarker marker) {
  switch (marker) {
    case CarvedFileMarker::Complete: return "PhotoRec recovered a complete candidate by file signature";
    case CarvedFileMarker::Damaged: return "PhotoRec marked this candidate as damaged or incomplete";
    default: return "PhotoRec produced a candidate with an unknown result marker";
  }
}

}  // namespace

// There are three outcomes. Without an extension the defaults stand; an extension the registry
// does not know gives its own upper-case form as the name, so "xyz" shows as "XYZ"; a known one
// takes id, name and kind from the registry. The first two have no format id and keep the
// Unsupported preview.
CarvedFormat carved_format_of(const std::optional<std::string>& extension) {
  CarvedFormat out;
  out.format_name = "Recovered file";
  out.kind = std::string(formats::word(formats::FormatCategory::Other));
  if (!extension) return out;
  formats::ExtensionCandidates found = formats::formats_for_extension(*extension);
  if (found.empty()) {
    out.format_name = ascii_upper(*extension);
    return out;
  }
  // Where several formats share an extension, the first candidate decides.
  const formats::FormatDescriptor& format = *found.front();
  out.format_id = std::string(format.id);
  out.format_name = std::string(format.display_name);
  out.kind = std::string(formats::word(format.category));
  out.preview_kind = scan::carved_preview_kind_for(format.category, *extension);
  return out;
}

namespace {

RecoveryItem item_of(const CarvedFile& file, const CarvedFormat& format) {
  RecoveryItem item;
  item.id = file.id;
  item.source_path = file.path;
  item.display_name = file.file_name;
  item.extension = file.extension;
  item.format_id = format.format_id;
  item.format_name = format.format_name;
  item.kind = format.kind;
  item.preview_kind = format.preview_kind;
  item.size = file.size;
  // PhotoRec times are in seconds. One that would overflow when multiplied by 1000 leaves the
  // modified time unset instead of wrapping; 1700000000 becomes 1700000000000.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;
  if (file.modified && *file.modified <= kMaxSeconds) item.modified_unix_ms = *file.modified * 1000;
  // Complete and damaged files both get Medium, so the evidence text is what tells them apart.
  item.confidence = file.marker == CarvedFileMarker::Unknown ? Confidence::Low : Confidence::Medium;
  item.origin = ResultOrigin::Carved;
  item.recoverable = true;
  item.evidence = {std::string(evidence_of(file.marker))};
  return item;
}

// Returns a reference either into the sink's map or to scratch, so scratch must outlive its use.
// Map entries do not move when others are added, which keeps the first kind valid.
const CarvedFormat& kept_format(CarvedFileSink& sink, const std::string& extension, CarvedFormat& scratch) {
  if (auto it = sink.formats.find(extension); it != sink.formats.end()) return it->second;
  scratch = carved_format_of(extension);
  // With 256 extensions kept, a new one is looked up again for each file, which bounds the map's
  // size and still gives the same result.
  if (sink.formats.size() >= kCarvedFormatsKept) return scratch;
  return sink.formats.emplace(extension, std::move(scratch)).first->second;
}

}  // namespace

RecoveryItem recovery_item_from_carved_file(const CarvedFile& file) {
  return item_of(file, carved_format_of(file.extension));
}

Result<void, std::string> record_carved_file(CarvedFileSink& sink, const CarvedFile& file) {
  // Returning before the counter means embedded previews bring neither the next verification nor
  // the next flush closer.
  if (file.marker == CarvedFileMarker::EmbeddedPreview) return {};
  if (file.extension) {
    CarvedFormat scratch;
    sink.batch.push_back(item_of(file, kept_format(sink, *file.extension, scratch)));
  } else {
    sink.batch.push_back(recovery_item_from_carved_file(file));
  }
  // The check comes before the flush, so a failed one returns without writing the batch. The
  // counter is reset only on success, so another call after a failure would verify again at once.
  // It runs on across flushes: checks fall on files 128, 256, 384 and 512, with the first flush at
  // 500.
  if (++sink.since_verification >= kCarvedFilesPerVerification) {
    HOLVEN_TRY(storage::verify_destination_directory_and_output(*sink.env, sink.destination, sink.output));
    sink.since_verification = 0;
  }
  if (sink.batch.size() >= kCarvedBatchSize) HOLVEN_TRY(insert_recovery_items(sink.catalog, sink.job_id, sink.batch));
  return {};
}

Result<void, std::string> insert_recovery_items(const shell::CatalogHandle& catalog, const std::string& job_id,
                                                std::vector<RecoveryItem>& batch) {
  // An empty batch returns without taking the catalog lock, so a final flush may be called whether
  // or not items are left.
  if (batch.empty()) return {};
  HOLVEN_TRY(with_catalog(catalog, [&](catalog::Connection& conn) { return catalog::insert_results(conn, job_id, batch); }));
  // Reached only when the insert succeeded, so a failed batch can be offered again.
  batch.clear();
  return {};
}

Result<void, std::string> bind_deep_scan_output(const storage::DestinationAccess& access,
                                                const shell::CatalogHandle& catalog, const std::string& job_id,
                                                const RecoveryDestinationIdentity& destination,
                                                const storage::OutputDirectoryBinding& output) {
  platform::Env& env = *access.env;
  HOLVEN_TRY(storage::verify_recovery_destination(access, destination, std::nullopt));
  HOLVEN_TRY(storage::verify_output_directory(env, output));
  // The directory is read once more after both checks and compared with the identity recorded when
  // it was selected, so a directory swapped under the same path is refused before the job is
  // changed.
  HOLVEN_TRY_ASSIGN(DirectoryIdentity current, storage::read_directory_identity(env, destination.canonical_path));
  if (current != destination.directory) {
    return Err(std::string("The recovery destination directory could not be verified as the originally selected directory"));
  }
  if (!json::is_valid_utf8(output.canonical_path)) {
    return Err(std::string("The deep-scan output path is not valid Unicode and cannot be stored safely"));
  }
  // The identity starts from the destination's values, then its directory part is replaced by that
  // of the output directory, because the path stored with it is the output path.
  catalog::OutputIdentity identity = catalog::output_identity_of(destination);
  identity.directory_identity = text_form(output.directory);
  return with_catalog(catalog, [&](catalog::Connection& conn) {
    return catalog::bind_output_identity(conn, job_id, output.canonical_path, identity);
  });
}

}  // namespace holven::jobs
