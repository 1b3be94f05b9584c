/*
 * Encodes envelopes to frame bytes and decodes them again, reporting each refusal as a
 * ProtocolViolation. Both encoders end in finish_encoding and the three decoders begin with
 * parse_frame, so requests and events share one size limit and one set of parse errors. The
 * decoders differ in the checks they run on the parsed envelope.
 */
#include "app/privileged/protocol/frames.h"

#include "app/privileged/protocol/json_text.h"
#include "app/privileged/protocol/validation.h"

namespace holven::protocol {
namespace {

ProtocolViolation too_large() {
  return ProtocolViolation::of(ProtocolViolationKind::FrameTooLarge, std::nullopt,
                               "protocol frames cannot exceed " + std::to_string(kMaxProtocolFrameBytes) + " bytes");
}

// Text validity is tested before size, so a frame that fails both is reported as malformed. A text
// exactly at the limit passes, as it does in parse_frame.
Result<std::string, ProtocolViolation> finish_encoding(RecordOut& out) {
  if (!out.all_text_valid()) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::MalformedFrame, std::nullopt,
                                     "the protocol value could not be encoded as JSON"));
  }
  if (out.text().size() > kMaxProtocolFrameBytes) return Err(too_large());
  return out.take();
}

// The size and emptiness steps, then the envelope by the record rules.
template <class Envelope>
Result<Envelope, ProtocolViolation> parse_frame(std::string_view bytes,
                                                Result<Envelope, json::JsonError> (*read)(json::Deserializer&)) {
  if (bytes.size() > kMaxProtocolFrameBytes) return Err(too_large());
  if (bytes.empty()) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::MalformedFrame, std::nullopt,
                                     "the JSON protocol frame is empty"));
  }
  auto malformed = [](const json::JsonError& e) {
    return Err(ProtocolViolation::of(ProtocolViolationKind::MalformedFrame, std::nullopt,
                                     "the JSON protocol frame is invalid at line " + std::to_string(e.line) +
                                         ", column " + std::to_string(e.column)));
  };
  // The envelope is an object; the array form the record readers also know
  // is no frame.
  json::TextReader probe(bytes);
  // The probe only looks at the first character after blanks, so "  [6]" is refused at the
  // bracket. The real read starts again from the first byte and does not depend on how far the
  // probe moved.
  if (probe.skip_whitespace() != '{') return malformed(probe.peek_error(json::SyntaxError::ExpectedSomeValue));
  auto envelope = read_whole_text(bytes, read);
  if (!envelope.ok()) return malformed(envelope.error());
  return std::move(envelope).value();
}

}  // namespace

Result<std::string, ProtocolViolation> encode_request_frame(const BrokerRequestEnvelope& envelope) {
  RecordOut out;
  write_request_envelope(out, envelope);
  return finish_encoding(out);
}

Result<BrokerRequestEnvelope, ProtocolViolation> decode_request_frame(std::string_view bytes, std::uint64_t now_ms) {
  HOLVEN_TRY_ASSIGN(BrokerRequestEnvelope envelope, parse_frame(bytes, read_request_envelope));
  // The time comes from the caller, so the same bytes can pass at one moment and be refused at a
  // later one.
  HOLVEN_TRY(validate_request_envelope(envelope, now_ms));
  return envelope;
}

Result<BrokerRequestEnvelope, ProtocolViolation> decode_spent_request_frame(std::string_view bytes) {
  HOLVEN_TRY_ASSIGN(BrokerRequestEnvelope envelope, parse_frame(bytes, read_request_envelope));
  // The version is the only value checked here; callers must not treat the other fields as
  // validated.
  if (envelope.protocol_version != kBrokerProtocolVersion) return Err(unsupported_version(envelope.protocol_version));
  return envelope;
}

Result<std::string, ProtocolViolation> encode_event_frame(const BrokerEventEnvelope& envelope) {
  RecordOut out;
  write_event_envelope(out, envelope);
  return finish_encoding(out);
}

Result<BrokerEventEnvelope, ProtocolViolation> decode_event_frame(std::string_view bytes) {
  HOLVEN_TRY_ASSIGN(BrokerEventEnvelope envelope, parse_frame(bytes, read_event_envelope));
  // Tested before the id and the event, so a foreign version is named as the cause even if those
  // would fail too. The record rules have already run, so a frame with an unknown key is malformed
  // whatever its version.
  if (envelope.protocol_version != kBrokerProtocolVersion) return Err(unsupported_version(envelope.protocol_version));
  HOLVEN_TRY(validate_protocol_identifier(envelope.request_id, kProtocolIdentifierBytes, false, "requestId"));
  HOLVEN_TRY(validate_broker_event(envelope.event));
  return envelope;
}

}  // namespace holven::protocol
