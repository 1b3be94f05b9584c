// The real executable on a private display: start-up failures and their exit
// statuses, the shipped page from beside the executable, the second launch,
// broker mode beside a running window, closing, the run script without any
// server; and, as root, other users: listeners on the old page port and
// single-instance folders made by someone else change nothing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/single_instance.h"
#include "tests/support/root_guard.h"
#include "tests/window/window_fixture.h"

namespace holven::window_testing {
namespace {

constexpr const char* kDataFolder = "com.holvenmarsh.desktop";
constexpr uid_t kOtherUid = 65534;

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

// Alt+F4 to the window, repeated until `process` ends (a key sent while the
// window manager is still busy with the window can be lost); its status.
std::optional<int> close_with_alt_f4(const XvfbSession& x, const std::string& id, TestProcess& process) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    x.tool({"xdotool", "windowactivate", "--sync", id, "key", "alt+F4"});
    if (auto status = process.wait(2s)) return status;
  }
  return std::nullopt;
}

// A process of another uid (root only), running `body` until stopped by its
// pid. The body reports through the pipe: "r" once set up, "f" on failure,
// anything after that as it happens.
class OtherUser {
 public:
  explicit OtherUser(const std::function<void(int report)>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) {
        (void)!::write(pipe_fds[1], "f", 1);
        ::_exit(1);
      }
      body(pipe_fds[1]);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
  }
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (report_ >= 0) ::close(report_);
  }
  // What the body has reported within `guard` (stops early at "r" or "f").
  std::string read(std::chrono::milliseconds guard) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(report_, &c, 1) != 1) break;
      out += c;
      if (c == 'r' || c == 'f') break;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Listens on 127.0.0.1:1420 and on [::]:1420 in IPv6-only mode, as another
// user serving a lookalike page (or refusing the real one) would. Waits for a
// port that an older test still holds.
void listen_on_old_page_port(int report) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  int v4 = -1, v6 = -1;
  while (std::chrono::steady_clock::now() < end && (v4 < 0 || v6 < 0)) {
    if (v4 < 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(1420);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
        v4 = fd;
      } else {
        ::close(fd);
      }
    }
    if (v6 < 0) {
      int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(1420);
      a.sin6_addr = in6addr_any;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
        v6 = fd;
      } else {
        ::close(fd);
      }
    }
    if (v4 < 0 || v6 < 0) ::usleep(200 * 1000);
  }
  (void)!::write(report, v4 >= 0 && v6 >= 0 ? "r" : "f", 1);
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

TEST(Process, NewerCatalogEndsWith101AfterTheWindowWasMade) {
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

TEST(Process, ShowsThePageBesideTheExecutableAndMakesTheCatalog) {
  ASSERT_TRUE(std::filesystem::is_regular_file(std::string(HOLVEN_BUILD_DIR) + "/ui/index.html"));
  HOLVEN_START_DISPLAY(x);
  auto app = launch_app(*x);
  ASSERT_TRUE(app->ok()) << app->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << app->read_all(1s);
  EXPECT_TRUE(wait_until(
      [&] { return std::filesystem::exists(x->home() + "/data/" + kDataFolder + "/recovery-catalog.sqlite3"); }, 10s));
  std::this_thread::sleep_for(1s);  // the page paints
  x->screenshot("process_shipped_page");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);
}

// The probe page's calls: a built-in operation and two application commands
// through the real table, all local.
constexpr const char* kProbeCalls =
    "call(1, 'app:name', {});\n"
    "call(2, 'list_scan_jobs', {});\n"
    "call(3, 'cancel_scan', {});\n";

void expect_probe_calls_pass(const BeaconLog& log, TestProcess& app) {
  auto named = log.wait_for_seq(1, 30s);
  auto jobs = log.wait_for_seq(2, 30s);
  auto refused = log.wait_for_seq(3, 30s);
  ASSERT_TRUE(named && jobs && refused) << app.read_all(1s);
  EXPECT_EQ(named->get("value"), "\"Holvenmarsh\"");
  EXPECT_EQ(jobs->get("value"), "[]");
  EXPECT_EQ(refused->get("error"),
            "\"invalid args `jobId` for command `cancel_scan`: command cancel_scan missing required key jobId\"");
}

TEST(Process, SecondLaunchRestoresTheMinimisedWindowAndEnds) {
  HOLVEN_START_DISPLAY(x);
  ProbePage page(kProbeCalls);
  BeaconLog log;
  auto first = launch_host(*x, page, log);
  ASSERT_TRUE(first->ok()) << first->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << first->read_all(1s);
  expect_probe_calls_pass(log, *first);

  x->tool({"xdotool", "windowminimize", "--sync", *id});
  ASSERT_TRUE(wait_until([&] { return wm_state(*x, *id).find("Iconic") != std::string::npos; }, 10s));
  x->screenshot("process_minimised");

  // The elevated broker's daemon switch is never handed to the running copy.
  auto daemon = launch_host(*x, page, log, {"--privileged-broker-daemon"});
  EXPECT_EQ(daemon->wait(20s), 78);

  TempDir second_data;
  const std::string untouched = second_data.file("untouched");
  auto second = launch_host(*x, page, log, {"--flag", "a|b", "|"}, {"XDG_DATA_HOME=" + untouched});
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

std::unique_ptr<TestProcess> run_script(const XvfbSession& x) {
  return std::make_unique<TestProcess>(testing::ProcessSpec{
      {"bash", std::string(HOLVEN_SOURCE_DIR) + "/scripts/run.sh"},
      x.environment({std::string("HOLVEN_BUILD_DIR=") + HOLVEN_BUILD_DIR}), true, true, {}, std::nullopt});
}

// The pids of `root` and every process below it.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.count(ppid) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// Runs the run script to its window and back: no process of it listens on
// any TCP port, and closing the window ends it with 0.
void expect_run_script_serves_nothing(const XvfbSession& x) {
  auto script = run_script(x);
  ASSERT_TRUE(script->ok()) << script->error();
  auto id = x.wait_for_window("Holvenmarsh", 120s);
  ASSERT_TRUE(id.has_value()) << script->read_all(1s);
  auto listeners = testing::run_program({"ss", "-ltnpH"}).second;
  for (pid_t pid : process_tree(script->pid())) {
    EXPECT_EQ(listeners.find("pid=" + std::to_string(pid) + ","), std::string::npos) << listeners;
  }
  std::this_thread::sleep_for(1s);  // the page paints
  x.screenshot("process_run_script");
  EXPECT_EQ(close_with_alt_f4(x, *id, *script), 0) << script->read_all(1s);
}

TEST(Process, RunScriptOpensTheWindowWithoutAnyServer) {
  HOLVEN_START_DISPLAY(x);
  expect_run_script_serves_nothing(*x);
}

TEST(RootProcess, ListenersOfAnotherUserOnTheOldPagePortChangeNothing) {
  HOLVEN_REQUIRE_ROOT();
  OtherUser listener(listen_on_old_page_port);
  ASSERT_EQ(listener.read(90s), "r") << "127.0.0.1:1420 and [::]:1420 could not be bound as uid 65534";
  HOLVEN_START_DISPLAY(x);
  ProbePage page(kProbeCalls);
  BeaconLog log;
  auto app = launch_host(*x, page, log);
  ASSERT_TRUE(app->ok()) << app->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << app->read_all(1s);
  expect_probe_calls_pass(log, *app);
  x->screenshot("process_beside_foreign_listeners");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0) << app->read_all(1s);

  expect_run_script_serves_nothing(*x);
}

// A folder of another uid (0700) that this test made, removed when done.
struct ForeignFolder {
  std::string path;
  bool made = false;
  explicit ForeignFolder(std::string p) : path(std::move(p)) {
    made = ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), kOtherUid, kOtherUid) == 0;
  }
  ~ForeignFolder() {
    std::error_code ignored;
    if (made) std::filesystem::remove_all(path, ignored);
  }
};

TEST(RootProcess, SingleInstanceNeverUsesAFolderOfAnotherUser) {
  HOLVEN_REQUIRE_ROOT();
  // What the application used to take when XDG_RUNTIME_DIR was unset; when
  // it exists already it is somebody else's to keep, and the launch below
  // still shows that nothing there is used.
  ForeignFolder taken("/tmp/" + std::string(kDataFolder) + "-" + std::to_string(::geteuid()));
  if (!taken.made) std::cout << taken.path << " exists already: left as it is\n";
  HOLVEN_START_DISPLAY(x);
  ProbePage page(kProbeCalls);
  BeaconLog log;
  const std::string own_folder = x->home() + "/data/" + kDataFolder + "/instance";

  {
    // No XDG_RUNTIME_DIR at all.
    std::vector<std::string> env;
    for (auto& e : x->environment({"HOLVEN_TEST_PAGE_DIR=" + page.path(), "HOLVEN_TEST_BEACON_LOG=" + log.path()})) {
      if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(e);
    }
    TestProcess app(testing::ProcessSpec{{HOLVEN_PAGE_HOST}, env, true, true, {}, std::nullopt});
    auto id = x->wait_for_window("Holvenmarsh", 30s);
    ASSERT_TRUE(id.has_value()) << app.read_all(1s);
    expect_probe_calls_pass(log, app);
    EXPECT_TRUE(std::filesystem::exists(own_folder + "/" + kDataFolder + "-siw.sock"));
    EXPECT_EQ(close_with_alt_f4(*x, *id, app), 0) << app.read_all(1s);
  }

  // XDG_RUNTIME_DIR of another user (su without -), where that user runs a
  // copy of its own: a launch of ours starts, and the next one hands over to
  // it, never to the other user's socket.
  TempDir parent;
  ::chmod(parent.path().c_str(), 0755);
  ForeignFolder runtime(parent.file("runtime"));
  ASSERT_TRUE(runtime.made);
  auto foreign_paths = platform::instance_paths(kDataFolder, runtime.path, runtime.path + "/unused", kOtherUid);
  ASSERT_TRUE(foreign_paths.ok()) << foreign_paths.error();
  OtherUser other([&](int report) {
    auto claim = platform::claim_single_instance(foreign_paths.value(), "other");
    auto* first = claim.ok() ? std::get_if<platform::InstanceFirst>(&claim.value()) : nullptr;
    (void)!::write(report, first != nullptr ? "r" : "f", 1);
    if (first == nullptr) return;
    for (;;) {
      pollfd p{first->listener.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) continue;
      int peer = ::accept4(first->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) (void)!::write(report, "c", 1);
      ::close(peer);
    }
  });
  ASSERT_EQ(other.read(10s), "r");
  auto first = launch_host(*x, page, log, {}, {"XDG_RUNTIME_DIR=" + runtime.path});
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << first->read_all(1s);
  auto second = launch_host(*x, page, log, {"again"}, {"XDG_RUNTIME_DIR=" + runtime.path});
  EXPECT_EQ(second->wait(20s), 0);
  std::string said = second->read_all(1s);
  EXPECT_NE(said.find("Holvenmarsh: XDG_RUNTIME_DIR " + runtime.path + " is not a private folder of uid " +
                      std::to_string(::geteuid()) + "; single instance uses " + own_folder),
            std::string::npos)
      << said;
  EXPECT_EQ(other.read(500ms), "") << "a launch connected to the other user's socket";
  EXPECT_EQ(close_with_alt_f4(*x, *id, *first), 0) << first->read_all(1s);
}

}  // namespace
}  // namespace holven::window_testing
