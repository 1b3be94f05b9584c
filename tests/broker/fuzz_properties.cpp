/*
 * Holds the properties that any input must keep, whatever its bytes: each check returns an empty
 * string when they hold, or a description of the first one broken. The request and event checks
 * share check_frame, which tests the size rule, the form of a refusal and the round trip of an
 * accepted value. Result frames have their own version of this, and check_text_rules feeds the
 * same bytes to the single-field validators, then tests again with simpler code what they
 * accepted.
 */
#include "tests/broker/fuzz_properties.h"

#include "app/privileged/protocol/events.h"
#include "app/privileged/protocol/frames.h"
#include "app/privileged/protocol/results.h"
#include "app/privileged/protocol/validation.h"

namespace holven::protocol::fuzzing {
namespace {

// Rebuilds the text from its parts. A field that is set but empty counts as broken, since its text
// would begin with a bare colon.
std::string check_text_form(const ProtocolViolation& v) {
  if (v.message.empty()) return "a violation without a message";
  if (v.field && v.field->empty()) return "an empty field path";
  const std::string expected = v.field ? *v.field + ": " + v.message : v.message;
  if (v.text() != expected) return "text form \"" + v.text() + "\" is not \"" + expected + "\"";
  return {};
}

// Shared by both frame kinds: size rule, text form, and the round trip of
// what was accepted.
template <class Envelope, class Decode, class Encode>
std::string check_frame(std::string_view bytes, Decode decode, Encode encode) {
  // Decoding comes before the size test so that the decoder itself has to refuse an oversized
  // frame with the right kind.
  auto decoded = decode(bytes);
  if (bytes.size() > kMaxProtocolFrameBytes) {
    if (decoded.ok() || decoded.error().kind != ProtocolViolationKind::FrameTooLarge) {
      return "an oversized frame was not refused as too large";
    }
  }
  if (!decoded.ok()) return check_text_form(decoded.error());
  // The input may be laid out in another way than the encoder writes, with extra blanks for
  // example, so the first encoding is not compared with it. Instead the encoded form must decode
  // to an equal value and then encode to the same bytes again.
  auto first = encode(*decoded);
  if (!first.ok()) return "an accepted frame does not encode: " + first.error().text();
  auto again = decode(*first);
  if (!again.ok()) return "a re-encoded frame does not decode: " + again.error().text();
  if (!(*again == *decoded)) return "a re-encoded frame decodes to another value";
  auto second = encode(*again);
  if (!second.ok() || *second != *first) return "encoding is not stable";
  return {};
}

}  // namespace

std::string check_request_frame(std::string_view bytes) {
  // The fixed clock makes the outcome depend on the bytes alone, so an input that failed once
  // fails again.
  return check_frame<BrokerRequestEnvelope>(
      bytes, [](std::string_view b) { return decode_request_frame(b, kFuzzNowMs); },
      [](const BrokerRequestEnvelope& e) { return encode_request_frame(e); });
}

std::string check_event_frame(std::string_view bytes) {
  return check_frame<BrokerEventEnvelope>(
      bytes, [](std::string_view b) { return decode_event_frame(b); },
      [](const BrokerEventEnvelope& e) { return encode_event_frame(e); });
}

std::string check_result_frame(std::string_view bytes) {
  auto decoded = decode_result_frame(bytes);
  if (!decoded.ok()) {
    if (decoded.error().message.empty()) return "a refusal without a message";
    // A result refusal must carry its position, which is not asked of the other two frame kinds.
    if (decoded.error().text().find(" at line ") == std::string::npos) return "a refusal without its position";
    return {};
  }
  const std::string first = encode_result_frame(*decoded);
  auto again = decode_result_frame(first);
  if (!again.ok()) return "a re-encoded result does not decode: " + again.error().text();
  if (!(*again == *decoded)) return "a re-encoded result decodes to another value";
  if (encode_result_frame(*again) != first) return "result encoding is not stable";
  return {};
}

std::string check_text_rules(std::string_view bytes) {
  // The order matters: checks[0] and checks[1] are looked up by index further down. The artifact
  // takes the input as both path and digest.
  const Check checks[] = {
      validate_broker_path(bytes, "operation.destinationRoot"),
      validate_protocol_identifier(bytes, 128, false, "requestId"),
      validate_protocol_identifier(bytes, 64, true, "f"),
      validate_inventory_id(bytes, "operation.job.sourceId"),
      validate_lowercase_digest(bytes, "operation.sourceFingerprint"),
      validate_canonical_uuid(bytes, "operation.job.sourceIdentity.volumeUuid"),
      validate_broker_artifact(BrokerArtifactDto{BrokerArtifactKind::RecoveryManifest, std::string(bytes), 0,
                                                 std::string(bytes)}),
  };
  for (const Check& check : checks) {
    if (!check.ok()) {
      std::string broken = check_text_form(check.error());
      if (!broken.empty()) return broken;
    }
  }
  // What the path rule accepts is bounded, free of controls, and has no
  // empty, "." or ".." piece in its own separator.
  if (checks[0].ok()) {
    if (bytes.empty() || bytes.size() > 4096 || has_control_character(bytes)) return "an unbounded path was accepted";
    const char separator = bytes.front() == '/' ? '/' : '\\';
    // Removes the root before splitting, as it would otherwise give an empty first piece. For
    // "C:\a\b" the ":\" is found at 1, so the rest starts at 3 and splits into "a" and "b".
    std::string_view rest = bytes.front() == '/' ? bytes.substr(1) : bytes.substr(bytes.find(":\\") + 2);
    for (std::string_view piece : split_at(rest, separator)) {
      if (piece.empty() || piece == "." || piece == "..") return "a path with an empty or dot piece was accepted";
    }
  }
  // The colon is missing from this list because checks[1] ran with false as its third argument.
  if (checks[1].ok() && bytes.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") !=
                            std::string_view::npos) {
    return "an identifier outside the allowlist was accepted";
  }
  (void)has_reserved_device_name(bytes);
  return {};
}

}  // namespace holven::protocol::fuzzing
