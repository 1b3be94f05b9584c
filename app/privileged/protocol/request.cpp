/*
 * Converts the broker's request records to and from JSON. Reading is table-driven: each record has
 * a field table that binds a JSON key to a member and its reader, and a spec that refuses unknown
 * keys, while the two tagged records first find their tag and then read the remaining members with
 * the spec of the chosen variant. Writing is by hand: the write functions send keys to a shared
 * RecordOut in a fixed order, and a nested writer must run directly after its key. Tables and
 * writers are not linked by the compiler, so a key added, renamed or removed on one side needs the
 * same change on the other.
 */
#include "app/privileged/protocol/request.h"

#include <array>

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
using AcquireImage = BrokerOperation::AcquireImage;
using PhotoRecScan = BrokerOperation::PhotoRecScan;
using TestDiskAnalyze = BrokerOperation::TestDiskAnalyze;
using TestDiskUndelete = BrokerOperation::TestDiskUndelete;
using Cancel = BrokerOperation::Cancel;
using Explicit = PhotoRecFormatSelection::Explicit;

// The order is part of the logic and must follow the alternatives of BrokerOperation::value.
// write_operation uses the variant's index to pick the word, and read_operation switches on the
// word's position. A PhotoRecScan has index 1, goes out as "photoRecScan" and comes back through
// case 1. Swapping two words here would label one kind's members as another's.
constexpr std::array<std::string_view, 5> kOperationWords = {"acquireImage", "photoRecScan", "testDiskAnalyze",
                                                             "testDiskUndelete", "cancel"};
// The key named here must stay the one write_operation puts first, "kind". It is not a row in the
// variants' field tables, because read_tagged deals with it before a variant's spec is applied.
constexpr json::TagSpec kOperationTag{"kind", kOperationWords, "internally tagged enum BrokerOperation"};
// Position 0 has to stay "allSupported", since read_format_selection tests for 0. Unlike the
// operation words, write_format_selection spells both words out itself, so a renamed mode must be
// changed there too.
constexpr std::array<std::string_view, 2> kModeWords = {"allSupported", "explicit"};
constexpr json::TagSpec kModeTag{"mode", kModeWords, "internally tagged enum PhotoRecFormatSelection"};

// Gives the field tables a reader whose result is an optional, as the members `workspace_identity`
// and `destination_identity` need. It is the counterpart of write_optional_workspace_identity,
// which writes null for an absent snapshot.
Result<std::optional<PrivilegedWorkspaceIdentity>, json::JsonError> read_optional_workspace_identity(
    json::Deserializer& d) {
  return json::read_optional<read_workspace_identity>(d);
}

// The enumeration readers are bound to their word tables once, so that the field tables below can
// name them like any other reader. The writers produce the same words through word().
constexpr auto read_source_kind = json::read_word<BrokerSourceKind, kBrokerSourceKindWords>;
constexpr auto read_scan_scope = json::read_word<BrokerScanScope, kBrokerScanScopeWords>;

// Each row names the JSON key, the member it fills with the reader for it, and whether the key
// must be there. The matching keys are written inline by write_privileged_job, not by a writer of
// their own.
constexpr FieldSpec<PrivilegedSourceIdentity> kSourceIdentityFields[] = {
    {"backingDeviceId", field<&PrivilegedSourceIdentity::backing_device_id, json::read_text>, Presence::Required},
    {"capacityBytes", field<&PrivilegedSourceIdentity::capacity_bytes, json::read_u64>, Presence::Required},
    {"mediaIdentity", field<&PrivilegedSourceIdentity::media_identity, json::read_text>, Presence::Required},
    {"volumeUuid", field<&PrivilegedSourceIdentity::volume_uuid, json::read_optional_text>, Presence::Optional},
};
// With UnknownKeys::Refuse a misspelled or newer key fails the read instead of being dropped. A
// member therefore cannot be added to the writer alone: a reader with the old table would reject
// the whole record.
constexpr RecordSpec<PrivilegedSourceIdentity> kSourceIdentity{"struct PrivilegedSourceIdentity",
                                                               kSourceIdentityFields, UnknownKeys::Refuse};

// The volume UUID is required text here, while the source identity above may lack one. What can be
// absent is the snapshot as a whole, which the records holding it mark as optional.
constexpr FieldSpec<PrivilegedWorkspaceIdentity> kWorkspaceIdentityFields[] = {
    {"canonicalPath", field<&PrivilegedWorkspaceIdentity::canonical_path, json::read_text>, Presence::Required},
    {"directoryIdentity", field<&PrivilegedWorkspaceIdentity::directory_identity, json::read_text>,
     Presence::Required},
    {"mediaIdentity", field<&PrivilegedWorkspaceIdentity::media_identity, json::read_text>, Presence::Required},
    {"mediaCapacityBytes", field<&PrivilegedWorkspaceIdentity::media_capacity_bytes, json::read_u64>,
     Presence::Required},
    {"volumeUuid", field<&PrivilegedWorkspaceIdentity::volume_uuid, json::read_text>, Presence::Required},
    {"volumeCapacityBytes", field<&PrivilegedWorkspaceIdentity::volume_capacity_bytes, json::read_u64>,
     Presence::Required},
};
constexpr RecordSpec<PrivilegedWorkspaceIdentity> kWorkspaceIdentity{"struct PrivilegedWorkspaceIdentity",
                                                                     kWorkspaceIdentityFields, UnknownKeys::Refuse};

// read_source_identity can be named here, although its definition is further down and uses a spec
// from above, because request.h declares it. The same holds for the other record readers used in
// these tables.
constexpr FieldSpec<PrivilegedJob> kJobFields[] = {
    {"jobId", field<&PrivilegedJob::job_id, json::read_text>, Presence::Required},
    {"sourceKind", field<&PrivilegedJob::source_kind, read_source_kind>, Presence::Required},
    {"sourceId", field<&PrivilegedJob::source_id, json::read_text>, Presence::Required},
    {"sourceIdentity", field<&PrivilegedJob::source_identity, read_source_identity>, Presence::Required},
    {"workspaceRoot", field<&PrivilegedJob::workspace_root, json::read_text>, Presence::Required},
    {"workspaceIdentity", field<&PrivilegedJob::workspace_identity, read_optional_workspace_identity>,
     Presence::Optional},
    {"systemVolumeAcknowledged", field<&PrivilegedJob::system_volume_acknowledged, json::read_boolean>,
     Presence::Required},
};
constexpr RecordSpec<PrivilegedJob> kJob{"struct PrivilegedJob", kJobFields, UnknownKeys::Refuse};

// Only the members beside "mode" are listed. An empty `formatIds` list is still an explicit
// selection after reading and does not turn into "allSupported".
constexpr FieldSpec<Explicit> kExplicitFields[] = {
    {"formatIds", field<&Explicit::format_ids, json::read_text_list>, Presence::Required},
};
constexpr RecordSpec<Explicit> kExplicit{"struct variant PhotoRecFormatSelection::Explicit", kExplicitFields,
                                         UnknownKeys::Refuse};

// The capacity appears twice in this operation, here and as `capacityBytes` inside the job's
// source identity. Reading fills both members independently and does not compare them.
constexpr FieldSpec<AcquireImage> kAcquireImageFields[] = {
    {"job", field<&AcquireImage::job, read_privileged_job>, Presence::Required},
    {"destinationRoot", field<&AcquireImage::destination_root, json::read_text>, Presence::Required},
    {"destinationIdentity", field<&AcquireImage::destination_identity, read_optional_workspace_identity>,
     Presence::Optional},
    {"sourceCapacityBytes", field<&AcquireImage::source_capacity_bytes, json::read_u64>, Presence::Required},
    {"resume", field<&AcquireImage::resume, json::read_boolean>, Presence::Required},
    {"artifactIdentity", field<&AcquireImage::artifact_identity, json::read_text>, Presence::Required},
    {"sourceFingerprint", field<&AcquireImage::source_fingerprint, json::read_text>, Presence::Required},
    {"acknowledgeUnknownEncryptionWholeMediaCarve",
     field<&AcquireImage::acknowledge_unknown_encryption_whole_media_carve, json::read_boolean>, Presence::Required},
};
constexpr RecordSpec<AcquireImage> kAcquireImage{"struct variant BrokerOperation::AcquireImage", kAcquireImageFields,
                                                 UnknownKeys::Refuse};

// The format selection is required although PhotoRecFormatSelection default-constructs to
// AllSupported, so a request that leaves the key out is refused and not taken as a scan for all
// formats.
constexpr FieldSpec<PhotoRecScan> kPhotoRecScanFields[] = {
    {"job", field<&PhotoRecScan::job, read_privileged_job>, Presence::Required},
    {"destinationRoot", field<&PhotoRecScan::destination_root, json::read_text>, Presence::Required},
    {"destinationIdentity", field<&PhotoRecScan::destination_identity, read_optional_workspace_identity>,
     Presence::Optional},
    {"scanScope", field<&PhotoRecScan::scan_scope, read_scan_scope>, Presence::Required},
    {"acknowledgeUnknownEncryptionWholeMediaCarve",
     field<&PhotoRecScan::acknowledge_unknown_encryption_whole_media_carve, json::read_boolean>, Presence::Required},
    {"formatSelection", field<&PhotoRecScan::format_selection, read_format_selection>, Presence::Required},
};
constexpr RecordSpec<PhotoRecScan> kPhotoRecScan{"struct variant BrokerOperation::PhotoRecScan", kPhotoRecScanFields,
                                                 UnknownKeys::Refuse};

constexpr FieldSpec<TestDiskAnalyze> kTestDiskAnalyzeFields[] = {
    {"job", field<&TestDiskAnalyze::job, read_privileged_job>, Presence::Required},
    {"thorough", field<&TestDiskAnalyze::thorough, json::read_boolean>, Presence::Required},
};
constexpr RecordSpec<TestDiskAnalyze> kTestDiskAnalyze{"struct variant BrokerOperation::TestDiskAnalyze",
                                                       kTestDiskAnalyzeFields, UnknownKeys::Refuse};

// The destination members come last here, after the analysis and candidate ids, whereas the two
// operations above have them right after the job. The order has no effect on reading;
// write_operation follows it on output.
constexpr FieldSpec<TestDiskUndelete> kTestDiskUndeleteFields[] = {
    {"job", field<&TestDiskUndelete::job, read_privileged_job>, Presence::Required},
    {"analysisId", field<&TestDiskUndelete::analysis_id, json::read_text>, Presence::Required},
    {"candidateId", field<&TestDiskUndelete::candidate_id, json::read_text>, Presence::Required},
    {"expectedSourceSampleSha256", field<&TestDiskUndelete::expected_source_sample_sha256, json::read_text>,
     Presence::Required},
    {"destinationRoot", field<&TestDiskUndelete::destination_root, json::read_text>, Presence::Required},
    {"destinationIdentity", field<&TestDiskUndelete::destination_identity, read_optional_workspace_identity>,
     Presence::Optional},
};
constexpr RecordSpec<TestDiskUndelete> kTestDiskUndelete{"struct variant BrokerOperation::TestDiskUndelete",
                                                         kTestDiskUndeleteFields, UnknownKeys::Refuse};

// Cancel names the job it targets by id and carries no job record, which is why
// BrokerOperation::job() has nothing to return for it.
constexpr FieldSpec<Cancel> kCancelFields[] = {
    {"targetJobId", field<&Cancel::target_job_id, json::read_text>, Presence::Required},
};
constexpr RecordSpec<Cancel> kCancel{"struct variant BrokerOperation::Cancel", kCancelFields, UnknownKeys::Refuse};

constexpr FieldSpec<BrokerAuth> kAuthFields[] = {
    {"tokenHex", field<&BrokerAuth::token_hex, json::read_text>, Presence::Required},
};
constexpr RecordSpec<BrokerAuth> kAuth{"struct BrokerAuth", kAuthFields, UnknownKeys::Refuse};

// The version is stored as it was read: no row compares it with the default of 6 in
// BrokerRequestEnvelope, so decoding an envelope says nothing about whether its version is
// supported.
constexpr FieldSpec<BrokerRequestEnvelope> kEnvelopeFields[] = {
    {"protocolVersion", field<&BrokerRequestEnvelope::protocol_version, json::read_u16>, Presence::Required},
    {"requestId", field<&BrokerRequestEnvelope::request_id, json::read_text>, Presence::Required},
    {"expiresAtUnixMs", field<&BrokerRequestEnvelope::expires_at_unix_ms, json::read_u64>, Presence::Required},
    {"auth", field<&BrokerRequestEnvelope::auth, read_auth>, Presence::Required},
    {"operation", field<&BrokerRequestEnvelope::operation, read_operation>, Presence::Required},
};
constexpr RecordSpec<BrokerRequestEnvelope> kEnvelope{"struct BrokerRequestEnvelope", kEnvelopeFields,
                                                      UnknownKeys::Refuse};

// Writes the key in both cases, so that a record has the same set of keys whether or not the
// snapshot exists. An absent identity gives `"workspaceIdentity":null`, a present one the nested
// object.
void write_optional_workspace_identity(RecordOut& out, std::string_view name,
                                       const std::optional<PrivilegedWorkspaceIdentity>& identity) {
  if (!identity) {
    out.null(name);
    return;
  }
  out.key(name);
  write_workspace_identity(out, *identity);
}

}  // namespace

// The pointer refers into this operation's variant, so it is valid only while the operation lives
// and `value` is not assigned another alternative. A new kind that has a job needs its own line
// here, or it would fall through to the cancellation error.
Result<const PrivilegedJob*, std::string> BrokerOperation::job() const {
  if (const auto* op = std::get_if<AcquireImage>(&value)) return &op->job;
  if (const auto* op = std::get_if<PhotoRecScan>(&value)) return &op->job;
  if (const auto* op = std::get_if<TestDiskAnalyze>(&value)) return &op->job;
  if (const auto* op = std::get_if<TestDiskUndelete>(&value)) return &op->job;
  return Err(std::string("One-shot cancellation must use an existing broker session"));
}

// Writes a complete object as a value, so a caller that is inside another object must have written
// the key just before.
void write_workspace_identity(RecordOut& out, const PrivilegedWorkspaceIdentity& identity) {
  out.begin()
      .text("canonicalPath", identity.canonical_path)
      .text("directoryIdentity", identity.directory_identity)
      .text("mediaIdentity", identity.media_identity)
      .number("mediaCapacityBytes", identity.media_capacity_bytes)
      .text("volumeUuid", identity.volume_uuid)
      .number("volumeCapacityBytes", identity.volume_capacity_bytes)
      .end();
}

// The job opens and closes its own object, with the source identity nested inline. The chain is
// broken where an optional snapshot is written, because that helper takes the writer as an
// argument instead of being one of its methods.
void write_privileged_job(RecordOut& out, const PrivilegedJob& job) {
  out.begin().text("jobId", job.job_id).word("sourceKind", word(job.source_kind)).text("sourceId", job.source_id);
  const PrivilegedSourceIdentity& source = job.source_identity;
  out.key("sourceIdentity")
      .begin()
      .text("backingDeviceId", source.backing_device_id)
      .number("capacityBytes", source.capacity_bytes)
      .text("mediaIdentity", source.media_identity)
      .text("volumeUuid", source.volume_uuid)
      .end();
  out.text("workspaceRoot", job.workspace_root);
  write_optional_workspace_identity(out, "workspaceIdentity", job.workspace_identity);
  out.boolean("systemVolumeAcknowledged", job.system_volume_acknowledged).end();
}

// A selection of "jpg" and "png" becomes `{"mode":"explicit","formatIds":["jpg","png"]}`, and
// AllSupported becomes `{"mode":"allSupported"}`. The branch looks at the alternative held, not at
// the list's length, so an empty explicit list keeps its mode.
void write_format_selection(RecordOut& out, const PhotoRecFormatSelection& selection) {
  if (const auto* list = std::get_if<Explicit>(&selection.value)) {
    out.begin().word("mode", "explicit").texts("formatIds", list->format_ids).end();
    return;
  }
  out.begin().word("mode", "allSupported").end();
}

void write_operation(RecordOut& out, const BrokerOperation& operation) {
  // The tag is taken from the variant's index, while the branches below select by type. Both must
  // agree on the order of kOperationWords; a Cancel has index 4 and gives "cancel".
  out.begin().word("kind", kOperationWords[operation.value.index()]);
  if (const auto* op = std::get_if<AcquireImage>(&operation.value)) {
    out.key("job");
    write_privileged_job(out, op->job);
    out.text("destinationRoot", op->destination_root);
    write_optional_workspace_identity(out, "destinationIdentity", op->destination_identity);
    out.number("sourceCapacityBytes", op->source_capacity_bytes)
        .boolean("resume", op->resume)
        .text("artifactIdentity", op->artifact_identity)
        .text("sourceFingerprint", op->source_fingerprint)
        .boolean("acknowledgeUnknownEncryptionWholeMediaCarve", op->acknowledge_unknown_encryption_whole_media_carve);
  } else if (const auto* scan = std::get_if<PhotoRecScan>(&operation.value)) {
    out.key("job");
    write_privileged_job(out, scan->job);
    out.text("destinationRoot", scan->destination_root);
    write_optional_workspace_identity(out, "destinationIdentity", scan->destination_identity);
    out.word("scanScope", word(scan->scan_scope))
        .boolean("acknowledgeUnknownEncryptionWholeMediaCarve",
                 scan->acknowledge_unknown_encryption_whole_media_carve)
        .key("formatSelection");
    // The chain above ended with the key "formatSelection", so this call has to come next to
    // supply its value.
    write_format_selection(out, scan->format_selection);
  } else if (const auto* analyze = std::get_if<TestDiskAnalyze>(&operation.value)) {
    out.key("job");
    write_privileged_job(out, analyze->job);
    out.boolean("thorough", analyze->thorough);
  } else if (const auto* undelete = std::get_if<TestDiskUndelete>(&operation.value)) {
    out.key("job");
    write_privileged_job(out, undelete->job);
    out.text("analysisId", undelete->analysis_id)
        .text("candidateId", undelete->candidate_id)
        .text("expectedSourceSampleSha256", undelete->expected_source_sample_sha256)
        .text("destinationRoot", undelete->destination_root);
    write_optional_workspace_identity(out, "destinationIdentity", undelete->destination_identity);
  } else {
    // The last branch assumes Cancel. If a sixth alternative were added without a branch of its
    // own, std::get would throw std::bad_variant_access here.
    out.text("targetJobId", std::get<Cancel>(operation.value).target_job_id);
  }
  // Closes the object opened with the tag, for each kind. The branches only add members and must
  // not close it themselves.
  out.end();
}

// The authorization record is written inline as a nested object between its own begin() and end().
// The chain stops after the key "operation", whose value is the object that write_operation adds
// before the envelope is closed.
void write_request_envelope(RecordOut& out, const BrokerRequestEnvelope& envelope) {
  out.begin()
      .number("protocolVersion", envelope.protocol_version)
      .text("requestId", envelope.request_id)
      .number("expiresAtUnixMs", envelope.expires_at_unix_ms)
      .key("auth")
      .begin()
      .text("tokenHex", envelope.auth.token_hex)
      .end()
      .key("operation");
  write_operation(out, envelope.operation);
  out.end();
}

Result<PrivilegedSourceIdentity, json::JsonError> read_source_identity(json::Deserializer& d) {
  return json::read_record(d, kSourceIdentity);
}

Result<PrivilegedWorkspaceIdentity, json::JsonError> read_workspace_identity(json::Deserializer& d) {
  return json::read_record(d, kWorkspaceIdentity);
}

Result<PrivilegedJob, json::JsonError> read_privileged_job(json::Deserializer& d) { return json::read_record(d, kJob); }

// For `{"mode":"explicit","formatIds":["jpg"]}` the tag's position is 1, so the members are read
// with kExplicit. Since the tag may stand anywhere, the variant's members are read from the held
// body and not from `d` directly.
Result<PhotoRecFormatSelection, json::JsonError> read_format_selection(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kModeTag));
  // "allSupported" carries nothing and ignores whatever else the object holds.
  if (tagged.variant == 0) return PhotoRecFormatSelection{PhotoRecFormatSelection::AllSupported{}};
  return read_variant_as<PhotoRecFormatSelection>(tagged.body, kExplicit);
}

// The case numbers are positions in kOperationWords, so "testDiskAnalyze" at position 2 selects
// kTestDiskAnalyze. If reading the tag fails, that error is returned before a variant is tried.
// read_variant_as then builds the operation from the variant's type, which works because the five
// kinds are distinct types.
Result<BrokerOperation, json::JsonError> read_operation(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kOperationTag));
  switch (tagged.variant) {
    case 0: return read_variant_as<BrokerOperation>(tagged.body, kAcquireImage);
    case 1: return read_variant_as<BrokerOperation>(tagged.body, kPhotoRecScan);
    case 2: return read_variant_as<BrokerOperation>(tagged.body, kTestDiskAnalyze);
    case 3: return read_variant_as<BrokerOperation>(tagged.body, kTestDiskUndelete);
    default: break;
  }
  // Position 4, "cancel", is handled after the switch so that every path returns a value. A sixth
  // word without a case would also end up here and be read as a Cancel.
  return read_variant_as<BrokerOperation>(tagged.body, kCancel);
}

// Takes the token as plain text; neither its length nor its hex digits are checked at this step.
Result<BrokerAuth, json::JsonError> read_auth(json::Deserializer& d) { return json::read_record(d, kAuth); }

// Starts the whole descent: the envelope's table calls read_auth and read_operation, which calls
// the job and identity readers in turn. An error at any depth fails the envelope, so no partly
// filled request is returned.
Result<BrokerRequestEnvelope, json::JsonError> read_request_envelope(json::Deserializer& d) {
  return json::read_record(d, kEnvelope);
}

}  // namespace holven::protocol
