// Text pieces shared by the display of the two engine error types: paths
// made valid UTF-8 (invalid bytes become U+FFFD), shown plainly or in quoted
// form, and the operating-system error of an I/O failure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/io_error.h"

namespace holven::engines {

// The path between double quotes, backslash, quote, tab, CR and LF escaped
// by a backslash, other control characters as \u{hex}.
std::string quoted_path(std::string_view path);


// "<engine> executable was not found", followed by " (checked a, b)" when
// any path was checked; the paths shown plainly.
std::string executable_not_found_text(std::string_view engine, std::span<const std::string> checked);

// "failed to <context>: <error>" or "failed to <context> at <quoted path>: <error>".
std::string io_failure_text(std::string_view context, const std::string* path, const platform::IoError& error);

// "invalid <what> <quoted value>: <reason>".
std::string invalid_input_text(std::string_view what, std::string_view value, std::string_view reason);

}  // namespace holven::engines
