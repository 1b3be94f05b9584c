// The application as shipped (desktop_main over the real command table), but
// showing a test's page copy (HOLVEN_TEST_PAGE_DIR) and answering its beacons
// into HOLVEN_TEST_BEACON_LOG (tests/support/beacon_log.h).
#include <cstdlib>

#include "app/main/dispatch.h"
#include "app/shell/gtk/desktop_main.h"
#include "tests/support/beacon_log.h"

int main(int argc, char** argv) {
  holven::shell::gtk::PageOptions page;
  if (const char* folder = std::getenv("HOLVEN_TEST_PAGE_DIR")) page.folder = folder;
  if (const char* log = std::getenv("HOLVEN_TEST_BEACON_LOG")) page.route = holven::testing::beacon_route(log);
  holven::shell::gtk::desktop_main(argc, argv, holven::commands::dispatch_command, std::move(page));
}
