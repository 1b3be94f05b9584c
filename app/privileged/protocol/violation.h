// ProtocolViolation: the failure value of every frame operation and every
// check of the broker protocol. Its text form is "<field path>: <message>",
// or the bare message for a fault of the frame as a whole; callers show that
// text and keep the kind only for themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace holven::protocol {

inline constexpr std::uint16_t kBrokerProtocolVersion = 6;
// The largest request or status frame; a frame of exactly this size is valid.
inline constexpr std::size_t kMaxProtocolFrameBytes = 1048576;
// The largest result frame (enforced by the broker's writer and the
// desktop's reader of "result.json").
inline constexpr std::size_t kMaxResultFrameBytes = 8388608;

enum class ProtocolViolationKind : std::uint8_t {
  FrameTooLarge,
  MalformedFrame,
  UnsupportedVersion,
  RequestExpired,
  ExpiryTooFar,
  InvalidField,
  TooManyItems,
};

struct ProtocolViolation {
  std::string message;
  std::optional<std::string> field;
  ProtocolViolationKind kind = ProtocolViolationKind::InvalidField;

  std::string text() const { return field ? *field + ": " + message : message; }

  bool operator==(const ProtocolViolation&) const = default;

  static ProtocolViolation invalid_field(std::string_view field_path, std::string message) {
    return {std::move(message), std::string(field_path), ProtocolViolationKind::InvalidField};
  }
  static ProtocolViolation of(ProtocolViolationKind kind, std::optional<std::string> field_path, std::string message) {
    return {std::move(message), std::move(field_path), kind};
  }
};

}  // namespace holven::protocol
