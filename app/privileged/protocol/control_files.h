// The files of a broker control folder, as both processes handle them:
//
//   <workspace>/.holvenmarsh-broker-<24 hex>/   created new by the desktop
//       request.json   desktop, create-new, whole, flushed      <= 1 MiB
//       status.json    broker, staged in .status.tmp, renamed   <= 1 MiB
//       result.json    broker, create-new                       <= 8 MiB
//       cancel         desktop, create-new, "cancel\n"
//       recovered-files.jsonl   reserved; only ever deleted
//
// Files are created new and written whole; files are read only when they are
// regular, non-link files within a bound that keep their size while read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/privileged/protocol/request.h"
#include "app/storage/destination_identity.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::client {

inline constexpr std::string_view kCancelFileName = "cancel";
inline constexpr std::string_view kCancelMarker = "cancel\n";
inline constexpr std::string_view kManifestFileName = "recovered-files.jsonl";
// The broker's own files: its status, written whole to the staging name and
// renamed over the status, and its result.
inline constexpr std::string_view kStatusFileName = "status.json";
inline constexpr std::string_view kStatusStagingFileName = ".status.tmp";
inline constexpr std::string_view kResultFileName = "result.json";

// Milliseconds since 1970 from the system clock; "The system clock predates
// the Unix epoch" / "The system clock is out of range".
Result<std::uint64_t, std::string> unix_time_ms(platform::Env& env);

std::string hex_encode_lower(const unsigned char* bytes, std::size_t count);

// The wire form of a captured directory identity, the same on both sides.
Result<protocol::PrivilegedWorkspaceIdentity, std::string> check_privileged_workspace(
    const RecoveryDestinationIdentity& identity);

// Create-new, write whole (a zero-byte write is an error), flush, close.
Result<void, std::string> write_private_broker_file(platform::Env& env, const std::string& path,
                                                    std::string_view bytes);

// The bytes of a bounded regular file; none when it is missing (or changed
// size while read) and `missing_is_absent`.
Result<std::optional<std::string>, std::string> read_bounded_broker_file(platform::Env& env, const std::string& path,
                                                                         std::uint64_t limit, bool missing_is_absent);

// Absolute, a real directory (not a link), canonicalised.
Result<std::string, std::string> resolve_broker_workspace(platform::Env& env, const std::string& path);

}  // namespace holven::client
