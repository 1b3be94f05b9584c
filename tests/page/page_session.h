// PageSession: the application as shipped (the page host: the real command
// table) in a private X display, showing through its own scheme a copy of ui/
// to which the driver module is added. The driver (tests/page/driver) runs
// the scenario named in its config and reports by beacons
// (tests/support/beacon_log.h); a "screen" beacon is answered with a screenshot,
// <artifacts>/page/<name>.png (tests/support/xvfb_session.h). The storage inventory is a fixture: two USB
// disks with one volume each (E: on disk 1, F: on disk 2), whose mount
// folders live in the machine's temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/beacon_log.h"
#include "tests/support/patience.h"
#include "tests/support/source_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/xvfb_session.h"

namespace holven::page_testing {

class PageMachine {
 public:
  PageMachine();
  storage::fixture::Machine machine;
  std::string volume_e;  // mount folder of E: (disk 1)
  std::string volume_f;  // mount folder of F: (disk 2)
};

struct ScenarioResult {
  std::vector<testing::Beacon> beacons;  // in seq order
  std::string app_output;                // the application's stdout and stderr
  // The first beacon of `step`, or null.
  const testing::Beacon* step(const std::string& name) const;
  std::vector<const testing::Beacon*> steps(const std::string& name) const;
};

class PageSession {
 public:
  // Starts the display, the page copy with `config` (a JSON object that
  // the driver receives; it names the scenario) and the application.
  // Returns an error text when something cannot start.
  // `prepare`, when given, runs before the application starts, with the
  // application's data folder (where its catalog goes), on volume F:.
  // `environment` ("NAME=value") is added to the application's; `screen`
  // is the display the window opens on.
  static std::unique_ptr<PageSession> start(const PageMachine& machine, const std::string& config, std::string& error,
                                            const std::function<void(const std::string&)>& prepare = {},
                                            const std::vector<std::string>& environment = {},
                                            const testing::XvfbOptions& screen = {});
  // The same over another fixture machine (the root rows' loop disks): the
  // data folder on `data_volume`; `sysfs` empty reads the machine's own sizes.
  static std::unique_ptr<PageSession> start_on(const storage::fixture::Machine& machine, const std::string& sysfs,
                                               const std::string& data_volume, const std::string& config,
                                               std::string& error,
                                               const std::function<void(const std::string&)>& prepare = {},
                                               const std::vector<std::string>& environment = {},
                                               const testing::XvfbOptions& screen = {});
  ~PageSession();

  // Follows the beacons until "done" or "error", at most `guard`.
  ScenarioResult run(std::chrono::seconds guard);
  // Follows the beacons until `match` (screenshots taken on the way).
  std::optional<testing::Beacon> until(const std::function<bool(const testing::Beacon&)>& match,
                                       std::chrono::milliseconds guard);
  // Real keys into the window (xdotool key / type).
  void keys(const std::vector<std::string>& names);
  // A real pointer's click at (x, y) of the page: moved there, the button
  // pressed, held for `held`, released (XTEST, as a person's mouse).
  void held_click(int x, int y, std::chrono::milliseconds held);
  // The same, held at least `held` and until the page reports `step` (or
  // ends): a hold that spans what the page must see while the button is down,
  // however slowly a loaded machine delivers it.
  void held_click_until(int x, int y, std::chrono::milliseconds held, const std::string& step);
  void type(const std::string& text);
  void screenshot(const std::string& name) const;
  std::string app_output();

  const testing::XvfbSession& display() const { return *x_; }
  const std::string& window() const { return window_; }

 private:
  PageSession() = default;
  std::unique_ptr<testing::XvfbSession> x_;
  testing::TempDir served_;
  testing::BeaconLog log_;
  std::unique_ptr<testing::TestProcess> app_;
  std::string window_;
  std::uint64_t next_seq_ = 1;
  std::vector<testing::Beacon> seen_;
};

// A JSON object text from key/value texts.
std::string config_json(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace holven::page_testing
