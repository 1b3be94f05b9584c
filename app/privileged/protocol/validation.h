// The checks a broker request must pass before the desktop writes it and
// after the broker decodes it: identifiers, the token's form, the expiry
// window, digests, UUIDs, path texts, capacities and the consistency of the
// operation's options. Pure functions of their arguments: no clock, file or
// device is touched (the directories on disk are checked in
// authorization.h). Each returns the first violation in a fixed order.
//
// Paths are checked as text in both forms a request may carry: an absolute
// POSIX path, or a drive-letter Windows path (optionally behind the verbatim
// prefix \\?\), whatever the platform the check runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/violation.h"
#include "base/result.h"

namespace holven::protocol {

// Longest time a request may lie ahead of the instant it is checked at.
inline constexpr std::uint64_t kMaxRequestLifetimeMs = 1800000;
// Longest id of a request, job, analysis or candidate.
inline constexpr std::size_t kProtocolIdentifierBytes = 128;

using Check = Result<void, ProtocolViolation>;

// 1 to `max_bytes` bytes of ASCII letters, digits, '-', '.', '_' (and ':'
// when allowed), beginning and ending with a letter or digit, without "..".
Check validate_protocol_identifier(std::string_view text, std::size_t max_bytes, bool allow_colon,
                                   std::string_view field);
// An opaque inventory id: the identifier rule (160 bytes, ':' allowed), then
// the prefix "macos:" or "windows:" and a letter or digit after it.
Check validate_inventory_id(std::string_view text, std::string_view field);
// Exactly 64 characters 0-9 or a-f.
Check validate_lowercase_digest(std::string_view text, std::string_view field);
// 8-4-4-4-12 hexadecimal digits of either case joined by '-'.
Check validate_canonical_uuid(std::string_view text, std::string_view field);
Check validate_broker_path(std::string_view text, std::string_view field);
// CON, PRN, AUX, NUL, COM1-9 or LPT1-9 (any case) before the first '.'.
bool has_reserved_device_name(std::string_view component);

Check validate_privileged_job(const PrivilegedJob& job);
Check validate_workspace_identity(const PrivilegedWorkspaceIdentity& identity);
Check validate_destination_identity(const std::optional<PrivilegedWorkspaceIdentity>& identity);
Check validate_format_selection(const PhotoRecFormatSelection& selection);

// "unsupported privileged-broker protocol version <v>; expected 6".
ProtocolViolation unsupported_version(std::uint16_t version);

// Pieces shared with the status-event checks.
bool is_hex_digit(char c);
// Bytes below 0x20, DEL, and the C1 controls U+0080 to U+009F.
bool has_control_character(std::string_view text);
// `text` cut at every `separator`, empty pieces kept ("a//b/" gives a, "", b, "").
std::vector<std::string_view> split_at(std::string_view text, char separator);

// The whole request at `now_ms` (milliseconds since 1970).
Check validate_request_envelope(const BrokerRequestEnvelope& envelope, std::uint64_t now_ms);

}  // namespace holven::protocol
