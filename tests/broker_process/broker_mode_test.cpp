#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "app/privileged/broker/broker_mode.h"
#include "app/privileged/broker/privileged_error.h"
#include "tests/support/broker_fixture.h"
#include "tests/support/root_guard.h"
#include "tests/support/temp_dir.h"

namespace holven::broker {
namespace {

using broker_testing::directory_names;
using broker_testing::run_program;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FailureMessageBound, CountsCharactersNotBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A command line that is not the broker's starts the desktop window, whose
  // start-up the window tests cover (run_broker_mode_from_args above tells
  // the two apart).
  const std::vector<Case> cases = {
      {"", "Privileged recovery failed"},
      {"short", "short"},
      {repeat("x", 1500), repeat("x", 1024)},
      {repeat("x", 1024), repeat("x", 1024)},
      // Two-byte characters: 1,024 of them are 2,048 bytes, never a half.
      {repeat("\xc3\xa9", 1500), repeat("\xc3\xa9", 1024)},
      // A four-byte character straddling the limit is kept whole or dropped whole.
      {repeat("x", 1023) + "\xf0\x9f\x92\xbe" + "tail", repeat("x", 1023) + "\xf0\x9f\x92\xbe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bound_failure_message(c.input), c.expected) << c.input.size();
  }
  PrivilegedError error = privileged_error_with_code(BrokerErrorCode::Io, "");
  EXPECT_EQ(error.message, "Privileged recovery failed");
  EXPECT_FALSE(error.retryable);
  EXPECT_FALSE(error.field.has_value());
}

TEST(BrokerControlDirectory, MustSitDirectlyInTheWorkspace) {
  EXPECT_TRUE(ensure_request_in_control_directory("/w/space/.holvenmarsh-broker-0", "/w/space").ok());
  EXPECT_TRUE(ensure_request_in_control_directory("/w/space/.holvenmarsh-broker-0", "/w//space/").ok());
  for (const char* workspace : {"/w", "/w/space/inner", "/w/spac", "/"}) {
    auto refused = ensure_request_in_control_directory("/w/space/.holvenmarsh-broker-0", workspace);
    ASSERT_FALSE(refused.ok()) << workspace;
    EXPECT_EQ(refused.error().message, "The broker request is outside its allowed control directory");
  }
}

TEST(BrokerModeSwitch, OnlyTheFirstArgumentDecides) {
  EXPECT_FALSE(run_broker_mode_from_args({}).has_value());
  EXPECT_FALSE(run_broker_mode_from_args({"--verbose", "--privileged-broker", "a", "b"}).has_value());
  EXPECT_FALSE(run_broker_mode_from_args({"--privileged-broker-x"}).has_value());
}

const std::string kToken(64, 'a');
const std::string kGoodToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BrokerExecutable, ExitCodesOfTheCommandLine) {
  const std::string exe = HOLVEN_BROKER_EXECUTABLE;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Case> cases = {
      {{}, 101},  // the desktop shell, with no display to open
      {{"--privileged-broker"}, 64},
      {{"--privileged-broker", "/tmp/request.json"}, 64},
      {{"--privileged-broker", "/a/request.json", kGoodToken, "extra"}, 64},
      {{"--privileged-broker", "/a/request.json", "\xff\xfe"}, 64},
      {{"--privileged-broker-daemon"}, 78},
      {{"--privileged-broker-daemon", "x", "y", "z"}, 78},
      {{"--other", "--privileged-broker", "/a/request.json", kGoodToken}, 101},
  };
  // Without a display and with a private runtime folder, a desktop start
  // meets no running copy and fails at the display.
  holven::testing::TempDir runtime;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "XDG_RUNTIME_DIR=" + runtime.path(), exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program(argv);
    EXPECT_EQ(run.exit_code, c.code) << (c.args.empty() ? "" : c.args[0]) << " " << c.args.size();
  }
}

// Broker mode is the desktop's own executable, started for one request:
// it maps none of the window's libraries (those come with the window module,
// which only a desktop start loads).
TEST(BrokerExecutable, BrokerModeMapsNoneOfTheWindowLibraries) {
  holven::testing::TempDir trace;
  auto run = run_program({"/usr/bin/env", "LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + trace.file("loader"),
                          HOLVEN_BROKER_EXECUTABLE, "--privileged-broker"});
  EXPECT_EQ(run.exit_code, kExitUsage);
  std::set<std::string> mapped;
  for (const std::string& name : directory_names(trace.path())) {
    std::istringstream lines(holven::testing::read_file(trace.file(name)));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("file=");
      if (at != std::string::npos) mapped.insert(line.substr(at + 5, line.find(" [", at) - at - 5));
    }
  }
  EXPECT_TRUE(mapped.count("libc.so.6")) << "the loader's trace was not read";
  for (const std::string& name : mapped) {
    for (const char* window : {"holvenmarsh-window", "libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3",
                               "libsoup-3", "libglib-2.0", "libgobject-2.0", "libgio-2.0"}) {
      EXPECT_EQ(name.find(window), std::string::npos) << "broker mode maps " << name;
    }
  }
}

TEST(RootBrokerExecutable, NotElevatedExitsBeforeReadingTheRequest) {
  HOLVEN_REQUIRE_ROOT();
  // As nobody, even a malformed request ends with 77 and no output.
  auto run = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          HOLVEN_BROKER_EXECUTABLE, "--privileged-broker", "relative/request.json", "bad"});
  EXPECT_EQ(run.exit_code, 77);
  EXPECT_EQ(run.standard_error, "");
}

}  // namespace
}  // namespace holven::broker
