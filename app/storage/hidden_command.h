// The storage code's helper programs: `run_hidden_command` runs one prepared
// command under the one deadline and reports how it ended in the words the
// person sees; `run_powershell_script` runs the inventory producer for one
// script name and turns a non-zero exit into a failure text.
//
// Every failure names what was being tried through a purpose phrase ("inspect
// Windows physical devices"), inserted verbatim after "Could not" or "trying to".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/command_runner.h"

namespace holven::storage {

// The bound of every helper run, output collection included.
inline constexpr std::chrono::milliseconds kHiddenCommandDeadline{30'000};

struct HiddenCommandOutput {
  std::uint32_t exit_code = 0;
  std::string standard_output;
  std::string standard_error;
};

// Any exit code is a successful run; only a failed start, a failed status
// query or the deadline are failures. The time-out text takes its number of
// seconds from `deadline`.
Result<HiddenCommandOutput, std::string> run_hidden_command(
    const platform::CommandLine& command, std::string_view purpose,
    std::chrono::milliseconds deadline = kHiddenCommandDeadline);

// Whether a failure text, as it is or wrapped in a caller's words, carries
// the deadline's time-out text: a helper that ran out of time said nothing
// about what it was asked, unlike one that answered.
bool names_helper_timeout(std::string_view text);

// Runs `producer <script_name>`: exit 0 gives its standard output as printed;
// another exit gives "Could not <purpose>: <standard error>" (decoded, trimmed,
// device references hidden), or "Could not <purpose>" when that is empty.
Result<std::string, std::string> run_powershell_script(const std::string& producer, std::string_view script_name,
                                                       std::string_view purpose,
                                                       std::chrono::milliseconds deadline = kHiddenCommandDeadline);
// The same with the producer given as a command (its arguments before the
// script name): the judged producer run through its descriptor.
Result<std::string, std::string> run_powershell_script(platform::CommandLine producer, std::string_view script_name,
                                                       std::string_view purpose,
                                                       std::chrono::milliseconds deadline = kHiddenCommandDeadline);

}  // namespace holven::storage
