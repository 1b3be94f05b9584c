/*
 * Turns the way a helper process ended into either its captured output or one sentence of failure
 * text. run_powershell_script appends the script name, goes through run_hidden_command and only
 * then judges the exit code, which the lower function passes on untouched. The time-out sentence
 * is put together from two constants that names_helper_timeout later searches for, so a new
 * wording has to stay in those constants for a time-out to be recognised.
 */
#include "app/storage/hidden_command.h"

#include <type_traits>

#include "src/core/white_space.h"
#include "app/storage/storage_error.h"
#include "src/json/utf8.h"

namespace holven::storage {
namespace {

constexpr std::string_view kTimeoutLead = "Windows did not finish trying to ";
constexpr std::string_view kTimeoutTail = " seconds. Close apps using the source, reconnect it if needed, and try again";

}  // namespace

Result<HiddenCommandOutput, std::string> run_hidden_command(const platform::CommandLine& command,
                                                            std::string_view purpose,
                                                            std::chrono::milliseconds deadline) {
  platform::CommandOutcome outcome = platform::run_command(command, deadline);
  std::string p(purpose);
  if (auto* exited = std::get_if<platform::CommandExited>(&outcome)) {
    return HiddenCommandOutput{exited->exit_code, std::move(exited->standard_output),
                               std::move(exited->standard_error)};
  }
  if (auto* start = std::get_if<platform::CommandStartFailed>(&outcome)) {
    return Err("Could not " + p + ": " + platform::os_error_text(start->os_code));
  }
  if (auto* wait = std::get_if<platform::CommandWaitFailed>(&outcome)) {
    return Err("Could not wait while trying to " + p + ": " + platform::os_error_text(wait->os_code));
  }
  // Reached only when the process neither exited nor failed to start or be waited for. The cast
  // drops fractions: 30'000 ms reads "30 seconds", 1'500 ms reads "1 seconds".
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  return Err(std::string(kTimeoutLead) + p + " within " + std::to_string(seconds) + std::string(kTimeoutTail));
}

bool names_helper_timeout(std::string_view text) {
  // The tail is searched from where the lead begins, so both must appear in that order; words
  // before, between and after them do not matter.
  std::size_t lead = text.find(kTimeoutLead);
  return lead != std::string_view::npos && text.find(kTimeoutTail, lead) != std::string_view::npos;
}

Result<std::string, std::string> run_powershell_script(const std::string& producer, std::string_view script_name,
                                                       std::string_view purpose, std::chrono::milliseconds deadline) {
  return run_powershell_script(platform::CommandLine{producer, {}, {}}, script_name, purpose, deadline);
}

Result<std::string, std::string> run_powershell_script(platform::CommandLine command, std::string_view script_name,
                                                       std::string_view purpose, std::chrono::milliseconds deadline) {
  // The script name follows the arguments the command already carries. The command was taken by
  // value, so the caller's own stays unchanged.
  command.arguments.emplace_back(script_name);
  HOLVEN_TRY_ASSIGN(HiddenCommandOutput output, run_hidden_command(command, purpose, deadline));
  if (output.exit_code == 0) return std::move(output.standard_output);
  std::string decoded = json::to_valid_utf8(output.standard_error);
  std::string detail = redact_device_references(trim_white_space(decoded));
  if (detail.empty()) return Err("Could not " + std::string(purpose));
  return Err("Could not " + std::string(purpose) + ": " + detail);
}

}  // namespace holven::storage
