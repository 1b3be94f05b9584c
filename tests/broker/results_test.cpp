/*
 * Checks that result frames are written with exact bytes, survive a round trip and are refused
 * with exact messages. Small builders fill one result each, success wraps it in an envelope with
 * the fixture's request id, and encode_result_frame and decode_result_frame do the rest. Both the
 * terminal and the result inside it are tagged with a key named kind, so a patch has to include
 * the tag's value or a neighbouring key to hit the one it means. The refusal rows are cut from the
 * builders' output, so changing a builder's values can break patches further down.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/privileged/protocol/results.h"
#include "tests/broker/fixtures.h"
#include "tests/broker/test_support.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;
using testing::patch;

// Builds an undelete run with one candidate and the optional members used here filled. The
// round-trip test turns a copy into an analysis by replacing the plan and clearing the
// destination.
engines::TestDiskRunResult run_result() {
  engines::TestDiskRunResult r;
  r.status = engines::TestDiskRunStatus::Completed;
  r.exit_code = 0;
  r.plan = engines::TestDiskPlan::undelete_all({engines::TestDiskUndeleteFilesystem::Ntfs, 1});
  r.job_directory = "/srv/jobs/filesystem-1";
  r.recovery_destination = "/srv/out";
  r.detected_partition_table = engines::TestDiskPartitionTable::Mbr;
  r.sector_size = 512;
  engines::TestDiskPartitionCandidate c;
  // The id is computed from the same start sector and sector count that the candidate gets below;
  // keep the three in step.
  c.id = engines::testdisk_candidate_id(2048, 4096);
  c.index = 1;
  c.status = engines::TestDiskPartitionStatus::Primary;
  c.filesystem = engines::TestDiskFilesystem::Ntfs;
  c.start_sector = 2048;
  // The end sector is inclusive: 2048 + 4096 - 1 = 6143.
  c.end_sector = 6143;
  c.sector_count = 4096;
  c.description = "NTFS";
  r.candidates = {c};
  r.diagnostics = {"partition table ok"};
  return r;
}

// Takes the result by value and moves it into the terminal. Callers pass a braced result, which
// becomes the BrokerOperationResult here.
BrokerResultEnvelope success(BrokerOperationResult result) {
  return fx::result(BrokerTerminal{BrokerTerminal::Success{std::move(result)}});
}

// Leaves source_size and diagnostics unset on purpose of the rows below, which look for
// "sourceSize":null and "diagnostics":[] in the encoded text. The exit code of -1 is likewise the
// text that the i32 rows replace.
BrokerPhotoRecResult photorec_result() {
  BrokerPhotoRecResult p;
  p.status = BrokerRunStatus::Failed;
  p.exit_code = -1;
  p.output_directory = "/srv/out/recovered.1";
  p.recovered_files = 3;
  p.recovered_bytes = 12'000;
  p.processed_bytes = 1'048'576;
  p.scanned_whole_volume = true;
  return p;
}

// The values are positional and have to follow the member order of BrokerSourceFingerprint: path,
// size, sample digest, kind, source id, backing device id, media digest.
BrokerSourceFingerprint fingerprint() {
  return {"/dev/sdb", 1'048'576, fx::kDigest, BrokerSourceKind::PhysicalDevice,
          "windows:device:0123456789abcdef0123456789abcdef", "windows:device:0123456789abcdef0123456789abcdef",
          fx::kDigest};
}

// Decodes a whole frame, so a row passes through envelope, terminal and result at once. It returns
// the bare message without the position, or an empty string when the frame is accepted.
std::string refusal(std::string_view text) {
  auto read = decode_result_frame(text);
  return read.ok() ? std::string() : read.error().message;
}

// The byte counts in the expected text add up: 1044480 recovered, 4096 unreadable and 0 pending
// make the capacity of 1048576. An absent error message is written as null.
TEST(BrokerResults, AcquisitionResultIsWrittenInDeclaredOrder) {
  EXPECT_EQ(encode_result_frame(success({fx::acquisition_result()})),
            R"({"protocolVersion":6,"requestId":")" + fx::kRequestId +
                R"(","terminal":{"kind":"success","result":{"kind":"acquireImage","status":"completed",)"
                R"("imagePath":"/srv/images/.Holvenmarsh Acquisition scan-1.img",)"
                R"("mapPath":"/srv/images/.Holvenmarsh Acquisition scan-1.map.bin",)"
                R"("artifactIdentity":"windows:fd01:3039","sourceFingerprint":")" +
                fx::kDigest +
                R"(","sourceCapacityBytes":1048576,"recoveredBytes":1044480,"unreadableBytes":4096,)"
                R"("pendingBytes":0,"pass":1,"errorMessage":null}}})");
  // A cancelled run travels as a success terminal whose result holds nothing but its tag; the
  // failure terminal is for errors.
  EXPECT_EQ(encode_result_frame(success({BrokerOperationResult::Cancelled{}})),
            R"({"protocolVersion":6,"requestId":")" + fx::kRequestId +
                R"(","terminal":{"kind":"success","result":{"kind":"cancelled"}}})");
}

TEST(BrokerResults, EveryKindRoundTripsByteForByte) {
  // Gives the optional error message a value and takes pass to 255, the top of its 8-bit range.
  BrokerAcquisitionResult failed = fx::acquisition_result();
  failed.status = BrokerRunStatus::Failed;
  failed.error_message = "The source stopped answering";
  failed.pass = 255;
  // Reverses the optional parts of the builder: no exit code, but a source size and two
  // diagnostics, so both states of each make the round trip.
  BrokerPhotoRecResult sparse = photorec_result();
  sparse.exit_code.reset();
  sparse.source_size = 1'048'576;
  sparse.diagnostics = {"one", "two"};
  engines::TestDiskRunResult analysis = run_result();
  analysis.plan = engines::TestDiskPlan::analyze();
  analysis.recovery_destination.reset();
  // Covers the five result kinds under a success terminal and then a failure terminal, whose error
  // has every member filled.
  const BrokerResultEnvelope envelopes[] = {
      success({fx::acquisition_result()}),
      success({failed}),
      success({photorec_result()}),
      success({sparse}),
      success({BrokerTestDiskAnalysisResult{analysis, fingerprint()}}),
      success({BrokerTestDiskUndeleteResult{run_result(), "/srv/out"}}),
      success({BrokerOperationResult::Cancelled{}}),
      fx::result(BrokerTerminal{BrokerTerminal::Failure{{BrokerErrorCode::Locked, "The volume is in use", true, "x"}}}),
  };
  for (const BrokerResultEnvelope& envelope : envelopes) {
    const std::string first = encode_result_frame(envelope);
    auto read = decode_result_frame(first);
    // A refused frame has no value to dereference, so the test stops here instead of going on to
    // the comparisons.
    ASSERT_TRUE(read.ok()) << first << "\n" << read.error().text();
    EXPECT_EQ(*read, envelope) << first;
    EXPECT_EQ(encode_result_frame(*read), first);
  }
}

// Which members may be left out differs from record to record, and the rows with an empty refusal
// are as much a part of the rule as the refusals.
TEST(BrokerResults, ReaderRulesAndRefusals) {
  const std::string acquisition = encode_result_frame(success({fx::acquisition_result()}));
  const std::string photorec = encode_result_frame(success({photorec_result()}));
  const std::string analysis = encode_result_frame(success({BrokerTestDiskAnalysisResult{run_result(), fingerprint()}}));
  const std::string cancelled = encode_result_frame(success({BrokerOperationResult::Cancelled{}}));
  // The empty last member of the error keeps the frame small; the row that uses it only renames
  // the error key.
  const std::string failure =
      encode_result_frame(fx::result(BrokerTerminal{BrokerTerminal::Failure{{BrokerErrorCode::Io, "m", false, {}}}}));
  struct Row {
    std::string text;
    std::string refusal;
  };
  // errorMessage, exitCode, sourceSize and processedBytes may be missing, but processedBytes may
  // not be null; diagnostics has to be present even when empty. A cancelled result skips foreign
  // members, while the other records name them as unknown. When imagePath and pendingBytes are
  // both missing, the earlier declared one is reported. Ranges are tried on both sides of the
  // limit: 255 and 256 for u8, 2147483647 and 2147483648 for i32. After the closing brace only
  // JSON whitespace may follow.
  const Row rows[] = {
      {patch(acquisition, R"("status":"completed")", R"("status":"completedWithUnreadableRegions")"),
       "unknown variant `completedWithUnreadableRegions`, expected one of `completed`, `cancelled`, `failed`"},
      {patch(acquisition, R"("kind":"acquireImage")", R"("kind":"cancel")"),
       "unknown variant `cancel`, expected one of `acquireImage`, `photoRecScan`, `testDiskAnalyze`, "
       "`testDiskUndelete`, `cancelled`"},
      {patch(acquisition, R"("kind":"acquireImage",)", R"("kind":"acquireImage","kind":"acquireImage",)"),
       "duplicate field `kind`"},
      {patch(cancelled, R"({"kind":"cancelled"})", R"({"kind":"cancelled","imagePath":7,"x":[null]})"), ""},
      {patch(acquisition, R"(,"errorMessage":null)", ""), ""},
      {patch(acquisition, R"("pass":1,)", ""), "missing field `pass`"},
      {patch(patch(acquisition, R"("imagePath":"/srv/images/.Holvenmarsh Acquisition scan-1.img",)", ""),
             R"("pendingBytes":0,)", ""),
       "missing field `imagePath`"},
      {patch(acquisition, R"("pass":1)", R"("pass":255)"), ""},
      {patch(acquisition, R"("pass":1)", R"("pass":256)"), "invalid value: integer `256`, expected u8"},
      {patch(acquisition, R"("pass":1)", R"("pass":-1)"), "invalid value: integer `-1`, expected u8"},
      {patch(acquisition, R"("recoveredBytes":1044480)", R"("recoveredBytes":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {patch(acquisition, R"("recoveredBytes":1044480)", R"("recoveredBytes":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {patch(acquisition, R"("recoveredBytes":1044480)", R"("recoveredBytes":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {patch(acquisition, R"("pass":1,)", R"("pass":1,"extra":0,)"),
       "unknown field `extra`, expected one of `status`, `imagePath`, `mapPath`, `artifactIdentity`, "
       "`sourceFingerprint`, `sourceCapacityBytes`, `recoveredBytes`, `unreadableBytes`, `pendingBytes`, `pass`, "
       "`errorMessage`"},
      {patch(photorec, R"("processedBytes":1048576,)", ""), ""},
      {patch(photorec, R"("processedBytes":1048576)", R"("processedBytes":null)"),
       "invalid type: unit value, expected u64"},
      {patch(photorec, R"(,"diagnostics":[])", ""), "missing field `diagnostics`"},
      {patch(patch(photorec, R"("exitCode":-1,)", ""), R"("sourceSize":null,)", ""), ""},
      {patch(photorec, R"("exitCode":-1)", R"("exitCode":2147483647)"), ""},
      {patch(photorec, R"("exitCode":-1)", R"("exitCode":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {patch(analysis, R"("mediaIdentity":")", R"("more":1,"mediaIdentity":")"),
       "unknown field `more`, expected one of `canonicalPath`, `size`, `sampleSha256`, `sourceKind`, `sourceId`, "
       "`backingDeviceId`, `mediaIdentity`"},
      {patch(analysis, R"("sourceKind":"physicalDevice")", R"("sourceKind":"disk")"),
       "unknown variant `disk`, expected `logicalVolume` or `physicalDevice`"},
      {patch(acquisition, R"("kind":"success","result")", R"("kind":"success","results")"),
       "unknown field `results`, expected `result`"},
      {patch(failure, R"("kind":"failure","error")", R"("kind":"failure","result")"),
       "unknown field `result`, expected `error`"},
      {patch(acquisition, R"("terminal":{"kind":"success",)", R"("terminal":{"kind":"success","error":null,)"),
       "unknown field `error`, expected `result`"},
      {R"({"protocolVersion":6,"requestId":"r","terminal":{"kind":"success"}})", "missing field `result`"},
      {acquisition + " \t\r\n", ""},
      {acquisition + "x", "trailing characters"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text), row.refusal) << row.text;
}

// Moves both tags behind the members they describe, so the reader must hold a whole result inside
// a terminal whose own kind is not known yet.
TEST(BrokerResults, TagAfterEveryOtherMemberReadsTheSame) {
  const BrokerResultEnvelope envelope = success({fx::acquisition_result()});
  const std::string text = encode_result_frame(envelope);
  // The inner tag is taken from the front of the result, and the next step puts it back behind
  // errorMessage, the result's last member.
  std::string moved = patch(text, R"("kind":"acquireImage",)", "");
  moved = patch(moved, R"("errorMessage":null})", R"("errorMessage":null,"kind":"acquireImage"})");
  moved = patch(moved, R"({"kind":"success","result":)", R"({"result":)");
  // The text ends with three braces, for result, terminal and envelope. Inserting two characters
  // before the end lands after the result's brace and still inside the terminal.
  moved.insert(moved.size() - 2, R"(,"kind":"success")");
  auto read = decode_result_frame(moved);
  ASSERT_TRUE(read.ok()) << moved << "\n" << read.error().text();
  EXPECT_EQ(*read, envelope);
}

// The desktop shows the reader's whole message, position included.
TEST(BrokerResults, RefusalTextCarriesLineAndColumn) {
  const std::string text = encode_result_frame(success({fx::acquisition_result()}));
  auto read = decode_result_frame("\n" + patch(text, R"("pass":1)", R"("pass":256)"));
  ASSERT_FALSE(read.ok());
  // Members held while a tag was looked for are refused where the reader
  // stood once the enclosing envelope was closed: the end of the frame.
  const std::size_t column = text.size() + 2;
  // This goes through text() rather than message, since only the former carries the position.
  EXPECT_EQ(read.error().text(), "invalid value: integer `256`, expected u8 at line 2 column " + std::to_string(column));
}

}  // namespace
}  // namespace holven::protocol
