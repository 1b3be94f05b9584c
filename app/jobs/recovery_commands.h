// The page's commands of recovery and application status, as rows of the
// command table: each reads its arguments, runs its body and answers once.
#pragma once

#include "app/runtime/application.h"
#include "app/runtime/invocation.h"

namespace holven::jobs {

// Asynchronous: runs in its own task; the worker on the blocking pool.
void recover_selected_command(shell::Invocation call, const shell::ApplicationHandle& app);
// Synchronous.
void get_app_status_command(shell::Invocation call, const shell::ApplicationHandle& app);
void get_macos_helper_status_command(shell::Invocation call, const shell::ApplicationHandle& app);
void register_macos_helper_command(shell::Invocation call, const shell::ApplicationHandle& app);
void open_macos_login_items_settings_command(shell::Invocation call, const shell::ApplicationHandle& app);

}  // namespace holven::jobs
