// XvfbSession: a private X display for window tests. Xvfb picks a free
// display number itself (-displayfd), openbox manages the windows, and the
// session gets a temporary HOME with its own XDG folders and
// GSETTINGS_BACKEND=memory, so nothing of the machine's user is read or
// written. Both processes are stopped by their pid when the session ends, and
// killed by the kernel if the test process dies first (a crashed test would
// otherwise leave them holding its output pipe, and ctest waiting on it).
//
// Use:
//   auto x = XvfbSession::start();          // or GTEST_SKIP/FAIL on error
//   x->export_to_process();                 // before gtk_init in this process
//   x->tool({"xdotool", "search", "--name", "Holvenmarsh"});
//   x->screenshot("window_size");           // <artifacts>/window/window_size.png
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"

namespace holven::testing {

// The display a session makes: a roomy screen under openbox unless a test
// asks for a person's small screen, or for no window manager at all (a
// window then opens where and as large as the application asks).
struct XvfbOptions {
  int width = 1600, height = 1200;
  bool window_manager = true;
};
// How a test's parameter names a screen ("980x660, bare").
inline void PrintTo(const XvfbOptions& screen, std::ostream* out) {
  *out << screen.width << "x" << screen.height << (screen.window_manager ? ", openbox" : ", bare");
}

class XvfbSession {
 public:
  // Fails with a readable reason (Xvfb or openbox missing or not starting).
  static Result<std::unique_ptr<XvfbSession>, std::string> start(const XvfbOptions& options = {});
  ~XvfbSession();
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& home() const { return home_.path(); }
  // This process's environment with DISPLAY, HOME, XDG_DATA_HOME,
  // XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and GSETTINGS_BACKEND
  // replaced; `extra` (KEY=VALUE) replaces or adds more.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;
  // The same variables set in this process (for a window made in the test).
  void export_to_process() const;

  // Runs an X tool (xdotool, xwininfo, xprop, ...) against this display:
  // its exit status and standard output.
  std::pair<int, std::string> tool(const std::vector<std::string>& argv) const;
  // Waits for a visible window whose title is exactly `title`; its X id.
  std::optional<std::string> wait_for_window(std::string_view title, std::chrono::milliseconds guard) const;
  // Saves the whole screen as <artifacts>/<kind>/<name>.png, for a person to
  // look at: <artifacts> is $HOLVEN_TEST_ARTIFACTS when it names a folder by
  // its whole path, else "artifacts" beside the test program (in the build
  // tree, never where the program was started). Best effort.
  void screenshot(std::string_view name, std::string_view kind = "window") const;

 private:
  XvfbSession() = default;

  TempDir home_;
  std::string display_;
  std::unique_ptr<TestProcess> xvfb_;
  std::unique_ptr<TestProcess> openbox_;
};

}  // namespace holven::testing
