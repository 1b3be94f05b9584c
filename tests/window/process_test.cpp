// The real executable on a private display: start-up failures and their exit
// statuses, a page on 1420 with and without a server, the second launch,
// broker mode beside a running window, and closing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/loopback_listeners.h"
#include "tests/support/root_guard.h"
#include "tests/window/window_fixture.h"

namespace holven::window_testing {
namespace {

constexpr const char* kDataFolder = "com.holvenmarsh.desktop";

std::string wm_state(const XvfbSession& x, const std::string& id) {
  return x.tool({"xprop", "-id", id, "WM_STATE"}).second;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool port_free(std::uint16_t port) {
  auto owners = platform::loopback_listener_owners(port);
  return owners.has_value() && owners->empty();
}

// Alt+F4 to the window, repeated until `process` ends (a key sent while the
// window manager is still busy with the window can be lost); its status.
std::optional<int> close_with_alt_f4(const XvfbSession& x, const std::string& id, TestProcess& process) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    x.tool({"xdotool", "windowactivate", "--sync", id, "key", "alt+F4"});
    if (auto status = process.wait(2s)) return status;
  }
  return std::nullopt;
}

TEST(Process, WithoutDisplayEndsWith101AndSaysWhy) {
  TempDir home;
  home.mkdir("runtime");
  ::chmod(home.file("runtime").c_str(), 0700);
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_DATA_HOME=" + home.file("data"),
                               "XDG_RUNTIME_DIR=" + home.file("runtime")};
  TestProcess app(testing::ProcessSpec{{executable()}, env, true, true, {}, std::nullopt});
  ASSERT_TRUE(app.ok()) << app.error();
  std::string out = app.read_all(20s);
  EXPECT_EQ(app.wait(20s), 101);
  EXPECT_NE(out.find("Holvenmarsh desktop runtime failed: cannot open display"), std::string::npos) << out;
}

TEST(ServedProcess, NewerCatalogEndsWith101AfterTheWindowWasMade) {
  HOLVEN_START_DISPLAY(x);
  const std::string folder = x->home() + "/data/" + kDataFolder;
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/recovery-catalog.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 8;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto app = launch_app(*x);
  ASSERT_TRUE(app->ok()) << app->error();
  std::string out = app->read_all(30s);
  EXPECT_EQ(app->wait(30s), 101);
  EXPECT_NE(out.find("Could not open the recovery catalog: unsupported catalog schema version 8"), std::string::npos)
      << out;
}

TEST(ServedProcess, WithNothingOnThePortTheWindowAndCatalogAreStillMade) {
  ASSERT_TRUE(port_free(testing::kPagePort)) << "127.0.0.1:1420 is taken: run under flock /tmp/holven-port-1420.lock";
  HOLVEN_START_DISPLAY(x);
  auto app = launch_app(*x);
  ASSERT_TRUE(app->ok()) << app->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << app->read_all(1s);
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::exists(x->home() + "/data/" + kDataFolder + "/recovery-catalog.sqlite3"); }, 10s));
  x->screenshot("process_nothing_served");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);
}

TEST(ServedProcess, SecondLaunchRestoresTheMinimisedWindowAndEnds) {
  HOLVEN_START_DISPLAY(x);
  ProbePage page(
      "call(1, 'app:name', {});\n"
      "call(2, 'list_scan_jobs', {});\n"
      "call(3, 'cancel_scan', {});\n");
  HOLVEN_SERVE(server, page.path());
  auto first = launch_app(*x);
  ASSERT_TRUE(first->ok()) << first->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << first->read_all(1s);
  auto named = server->wait_for_seq(1, 30s);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->get("value"), "\"Holvenmarsh\"");
  // The application's own commands, through the real table.
  auto jobs = server->wait_for_seq(2, 30s);
  auto refused = server->wait_for_seq(3, 30s);
  ASSERT_TRUE(jobs && refused) << first->read_all(1s);
  EXPECT_EQ(jobs->get("value"), "[]");
  EXPECT_EQ(refused->get("error"),
            "\"invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId\"");

  x->tool({"xdotool", "windowminimize", "--sync", *id});
  ASSERT_TRUE(wait_until([&] { return wm_state(*x, *id).find("Iconic") != std::string::npos; }, 10s));
  x->screenshot("process_minimised");

  // The elevated broker's daemon switch is never handed to the running copy.
  auto daemon = launch_app(*x, {"--privileged-broker-daemon"});
  EXPECT_EQ(daemon->wait(20s), 78);

  TempDir second_data;
  const std::string untouched = second_data.file("untouched");
  auto second = launch_app(*x, {"--flag", "a|b", "|"}, {"XDG_DATA_HOME=" + untouched});
  EXPECT_EQ(second->wait(20s), 0) << second->read_all(1s);
  EXPECT_FALSE(std::filesystem::exists(untouched));

  EXPECT_TRUE(wait_until([&] { return wm_state(*x, *id).find("Normal") != std::string::npos; }, 10s))
      << wm_state(*x, *id);
  EXPECT_TRUE(wait_until(
      [&] {
        auto [status, active] = x->tool({"xdotool", "getactivewindow"});
        return status == 0 && std::stoull(active) == std::stoull(*id);
      },
      10s));
  x->screenshot("process_restored");

  EXPECT_EQ(close_with_alt_f4(*x, *id, *first), 0) << first->read_all(1s);
}

TEST(RootServedProcess, PageOfAnotherUserOnThePortIsRefused) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  ProbePage page(
      "call(1, 'app:name', {});\n"
      "call(2, 'get_app_status', {});\n");
  HOLVEN_SERVE(server, page.path(), testing::kPagePort, uid_t{65534});
  auto app = launch_app(*x);
  ASSERT_TRUE(app->ok()) << app->error();
  auto builtin = server->wait_for_seq(1, 30s);
  auto command = server->wait_for_seq(2, 30s);
  ASSERT_TRUE(builtin.has_value() && command.has_value()) << app->read_all(1s);
  EXPECT_EQ(builtin->get("error"), "\"Command app:name not allowed by ACL\"");
  EXPECT_EQ(command->get("error"), "\"Command get_app_status not allowed by ACL\"");
  x->screenshot("process_foreign_page");
  app->stop();
}

std::unique_ptr<TestProcess> run_script(const XvfbSession& x) {
  return std::make_unique<TestProcess>(testing::ProcessSpec{
      {"bash", std::string(HOLVEN_SOURCE_DIR) + "/scripts/run.sh"},
      x.environment({std::string("HOLVEN_BUILD_DIR=") + HOLVEN_BUILD_DIR}), true, true, {}, std::nullopt});
}

TEST(ServedProcess, RunScriptServesThePageShowsTheWindowAndFreesThePort) {
  ASSERT_TRUE(port_free(testing::kPagePort)) << "127.0.0.1:1420 is taken: run under flock /tmp/holven-port-1420.lock";
  HOLVEN_START_DISPLAY(x);
  auto script = run_script(*x);
  ASSERT_TRUE(script->ok()) << script->error();
  auto id = x->wait_for_window("Holvenmarsh", 120s);
  ASSERT_TRUE(id.has_value()) << script->read_all(1s);
  EXPECT_FALSE(port_free(testing::kPagePort));
  std::this_thread::sleep_for(1s);  // the page paints
  x->screenshot("process_run_script");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *script), 0) << script->read_all(1s);
  EXPECT_TRUE(port_free(testing::kPagePort));
}

TEST(RootServedProcess, RunScriptRefusesAPortServedByAnotherUser) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  ProbePage page("");
  HOLVEN_SERVE(server, page.path(), testing::kPagePort, uid_t{65534});
  auto script = run_script(*x);
  std::string out = script->read_all(120s);
  EXPECT_EQ(script->wait(10s), 1);
  EXPECT_NE(out.find("run: 127.0.0.1:1420 is served by another user (uid 65534); not starting"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace holven::window_testing
