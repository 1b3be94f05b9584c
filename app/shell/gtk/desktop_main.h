// desktop_main: the desktop process, entered from the window module's entry
// (app/shell/desktop_start.h) or from a test's page host. In order:
//   1. broker mode (--privileged-broker ...): run it, end with its code (the
//      executable has done so before loading the module; a host that links
//      the window itself gets it here);
//   2. the shell context, built on a thread with an 8 MiB stack and joined;
//   3. single instance (only in a private folder of ours): a second launch
//      hands its arguments to the first copy, says so in one line and ends
//      with 0, before any display or catalog is touched; without a folder of
//      ours for it, one line and the copy runs on its own;
//   4. GTK ("... cannot open display": 101); the window "main", serving
//      the page folder, its web context keeping the page's storage in the
//      private data folder (web_store.h);
//   5. set-up before the first loop iteration, so no page call is handled
//      before it (its failure: the message on stderr, 101);
//   6. the main loop until the window closes; then output is flushed and the
//      process ends with _exit(0): detached workers must not race the
//      static destructors.
#pragma once

#include "app/shell/desktop_start.h"
#include "app/shell/gtk/main_window.h"

namespace holven::shell::gtk {

using shell::kStartupFailureExit;

// `page` empty: the page folder "ui" beside the executable.
[[noreturn]] void desktop_main(int argc, char** argv, CommandDispatcher dispatcher, PageOptions page = {});

}  // namespace holven::shell::gtk
