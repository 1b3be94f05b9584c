/*
 * Exercises the frame encoders and decoders on whole messages, checking both the text and the kind
 * of each violation. Decoding faults are taken by stage: the raw length, then the JSON and its
 * record shape, which are reported only as a line and column, then the protocol version and the
 * field rules. Encoding must refuse frames that are too large or hold text that is not UTF-8, and
 * accepted values must survive a round trip. Requests are decoded at the fixed time fx::kNow.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/privileged/protocol/frames.h"
#include "tests/broker/fixtures.h"
#include "tests/broker/test_support.h"

namespace holven::protocol {
namespace {

namespace fx = fixtures;
using testing::patch;

// Both helpers dereference the result unchecked, so the default fixtures must always encode. The
// position checks below also rely on the encoded text being a single line.
std::string request_text() { return *encode_request_frame(fx::request()); }
std::string event_text() { return *encode_event_frame(fx::event()); }

// The kind means something only beside a non-empty text; a decoded frame leaves it at the default,
// so callers compare it for refusals only.
struct Outcome {
  std::string text;  // "" when decoded
  ProtocolViolationKind kind = ProtocolViolationKind::InvalidField;
};

Outcome decode_request(std::string_view bytes) {
  auto r = decode_request_frame(bytes, fx::kNow);
  if (r.ok()) return {};
  return {r.error().text(), r.error().kind};
}

Outcome decode_event(std::string_view bytes) {
  auto r = decode_event_frame(bytes);
  if (r.ok()) return {};
  return {r.error().text(), r.error().kind};
}

constexpr auto kMalformed = ProtocolViolationKind::MalformedFrame;

std::string invalid_at(int line, int column) {
  return "the JSON protocol frame is invalid at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The same byte-level faults refused the same way by both decoders.
TEST(BrokerFrames, ByteLevelFaultsOfEitherFrame) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string expected;  // "" decodes
    ProtocolViolationKind kind = kMalformed;
  };
  for (const std::string& valid : {request_text(), event_text()}) {
    // The arrays are never closed, so this input is both too deep and cut short.
    const std::string nested = "{\"requestId\":" + std::string(129, '[');
    // Blanks, tabs and line ends around the object are accepted; anything else after it is
    // reported one column past its end, at valid.size() + 1. Input of blanks alone is reported at
    // its last column, here 3, and not as empty. The oversized row holds no JSON at all yet must
    // give FrameTooLarge, which shows that the length is tested first.
    const Row rows[] = {
        {"empty", "", "the JSON protocol frame is empty"},
        {"blanks only", "   ", invalid_at(1, 3)},
        {"line feed after", valid + "\n", ""},
        {"blanks and tabs after", valid + " \t\r\n", ""},
        {"blanks before", "\n  " + valid, ""},
        {"trailing comma", valid + ",", invalid_at(1, static_cast<int>(valid.size()) + 1)},
        {"second object", valid + valid, invalid_at(1, static_cast<int>(valid.size()) + 1)},
        {"byte-order mark", "\xEF\xBB\xBF" + valid, invalid_at(1, 1)},
        {"top-level array", "[" + valid + "]", invalid_at(1, 1)},
        {"top-level array of blanks", " []", invalid_at(1, 2)},
        {"over the limit, not JSON", std::string(kMaxProtocolFrameBytes + 1, 'x'),
         "protocol frames cannot exceed 1048576 bytes", ProtocolViolationKind::FrameTooLarge},
    };
    // Refused as malformed at the reader's position.
    const std::string tag = valid.find("\"operation\"") != std::string::npos ? R"("kind":"acquireImage")"
                                                                              : R"("kind":"status")";
    // The extra member goes directly after the kind tag, inside the operation or event object.
    // With 129 nested arrays the depth limit must stop the reader; with 120 the value is still
    // within the limit, so the fault that comes out is the unknown name.
    const std::string deep = patch(valid, tag, tag + ",\"deep\":" + std::string(129, '[') + std::string(129, ']'));
    const std::string shallow = patch(valid, tag, tag + ",\"deep\":" + std::string(120, '[') + std::string(120, ']'));
    // Calls the record readers directly, because the frame decoders replace the reader's reason
    // with a bare position and the two cases would look alike. Only a request contains
    // "operation", which is how the loop tells the two frames apart.
    auto reading = [&](const std::string& text) {
      return valid.find("\"operation\"") != std::string::npos ? testing::refusal(text, read_request_envelope)
                                                                : testing::refusal(text, read_event_envelope);
    };
    EXPECT_EQ(reading(deep).find("recursion limit exceeded"), 0u) << reading(deep);
    EXPECT_EQ(reading(shallow).find("unknown field `deep`"), 0u) << reading(shallow);
    // The invalid byte sits inside a member name. For these three inputs only the line is pinned
    // and the column is left open.
    for (const std::string& bytes : {patch(valid, "\"requestId\"", "\"request\xff\""), nested, deep}) {
      const bool is_request = valid.find("\"operation\"") != std::string::npos;
      Outcome got = is_request ? decode_request(bytes) : decode_event(bytes);
      EXPECT_TRUE(got.text.starts_with("the JSON protocol frame is invalid at line 1, column ")) << got.text;
      EXPECT_EQ(got.kind, kMalformed);
    }
    for (const Row& row : rows) {
      const bool is_request = valid.find("\"operation\"") != std::string::npos;
      Outcome got = is_request ? decode_request(row.bytes) : decode_event(row.bytes);
      EXPECT_EQ(got.text, row.expected) << row.name;
      if (!row.expected.empty()) {
        EXPECT_EQ(got.kind, row.kind) << row.name;
      }
    }
  }
}

// A frame of exactly the limit passes the size step and is then parsed; one
// byte more is refused before any parsing.
TEST(BrokerFrames, SizeLimitIsTestedOnTheRawLength) {
  for (bool request : {true, false}) {
    std::string frame = request ? request_text() : event_text();
    // Trailing blanks are allowed after the object, so padding brings the frame to exactly 1048576
    // bytes without changing its meaning.
    frame += std::string(kMaxProtocolFrameBytes - frame.size(), ' ');
    ASSERT_EQ(frame.size(), kMaxProtocolFrameBytes);
    EXPECT_EQ((request ? decode_request(frame) : decode_event(frame)).text, "");
    // One more blank would be harmless to the parser, so only the length can cause this refusal.
    frame += ' ';
    Outcome over = request ? decode_request(frame) : decode_event(frame);
    EXPECT_EQ(over.text, "protocol frames cannot exceed 1048576 bytes");
    EXPECT_EQ(over.kind, ProtocolViolationKind::FrameTooLarge);
  }
}

TEST(BrokerFrames, RequestRecordFaultsKeepOnlyThePosition) {
  const std::string valid = request_text();
  // The versions 70000 and -1 are refused here as malformed, while 5 and 7 in the next test are
  // read and then refused as unsupported: the number must first be one the record can hold. The
  // last row shows that resume has to be written even when it is false.
  const std::string rows[] = {
      patch(valid, R"("tokenHex":")", R"("other":"x","tokenHex":")"),
      patch(valid, R"("protocolVersion":6,)", R"("protocolVersion":6,"extra":true,)"),
      patch(valid, R"("protocolVersion":6)", R"("protocolVersion":70000)"),
      patch(valid, R"("protocolVersion":6)", R"("protocolVersion":-1)"),
      patch(valid, R"("kind":"acquireImage")", R"("kind":"AcquireImage")"),
      patch(valid, R"("resume":false,)", ""),
  };
  for (const std::string& row : rows) {
    Outcome got = decode_request(row);
    EXPECT_TRUE(got.text.starts_with("the JSON protocol frame is invalid at line 1, column ")) << got.text;
    // The reader's own reasons, such as "unknown field" or "missing field", must not get through:
    // the frame text gives the position and nothing about the content.
    EXPECT_EQ(got.text.find("field"), std::string::npos) << got.text;
    EXPECT_EQ(got.kind, kMalformed);
  }
}

TEST(BrokerFrames, VersionAndValidationOfDecodedFrames) {
  struct Row {
    std::string bytes;
    std::string expected;
    ProtocolViolationKind kind;
  };
  const std::string request = request_text();
  const std::string event = event_text();
  // The versions on both sides of 6 are refused, so an older peer is turned away just like a newer
  // one. The last row moves the expiry from kNow + 60000 to kNow itself and decodes at kNow: a
  // request is already expired at the very millisecond of its expiry.
  const Row request_rows[] = {
      {patch(request, R"("protocolVersion":6)", R"("protocolVersion":5)"),
       "protocolVersion: unsupported privileged-broker protocol version 5; expected 6",
       ProtocolViolationKind::UnsupportedVersion},
      {patch(request, R"("protocolVersion":6)", R"("protocolVersion":7)"),
       "protocolVersion: unsupported privileged-broker protocol version 7; expected 6",
       ProtocolViolationKind::UnsupportedVersion},
      {patch(request, std::to_string(fx::kNow + 60'000), std::to_string(fx::kNow)),
       "expiresAtUnixMs: the privileged request has expired", ProtocolViolationKind::RequestExpired},
  };
  for (const Row& row : request_rows) {
    Outcome got = decode_request(row.bytes);
    EXPECT_EQ(got.text, row.expected);
    EXPECT_EQ(got.kind, row.kind) << row.expected;
  }
  // Event faults come out with the validator's field path in front. The last row sets 1048577
  // processed bytes against the fixture's total of 1048576, one too many.
  const Row event_rows[] = {
      // The version fault wins over a bad request id.
      {patch(patch(event, R"("protocolVersion":6)", R"("protocolVersion":7)"), fx::kRequestId, "bad:id"),
       "protocolVersion: unsupported privileged-broker protocol version 7; expected 6",
       ProtocolViolationKind::UnsupportedVersion},
      {patch(event, fx::kRequestId, "bad:id"), "requestId: contains characters outside the identifier allowlist",
       ProtocolViolationKind::InvalidField},
      {patch(event, fx::kRequestId, std::string(129, 'r')), "requestId: must contain between 1 and 128 bytes",
       ProtocolViolationKind::InvalidField},
      {patch(event, R"("processedBytes":4096)", R"("processedBytes":1048577)"),
       "status.progress.processedBytes: processed bytes cannot exceed total bytes", ProtocolViolationKind::InvalidField},
  };
  for (const Row& row : event_rows) {
    Outcome got = decode_event(row.bytes);
    EXPECT_EQ(got.text, row.expected);
    EXPECT_EQ(got.kind, row.kind) << row.expected;
  }
}

// Writing then reading every valid frame gives the same value, and encoding
// it again the same bytes (the desktop's change detection relies on it).
TEST(BrokerFrames, EncodedFramesDecodeToEqualValuesAndReencodeToTheSameBytes) {
  // Covers three kinds of operation, and sources both with a volume UUID and without one.
  const BrokerRequestEnvelope requests[] = {
      fx::request(),
      fx::request(BrokerOperation{fx::undelete()}),
      fx::request(BrokerOperation{fx::photorec(BrokerSourceKind::PhysicalDevice, BrokerScanScope::WholeMedia)}),
  };
  for (const BrokerRequestEnvelope& envelope : requests) {
    auto bytes = encode_request_frame(envelope);
    // ASSERT is needed here and below because the results are dereferenced next.
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    auto decoded = decode_request_frame(*bytes, fx::kNow);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ(*decoded, envelope);
    EXPECT_EQ(*encode_request_frame(*decoded), *bytes);
  }
  // Covers each kind of event, with the completion summary both with and without its artifact, so
  // the null form makes the round trip too.
  const BrokerEventEnvelope events[] = {
      fx::event(),
      fx::event(BrokerEvent{BrokerEvent::ArtifactReady{"scan-1", fx::artifact()}}),
      fx::event(BrokerEvent{BrokerEvent::Completed{"scan-1", {10, 2, std::nullopt}}}),
      fx::event(BrokerEvent{BrokerEvent::Completed{"scan-1", {10, 2, fx::artifact()}}}),
      fx::event(BrokerEvent{BrokerEvent::Failed{"scan-1", {BrokerErrorCode::Busy, "Try later", true, std::nullopt}}}),
  };
  for (const BrokerEventEnvelope& envelope : events) {
    auto bytes = encode_event_frame(envelope);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    auto decoded = decode_event_frame(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text() << "\n" << *bytes;
    EXPECT_EQ(*decoded, envelope);
    EXPECT_EQ(*encode_event_frame(*decoded), *bytes);
  }
}

TEST(BrokerFrames, EncoderRefusesOversizedFramesWithoutTruncating) {
  BrokerEventEnvelope envelope = fx::event();
  // The message alone fills the limit, and the JSON around it takes the frame over. It also breaks
  // the 4096-byte message rule, but the encoder must answer with the frame size.
  std::get<BrokerEvent::Status>(envelope.event.value).status.progress.message = std::string(kMaxProtocolFrameBytes, 'm');
  auto bytes = encode_event_frame(envelope);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text(), "protocol frames cannot exceed 1048576 bytes");
  EXPECT_EQ(bytes.error().kind, ProtocolViolationKind::FrameTooLarge);

  BrokerOperation::PhotoRecScan scan = fx::photorec(BrokerSourceKind::LogicalVolume, BrokerScanScope::WholeVolume);
  // 20000 names of 60 bytes are 1200000 bytes even before quotes and commas, well over 1048576.
  // Here many small values add up to the excess instead of one long text.
  scan.format_selection.value = PhotoRecFormatSelection::Explicit{std::vector<std::string>(20'000, std::string(60, 'f'))};
  auto request = encode_request_frame(fx::request(BrokerOperation{scan}));
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().kind, ProtocolViolationKind::FrameTooLarge);
}

// A path that is not UTF-8 would be written with U+FFFD in place of its bad
// bytes and so reach the broker as another path than the one validated:
// both encoders refuse any such text instead.
TEST(BrokerFrames, EncodersRefuseTextsThatAreNotUtf8) {
  // The byte E9 opens a three-byte sequence in UTF-8 but nothing follows it. Each request below
  // has one bad text in a different place: two roots, a nested identity path, the token and an
  // entry of the format list. An encoder that checked only the top-level paths would fail some of
  // them.
  const std::string kNotUtf8 = "/srv/caf\xe9";
  BrokerOperation::AcquireImage workspace = fx::acquire();
  workspace.job.workspace_root = kNotUtf8;
  BrokerOperation::AcquireImage destination = fx::acquire();
  destination.destination_root = kNotUtf8;
  BrokerOperation::AcquireImage snapshot = fx::acquire();
  snapshot.destination_identity->canonical_path = kNotUtf8;
  BrokerRequestEnvelope token = fx::request();
  // A lone continuation byte after an otherwise valid token.
  token.auth.token_hex += "\x80";
  BrokerOperation::PhotoRecScan formats = fx::photorec(BrokerSourceKind::LogicalVolume, BrokerScanScope::WholeVolume);
  // FF cannot occur anywhere in UTF-8; it sits in the second entry, so checking the first one is
  // not enough.
  formats.format_selection.value = PhotoRecFormatSelection::Explicit{{"jpg", "p\xffng"}};
  const BrokerRequestEnvelope requests[] = {
      fx::request(BrokerOperation{workspace}),
      fx::request(BrokerOperation{destination}),
      fx::request(BrokerOperation{snapshot}),
      token,
      fx::request(BrokerOperation{formats}),
  };
  for (const BrokerRequestEnvelope& envelope : requests) {
    auto bytes = encode_request_frame(envelope);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().text(), "the protocol value could not be encoded as JSON");
    EXPECT_EQ(bytes.error().kind, kMalformed);
  }
  BrokerEventEnvelope event = fx::event();
  // C3 announces a second byte, but the text ends there, so the fault shows only at the end of the
  // string.
  std::get<BrokerEvent::Status>(event.event.value).status.progress.message = "half a character \xc3";
  auto bytes = encode_event_frame(event);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().text(), "the protocol value could not be encoded as JSON");
  // Valid UTF-8 beyond ASCII is written as it is.
  BrokerOperation::AcquireImage accented = fx::acquire();
  accented.destination_root = "/srv/caf\xc3\xa9";
  auto accented_bytes = encode_request_frame(fx::request(BrokerOperation{accented}));
  ASSERT_TRUE(accented_bytes.ok());
  EXPECT_NE(accented_bytes->find("/srv/caf\xc3\xa9"), std::string::npos);
}

TEST(BrokerFrames, ViolationTextForms) {
  // Without a field the text is the message alone; with one, the field path and a colon come
  // first.
  EXPECT_EQ((ProtocolViolation{"the JSON protocol frame is empty", std::nullopt, kMalformed}.text()),
            "the JSON protocol frame is empty");
  EXPECT_EQ(ProtocolViolation::invalid_field("auth.tokenHex", "the authorization token cannot be a repeated "
                                                              "placeholder value")
                .text(),
            "auth.tokenHex: the authorization token cannot be a repeated placeholder value");
}

}  // namespace
}  // namespace holven::protocol
