/*
 * Builds both status records on demand and keeps no state; the engines are looked up through the
 * application handle, while the helper's record takes no input.
 */
#include "app/jobs/status_commands.h"

namespace holven::jobs {

records::AppStatus get_app_status(const shell::ApplicationHandle& app) {
  return records::make_app_status(records::photorec_engine_status(shell::packaged_photorec(app)),
                                  records::testdisk_engine_status(shell::packaged_testdisk(app)));
}

records::HelperStatus get_macos_helper_status() { return records::unavailable_helper_status(); }

}  // namespace holven::jobs
