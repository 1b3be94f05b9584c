// Operation ids: "<kind>-<ms>-<pid>-<counter>", the wall-clock milliseconds
// since 1970 in decimal (at least 13 digits; 0 for a clock before 1970), the
// process id and the run's operation counter value in lower-case hexadecimal
// (at least 8 digits each). Wider values are written in full, so ids of one
// run never repeat even past 2^32 operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace holven::jobs {

inline constexpr std::string_view kScanKind = "scan";
inline constexpr std::string_view kFilesystemKind = "filesystem";
inline constexpr std::string_view kFilesystemRecoveryKind = "filesystem-recovery";

// `counter` is the value the caller drew from AppState::next_operation_number.
std::string new_operation_id(platform::Env& env, std::string_view kind, std::uint64_t counter);

}  // namespace holven::jobs
