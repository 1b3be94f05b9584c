/*
 * Starts a private Xvfb, optionally with openbox, and runs X tools against it under an environment
 * built from a temporary home. Starting goes in a fixed order: folders, Xvfb, the display number
 * read from a pipe, then the window manager, because everything after Xvfb needs that number. The
 * environment built from it serves openbox, the tools and, through an export, the test process
 * itself. Waiting for openbox or for a window is done by polling a tool until a deadline.
 */
#include "tests/support/xvfb_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/patience.h"

extern char** environ;

namespace holven::testing {
namespace {

// The names export_to_process may set in this process; they match the session's own entries in
// environment().
constexpr const char* kVariables[] = {"DISPLAY",         "HOME",           "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                      "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND"};

// Without an "=", find gives npos and the whole string is the key.
std::string key_of(const std::string& assignment) { return assignment.substr(0, assignment.find('=')); }

// Reads the display number Xvfb writes to the -displayfd pipe.
std::optional<std::string> read_display(int fd, std::chrono::milliseconds guard) {
  std::string buffer;
  bool eof = false;
  // Xvfb writes the bare number and a line end, so "99" becomes the display name ":99".
  auto number = read_line_from(fd, buffer, eof, guard);
  if (!number) return std::nullopt;
  return ":" + *number;
}

}  // namespace

// An early return on error destroys the half-built session, and its destructor stops whatever was
// already started.
Result<std::unique_ptr<XvfbSession>, std::string> XvfbSession::start(const XvfbOptions& options) {
  std::unique_ptr<XvfbSession> session(new XvfbSession());
  // These must exist before a program is pointed at them. The runtime folder is then narrowed to
  // 0700, since the XDG rules want it open to its owner alone.
  for (const char* folder : {"data", "config", "cache", "runtime"}) session->home_.mkdir(folder);
  ::chmod(session->home_.file("runtime").c_str(), 0700);

  int fds[2];
  // Close-on-exec keeps both ends out of unrelated children. Xvfb needs the write end under the
  // same number it is told in -displayfd, which is why the spec lists that descriptor. This
  // process closes its own copy after the start; while it stayed open, the pipe could not reach
  // end of file if Xvfb died.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(std::string("pipe for -displayfd failed"));
  session->xvfb_ = std::make_unique<TestProcess>(ProcessSpec{
      {"setpriv", "--pdeathsig", "KILL", "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
       std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
       "-nolisten", "tcp", "-noreset"},
      std::nullopt, false, false, {fds[1]}, std::nullopt});
  ::close(fds[1]);
  if (!session->xvfb_->ok()) {
    ::close(fds[0]);
    return Err("Xvfb: " + session->xvfb_->error() + " (install xvfb: bash scripts/setup.sh)");
  }
  auto display = read_display(fds[0], patient(std::chrono::seconds(15)));
  ::close(fds[0]);
  if (!display) return Err(std::string("Xvfb did not report its display in time"));
  session->display_ = *display;
  // With no window manager there is nothing more to wait for: Xvfb reports its number once it is
  // up.
  if (!options.window_manager) return session;

  // environment() reads display_, so this has to come after the display number is stored.
  session->openbox_ = std::make_unique<TestProcess>(
      ProcessSpec{{"setpriv", "--pdeathsig", "KILL", "openbox", "--sm-disable"}, session->environment(), false, false,
                  {}, std::nullopt});
  if (!session->openbox_->ok()) return Err("openbox: " + session->openbox_->error());
  // The window manager is ready once it has published its check window.
  const auto end = std::chrono::steady_clock::now() + patient(std::chrono::seconds(15));
  for (;;) {
    auto [status, out] = session->tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
    // xprop can exit with 0 although the property is not set, so its output must also show a
    // window id.
    if (status == 0 && out.find("window id") != std::string::npos) break;
    // Checked after the attempt, so the property is queried at least once however short the wait
    // is.
    if (std::chrono::steady_clock::now() >= end) return Err(std::string("openbox did not start in time"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return session;
}

XvfbSession::~XvfbSession() {
  // openbox goes first because it is a client of the X server. Either pointer may be null when
  // start() gave up early or no window manager was wanted.
  if (openbox_) openbox_->stop();
  if (xvfb_) xvfb_->stop();
}

std::vector<std::string> XvfbSession::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> mine = {
      "DISPLAY=" + display_,
      "HOME=" + home_.path(),
      "XDG_DATA_HOME=" + home_.file("data"),
      "XDG_CONFIG_HOME=" + home_.file("config"),
      "XDG_CACHE_HOME=" + home_.file("cache"),
      "XDG_RUNTIME_DIR=" + home_.file("runtime"),
      "GSETTINGS_BACKEND=memory",
  };
  for (const auto& e : extra) mine.push_back(e);
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string assignment(*e);
    bool replaced = false;
    // Inherited variables the session or `extra` sets are dropped here, so the result does not
    // hold both the old DISPLAY and the new one.
    for (const auto& m : mine) replaced = replaced || key_of(m) == key_of(assignment);
    if (!replaced) out.push_back(assignment);
  }
  // Later entries of `extra` win over the session's own.
  for (std::size_t i = 0; i < mine.size(); ++i) {
    bool overridden = false;
    // An entry is skipped when a later one has the same key. With display ":5" and an extra
    // "DISPLAY=:9", the first is left out and only ":9" is added.
    for (std::size_t j = i + 1; j < mine.size(); ++j) overridden = overridden || key_of(mine[j]) == key_of(mine[i]);
    if (!overridden) out.push_back(mine[i]);
  }
  return out;
}

void XvfbSession::export_to_process() const {
  for (const auto& assignment : environment()) {
    std::string key = key_of(assignment);
    // environment() also returns everything inherited, so only the listed keys are written back,
    // with the last argument of setenv replacing old values.
    for (const char* v : kVariables) {
      if (key == v) ::setenv(key.c_str(), assignment.substr(key.size() + 1).c_str(), 1);
    }
  }
}

std::pair<int, std::string> XvfbSession::tool(const std::vector<std::string>& argv) const {
  return run_program(argv, environment(), std::chrono::seconds(20));
}

std::optional<std::string> XvfbSession::wait_for_window(std::string_view title,
                                                        std::chrono::milliseconds guard) const {
  const auto end = std::chrono::steady_clock::now() + patient(guard);
  // xdotool takes a pattern that may match part of a name; the anchors keep a longer title that
  // merely contains this one from matching.
  const std::string pattern = "^" + std::string(title) + "$";
  for (;;) {
    auto [status, out] = tool({"xdotool", "search", "--onlyvisible", "--name", pattern});
    // Several matches come one id to a line, and the first is used.
    if (status == 0 && !out.empty()) return out.substr(0, out.find('\n'));
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::filesystem::path screenshot_folder(std::string_view kind) {
  const char* told = std::getenv("HOLVEN_TEST_ARTIFACTS");
  std::filesystem::path root;
  // A relative value is passed over like an unset one, since it would depend on the current
  // folder.
  if (told != nullptr && told[0] == '/') {
    root = told;
  } else {
    // The test program lies in the build tree (<build>/tests): never the
    // folder it happens to be run from, which may be the source tree.
    std::error_code failed;
    // For a program at /build/tests/window_test this gives /build/tests/artifacts. If the link
    // cannot be read, the system's temporary folder is used.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    root = failed ? std::filesystem::temp_directory_path() : self.parent_path() / "artifacts";
  }
  return root / std::string(kind);
}

void XvfbSession::screenshot(std::string_view name, std::string_view kind) const {
  const std::filesystem::path folder = screenshot_folder(kind);
  std::error_code ignored;
  // Errors here and the tool's result are dropped, so a failed screenshot does not fail the test.
  std::filesystem::create_directories(folder, ignored);
  tool({"import", "-window", "root", (folder / (std::string(name) + ".png")).string()});
}

}  // namespace holven::testing
