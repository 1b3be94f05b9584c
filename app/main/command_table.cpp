/*
 * Binds the command names the page may call to their bodies and modes in one constant array, which
 * both functions below read. dispatch_command looks a name up here and lets the row's mode decide
 * where the body runs. Nothing is registered at run time, so the array needs no lock and its rows
 * stay valid for the whole program.
 */
#include "app/main/command_table.h"

#include <array>

#include "app/analysis/analysis_start.h"
#include "app/analysis/undelete_start.h"
#include "app/jobs/job_queries.h"
#include "app/jobs/recovery_commands.h"
#include "app/jobs/resume_scan.h"
#include "app/jobs/scan_jobs.h"
#include "app/jobs/start_scan.h"
#include "app/sources/source_commands.h"

namespace holven::commands {
namespace {

constexpr auto kSync = CommandMode::Sync;
constexpr auto kAsync = CommandMode::Async;

// Fields are positional: name, mode, body. The array's size follows from its rows, so a new
// command needs just its row. A Sync body holds the dispatching thread until it returns, so the
// mode must suit what the body does.
constexpr std::array kRows{
    CommandRow{"start_scan", kAsync, jobs::start_scan_command},
    CommandRow{"cancel_scan", kSync, jobs::cancel_scan_command},
    CommandRow{"resume_scan", kAsync, jobs::resume_scan_command},
    CommandRow{"list_scan_jobs", kAsync, jobs::list_scan_jobs_command},
    CommandRow{"keep_everything", kAsync, jobs::keep_everything_command},
    CommandRow{"delete_scan_job", kSync, jobs::delete_scan_job_command},
    CommandRow{"get_scan_summary", kAsync, jobs::get_scan_summary_command},
    CommandRow{"list_scan_results", kAsync, jobs::list_scan_results_command},
    CommandRow{"list_source_volumes", kSync, storage::list_source_volumes_command},
    CommandRow{"list_recovery_sources", kSync, storage::list_recovery_sources_command},
    CommandRow{"resolve_source_volume", kSync, storage::resolve_source_volume_command},
    CommandRow{"cancel_recovery", kSync, jobs::cancel_recovery_command},
    CommandRow{"recover_selected", kAsync, jobs::recover_selected_command},
    CommandRow{"get_app_status", kSync, jobs::get_app_status_command},
    CommandRow{"get_macos_helper_status", kSync, jobs::get_macos_helper_status_command},
    CommandRow{"register_macos_helper", kSync, jobs::register_macos_helper_command},
    CommandRow{"open_macos_login_items_settings", kSync, jobs::open_macos_login_items_settings_command},
    CommandRow{"preview_recovery_file", kAsync, jobs::preview_recovery_file_command},
    CommandRow{"summarize_scan_results", kAsync, jobs::summarize_scan_results_command},
    CommandRow{"start_filesystem_analysis", kSync, analysis::start_filesystem_analysis_command},
    CommandRow{"start_filesystem_undelete", kSync, analysis::start_filesystem_undelete_command},
    CommandRow{"cancel_filesystem_operation", kSync, analysis::cancel_filesystem_operation_command},
};

}  // namespace

std::span<const CommandRow> command_table() { return kRows; }

// Scans in table order and returns the first match, so a second row with the same name would
// compile but never be reached. The pointer leads into the static array and is not the caller's to
// free.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace holven::commands
