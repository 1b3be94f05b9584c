// The window module of the executable `holvenmarsh` ("holvenmarsh-window.so"
// beside it): the desktop over the real command table. Its one exported
// symbol is this entry (app/shell/desktop_start.h); everything else in it is
// bound to itself.
#include "app/main/dispatch.h"
#include "app/shell/gtk/desktop_main.h"

extern "C" __attribute__((visibility("default"))) int holvenmarsh_window_main(int argc, char** argv) {
  holven::shell::gtk::desktop_main(argc, argv, holven::commands::dispatch_command);
}
