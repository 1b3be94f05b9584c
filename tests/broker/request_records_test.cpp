/*
 * Checks the JSON writers and readers of request records against literal text, against each other
 * and against exact refusal messages. Most cases write a fixture to JSON, change one piece with
 * patch and give the result to a reader; refusal then yields the message, or an empty string when
 * the text was read. Because patch demands that its piece occurs exactly once, the rows depend on
 * the compact form, key order and fixture values that the writers produce. Reading settles only
 * shape and number ranges here: an empty format list and protocol version 65535 are both read
 * without complaint.
 */
#include <gtest/gtest.h>

#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/request.h"
#include "tests/broker/fixtures.h"
#include "tests/broker/test_support.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;
using testing::patch;
using testing::refusal;
using testing::to_json;

// The writer goes in as a function pointer, and to_json deduces its record type from the value and
// from the writer's signature, so both must name BrokerOperation.
std::string operation_json(const BrokerOperation& op) { return to_json(op, write_operation); }

// Pins the exact bytes: key order is part of the expected text, and an absent optional keeps its
// key with null instead of dropping it.
TEST(BrokerRequestRecords, AcquireImageIsWrittenInDeclaredOrderWithNullsForAbsentValues) {
  BrokerOperation::AcquireImage op = fx::acquire();
  // The two cleared optionals sit at different depths, one in the operation and one inside
  // job.sourceIdentity. The workspace snapshot keeps its own volumeUuid, so the text shows both
  // the null and the filled form of that key.
  op.destination_identity.reset();
  op.job.source_identity.volume_uuid.reset();
  // The literal is cut wherever fx::kDigest is spliced in: the source's mediaIdentity, the
  // workspace's mediaIdentity and sourceFingerprint.
  EXPECT_EQ(operation_json(BrokerOperation{op}),
            R"({"kind":"acquireImage","job":{"jobId":"scan-1765000000000-4242-1","sourceKind":"logicalVolume",)"
            R"("sourceId":"windows:volume:0123456789abcdef0123456789abcdef","sourceIdentity":{"backingDeviceId":)"
            R"("windows:device:0123456789abcdef0123456789abcdef","capacityBytes":1048576,"mediaIdentity":")" +
                fx::kDigest +
                R"(","volumeUuid":null},"workspaceRoot":"/srv/work","workspaceIdentity":{"canonicalPath":)"
                R"("/srv/work","directoryIdentity":"0000fd01:0000000000012345","mediaIdentity":")" +
                fx::kDigest +
                R"(","mediaCapacityBytes":512000000000,"volumeUuid":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                R"("volumeCapacityBytes":256000000000},"systemVolumeAcknowledged":false},)"
                R"("destinationRoot":"/srv/images","destinationIdentity":null,"sourceCapacityBytes":1048576,)"
                R"("resume":false,"artifactIdentity":"windows:fd01:3039","sourceFingerprint":")" +
                fx::kDigest + R"(","acknowledgeUnknownEncryptionWholeMediaCarve":false})");
}

// The reader finds the tag anywhere, but the writer puts it first, and the literals here hold it
// to that.
TEST(BrokerRequestRecords, FormatSelectionsAndCancelAreWrittenWithTheirTagFirst) {
  BrokerOperation::PhotoRecScan scan = fx::photorec(BrokerSourceKind::LogicalVolume, BrokerScanScope::DeletedSpace);
  // Each selection is written to a RecordOut of its own, so that its text is compared alone.
  RecordOut explicit_out;
  write_format_selection(explicit_out, scan.format_selection);
  EXPECT_EQ(explicit_out.take(), R"({"mode":"explicit","formatIds":["jpg","png"]})");
  RecordOut all_out;
  // A default-constructed selection means all supported formats, and it is written without a
  // formatIds key.
  write_format_selection(all_out, PhotoRecFormatSelection{});
  EXPECT_EQ(all_out.take(), R"({"mode":"allSupported"})");
  EXPECT_EQ(operation_json(BrokerOperation{BrokerOperation::Cancel{"scan-1"}}),
            R"({"kind":"cancel","targetJobId":"scan-1"})");
}

// Every kind of request, written, read and written again, gives the same
// bytes and the same value.
TEST(BrokerRequestRecords, EveryKindRoundTripsByteForByte) {
  // Replacing the fixture's explicit list of jpg and png with the default selection lets the array
  // below cover both modes of the format selection.
  BrokerOperation::PhotoRecScan all_formats = fx::photorec(BrokerSourceKind::PhysicalDevice, BrokerScanScope::WholeMedia);
  all_formats.format_selection = PhotoRecFormatSelection{};
  // Both snapshots are absent, so their keys are written as null and must come back as empty
  // optionals, not as empty records.
  BrokerOperation::AcquireImage without_snapshots = fx::acquire();
  without_snapshots.destination_identity.reset();
  without_snapshots.job.workspace_identity.reset();
  // UINT64_MAX, 18446744073709551615, fits neither a signed 64-bit integer nor, exactly, a double,
  // so a number path through either would show. The flags are true because a reader that skipped
  // one would leave the false that the other rows expect anyway.
  BrokerOperation::AcquireImage largest = fx::acquire(BrokerSourceKind::PhysicalDevice);
  largest.source_capacity_bytes = UINT64_MAX;
  largest.resume = true;
  largest.acknowledge_unknown_encryption_whole_media_carve = true;
  largest.job.system_volume_acknowledged = true;
  const BrokerOperation operations[] = {
      {fx::acquire()},
      {without_snapshots},
      {largest},
      {fx::photorec(BrokerSourceKind::LogicalVolume, BrokerScanScope::WholeVolume)},
      {all_formats},
      {BrokerOperation::TestDiskAnalyze{fx::job(BrokerSourceKind::PhysicalDevice), true}},
      {fx::undelete()},
      {BrokerOperation::Cancel{"scan-1765000000000-4242-1"}},
  };
  // Whole envelopes are compared, so the version, request id, expiry and token make the trip along
  // with the operation. The value check and the byte check complement each other: a filled member
  // lost on both the writing and the reading side would leave the bytes equal but not the value.
  for (const BrokerOperation& op : operations) {
    BrokerRequestEnvelope envelope = fx::request(op);
    const std::string first = to_json(envelope, write_request_envelope);
    auto read = read_whole_text(first, read_request_envelope);
    // ASSERT and not EXPECT, because the next lines dereference the result; a refused text
    // therefore ends the test before the remaining operations.
    ASSERT_TRUE(read.ok()) << first << "\n" << read.error().text();
    EXPECT_EQ(*read, envelope) << first;
    EXPECT_EQ(to_json(*read, write_request_envelope), first);
  }
}

TEST(BrokerRequestRecords, ReaderAcceptsTheTagAnywhereAndEscapedKeys) {
  const BrokerOperation op{fx::acquire()};
  const std::string text = operation_json(op);
  // The comma goes with the tag, otherwise the object would begin with a comma and be refused as
  // bad JSON instead of testing the tag.
  const std::string kind_last = patch(text, R"("kind":"acquireImage",)", "");
  // The first row cuts the closing brace off, appends the tag as the last member and closes the
  // object again.
  const std::string rows[] = {
      kind_last.substr(0, kind_last.size() - 1) + R"(,"kind":"acquireImage"})",
      patch(text, R"("kind")", R"("\u006bind")"),
      patch(text, R"("resume")", R"("r\u0065sume")"),
  };
  for (const std::string& row : rows) {
    auto read = read_whole_text(row, read_operation);
    ASSERT_TRUE(read.ok()) << row << "\n" << read.error().text();
    EXPECT_EQ(*read, op);
  }
}

// A missing key and an explicit null mean the same for an optional snapshot, whereas most required
// members are refused when missing.
TEST(BrokerRequestRecords, AbsentSnapshotsReadAsNoneWhetherMissingOrNull) {
  const std::string text = operation_json(BrokerOperation{fx::acquire()});
  const std::string ws_start = R"("workspaceIdentity":{)";
  const std::size_t ws_at = text.find(ws_start);
  // The first closing brace after the key ends the snapshot, which works because the snapshot
  // holds no nested object. The added 1 puts ws_end just past that brace.
  const std::size_t ws_end = text.find('}', ws_at) + 1;
  const std::string workspace_null = text.substr(0, ws_at) + R"("workspaceIdentity":null)" + text.substr(ws_end);
  // Starting one character earlier removes the comma before the key; the comma after the snapshot
  // stays and separates workspaceRoot from systemVolumeAcknowledged.
  const std::string workspace_missing = text.substr(0, ws_at - 1) + text.substr(ws_end);
  for (const std::string& row : {workspace_null, workspace_missing}) {
    auto read = read_whole_text(row, read_operation);
    ASSERT_TRUE(read.ok()) << row << "\n" << read.error().text();
    EXPECT_FALSE(std::get<BrokerOperation::AcquireImage>(read->value).job.workspace_identity.has_value());
  }
  // Writing puts the key back with null.
  BrokerOperation::AcquireImage op = fx::acquire();
  op.job.workspace_identity.reset();
  // Comparing with the whole patched text also proves that the members around the snapshot are
  // unchanged.
  EXPECT_EQ(operation_json(BrokerOperation{op}), workspace_null);
}

// The two modes differ in strictness: once the mode is allSupported, further members are skipped
// whatever their shape, while explicit admits formatIds and nothing else beside the tag.
TEST(BrokerRequestRecords, AllSupportedIgnoresFurtherKeysWhileExplicitRefusesThem) {
  // An empty refusal marks a text that must be read.
  struct Row {
    std::string text;
    std::string refusal;
  };
  // The second row reads an empty list with the tag behind it; refusing emptiness is left to
  // validate_format_selection. Mode words are case-sensitive, and a repeated tag is refused even
  // when both values agree.
  const Row rows[] = {
      {R"({"mode":"allSupported","formatIds":["jpg"],"anything":{"x":[1]}})", ""},
      {R"({"formatIds":[],"mode":"explicit"})", ""},
      {R"({"mode":"explicit"})", "missing field `formatIds`"},
      {R"({"mode":"explicit","formatIds":["jpg"],"extra":1})", "unknown field `extra`, expected `formatIds`"},
      {R"({"formatIds":["jpg"]})", "missing field `mode`"},
      {R"({"mode":"Explicit","formatIds":[]})", "unknown variant `Explicit`, expected `allSupported` or `explicit`"},
      {R"({"mode":"explicit","mode":"explicit","formatIds":[]})", "duplicate field `mode`"},
      {R"({"mode":"explicit","formatIds":"jpg"})", R"(invalid type: string "jpg", expected a sequence)"},
      {R"("allSupported")", "invalid type: string \"allSupported\", expected internally tagged enum "
                            "PhotoRecFormatSelection"},
  };
  // The helper returns the bare message, not text(), which would add line and column, so the rows
  // need no positions.
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text, read_format_selection), row.refusal) << row.text;
}

// Each row breaks a valid operation in one or two places and expects the exact message, so
// wording, quoting and the order of the listed names are all fixed here.
TEST(BrokerRequestRecords, OperationReaderRefusals) {
  const std::string acquire = operation_json(BrokerOperation{fx::acquire()});
  const std::string cancel = operation_json(BrokerOperation{BrokerOperation::Cancel{"scan-1"}});
  // The words are listed in this fixed order. The request word is cancel, while a result says
  // cancelled, which is why the latter is refused here.
  const std::string kOperationWords =
      "one of `acquireImage`, `photoRecScan`, `testDiskAnalyze`, `testDiskUndelete`, `cancel`";
  struct Row {
    std::string text;
    std::string refusal;
  };
  // Numbers must be written as integers: 4096.0 and 1e3 are refused by type although their values
  // are whole, -1 is refused by range, and 18446744073709551615 is the largest value that passes.
  // A null in a required member is called a unit value, whereas a null in place of the whole
  // operation is called null. The volumeUuid row includes the text up to workspaceRoot in its
  // pattern, because the UUID alone would not single out the source identity.
  const Row rows[] = {
      {patch(acquire, R"("kind":"acquireImage")", R"("kind":"AcquireImage")"),
       "unknown variant `AcquireImage`, expected " + kOperationWords},
      {patch(acquire, R"("kind":"acquireImage")", R"("kind":"cancelled")"),
       "unknown variant `cancelled`, expected " + kOperationWords},
      {patch(acquire, R"("kind":"acquireImage")", R"("kind":0)"),
       "invalid type: integer `0`, expected variant identifier"},
      {patch(acquire, R"("kind":"acquireImage")", R"("kind":"acquireImage","kind":"acquireImage")"),
       "duplicate field `kind`"},
      {patch(acquire, R"("kind":"acquireImage",)", ""), "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {"null", "invalid type: null, expected internally tagged enum BrokerOperation"},
      {patch(acquire, R"("resume":false,)", ""), "missing field `resume`"},
      {patch(acquire, R"(,"acknowledgeUnknownEncryptionWholeMediaCarve":false)", ""),
       "missing field `acknowledgeUnknownEncryptionWholeMediaCarve`"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":4096.0)"),
       "invalid type: floating point `4096.0`, expected u64"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":"4096")"),
       R"(invalid type: string "4096", expected u64)"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":null)"),
       "invalid type: unit value, expected u64"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {patch(acquire, R"("sourceCapacityBytes":1048576)", R"("sourceCapacityBytes":18446744073709551615)"), ""},
      {patch(acquire, R"("resume":false)", R"("resume":0)"), "invalid type: integer `0`, expected a boolean"},
      {patch(acquire, R"("jobId":"scan-1765000000000-4242-1")", R"("jobId":null)"),
       "invalid type: unit value, expected a string"},
      {patch(acquire, R"("systemVolumeAcknowledged":false)", R"("systemVolumeAcknowledged":false,"extra":null)"),
       "unknown field `extra`, expected one of `jobId`, `sourceKind`, `sourceId`, `sourceIdentity`, "
       "`workspaceRoot`, `workspaceIdentity`, `systemVolumeAcknowledged`"},
      {patch(acquire, R"("sourceKind":"logicalVolume")", R"("sourceKind":"LogicalVolume")"),
       "unknown variant `LogicalVolume`, expected `logicalVolume` or `physicalDevice`"},
      // The source identity's volumeUuid may be null (a directory snapshot's may not).
      {patch(acquire, R"("volumeUuid":"0f8fad5b-d9cb-469f-a165-70867728950e"},"workspaceRoot")",
             R"("volumeUuid":null},"workspaceRoot")"),
       ""},
      // An unknown key is reported before a missing one; of two missing
      // keys, the first in declaration order.
      {patch(acquire, R"("resume":false,)", R"("bogus":1,)"),
       "unknown field `bogus`, expected one of `job`, `destinationRoot`, `destinationIdentity`, "
       "`sourceCapacityBytes`, `resume`, `artifactIdentity`, `sourceFingerprint`, "
       "`acknowledgeUnknownEncryptionWholeMediaCarve`"},
      {patch(patch(acquire, R"("resume":false,)", ""), R"("destinationRoot":"/srv/images",)", ""),
       "missing field `destinationRoot`"},
      {patch(cancel, R"("targetJobId":"scan-1")", R"("targetJobId":"scan-1","targetJobId":"scan-2")"),
       "duplicate field `targetJobId`"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text, read_operation), row.refusal) << row.text;
}

// The UUID is optional in a source identity but required in a directory snapshot. Read directly,
// the null is named null; inside an operation the same mistake is worded as a unit value.
TEST(BrokerRequestRecords, DirectorySnapshotRefusesANullVolumeUuid) {
  // Writing the snapshot alone leaves a single volumeUuid in the text, as patch requires; a whole
  // acquisition carries more than one.
  const std::string text = to_json(fx::directory("/srv/work"), write_workspace_identity);
  EXPECT_EQ(refusal(patch(text, R"("volumeUuid":"0f8fad5b-d9cb-469f-a165-70867728950e")", R"("volumeUuid":null)"),
                    read_workspace_identity),
            "invalid type: null, expected a string");
}

// The operation's tag is not accepted one level higher, in the envelope, and the auth record
// refuses foreign keys in the same way.
TEST(BrokerRequestRecords, EnvelopeRefusesKeysOfOtherRecordsAndVersionsOutsideU16) {
  const std::string text = to_json(fx::request(), write_request_envelope);
  struct Row {
    std::string text;
    std::string refusal;
  };
  // The reader checks only that the version fits 16 bits: 65535 passes and 65536 does not. Whether
  // the version is supported is decided later by validate_request_envelope. A number out of range
  // is an invalid value, a string an invalid type.
  const Row rows[] = {
      {patch(text, R"("protocolVersion":6,)", R"("protocolVersion":6,"kind":"acquireImage",)"),
       "unknown field `kind`, expected one of `protocolVersion`, `requestId`, `expiresAtUnixMs`, `auth`, `operation`"},
      {patch(text, R"("protocolVersion":6)", R"("protocolVersion":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {patch(text, R"("protocolVersion":6)", R"("protocolVersion":-1)"), "invalid value: integer `-1`, expected u16"},
      {patch(text, R"("protocolVersion":6)", R"("protocolVersion":"6")"),
       R"(invalid type: string "6", expected u16)"},
      {patch(text, R"("protocolVersion":6)", R"("protocolVersion":65535)"), ""},
      {patch(text, R"("tokenHex":")", R"("second":1,"tokenHex":")"), "unknown field `second`, expected `tokenHex`"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text, read_request_envelope), row.refusal) << row.text;
}

// A cancel names only its target and carries no job, so job() has to return an error for it. The
// other kind tried here yields access to the job inside the operation.
TEST(BrokerRequestRecords, JobOfCancelIsRefused) {
  const BrokerOperation cancel{BrokerOperation::Cancel{"scan-1"}};
  auto job = cancel.job();
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error(), "One-shot cancellation must use an existing broker session");
  const BrokerOperation analyze{BrokerOperation::TestDiskAnalyze{fx::job(), false}};
  ASSERT_TRUE(analyze.job().ok());
  EXPECT_EQ((*analyze.job())->job_id, "scan-1765000000000-4242-1");
}

}  // namespace
}  // namespace holven::protocol
