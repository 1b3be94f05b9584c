// Shared pieces of the window tests: a page folder of the test's own with
// beacons, the probe script every test page starts with, and the real
// executable (or the page host showing the test's page) on a private display.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/beacon_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_process.h"
#include "tests/support/xvfb_session.h"

namespace holven::window_testing {

using namespace std::chrono_literals;
using testing::Beacon;
using testing::BeaconLog;
using testing::TempDir;
using testing::TestProcess;
using testing::XvfbSession;

// What every probe page starts with: report(seq, fields) sends a beacon;
// call(seq, name, args) invokes through the bridge and reports
// {ok: "1", value: <JSON>} or {ok: "0", error: <JSON>}.
inline constexpr const char* kProbePrelude = R"JS(
const beacons = [];  // held, so that no beacon is collected before it is sent
function report(seq, fields) {
  const q = new URLSearchParams(Object.assign({ seq: String(seq) }, fields || {}));
  const image = new Image();
  beacons.push(image);
  image.src = '/report?' + q.toString();
}
function show(v) { return v === undefined ? 'undefined' : JSON.stringify(v); }
async function call(seq, name, args) {
  try {
    const value = await window.__HM__.invoke(name, args);
    report(seq, { ok: '1', value: show(value) });
  } catch (error) {
    report(seq, { ok: '0', error: show(error) });
  }
}
)JS";

// A folder with index.html (which loads probe.js) readable by any uid.
class ProbePage {
 public:
  explicit ProbePage(const std::string& script) {
    ::chmod(dir_.path().c_str(), 0755);
    dir_.write("index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title></head>"
               "<body><p id=\"state\">probe</p><script src=\"probe.js\"></script></body></html>");
    dir_.write("probe.js", std::string(kProbePrelude) + script);
    ::chmod(dir_.file("index.html").c_str(), 0644);
    ::chmod(dir_.file("probe.js").c_str(), 0644);
  }
  const std::string& path() const { return dir_.path(); }
  void add(const std::string& name, const std::string& content) const {
    dir_.write(name, content);
    ::chmod(dir_.file(name).c_str(), 0644);
  }

 private:
  TempDir dir_;
};

inline std::string executable() { return HOLVEN_BROKER_EXECUTABLE; }

// The real executable on `x`'s display with `args`; stdout and stderr captured.
inline std::unique_ptr<TestProcess> launch_app(const XvfbSession& x, std::vector<std::string> args = {},
                                               const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv{executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<TestProcess>(
      testing::ProcessSpec{argv, x.environment(extra_env), true, true, {}, std::nullopt});
}

// The application as shipped, showing `page` and reporting into `log`.
inline std::unique_ptr<TestProcess> launch_host(const XvfbSession& x, const ProbePage& page, const BeaconLog& log,
                                                std::vector<std::string> args = {},
                                                std::vector<std::string> extra_env = {}) {
  std::vector<std::string> argv{HOLVEN_PAGE_HOST};
  argv.insert(argv.end(), args.begin(), args.end());
  extra_env.push_back("HOLVEN_TEST_PAGE_DIR=" + page.path());
  extra_env.push_back("HOLVEN_TEST_BEACON_LOG=" + log.path());
  return std::make_unique<TestProcess>(
      testing::ProcessSpec{argv, x.environment(extra_env), true, true, {}, std::nullopt});
}

#define HOLVEN_START_DISPLAY(name)                                    \
  auto name##_started = ::holven::testing::XvfbSession::start();      \
  ASSERT_TRUE(name##_started.ok()) << name##_started.error();         \
  auto name = std::move(name##_started).value()

}  // namespace holven::window_testing
