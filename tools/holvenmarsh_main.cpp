// The application's executable: the desktop window, or, started with
// "--privileged-broker", the one-shot elevated broker.
#include "app/main/dispatch.h"
#include "app/shell/gtk/desktop_main.h"

int main(int argc, char** argv) {
  holven::shell::gtk::desktop_main(argc, argv, holven::commands::dispatch_command);
}
