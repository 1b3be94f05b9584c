/*
 * Builds reply texts by walking a record and calling the JSON writer in key order. The encoders
 * that return a string each make their own writer, write one value and take the buffer, while the
 * void serializers append to a writer they are given and can therefore be nested in larger
 * replies. Jobs, result entries and engine statuses are composed this way. The order of the calls
 * is the order of the keys, and each key() must be followed by exactly one value.
 */
#include "app/records/replies.h"

#include <utility>

#include "app/records/recovery_item_json.h"
#include "src/json/utf8.h"

namespace holven::records {
namespace {

// A reply usually fits here; the buffer grows as needed.
constexpr std::size_t kInitialReplyCapacity = 128;

// Each call hands out a new writer that owns its buffer, so two replies being built share no
// state.
json::Writer reply_writer() {
  std::string buffer;
  buffer.reserve(kInitialReplyCapacity);
  return json::Writer(std::move(buffer));
}

// Keeps the fields in step: `path` is set exactly when `available` is true, and the detail is
// chosen by the same test. The detail that was not chosen is dropped.
EngineStatus engine_status(std::string name, const std::optional<std::string>& found, std::string ready_detail,
                           std::string missing_detail) {
  if (!found) return EngineStatus{false, std::move(name), std::nullopt, std::move(missing_detail)};
  return EngineStatus{true, std::move(name), json::to_valid_utf8(*found), std::move(ready_detail)};
}

// The key is written before the test, so an absent status still gives a member, with null as its
// value. Returning early without a value would leave a key with nothing after it.
void member_optional_word(json::Writer& out, std::string_view name, const std::optional<AcquisitionStatus>& status) {
  out.key(name);
  if (status) {
    out.string(word(*status));
  } else {
    out.null();
  }
}

// Zero is a value here: a pass of 0 is written as 0, and only an absent one becomes null.
void member_optional_u8(json::Writer& out, std::string_view name, const std::optional<std::uint8_t>& value) {
  out.key(name);
  if (value) {
    out.uint(*value);
  } else {
    out.null();
  }
}

}  // namespace

HelperStatus unavailable_helper_status() {
  return HelperStatus{false, false, "unavailable", false, "The macOS recovery helper is available only on macOS."};
}

// Does no search itself: the caller passes what it found, and this adds the name and the two texts
// the page may show.
EngineStatus photorec_engine_status(const std::optional<std::string>& found) {
  return engine_status("PhotoRec", found, "External recovery engine is ready",
                       "Quick recovery works; deep disk-image recovery needs the packaged PhotoRec sidecar");
}

EngineStatus testdisk_engine_status(const std::optional<std::string>& found) {
  return engine_status("TestDisk", found, "Read-only partition and filesystem analysis is ready",
                       "Filesystem-aware recovery needs the packaged TestDisk sidecar");
}

// Both parameters have the same type, so swapped arguments would still compile and would put each
// status under the other's key. The braces fill AppStatus by position, which ties this line to the
// order of its fields.
AppStatus make_app_status(EngineStatus photorec, EngineStatus testdisk) {
  return AppStatus{"0.1.0", "windows", std::move(photorec), std::move(testdisk),
                   "All scanning and recovery runs locally on this computer"};
}

namespace {

// The members of a job record; the caller ends the object.
void scan_job_members(const catalog::ScanJob& j, json::Writer& out) {
  // The object stays open on return so that serialize_job_summary can add a member after the
  // shared ones. serialize_scan_job closes it at once.
  out.begin_object()
      .member("id", j.id)
      .member("sourcePath", j.source_path)
      .member("sourceKind", j.source_kind)
      .member("status", word(j.status))
      .member("createdAtMs", j.created_at_ms)
      .member("updatedAtMs", j.updated_at_ms)
      .member("finishedAtMs", j.finished_at_ms)
      .member("scannedEntries", j.scanned_entries)
      .member("bytesExamined", j.bytes_examined)
      .member("warningCount", j.warning_count)
      .member("itemCount", j.item_count)
      .member("recoverableCount", j.recoverable_count)
      .member("totalBytes", j.total_bytes)
      .member("errorMessage", j.error_message)
      .member("workingOutputPath", j.working_output_path)
      .member("finalOutputPath", j.final_output_path);
  // The chain breaks off here because this helper is a free function that takes the writer. It
  // must stay between the two chains to keep acquisitionStatus ahead of the byte counts.
  member_optional_word(out, "acquisitionStatus", j.acquisition_status);
  out.member("acquisitionRecoveredBytes", j.acquisition_recovered_bytes)
      .member("acquisitionUnreadableBytes", j.acquisition_unreadable_bytes)
      .member("acquisitionPendingBytes", j.acquisition_pending_bytes);
  member_optional_u8(out, "acquisitionPass", j.acquisition_pass);
  out.member("acquisitionResumeAvailable", j.acquisition_resume_available);
  // The one binding fact the page sees: a complete image outlives a scan of
  // it that stopped, and the page offers a disk-image scan of it. A partial
  // image is never named (a broker may still write it).
  const bool complete = j.acquisition_status == AcquisitionStatus::Completed ||
                        j.acquisition_status == AcquisitionStatus::CompletedWithUnreadableRegions;
  // A job without an acquisition status equals neither of the two words, so it gives null even if
  // an image path is stored. A completed job whose path is absent gives null as well.
  out.member("savedImagePath", complete ? j.acquisition_image_path : std::nullopt);
}

}  // namespace

void serialize_scan_job(const catalog::ScanJob& j, json::Writer& out) {
  scan_job_members(j, out);
  out.end_object();
}

std::string serialize_job_record(const catalog::ScanJob& job) {
  auto out = reply_writer();
  serialize_scan_job(job, out);
  return out.take();
}

// Shares its members with serialize_job_record, so the two replies differ only in "cutUndeletes".
std::string serialize_job_summary(const JobSummary& summary) {
  auto out = reply_writer();
  scan_job_members(summary.job, out);
  // This key is left out, not written as null, when both lists are empty. One line in the first
  // list alone gives {"incomplete":["..."],"staying":[]}, so a reader that finds the key finds
  // both arrays.
  if (!summary.cut_undelete_incomplete.empty() || !summary.cut_undelete_staying.empty()) {
    out.key("cutUndeletes")
        .begin_object()
        .member("incomplete", summary.cut_undelete_incomplete)
        .member("staying", summary.cut_undelete_staying)
        .end_object();
  }
  out.end_object();
  return out.take();
}

std::string serialize_scan_job_list(const std::vector<catalog::ScanJob>& jobs) {
  auto out = reply_writer();
  out.begin_array();
  // List entries are plain job records: they have the keys of serialize_job_record and never
  // "cutUndeletes".
  for (const auto& job : jobs) serialize_scan_job(job, out);
  out.end_array();
  return out.take();
}

void serialize_item_recovery_status(const catalog::ItemRecoveryStatus& s, json::Writer& out) {
  out.begin_object()
      .member("state", word(s.state))
      .member("error", s.error)
      .member("destinationPath", s.destination_path)
      .member("attempts", s.attempts)
      .member("claimedAtMs", s.claimed_at_ms)
      .end_object();
}

void serialize_result_page_entry(const catalog::ResultPageEntry& e, json::Writer& out) {
  // The chain ends on a key whose value is the object appended by the next call. Anything written
  // between the two would become the value of "item".
  out.begin_object().member("cursor", e.cursor).key("item");
  serialize_recovery_item(e.item, out);
  out.key("recovery");
  serialize_item_recovery_status(e.recovery, out);
  out.end_object();
}

std::string serialize_result_page(const catalog::ResultPage& page) {
  auto out = reply_writer();
  out.begin_object().key("results").begin_array();
  for (const auto& entry : page.results) serialize_result_page_entry(entry, out);
  // The cursor and the flag are copied from the page as the catalog set them, not worked out from
  // the entries. They are written for an empty page too, after "results":[].
  out.end_array().member("nextCursor", page.next_cursor).member("hasMore", page.has_more).end_object();
  return out.take();
}

std::string serialize_result_summary(const catalog::ResultSummary& s) {
  auto out = reply_writer();
  out.begin_object()
      .member("itemCount", s.item_count)
      .member("recoverableCount", s.recoverable_count)
      .member("totalBytes", s.total_bytes)
      .end_object();
  return out.take();
}

void serialize_engine_status(const EngineStatus& s, json::Writer& out) {
  out.begin_object()
      .member("available", s.available)
      .member("name", s.name)
      .member("path", s.path)
      .member("detail", s.detail)
      .end_object();
}

std::string serialize_file_preview(const preview::FilePreview& p) {
  auto out = reply_writer();
  out.begin_object()
      .member("path", p.path)
      .member("kind", word(p.kind))
      .member("mimeType", p.mimeType)
      .member("dataUrl", p.dataUrl)
      .member("text", p.text)
      .member("truncated", p.truncated)
      .member("warning", p.warning)
      .end_object();
  return out.take();
}

std::string serialize_recovery_run_result(const RecoveryRunResult& r) {
  auto out = reply_writer();
  out.begin_object()
      .member("jobId", r.job_id)
      .member("destinationPath", r.destination_path)
      .member("recoveredCount", r.recovered_count)
      .member("failedCount", r.failed_count)
      .member("skippedCount", r.skipped_count)
      .member("totalBytes", r.total_bytes)
      .member("cancelled", r.cancelled)
      .member("durationMs", r.duration_ms)
      .end_object();
  return out.take();
}

// Has no failed, skipped, cancelled or duration members, unlike the reply of a recovery run.
std::string serialize_keep_everything_result(const KeepEverythingResult& r) {
  auto out = reply_writer();
  out.begin_object()
      .member("jobId", r.job_id)
      .member("destinationPath", r.destination_path)
      .member("recoveredCount", r.recovered_count)
      .member("totalBytes", r.total_bytes)
      .end_object();
  return out.take();
}

std::string serialize_helper_status(const HelperStatus& s) {
  auto out = reply_writer();
  out.begin_object()
      .member("supported", s.supported)
      .member("packaged", s.packaged)
      .member("status", s.status)
      .member("requiresApproval", s.requires_approval)
      .member("detail", s.detail)
      .end_object();
  return out.take();
}

std::string serialize_app_status(const AppStatus& s) {
  auto out = reply_writer();
  // The two engine objects are nested by writing a key and then letting serialize_engine_status
  // supply its value, so each pair of calls must stay together.
  out.begin_object().member("version", s.version).member("platform", s.platform).key("engine");
  serialize_engine_status(s.engine, out);
  out.key("filesystemEngine");
  serialize_engine_status(s.filesystem_engine, out);
  out.member("privacy", s.privacy).end_object();
  return out.take();
}

}  // namespace holven::records
