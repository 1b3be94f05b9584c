// The request and status frames: one compact JSON envelope filling the whole
// file, at most kMaxProtocolFrameBytes long. Pure functions; they read no
// file, clock or global state.
//
// Decoding, first failing step wins: the raw length (FrameTooLarge, before
// any parsing); an empty frame; the JSON and record rules (MalformedFrame
// with only the line and column of the fault; a line feed or blanks may
// follow the envelope, nothing else); then the request's validation at the
// given time, or the status frame's version, request id and event checks.
//
// Encoding refuses, as MalformedFrame "the protocol value could not be
// encoded as JSON", an envelope with a text that is not valid UTF-8 (it
// would otherwise reach the other side as a different text), and an
// encoding above the limit as FrameTooLarge; it never truncates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/privileged/protocol/events.h"
#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/violation.h"
#include "base/result.h"

namespace holven::protocol {

Result<std::string, ProtocolViolation> encode_request_frame(const BrokerRequestEnvelope& envelope);
Result<BrokerRequestEnvelope, ProtocolViolation> decode_request_frame(std::string_view bytes, std::uint64_t now_ms);
// A request read back after its run, only to learn which job it was for: the
// record rules and the version, not the validation at a time (it expired).
Result<BrokerRequestEnvelope, ProtocolViolation> decode_spent_request_frame(std::string_view bytes);

Result<std::string, ProtocolViolation> encode_event_frame(const BrokerEventEnvelope& envelope);
Result<BrokerEventEnvelope, ProtocolViolation> decode_event_frame(std::string_view bytes);

}  // namespace holven::protocol
