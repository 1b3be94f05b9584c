// dispatch_command: the application's one command handler, over the command
// table. The window's bridge and the headless CommandHost both hand it every
// call that names no built-in operation of the shell.
//
// The name is matched byte for byte (no trimming, no case folding). A sync
// row's body runs on the calling thread and answers before this returns; an
// async row's body is started as a task on the runtime and answers later. A
// name outside the table leaves the invocation untouched and returns false:
// the caller answers "Command <name> not found".
#pragma once

#include "app/runtime/application.h"
#include "app/runtime/invocation.h"

namespace holven::commands {

bool dispatch_command(shell::Invocation& invocation, const shell::ApplicationHandle& app);

}  // namespace holven::commands
