// The one command table of the page: each row names a command, says whether
// it answers on the dispatching thread (sync) or in a task on the runtime
// (async), and gives its body. The headless CommandHost and the window both
// serve this table; a command appears here once its body exists.
#pragma once

#include <span>
#include <string_view>

#include "app/runtime/application.h"
#include "app/runtime/invocation.h"

namespace holven::commands {

enum class CommandMode { Sync, Async };

// Takes the invocation by value and answers it exactly once through its reply
// handle (at once for a sync row; from its task, or later, for an async row).
using CommandBody = void (*)(shell::Invocation, const shell::ApplicationHandle&);

struct CommandRow {
  std::string_view name;
  CommandMode mode;
  CommandBody body;
};

// Every row, in table order.
std::span<const CommandRow> command_table();

// The row whose name equals `name` byte for byte, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace holven::commands
