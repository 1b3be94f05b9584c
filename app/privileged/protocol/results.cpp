/*
 * Converts the broker's results to and from JSON: an envelope holds a terminal, which is either a
 * success with an operation result or a failure with an error. Writers nest in that order on one
 * RecordOut, each opening and closing its own object after the caller has written the key. Readers
 * descend the same way through field tables and specs, with a "kind" tag choosing the variant at
 * two separate levels. TestDisk run results are left to the engine's own JSON code in both
 * directions.
 */
#include "app/privileged/protocol/results.h"

#include <array>

#include "app/privileged/protocol/json_text.h"
#include "src/engines/testdisk/run_result_json.h"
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
using Success = BrokerTerminal::Success;
using Failure = BrokerTerminal::Failure;

// The position of each word must equal the index of its alternative in BrokerOperationResult,
// because the writer looks words up by index and the reader switches on the position. The last
// word is "cancelled", not the "cancel" of the request's operation.
constexpr std::array<std::string_view, 5> kResultWords = {"acquireImage", "photoRecScan", "testDiskAnalyze",
                                                          "testDiskUndelete", "cancelled"};
constexpr json::TagSpec kResultTag{"kind", kResultWords, "internally tagged enum BrokerOperationResult"};
// Success must stay at position 0: write_terminal picks the word by variant index and
// read_terminal tests for 0.
constexpr std::array<std::string_view, 2> kTerminalWords = {"success", "failure"};
constexpr json::TagSpec kTerminalTag{"kind", kTerminalWords, "internally tagged enum BrokerTerminal"};

constexpr auto read_run_status = json::read_word<BrokerRunStatus, kBrokerRunStatusWords>;

// The byte counts are read one by one and not checked against each other or against the capacity.
// Only the error message may be absent, and write_operation_result then writes it as null.
constexpr FieldSpec<BrokerAcquisitionResult> kAcquisitionFields[] = {
    {"status", field<&BrokerAcquisitionResult::status, read_run_status>, Presence::Required},
    {"imagePath", field<&BrokerAcquisitionResult::image_path, json::read_text>, Presence::Required},
    {"mapPath", field<&BrokerAcquisitionResult::map_path, json::read_text>, Presence::Required},
    {"artifactIdentity", field<&BrokerAcquisitionResult::artifact_identity, json::read_text>, Presence::Required},
    {"sourceFingerprint", field<&BrokerAcquisitionResult::source_fingerprint, json::read_text>, Presence::Required},
    {"sourceCapacityBytes", field<&BrokerAcquisitionResult::source_capacity_bytes, json::read_u64>,
     Presence::Required},
    {"recoveredBytes", field<&BrokerAcquisitionResult::recovered_bytes, json::read_u64>, Presence::Required},
    {"unreadableBytes", field<&BrokerAcquisitionResult::unreadable_bytes, json::read_u64>, Presence::Required},
    {"pendingBytes", field<&BrokerAcquisitionResult::pending_bytes, json::read_u64>, Presence::Required},
    {"pass", field<&BrokerAcquisitionResult::pass, json::read_u8>, Presence::Required},
    {"errorMessage", field<&BrokerAcquisitionResult::error_message, json::read_optional_text>, Presence::Optional},
};
constexpr RecordSpec<BrokerAcquisitionResult> kAcquisition{"struct BrokerAcquisitionResult", kAcquisitionFields,
                                                           UnknownKeys::Refuse};

// `processedBytes` is the one member marked Defaulted: a result without that key is still read and
// keeps the member's default, whereas a missing `recoveredBytes` is refused. The writer puts out
// both in each case.
constexpr FieldSpec<BrokerPhotoRecResult> kPhotoRecFields[] = {
    {"status", field<&BrokerPhotoRecResult::status, read_run_status>, Presence::Required},
    {"exitCode", field<&BrokerPhotoRecResult::exit_code, json::read_optional_i32>, Presence::Optional},
    {"outputDirectory", field<&BrokerPhotoRecResult::output_directory, json::read_text>, Presence::Required},
    {"recoveredFiles", field<&BrokerPhotoRecResult::recovered_files, json::read_u64>, Presence::Required},
    {"recoveredBytes", field<&BrokerPhotoRecResult::recovered_bytes, json::read_u64>, Presence::Required},
    {"processedBytes", field<&BrokerPhotoRecResult::processed_bytes, json::read_u64>, Presence::Defaulted},
    {"sourceSize", field<&BrokerPhotoRecResult::source_size, json::read_optional_u64>, Presence::Optional},
    {"scannedWholeVolume", field<&BrokerPhotoRecResult::scanned_whole_volume, json::read_boolean>,
     Presence::Required},
    {"diagnostics", field<&BrokerPhotoRecResult::diagnostics, json::read_text_list>, Presence::Required},
};
constexpr RecordSpec<BrokerPhotoRecResult> kPhotoRec{"struct BrokerPhotoRecResult", kPhotoRecFields,
                                                     UnknownKeys::Refuse};

// The keys here are written inline in the analysis branch of write_operation_result, so a change
// to this table has to be made there as well.
constexpr FieldSpec<BrokerSourceFingerprint> kFingerprintFields[] = {
    {"canonicalPath", field<&BrokerSourceFingerprint::canonical_path, json::read_text>, Presence::Required},
    {"size", field<&BrokerSourceFingerprint::size, json::read_u64>, Presence::Required},
    {"sampleSha256", field<&BrokerSourceFingerprint::sample_sha256, json::read_text>, Presence::Required},
    {"sourceKind",
     field<&BrokerSourceFingerprint::source_kind, json::read_word<BrokerSourceKind, kBrokerSourceKindWords>>,
     Presence::Required},
    {"sourceId", field<&BrokerSourceFingerprint::source_id, json::read_text>, Presence::Required},
    {"backingDeviceId", field<&BrokerSourceFingerprint::backing_device_id, json::read_text>, Presence::Required},
    {"mediaIdentity", field<&BrokerSourceFingerprint::media_identity, json::read_text>, Presence::Required},
};
constexpr RecordSpec<BrokerSourceFingerprint> kFingerprint{"struct BrokerSourceFingerprint", kFingerprintFields,
                                                           UnknownKeys::Refuse};

// The run result has its own reader in the engine module, so its keys are not listed here; this
// table only fixes the key it sits under.
constexpr FieldSpec<BrokerTestDiskAnalysisResult> kAnalysisFields[] = {
    {"result", field<&BrokerTestDiskAnalysisResult::result, engines::testdisk_run_result_reader>, Presence::Required},
    {"fingerprint", field<&BrokerTestDiskAnalysisResult::fingerprint, read_source_fingerprint>, Presence::Required},
};
constexpr RecordSpec<BrokerTestDiskAnalysisResult> kAnalysis{"struct BrokerTestDiskAnalysisResult", kAnalysisFields,
                                                             UnknownKeys::Refuse};

constexpr FieldSpec<BrokerTestDiskUndeleteResult> kUndeleteFields[] = {
    {"result", field<&BrokerTestDiskUndeleteResult::result, engines::testdisk_run_result_reader>, Presence::Required},
    {"destination", field<&BrokerTestDiskUndeleteResult::destination, json::read_text>, Presence::Required},
};
constexpr RecordSpec<BrokerTestDiskUndeleteResult> kUndelete{"struct BrokerTestDiskUndeleteResult", kUndeleteFields,
                                                             UnknownKeys::Refuse};

// The result is itself a tagged record, so "kind" occurs at both levels. A cancelled operation
// that ended normally reads `{"kind":"success","result":{"kind":"cancelled"}}`; cancellation is a
// kind of result and not a third kind of terminal.
constexpr FieldSpec<Success> kSuccessFields[] = {
    {"result", field<&Success::result, read_operation_result>, Presence::Required},
};
constexpr RecordSpec<Success> kSuccess{"struct variant BrokerTerminal::Success", kSuccessFields, UnknownKeys::Refuse};

constexpr FieldSpec<Failure> kFailureFields[] = {
    {"error", field<&Failure::error, read_broker_error>, Presence::Required},
};
constexpr RecordSpec<Failure> kFailure{"struct variant BrokerTerminal::Failure", kFailureFields, UnknownKeys::Refuse};

constexpr FieldSpec<BrokerResultEnvelope> kResultEnvelopeFields[] = {
    {"protocolVersion", field<&BrokerResultEnvelope::protocol_version, json::read_u16>, Presence::Required},
    {"requestId", field<&BrokerResultEnvelope::request_id, json::read_text>, Presence::Required},
    {"terminal", field<&BrokerResultEnvelope::terminal, read_terminal>, Presence::Required},
};
constexpr RecordSpec<BrokerResultEnvelope> kResultEnvelope{"struct BrokerResultEnvelope", kResultEnvelopeFields,
                                                     UnknownKeys::Refuse};

// The engine writes into a string of its own, which is then inserted unchanged as the value of
// "result". That string has to be exactly one complete JSON value, or the surrounding object would
// be broken. Both TestDisk results share this key.
void write_run_result(RecordOut& out, const engines::TestDiskRunResult& result) {
  std::string json;
  engines::write_testdisk_run_result(result, json);
  out.raw("result", json);
}

}  // namespace

// Writes the tag first and then the members of the alternative held, as one flat object. Cancelled
// has no branch, so it comes out as `{"kind":"cancelled"}`. A new alternative without a branch
// would likewise be written as a bare tag, with no error to show that its members are missing.
void write_operation_result(RecordOut& out, const BrokerOperationResult& result) {
  out.begin().word("kind", kResultWords[result.value.index()]);
  if (const auto* a = std::get_if<BrokerAcquisitionResult>(&result.value)) {
    out.word("status", word(a->status))
        .text("imagePath", a->image_path)
        .text("mapPath", a->map_path)
        .text("artifactIdentity", a->artifact_identity)
        .text("sourceFingerprint", a->source_fingerprint)
        .number("sourceCapacityBytes", a->source_capacity_bytes)
        .number("recoveredBytes", a->recovered_bytes)
        .number("unreadableBytes", a->unreadable_bytes)
        .number("pendingBytes", a->pending_bytes)
        .number("pass", a->pass)
        .text("errorMessage", a->error_message);
  } else if (const auto* p = std::get_if<BrokerPhotoRecResult>(&result.value)) {
    out.word("status", word(p->status));
    // An exit code can be negative, and number() takes an unsigned 64-bit value: -1 would be
    // written as 18446744073709551615. The decimal text from std::to_string is valid JSON and
    // keeps the sign. An absent code still gets its key, as null.
    if (p->exit_code) {
      out.raw("exitCode", std::to_string(*p->exit_code));
    } else {
      out.null("exitCode");
    }
    out.text("outputDirectory", p->output_directory)
        .number("recoveredFiles", p->recovered_files)
        .number("recoveredBytes", p->recovered_bytes)
        .number("processedBytes", p->processed_bytes)
        .number("sourceSize", p->source_size)
        .boolean("scannedWholeVolume", p->scanned_whole_volume)
        .texts("diagnostics", p->diagnostics);
  } else if (const auto* analysis = std::get_if<BrokerTestDiskAnalysisResult>(&result.value)) {
    const BrokerSourceFingerprint& f = analysis->fingerprint;
    // Adds a whole member, key included, so no key() call comes before it, unlike the nested
    // writers that expect their key to be there.
    write_run_result(out, analysis->result);
    out.key("fingerprint")
        .begin()
        .text("canonicalPath", f.canonical_path)
        .number("size", f.size)
        .text("sampleSha256", f.sample_sha256)
        .word("sourceKind", word(f.source_kind))
        .text("sourceId", f.source_id)
        .text("backingDeviceId", f.backing_device_id)
        .text("mediaIdentity", f.media_identity)
        .end();
  } else if (const auto* undelete = std::get_if<BrokerTestDiskUndeleteResult>(&result.value)) {
    write_run_result(out, undelete->result);
    out.text("destination", undelete->destination);
  }
  // Closes the object for each kind, including Cancelled, which added nothing after the tag.
  out.end();
}

// Success and Failure put their content under different keys, "result" and "error", which match
// the one-row tables kSuccessFields and kFailureFields. Each nested writer supplies the value for
// the key written just before it.
void write_terminal(RecordOut& out, const BrokerTerminal& terminal) {
  out.begin().word("kind", kTerminalWords[terminal.value.index()]);
  if (const auto* success = std::get_if<Success>(&terminal.value)) {
    out.key("result");
    write_operation_result(out, success->result);
  } else {
    out.key("error");
    write_broker_error(out, std::get<Failure>(terminal.value).error);
  }
  out.end();
}

// The chain ends on the key "terminal", so write_terminal must follow at once and the envelope can
// be closed only after it.
void write_result_envelope(RecordOut& out, const BrokerResultEnvelope& envelope) {
  out.begin()
      .number("protocolVersion", envelope.protocol_version)
      .text("requestId", envelope.request_id)
      .key("terminal");
  write_terminal(out, envelope.terminal);
  out.end();
}

Result<BrokerSourceFingerprint, json::JsonError> read_source_fingerprint(json::Deserializer& d) {
  return json::read_record(d, kFingerprint);
}

// The tag may come after other members, so these are held in `tagged.body` until the kind is known
// and then read with that kind's spec. For "photoRecScan" the position is 1 and kPhotoRec applies.
// An error from the tag or from the variant's members is returned as it is.
Result<BrokerOperationResult, json::JsonError> read_operation_result(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kResultTag));
  switch (tagged.variant) {
    case 0: return read_variant_as<BrokerOperationResult>(tagged.body, kAcquisition);
    case 1: return read_variant_as<BrokerOperationResult>(tagged.body, kPhotoRec);
    case 2: return read_variant_as<BrokerOperationResult>(tagged.body, kAnalysis);
    case 3: return read_variant_as<BrokerOperationResult>(tagged.body, kUndelete);
    default: break;
  }
  // "cancelled" carries nothing and ignores whatever else the object holds.
  return BrokerOperationResult{BrokerOperationResult::Cancelled{}};
}

// With only two words, a position other than 0 means "failure". The chosen spec requires its
// single member, so a success without a result or a failure without an error is refused.
Result<BrokerTerminal, json::JsonError> read_terminal(json::Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::TaggedContent tagged, json::read_tagged(d, kTerminalTag));
  if (tagged.variant == 0) return read_variant_as<BrokerTerminal>(tagged.body, kSuccess);
  return read_variant_as<BrokerTerminal>(tagged.body, kFailure);
}

// Checks the shape only: the version and the request id are returned as read, and matching them
// with the request that was sent is not done at this step.
Result<BrokerResultEnvelope, json::JsonError> read_result_envelope(json::Deserializer& d) {
  return json::read_record(d, kResultEnvelope);
}

std::string encode_result_frame(const BrokerResultEnvelope& envelope) {
  RecordOut out;
  write_result_envelope(out, envelope);
  return out.take();
}

// The text must hold exactly one envelope. White space after it is accepted, but a second envelope
// or other trailing text makes the whole frame fail, even though the first envelope was read
// without error.
Result<BrokerResultEnvelope, json::JsonError> decode_result_frame(std::string_view bytes) {
  return read_whole_text(bytes, read_result_envelope);
}

}  // namespace holven::protocol
