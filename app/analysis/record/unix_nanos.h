// A last-write time in nanoseconds since 1970, kept in 128 bits (its stored
// form is the decimal digits of an unsigned 128-bit integer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace holven::analysis {

__extension__ typedef unsigned __int128 UnixNanos;

// Decimal digits, "0" for zero.
std::string unix_nanos_text(UnixNanos value);
// One or more decimal digits, optionally after a single "+", below 2^128;
// nothing for anything else.
std::optional<UnixNanos> parse_unix_nanos(std::string_view text);

}  // namespace holven::analysis
