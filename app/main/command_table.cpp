#include "app/main/command_table.h"

#include <array>

#include "app/jobs/scan_jobs.h"
#include "app/storage/source_commands.h"

namespace holven::commands {
namespace {

constexpr auto kSync = CommandMode::Sync;

constexpr std::array kRows{
    CommandRow{"cancel_scan", kSync, jobs::cancel_scan_command},
    CommandRow{"delete_scan_job", kSync, jobs::delete_scan_job_command},
    CommandRow{"list_source_volumes", kSync, storage::list_source_volumes_command},
    CommandRow{"list_recovery_sources", kSync, storage::list_recovery_sources_command},
    CommandRow{"resolve_source_volume", kSync, storage::resolve_source_volume_command},
};

}  // namespace

std::span<const CommandRow> command_table() { return kRows; }

const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace holven::commands
