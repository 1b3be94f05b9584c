/*
 * Converts broker events to and from JSON and checks their values. Each record's reader is driven
 * by a field table, while its writer spells out the same keys by hand in the same order, so a
 * changed record needs both edited. Reading descends through the tables: the envelope's table
 * calls read_event, which picks a variant by its kind and reads the body with that variant's
 * table. The tables settle shape and type only; limits on lengths, characters and counts are in
 * validate_broker_event, which has to run after the read.
 */
#include "app/privileged/protocol/events.h"

#include <array>

#include "app/privileged/protocol/validation.h"
#include "src/core/ascii.h"
#include "app/privileged/protocol/json_text.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tagged.h"

namespace holven::protocol {
namespace {

using json::field;
using json::FieldSpec;
using json::Presence;
using json::RecordSpec;
using json::UnknownKeys;
using Status = BrokerEvent::Status;
using ArtifactReady = BrokerEvent::ArtifactReady;
using Completed = BrokerEvent::Completed;
using Failed = BrokerEvent::Failed;

// Bounds artifact paths as well as messages, so a change moves both limits.
constexpr std::size_t kMessageBytes = 4096;
constexpr std::size_t kFieldNameBytes = 256;

// The order has to match the alternatives of BrokerEvent's variant: write_event indexes this list
// with the variant's index, and read_event switches on the position. Completed, for example, has
// index 2, is written as "completed" and is read back by case 2.
constexpr std::array<std::string_view, 4> kEventWords = {"status", "artifactReady", "completed", "failed"};
constexpr json::TagSpec kEventTag{"kind", kEventWords, "internally tagged enum BrokerEvent"};

// Declared ahead because the variant tables take these readers as template arguments before their
// bodies appear.
Result<BrokerJobStatus, json::JsonError> read_job_status(json::Deserializer& d);
Result<BrokerCompletionSummary, json::JsonError> read_summary(json::Deserializer& d);
// Gives the optional read the plain signature that a field table entry takes. It is the
// counterpart of write_event, which puts either an artifact object or null under this key.
Result<std::optional<BrokerArtifactDto>, json::JsonError> read_optional_artifact(json::Deserializer& d) {
  return json::read_optional<read_artifact>(d);
}

// The Optional entries are exactly the members held in std::optional. The two counts are Required,
// so a missing number is not mistaken for the default of 0.
constexpr FieldSpec<BrokerProgress> kProgressFields[] = {
    {"processedBytes", field<&BrokerProgress::processed_bytes, json::read_u64>, Presence::Required},
    {"totalBytes", field<&BrokerProgress::total_bytes, json::read_optional_u64>, Presence::Optional},
    {"recoveredFiles", field<&BrokerProgress::recovered_files, json::read_u64>, Presence::Required},
    {"estimatedRemainingMs", field<&BrokerProgress::estimated_remaining_ms, json::read_optional_u64>,
     Presence::Optional},
    {"message", field<&BrokerProgress::message, json::read_optional_text>, Presence::Optional},
};
// Unknown keys are refused here and in the other record specs below. A key added to a writer is
// therefore rejected by a reader whose table lacks it, and both processes have to change together.
constexpr RecordSpec<BrokerProgress> kProgress{"struct BrokerProgress", kProgressFields, UnknownKeys::Refuse};

// State and phase are read through the same word tables that word() uses when writing, so a
// renamed word changes both directions at once.
constexpr FieldSpec<BrokerJobStatus> kJobStatusFields[] = {
    {"jobId", field<&BrokerJobStatus::job_id, json::read_text>, Presence::Required},
    {"state", field<&BrokerJobStatus::state, json::read_word<BrokerJobState, kBrokerJobStateWords>>,
     Presence::Required},
    {"phase", field<&BrokerJobStatus::phase, json::read_word<BrokerJobPhase, kBrokerJobPhaseWords>>,
     Presence::Required},
    {"progress", field<&BrokerJobStatus::progress, read_progress>, Presence::Required},
    {"updatedAtUnixMs", field<&BrokerJobStatus::updated_at_unix_ms, json::read_u64>, Presence::Required},
};
constexpr RecordSpec<BrokerJobStatus> kJobStatus{"struct BrokerJobStatus", kJobStatusFields, UnknownKeys::Refuse};

// The path and the digest are taken as plain text here; validate_broker_artifact judges their form
// later.
constexpr FieldSpec<BrokerArtifactDto> kArtifactFields[] = {
    {"kind", field<&BrokerArtifactDto::kind, json::read_word<BrokerArtifactKind, kBrokerArtifactKindWords>>,
     Presence::Required},
    {"relativePath", field<&BrokerArtifactDto::relative_path, json::read_text>, Presence::Required},
    {"recordCount", field<&BrokerArtifactDto::record_count, json::read_u64>, Presence::Required},
    {"sha256Hex", field<&BrokerArtifactDto::sha256_hex, json::read_text>, Presence::Required},
};
constexpr RecordSpec<BrokerArtifactDto> kArtifact{"struct BrokerArtifactDto", kArtifactFields, UnknownKeys::Refuse};

constexpr FieldSpec<BrokerCompletionSummary> kSummaryFields[] = {
    {"processedBytes", field<&BrokerCompletionSummary::processed_bytes, json::read_u64>, Presence::Required},
    {"recoveredFiles", field<&BrokerCompletionSummary::recovered_files, json::read_u64>, Presence::Required},
    {"artifact", field<&BrokerCompletionSummary::artifact, read_optional_artifact>, Presence::Optional},
};
constexpr RecordSpec<BrokerCompletionSummary> kSummary{"struct BrokerCompletionSummary", kSummaryFields,
                                                       UnknownKeys::Refuse};

// A status event nests everything one level deeper, as {"kind":"status","status":{"jobId":...}},
// while the other three kinds carry jobId directly beside kind. This is why its refusals name
// "status.jobId" and theirs "event.jobId".
constexpr FieldSpec<Status> kStatusFields[] = {
    {"status", field<&Status::status, read_job_status>, Presence::Required},
};
constexpr RecordSpec<Status> kStatus{"struct variant BrokerEvent::Status", kStatusFields, UnknownKeys::Refuse};

constexpr FieldSpec<ArtifactReady> kArtifactReadyFields[] = {
    {"jobId", field<&ArtifactReady::job_id, json::read_text>, Presence::Required},
    {"artifact", field<&ArtifactReady::artifact, read_artifact>, Presence::Required},
};
constexpr RecordSpec<ArtifactReady> kArtifactReady{"struct variant BrokerEvent::ArtifactReady", kArtifactReadyFields,
                                                   UnknownKeys::Refuse};

constexpr FieldSpec<Completed> kCompletedFields[] = {
    {"jobId", field<&Completed::job_id, json::read_text>, Presence::Required},
    {"summary", field<&Completed::summary, read_summary>, Presence::Required},
};
constexpr RecordSpec<Completed> kCompleted{"struct variant BrokerEvent::Completed", kCompletedFields,
                                           UnknownKeys::Refuse};

constexpr FieldSpec<Failed> kFailedFields[] = {
    {"jobId", field<&Failed::job_id, json::read_text>, Presence::Required},
    {"error", field<&Failed::error, read_broker_error>, Presence::Required},
};
constexpr RecordSpec<Failed> kFailed{"struct variant BrokerEvent::Failed", kFailedFields, UnknownKeys::Refuse};

// Any 16-bit version is read here. The comparison with the supported one is left to
// decode_event_frame, so a foreign version that still fits the records gets its own refusal
// instead of a JSON error.
constexpr FieldSpec<BrokerEventEnvelope> kEventEnvelopeFields[] = {
    {"protocolVersion", field<&BrokerEventEnvelope::protocol_version, json::read_u16>, Presence::Required},
    {"requestId", field<&BrokerEventEnvelope::request_id, json::read_text>, Presence::Required},
    {"event", field<&BrokerEventEnvelope::event, read_event>, Presence::Required},
};
constexpr RecordSpec<BrokerEventEnvelope> kEventEnvelope{"struct BrokerEventEnvelope", kEventEnvelopeFields,
                                                    UnknownKeys::Refuse};

Result<BrokerJobStatus, json::JsonError> read_job_status(json::Deserializer& d) {
  return json::read_record(d, kJobStatus);
}
Result<BrokerCompletionSummary, json::JsonError> read_summary(json::Deserializer& d) {
  return json::read_record(d, kSummary);
}

// Writes a complete object as a value, so the caller has to write the key just before it.
void write_artifact(RecordOut& out, const BrokerArtifactDto& artifact) {
  out.begin()
      .word("kind", word(artifact.kind))
      .text("relativePath", artifact.relative_path)
      .number("recordCount", artifact.record_count)
      .text("sha256Hex", artifact.sha256_hex)
      .end();
}

// A user-facing text of 1 to 4,096 bytes without NUL.
Check bounded_message(std::string_view text, std::string_view field) {
  // The size counts bytes, not characters: a text of 2,049 two-byte letters is 4,098 bytes long
  // and is refused.
  if (text.empty() || text.size() > kMessageBytes || text.find('\0') != std::string_view::npos) {
    return Err(ProtocolViolation::invalid_field(
        field, "must contain between 1 and " + std::to_string(kMessageBytes) + " bytes and no NUL"));
  }
  return {};
}

// The caller passes the field name because the id sits at a different place in a status event than
// in the others.
Check event_job_id(std::string_view job_id, std::string_view field) {
  return validate_protocol_identifier(job_id, kProtocolIdentifierBytes, false, field);
}

// An absent name is valid, but a present one needs 1 to 256 bytes, each a letter, a digit or one
// of . _ [ ]. So "source.parts[0]" passes, while "a-b" fails on the hyphen and an empty name fails
// on its length.
Check validate_error_field(const std::optional<std::string>& name) {
  if (!name) return {};
  bool ok = !name->empty() && name->size() <= kFieldNameBytes;
  for (char c : *name) {
    ok = ok && (is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '[' || c == ']');
  }
  if (!ok) return Err(ProtocolViolation::invalid_field("error.field", "contains an invalid protocol field name"));
  return {};
}

}  // namespace

// Opens and closes its own object, so the key has to be written first, as write_event does with
// "progress".
void write_progress(RecordOut& out, const BrokerProgress& progress) {
  out.begin()
      .number("processedBytes", progress.processed_bytes)
      .number("totalBytes", progress.total_bytes)
      .number("recoveredFiles", progress.recovered_files)
      .number("estimatedRemainingMs", progress.estimated_remaining_ms)
      .text("message", progress.message)
      .end();
}

// The event object is opened once with its kind, the branch for the held variant adds its members,
// and the final end() closes it. Each branch must close whatever it opens itself, or that last
// end() would close the wrong object.
void write_event(RecordOut& out, const BrokerEvent& event) {
  out.begin().word("kind", kEventWords[event.value.index()]);
  if (const auto* status = std::get_if<Status>(&event.value)) {
    const BrokerJobStatus& s = status->status;
    // The chain stops at the progress key because write_progress writes the nested object. The
    // end() after updatedAtUnixMs then closes the status object, not the event.
    out.key("status")
        .begin()
        .text("jobId", s.job_id)
        .word("state", word(s.state))
        .word("phase", word(s.phase))
        .key("progress");
    write_progress(out, s.progress);
    out.number("updatedAtUnixMs", s.updated_at_unix_ms).end();
  } else if (const auto* ready = std::get_if<ArtifactReady>(&event.value)) {
    out.text("jobId", ready->job_id).key("artifact");
    write_artifact(out, ready->artifact);
  } else if (const auto* completed = std::get_if<Completed>(&event.value)) {
    const BrokerCompletionSummary& summary = completed->summary;
    out.text("jobId", completed->job_id)
        .key("summary")
        .begin()
        .number("processedBytes", summary.processed_bytes)
        .number("recoveredFiles", summary.recovered_files);
    if (summary.artifact) {
      out.key("artifact");
      write_artifact(out, *summary.artifact);
    } else {
      // The key is written even without an artifact, so each completed summary has the same three
      // keys.
      out.null("artifact");
    }
    out.end();
  } else {
    // std::get throws when another alternative is held, so a fifth event kind needs its own branch
    // above.
    const auto& failed = std::get<Failed>(event.value);
    out.text("jobId", failed.job_id).key("error");
    write_broker_error(out, failed.error);
  }
  out.end();
}

// The version goes out as the envelope holds it, with no check; the decoding side compares it.
void write_event_envelope(RecordOut& out, const BrokerEventEnvelope& envelope) {
  out.begin()
      .number("protocolVersion", envelope.protocol_version)
      .text("requestId", envelope.request_id)
      .key("event");
  write_event(out, envelope.event);
  out.end();
}

Result<BrokerProgress, json::JsonError> read_progress(json::Deserializer& d) { return json::read_record(d, kProgress); }

Result<BrokerArtifactDto, json::JsonError> read_artifact(json::Deserializer& d) {
  return json::read_record(d, kArtifact);
}

// The tag is resolved first, giving a position in kEventWords and a body that is then read with
// that variant's table. Which keys are allowed therefore depends on the kind: "summary" belongs to
// a completed event and is an unknown key in a failed one.
Result<BrokerEvent, json::JsonError> read_event(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kEventTag));
  switch (tagged.variant) {
    case 0: return read_variant_as<BrokerEvent>(tagged.body, kStatus);
    case 1: return read_variant_as<BrokerEvent>(tagged.body, kArtifactReady);
    case 2: return read_variant_as<BrokerEvent>(tagged.body, kCompleted);
    // Position 3, "failed", leaves the switch here and is read below. A word added to kEventWords
    // without a case of its own would be read as a failed event too.
    default: break;
  }
  return read_variant_as<BrokerEvent>(tagged.body, kFailed);
}

Result<BrokerEventEnvelope, json::JsonError> read_event_envelope(json::Deserializer& d) {
  return json::read_record(d, kEventEnvelope);
}

// Checks the form of the path and the digest only; no file is opened and no digest is computed.
// The first rule broken decides the refusal.
Result<void, ProtocolViolation> validate_broker_artifact(const BrokerArtifactDto& artifact) {
  constexpr std::string_view kPath = "artifact.relativePath";
  const std::string& path = artifact.relative_path;
  if (path.empty() || path.size() > kMessageBytes || has_control_character(path)) {
    return Err(ProtocolViolation::invalid_field(kPath, "must be a non-empty bounded path without control characters"));
  }
  // Reading the front is valid because an empty path was refused above. Backslash and colon are
  // refused at any position, which rules out "C:/x" and "a\b" as well as "/x".
  if (path.front() == '/' || path.find_first_of("\\:") != std::string::npos) {
    return Err(ProtocolViolation::invalid_field(kPath, "must be a normalized slash-separated relative path"));
  }
  // The pieces are views into the artifact's own string, so that string must not change while they
  // are in use. "a//b" gives an empty middle piece and "a/" an empty last one.
  const std::vector<std::string_view> pieces = split_at(path, '/');
  for (std::string_view piece : pieces) {
    if (piece.empty()) return Err(ProtocolViolation::invalid_field(kPath, "repeated or trailing separators are not accepted"));
  }
  // A second pass, so that an empty piece anywhere is reported before a dot piece: "../a//b" gets
  // the separator message. Only whole pieces are compared, so "a..b" is accepted.
  for (std::string_view piece : pieces) {
    if (piece == "." || piece == "..") {
      return Err(ProtocolViolation::invalid_field(kPath, "dot and parent-directory components are not accepted"));
    }
  }
  // Two digits for each of the 32 bytes make 64. The flag can only turn from true to false, so one
  // wrong character or a wrong length is enough.
  bool digest = artifact.sha256_hex.size() == 64;
  for (char c : artifact.sha256_hex) digest = digest && is_hex_digit(c);
  if (!digest) {
    return Err(ProtocolViolation::invalid_field("artifact.sha256Hex",
                                                "must be a 32-byte SHA-256 digest encoded as hexadecimal"));
  }
  return {};
}

Result<void, ProtocolViolation> validate_broker_event(const BrokerEvent& event) {
  if (const auto* status = std::get_if<Status>(&event.value)) {
    const BrokerJobStatus& s = status->status;
    HOLVEN_TRY(event_job_id(s.job_id, "status.jobId"));
    // Applies only when a total is known. Equality is accepted: 100 of 100 bytes passes and 101 of
    // 100 does not.
    if (s.progress.total_bytes && s.progress.processed_bytes > *s.progress.total_bytes) {
      return Err(ProtocolViolation::invalid_field("status.progress.processedBytes",
                                                  "processed bytes cannot exceed total bytes"));
    }
    // No message is fine, but a message that is present and empty is refused by the one-byte
    // minimum.
    if (s.progress.message) HOLVEN_TRY(bounded_message(*s.progress.message, "status.progress.message"));
    return {};
  }
  if (const auto* ready = std::get_if<ArtifactReady>(&event.value)) {
    HOLVEN_TRY(event_job_id(ready->job_id, "event.jobId"));
    return validate_broker_artifact(ready->artifact);
  }
  if (const auto* completed = std::get_if<Completed>(&event.value)) {
    HOLVEN_TRY(event_job_id(completed->job_id, "event.jobId"));
    // A job may complete without an artifact; one that is given meets the same rules as in an
    // artifactReady event.
    if (completed->summary.artifact) return validate_broker_artifact(*completed->summary.artifact);
    return {};
  }
  const auto& failed = std::get<Failed>(event.value);
  HOLVEN_TRY(event_job_id(failed.job_id, "event.jobId"));
  // The message is checked before the field name, so when both are bad the refusal names
  // error.message.
  HOLVEN_TRY(bounded_message(failed.error.message, "error.message"));
  return validate_error_field(failed.error.field);
}

}  // namespace holven::protocol
