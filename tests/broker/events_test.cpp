/*
 * Tests the rules for broker events from two sides: values built in memory go through
 * validate_broker_event, and JSON text goes through the record readers. Both sides start from a
 * valid record, change one thing per table row and compare the complete refusal text, with an
 * empty string standing for accepted. Because the texts are compared in full, a changed wording,
 * field path or list of variants in the protocol code fails here. The writers are pinned against
 * literal JSON as well, and the reader tests patch text that those writers produced.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/privileged/protocol/events.h"
#include "tests/broker/fixtures.h"
#include "tests/broker/test_support.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;
using testing::patch;
using testing::refusal;
using testing::to_json;

// Returns the violation text, or an empty string for an accepted event, so accepted and refused
// rows share one comparison. The kind is checked here for all callers: a refusal by validation
// must be InvalidField. EXPECT_EQ does not stop the test, so the text still reaches the caller's
// own comparison after a wrong kind.
std::string outcome(const BrokerEvent& event) {
  auto check = validate_broker_event(event);
  if (check.ok()) return {};
  EXPECT_EQ(check.error().kind, ProtocolViolationKind::InvalidField);
  return check.error().text();
}

// Takes a new fx::status() on each call, so one row's change cannot carry over into the next. The
// callback edits that copy in place before it is wrapped in the event.
BrokerEvent status_event(const std::function<void(BrokerJobStatus&)>& change) {
  BrokerJobStatus s = fx::status();
  change(s);
  return BrokerEvent{BrokerEvent::Status{s}};
}

TEST(BrokerStatusEvents, ProgressIsWrittenWithEveryMemberInOrder) {
  // The three optional members stay unset to show that absence is written as an explicit null, not
  // by leaving the member out. The literal text also pins the member order.
  BrokerProgress progress;
  progress.processed_bytes = 7;
  progress.recovered_files = 1;
  EXPECT_EQ(to_json(progress, write_progress),
            R"({"processedBytes":7,"totalBytes":null,"recoveredFiles":1,"estimatedRemainingMs":null,"message":null})");
  EXPECT_EQ(to_json(BrokerEvent{BrokerEvent::Completed{"j", {1, 2, std::nullopt}}}, write_event),
            R"({"kind":"completed","jobId":"j","summary":{"processedBytes":1,"recoveredFiles":2,"artifact":null}})");
  EXPECT_EQ(to_json(BrokerEvent{BrokerEvent::Failed{"j", {BrokerErrorCode::Io, "m", false, "f"}}}, write_event),
            R"({"kind":"failed","jobId":"j","error":{"code":"io","message":"m","retryable":false,"field":"f"}})");
}

TEST(BrokerStatusEvents, StatusChecks) {
  struct Row {
    std::string name;
    std::function<void(BrokerJobStatus&)> change;
    std::string expected;
  };
  // Shared by the empty, the 4097-byte and the NUL rows: one message covers both ends of the range
  // and the forbidden byte.
  const std::string kMessage = "status.progress.message: must contain between 1 and 4096 bytes and no NUL";
  const std::string four_byte_char = "\xF0\x9F\x98\x80";
  std::string kilo_chars;
  // 1024 characters of four bytes each make 4096 bytes, exactly the limit, so multi-byte text is
  // accepted up to the same byte count as ASCII.
  for (int i = 0; i < 1024; ++i) kilo_chars += four_byte_char;
  // The fixture's total is 1048576, so 1048576 processed bytes pass and 1048577 are refused; with
  // no total there is nothing to compare with, and even UINT64_MAX passes. The NUL row gives the
  // length 3 explicitly, since a plain "a\0b" literal would become the valid message "a". The last
  // row shows that state and phase are not checked against each other: Cancelled with Finalizing
  // is accepted.
  const Row rows[] = {
      {"equal totals", [](auto& s) { s.progress.processed_bytes = s.progress.total_bytes.value(); }, ""},
      {"one over", [](auto& s) { s.progress.processed_bytes = s.progress.total_bytes.value() + 1; },
       "status.progress.processedBytes: processed bytes cannot exceed total bytes"},
      {"no total", [](auto& s) { s.progress.total_bytes.reset(); s.progress.processed_bytes = UINT64_MAX; }, ""},
      {"message 4096", [](auto& s) { s.progress.message = std::string(4096, 'm'); }, ""},
      {"message 4097", [](auto& s) { s.progress.message = std::string(4097, 'm'); }, kMessage},
      {"1024 four-byte characters", [&](auto& s) { s.progress.message = kilo_chars; }, ""},
      {"empty message", [](auto& s) { s.progress.message = ""; }, kMessage},
      {"absent message", [](auto& s) { s.progress.message.reset(); }, ""},
      {"NUL in message", [](auto& s) { s.progress.message = std::string("a\0b", 3); }, kMessage},
      {"job id 128", [](auto& s) { s.job_id = std::string(128, 'j'); }, ""},
      {"job id 129", [](auto& s) { s.job_id = std::string(129, 'j'); },
       "status.jobId: must contain between 1 and 128 bytes"},
      {"job id with colon", [](auto& s) { s.job_id = "scan:1"; },
       "status.jobId: contains characters outside the identifier allowlist"},
      {"any state and phase", [](auto& s) { s.state = BrokerJobState::Cancelled; s.phase = BrokerJobPhase::Finalizing; },
       ""},
  };
  for (const Row& row : rows) EXPECT_EQ(outcome(status_event(row.change)), row.expected) << row.name;
}

TEST(BrokerStatusEvents, ArtifactChecks) {
  // One text for each group of path faults. A row expects exactly one of them, so the table also
  // fixes which rule a faulty path is reported under.
  const std::string kBounded = "artifact.relativePath: must be a non-empty bounded path without control characters";
  const std::string kNormalized = "artifact.relativePath: must be a normalized slash-separated relative path";
  const std::string kRepeated = "artifact.relativePath: repeated or trailing separators are not accepted";
  const std::string kDots = "artifact.relativePath: dot and parent-directory components are not accepted";
  const std::string kDigest = "artifact.sha256Hex: must be a 32-byte SHA-256 digest encoded as hexadecimal";
  struct Row {
    std::string path;
    std::string digest;
    std::string expected;
  };
  const std::string d = fx::kDigest;
  // The path may be 4096 bytes long but not 4097. In the U+0085 row the literal is split because
  // the hex escape would otherwise take the following "b" as another digit; that control character
  // takes two bytes in UTF-8. A digest needs 64 hexadecimal digits in either case, so upper and
  // mixed case pass, while 63 digits, 65 digits, or 63 and a "g" are refused.
  const Row rows[] = {
      {"manifests/recovered.jsonl", d, ""},
      {"/abs", d, kNormalized},
      {"\\abs", d, kNormalized},
      {"a\\b", d, kNormalized},
      {"a:b", d, kNormalized},
      {"a//b", d, kRepeated},
      {"a/b/", d, kRepeated},
      {"./a", d, kDots},
      {"a/../b", d, kDots},
      {"a/..", d, kDots},
      {"a\tb", d, kBounded},
      {"a\xc2\x85" "b", d, kBounded},
      {"", d, kBounded},
      {std::string(4096, 'p'), d, ""},
      {std::string(4097, 'p'), d, kBounded},
      {"a", std::string(64, 'A'), ""},
      {"a", std::string(32, 'a') + std::string(32, 'F'), ""},
      {"a", std::string(63, 'a'), kDigest},
      {"a", std::string(65, 'a'), kDigest},
      {"a", std::string(63, 'a') + "g", kDigest},
  };
  for (const Row& row : rows) {
    // Kind and size keep their valid fixture values, so a refusal can only come from the path or
    // the digest of the row.
    BrokerArtifactDto artifact = fx::artifact();
    artifact.relative_path = row.path;
    artifact.sha256_hex = row.digest;
    EXPECT_EQ(outcome(BrokerEvent{BrokerEvent::ArtifactReady{"scan-1", artifact}}), row.expected) << row.path;
    // Inside a completion summary the field path is the same, with nothing in front.
    EXPECT_EQ(outcome(BrokerEvent{BrokerEvent::Completed{"scan-1", {0, 0, artifact}}}), row.expected) << row.path;
  }
  // The job id of a completed event is reported under "event.jobId", whereas a status event
  // reports its own under "status.jobId".
  EXPECT_EQ(outcome(BrokerEvent{BrokerEvent::Completed{"scan:1", {0, 0, std::nullopt}}}),
            "event.jobId: contains characters outside the identifier allowlist");
}

TEST(BrokerStatusEvents, FailedEventChecks) {
  struct Row {
    std::string message;
    std::optional<std::string> field;
    std::string expected;
  };
  const std::string kName = "error.field: contains an invalid protocol field name";
  // A field name may hold dots and bracketed indexes and be up to 256 bytes long. An absent field
  // is accepted but an empty one is not, so a caller without a field must leave the optional
  // unset.
  const Row rows[] = {
      {"Source gone", "operation.job.workspaceIdentity.volumeUuid", ""},
      {"Source gone", "operation.formatSelection.formatIds[3]", ""},
      {"Source gone", std::nullopt, ""},
      {"Source gone", "", kName},
      {"Source gone", std::string(257, 'f'), kName},
      {"Source gone", std::string(256, 'f'), ""},
      {"Source gone", "a-b", kName},
      {"Source gone", "a/b", kName},
      {"Source gone", "a b", kName},
      {"", std::nullopt, "error.message: must contain between 1 and 4096 bytes and no NUL"},
      {std::string(4097, 'm'), std::nullopt, "error.message: must contain between 1 and 4096 bytes and no NUL"},
  };
  for (const Row& row : rows) {
    // The code and the retryable flag are the same in each row; only the message and the field
    // decide the result.
    BrokerErrorDto error{BrokerErrorCode::SourceUnavailable, row.message, true, row.field};
    // The field labels a failure, with "-" printed for rows that have none.
    EXPECT_EQ(outcome(BrokerEvent{BrokerEvent::Failed{"scan-1", error}}), row.expected) << row.field.value_or("-");
  }
}

TEST(BrokerStatusEvents, ReaderRefusals) {
  const std::string status = to_json(BrokerEvent{BrokerEvent::Status{fx::status()}}, write_event);
  struct Row {
    std::string text;
    std::string refusal;
  };
  // Builds the same object with its tag at the end: the leading kind member is cut out, the
  // closing brace dropped, and the tag appended with a new brace. The reader must therefore cope
  // with members that arrive before it knows the variant.
  std::string kind_last = patch(status, R"("kind":"status",)", "");
  kind_last.pop_back();
  kind_last += R"(,"kind":"status"})";
  // A nullable member such as totalBytes may be null or missing, but processedBytes must be
  // present and must be a number. Variant names are case-sensitive, and a repeated member is
  // refused rather than the last one winning.
  const Row rows[] = {
      {kind_last, ""},
      {patch(status, R"("kind":"status",)", ""), "missing field `kind`"},
      {patch(status, R"("kind":"status")", R"("kind":"Status")"),
       "unknown variant `Status`, expected one of `status`, `artifactReady`, `completed`, `failed`"},
      {patch(status, R"("kind":"status",)", R"("kind":"status","extra":1,)"), "unknown field `extra`, expected `status`"},
      {patch(status, R"("state":"running")", R"("state":"paused")"),
       "unknown variant `paused`, expected one of `pending`, `running`, `cancelling`, `cancelled`, `completed`, "
       "`failed`"},
      {patch(status, R"("state":"running")", R"("state":1)"), "invalid type: integer `1`, expected string or map"},
      {patch(status, R"("totalBytes":1048576)", R"("totalBytes":null)"), ""},
      {patch(status, R"("totalBytes":1048576,)", ""), ""},
      {patch(status, R"("processedBytes":4096,)", ""), "missing field `processedBytes`"},
      {patch(status, R"("processedBytes":4096)", R"("processedBytes":null)"), "invalid type: unit value, expected u64"},
      {patch(status, R"("recoveredFiles":0)", R"("recoveredFiles":0.5)"),
       "invalid type: floating point `0.5`, expected u64"},
      {patch(status, R"("recoveredFiles":0)", R"("recoveredFiles":0,"recoveredFiles":1)"),
       "duplicate field `recoveredFiles`"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text, read_event), row.refusal) << row.text;
  // The table only shows that the text with the tag last is accepted; this shows that it also
  // gives the same value as the usual order.
  auto read = read_whole_text(kind_last, read_event);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, (BrokerEvent{BrokerEvent::Status{fx::status()}}));
}

TEST(BrokerStatusEvents, ErrorRecordReader) {
  const BrokerErrorDto error{BrokerErrorCode::UnsafeDestination, "Choose another folder", false, std::nullopt};
  const std::string text = to_json(error, write_broker_error);
  EXPECT_EQ(text, R"({"code":"unsafeDestination","message":"Choose another folder","retryable":false,"field":null})");
  struct Row {
    std::string text;
    std::string refusal;
  };
  // Leaving out field is accepted like null, but retryable has no default and must be written.
  const Row rows[] = {
      {text, ""},
      {patch(text, R"(,"field":null)", ""), ""},
      {patch(text, R"("code":"unsafeDestination")", R"("code":"unsafe")"),
       "unknown variant `unsafe`, expected one of `invalidRequest`, `unsupportedProtocol`, `unauthorized`, "
       "`expiredRequest`, `approvalRequired`, `sourceUnavailable`, `locked`, `unsupportedSource`, `noMedia`, "
       "`volumeUnavailable`, `sourceChanged`, `unsafeDestination`, `permissionDenied`, `engineUnavailable`, `busy`, "
       "`cancelled`, `io`, `internal`"},
      {patch(text, R"("retryable":false,)", ""), "missing field `retryable`"},
      {patch(text, R"("field":null)", R"("field":null,"hint":"x")"),
       "unknown field `hint`, expected one of `code`, `message`, `retryable`, `field`"},
  };
  for (const Row& row : rows) EXPECT_EQ(refusal(row.text, read_broker_error), row.refusal) << row.text;
}

}  // namespace
}  // namespace holven::protocol
