/*
 * Adapts the page's commands to the job code: each handler owns its invocation and consumes the
 * reply on whichever path it takes. Recovery needs the application state first, then valid
 * arguments, and leaves the answer to a callback that receives the run's outcome. The status
 * handlers answer directly, and the two macOS helper actions only reject.
 */
#include "app/jobs/recovery_commands.h"

#include <utility>

#include "app/jobs/recover_selected.h"
#include "app/jobs/status_commands.h"
#include "app/records/command_error.h"
#include "app/records/scan_requests.h"
#include "app/runtime/blocking_command.h"

namespace holven::jobs {

void recover_selected_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  auto state = app.state(call.command);
  if (!state.ok()) return std::move(call.reply).reject_text(state.error());
  auto request = records::deserialize_recover_request(call.args);
  if (!request.ok()) return std::move(call.reply).reject_text(request.error());
  // The reply moves into the callback, so call.reply must not be used after this. The lambda is
  // mutable because answering moves the reply out again.
  recover_selected(app, state.value(), std::move(request).value(),
                   [reply = std::move(call.reply)](Result<records::RecoveryRunResult, std::string> outcome) mutable {
                     if (outcome.ok()) return std::move(reply).reply(records::serialize_recovery_run_result(outcome.value()));
                     // A failure from the run is rejected in classified form, unlike the plain
                     // text of the two checks above.
                     std::move(reply).reject(
                         shell::rejection_value(shell::RejectionForm::Classified, std::move(outcome).error()));
                   });
}

void get_app_status_command(shell::Invocation call, const shell::ApplicationHandle& app) {
  std::move(call.reply).reply(records::serialize_app_status(get_app_status(app)));
}

void get_macos_helper_status_command(shell::Invocation call, const shell::ApplicationHandle&) {
  std::move(call.reply).reply(records::serialize_helper_status(get_macos_helper_status()));
}

void register_macos_helper_command(shell::Invocation call, const shell::ApplicationHandle&) {
  std::move(call.reply).reject_text(std::string(kNoMacosHelper));
}

void open_macos_login_items_settings_command(shell::Invocation call, const shell::ApplicationHandle&) {
  std::move(call.reply).reject_text(std::string(kNoMacosHelper));
}

}  // namespace holven::jobs
