/*
 * Turns the background events into JSON text. Each encode_payload overload hands its event and the
 * matching serializer to encode_with, which owns the writer and returns the finished text.
 * Serializers nest by leaving a key open and letting another serializer append the value, so each
 * one must write exactly one complete object. The order of the writer calls is the order of the
 * keys in the text.
 */
#include "app/records/events.h"

#include "app/records/replies.h"

namespace holven::records {
namespace {

// Writes the key in either case, so the object keeps its shape: 512 gives "sectorSize":512 and an
// empty optional gives "sectorSize":null.
void member_u32(json::Writer& out, std::string_view name, const std::optional<std::uint32_t>& value) {
  out.key(name);
  if (value) {
    out.uint(*value);
  } else {
    out.null();
  }
}

// The key is fixed as "error", so call this at most once per object. The record writes its own
// braces, and its optional field member is left out when unset, even though the events write null
// for absent values.
void member_error(json::Writer& out, const std::optional<CommandError>& error) {
  out.key("error");
  if (error) {
    error->write(out);
  } else {
    out.null();
  }
}

// A fresh writer for each call keeps payloads apart. The serializer must have closed its object
// before the text is taken.
template <class Event, class Write>
std::string encode_with(const Event& event, Write write) {
  json::Writer out;
  write(event, out);
  return out.take();
}

}  // namespace

void serialize_scan_progress(const ScanProgress& p, json::Writer& out) {
  out.begin_object()
      .member("phase", p.phase)
      .member("scannedEntries", p.scanned_entries)
      .member("discoveredItems", p.discovered_items)
      .member("currentPath", p.current_path);
  out.key("fraction");
  // Written as an integer, with zero kept apart from absence: 0 gives "fraction":0, while an unset
  // value gives null.
  if (p.fraction) {
    out.uint(*p.fraction);
  } else {
    out.null();
  }
  out.member("processedBytes", p.processed_bytes)
      .member("totalBytes", p.total_bytes)
      .member("estimatedRemainingMs", p.estimated_remaining_ms)
      .end_object();
}

void serialize_scan_progress_event(const ScanProgressEvent& e, json::Writer& out) {
  // The chain ends on an open key; the next call must supply its value before anything else is
  // written to this object.
  out.begin_object().member("jobId", e.job_id).key("progress");
  serialize_scan_progress(e.progress, out);
  out.end_object();
}

void serialize_scan_complete_event(const ScanCompleteEvent& e, json::Writer& out) {
  out.begin_object().member("jobId", e.job_id).key("summary");
  // Summary and error are tested independently, so a payload can carry both, either or neither.
  // Nothing here ties a failed scan to a null summary.
  if (e.summary) {
    serialize_scan_job(*e.summary, out);
  } else {
    out.null();
  }
  out.member("warnings", e.warnings);
  member_error(out, e.error);
  out.end_object();
}

void serialize_recovery_progress_event(const RecoveryProgressEvent& e, json::Writer& out) {
  out.begin_object()
      .member("jobId", e.job_id)
      .member("completed", e.completed)
      .member("total", e.total)
      .member("bytesWritten", e.bytes_written)
      .member("totalBytes", e.total_bytes)
      .member("itemId", e.item_id)
      .member("displayName", e.display_name)
      .end_object();
}

void serialize_filesystem_progress_event(const FilesystemProgressEvent& e, json::Writer& out) {
  out.begin_object().member("jobId", e.job_id).member("phase", e.phase).member("message", e.message).end_object();
}

// Copies the figures as they stand: sectorCount is not worked out from the start and end sectors,
// nor the byte offset from the sector size, so whoever fills the view must keep them consistent.
void serialize_partition_candidate_view(const PartitionCandidateView& v, json::Writer& out) {
  out.begin_object().member("id", v.id);
  // The helper returns nothing, so the member chain is broken around it; moving the call would
  // move the key.
  member_u32(out, "index", v.index);
  out.member("status", v.status)
      .member("filesystem", v.filesystem)
      .member("label", v.label)
      .member("startSector", v.start_sector)
      .member("endSector", v.end_sector)
      .member("sectorCount", v.sector_count);
  member_u32(out, "sectorSize", v.sector_size);
  out.member("byteOffset", v.byte_offset)
      .member("byteLength", v.byte_length)
      .member("confidence", v.confidence)
      .member("foundBy", v.found_by)
      .member("virtualOnly", v.virtual_only)
      .member("description", v.description)
      .member("undeleteSupported", v.undelete_supported)
      .member("undeleteLimitation", v.undelete_limitation)
      .end_object();
}

void serialize_filesystem_analysis_report(const FilesystemAnalysisReport& r, json::Writer& out) {
  out.begin_object()
      .member("sourcePath", r.source_path)
      .member("status", r.status)
      .member("detectedPartitionTable", r.detected_partition_table);
  member_u32(out, "sectorSize", r.sector_size);
  out.key("candidates").begin_array();
  // Candidates keep the order of the vector, and an empty vector still yields an empty array, not
  // null.
  for (const auto& view : r.candidates) serialize_partition_candidate_view(view, out);
  out.end_array()
      .member("diagnostics", r.diagnostics)
      .member("captureTruncated", r.capture_truncated)
      .end_object();
}

void serialize_filesystem_complete_event(const FilesystemCompleteEvent& e, json::Writer& out) {
  out.begin_object().member("jobId", e.job_id).key("report");
  if (e.report) {
    serialize_filesystem_analysis_report(*e.report, out);
  } else {
    out.null();
  }
  // Written whether or not there is a report, so the reader has to look at both members to tell
  // how the analysis ended.
  member_error(out, e.error);
  out.end_object();
}

void serialize_filesystem_recovery_complete_event(const FilesystemRecoveryCompleteEvent& e, json::Writer& out) {
  out.begin_object()
      .member("jobId", e.job_id)
      .member("analysisJobId", e.analysis_job_id)
      .member("destination", e.destination)
      .member("cancelled", e.cancelled)
      .member("warnings", e.warnings);
  member_error(out, e.error);
  // The exception to keys that are present in every payload: a false value leaves six members and
  // a true one adds a seventh, so a reader must take absence as false.
  if (e.incomplete) out.member("incomplete", true);
  out.end_object();
}

// The overload is picked by the event's type. The text does not contain the event's kName, so the
// sender has to pass that name separately.
std::string encode_payload(const ScanProgressEvent& event) {
  return encode_with(event, serialize_scan_progress_event);
}
std::string encode_payload(const ScanCompleteEvent& event) {
  return encode_with(event, serialize_scan_complete_event);
}
std::string encode_payload(const RecoveryProgressEvent& event) {
  return encode_with(event, serialize_recovery_progress_event);
}
std::string encode_payload(const FilesystemProgressEvent& event) {
  return encode_with(event, serialize_filesystem_progress_event);
}
std::string encode_payload(const FilesystemCompleteEvent& event) {
  return encode_with(event, serialize_filesystem_complete_event);
}
std::string encode_payload(const FilesystemRecoveryCompleteEvent& event) {
  return encode_with(event, serialize_filesystem_recovery_complete_event);
}

}  // namespace holven::records
