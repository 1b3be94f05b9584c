#include "app/jobs/recovery_commands.h"

#include <utility>

#include "app/jobs/recover_selected.h"
#include "app/jobs/status_commands.h"
#include "app/records/command_error.h"
#include "app/records/scan_requests.h"
#include "app/shell/blocking_command.h"

namespace holven::jobs {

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
