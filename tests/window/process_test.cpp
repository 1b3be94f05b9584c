// The real executable on a private display: start-up failures and their exit
// statuses, the window module loaded from beside the executable (and a
// missing or broken one), the shipped page from beside the executable, the second launch,
// broker mode beside a running window, closing, the run script without any
// server; and, as root, other users: listeners on the old page port and
// single-instance folders made by someone else change nothing.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/shell/setup.h"
#include "platform/single_instance.h"
#include "tests/support/foreign_fuse.h"
#include "tests/support/patience.h"
#include "tests/support/posix_acl.h"
#include "tests/support/root_guard.h"
#include "tests/window/other_user.h"
#include "tests/window/window_fixture.h"

namespace holven::window_testing {
namespace {

constexpr const char* kDataFolder = "com.holvenmarsh.desktop";

std::string wm_state(const XvfbSession& x, const std::string& id) {
  return x.tool({"xprop", "-id", id, "WM_STATE"}).second;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + testing::patient(guard);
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

// A desktop start of `program` without a display, in a home of its own,
// with `extra` in its environment: its status and what it wrote.
std::pair<std::optional<int>, std::string> start_without_display(const std::string& program,
                                                                 const std::vector<std::string>& extra = {}) {
  TempDir home;
  home.mkdir("runtime");
  ::chmod(home.file("runtime").c_str(), 0700);
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + home.path(), "XDG_DATA_HOME=" + home.file("data"),
                               "XDG_RUNTIME_DIR=" + home.file("runtime")};
  env.insert(env.end(), extra.begin(), extra.end());
  TestProcess app(testing::ProcessSpec{{program}, env, true, true, {}, std::nullopt});
  if (!app.ok()) return {std::nullopt, app.error()};
  std::string out = app.read_all(20s);
  return {app.wait(testing::patient(20s)), out};
}

// The window lives in a module beside the executable: a desktop start maps
// it from there (through the descriptor it was judged by, which the loader
// names "/proc/self/fd/N"), with the window's libraries, and the module
// binds none of the executable's own copy of the application's code: it
// runs on its own.
TEST(Process, TheDesktopLoadsTheWindowModuleBesideTheExecutable) {
  TempDir trace;
  auto [status, out] =
      start_without_display(executable(), {"LD_DEBUG=files,bindings", "LD_DEBUG_OUTPUT=" + trace.file("loader")});
  EXPECT_EQ(status, 101) << out;
  EXPECT_NE(out.find("Holvenmarsh desktop runtime failed: cannot open display"), std::string::npos) << out;

  std::string traced;
  for (const auto& entry : std::filesystem::directory_iterator(trace.path())) {
    traced += holven::testing::read_file(entry.path().string());
  }
  // The one object loaded while the executable runs, not at its start.
  std::string module;
  {
    std::istringstream lines(traced);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("file=/proc/self/fd/");
      if (at == std::string::npos || line.find("];  dynamically loaded by ") == std::string::npos) continue;
      module = line.substr(at + 5, line.find(" [", at) - at - 5);
      break;
    }
  }
  ASSERT_FALSE(module.empty()) << "the window module was not loaded through its judged descriptor";
  bool module_loaded = false, window_libraries = false;
  std::size_t module_bindings = 0;
  std::set<std::string> foreign_targets;
  const std::string binding = "binding file " + module + " [0] to ";
  {
    std::istringstream lines(traced);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("file=" + module + " [0];  dynamically loaded by ") != std::string::npos) module_loaded = true;
      if (line.find("file=libwebkit2gtk-4.1.so.0 [0];  needed by " + module + " [0]") != std::string::npos) {
        window_libraries = true;
      }
      if (auto at = line.find(binding); at != std::string::npos) {
        ++module_bindings;
        std::string target = line.substr(at + binding.size());
        target = target.substr(0, target.find(" ["));
        // Ours are the symbols of namespace holven; the executable also
        // holds copies of some system libraries' data (copy relocations:
        // a libstdc++ vtable, the sanitizer runtime's flags), which every
        // library binds to.
        const auto quote = line.find('`');
        const std::string symbol =
            quote == std::string::npos ? "" : line.substr(quote + 1, line.find('\'', quote) - quote - 1);
        if (target != module && target.find(".so") == std::string::npos &&
            symbol.find("holven") != std::string::npos) {
          foreign_targets.insert(target + ": " + symbol);
        }
      }
    }
  }
  EXPECT_TRUE(module_loaded) << "the window module was not loaded from " << module;
  EXPECT_TRUE(window_libraries) << "the window's libraries do not come with the module";
  EXPECT_GT(module_bindings, 0u) << "no binding of the module was traced";
  EXPECT_TRUE(foreign_targets.empty()) << "the module binds to " << *foreign_targets.begin();
}

// Without its window module, or with one that cannot serve, the executable
// says which file could not be loaded and why, in one line, and ends as any
// failed start-up does.
TEST(Process, AWindowModuleThatCannotBeLoadedEndsWith101AndSaysWhy) {
  Dl_info zlib{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::zlibVersion), &zlib), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string& module)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, "could not be opened: No such file or directory: not loaded"},
      {"not a shared object",
       [](const std::string& module) { std::ofstream(module) << std::string(4096, 'x'); },
       "could not be loaded: invalid ELF header"},
      {"a shared object without the entry",
       [&](const std::string& module) { std::filesystem::copy_file(zlib.dli_fname, module); },
       "has no entry: undefined symbol: holvenmarsh_window_main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string dir = std::filesystem::canonical(folder.path()).string();
    const std::string copy = dir + "/holvenmarsh";
    std::filesystem::copy_file(executable(), copy);
    c.make(dir + "/holvenmarsh-window.so");
    auto [status, out] = start_without_display(copy);
    EXPECT_EQ(status, 101) << out;
    EXPECT_EQ(out, "Holvenmarsh desktop runtime failed: the window module " + dir + "/holvenmarsh-window.so " +
                       c.reason + "\n");
  }
}

// The window module and the inventory producer run as the person: a copy of
// the application whose module or producer another user owns or may write
// (by mode or by an ACL entry), or below a folder they may change, ends its
// start with one line naming the file and why, and runs none of it; an
// installed copy without a producer beside it runs none (never the build
// tree's). Root's own copy starts (to the display it lacks here).
TEST(RootProcess, TheWindowModuleAndTheProducerAreCodeOfOurOwn) {
  HOLVEN_REQUIRE_ROOT();
  const std::string built = std::filesystem::canonical(executable()).parent_path().string();
  const std::string other = std::to_string(kOtherUid);
  struct Case {
    const char* name;
    std::function<void(const std::string& top)> change;  // top holds "bin", which holds the copy
    std::string said;  // the line after "Holvenmarsh desktop runtime failed: ", {bin} and {top} placed
  };
  auto chmod_at = [](const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
  auto chown_at = [](const std::string& path, uid_t owner) { ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path; };
  auto acl_at = [](const std::string& path) {
    ASSERT_TRUE(holven::testing::grant_by_acl(path, kOtherUid, true)) << path << ": " << std::strerror(errno);
  };
  const std::string module = "{bin}/holvenmarsh-window.so";
  const std::string producer = "{bin}/holven-storage-inventory";
  const std::vector<Case> cases = {
      {"root's own", [](const std::string&) {}, "cannot open display"},
      {"a module of another user", [&](const std::string& top) { chown_at(top + "/bin/holvenmarsh-window.so", kOtherUid); },
       "the window module " + module + " may be changed by another user (owner uid " + other +
           ", mode 0755): not loaded"},
      {"a module others may write", [&](const std::string& top) { chmod_at(top + "/bin/holvenmarsh-window.so", 0666); },
       "the window module " + module + " may be changed by another user (owner uid 0, mode 0666): not loaded"},
      {"a module another user may write by an ACL entry",
       [&](const std::string& top) { acl_at(top + "/bin/holvenmarsh-window.so"); },
       "the window module " + module + " may be changed by another user (owner uid 0, mode 0775): not loaded"},
      {"a producer of another user",
       [&](const std::string& top) { chown_at(top + "/bin/holven-storage-inventory", kOtherUid); },
       "the inventory producer " + producer + " may be changed by another user (owner uid " + other +
           ", mode 0755): not run"},
      {"a producer the group may write",
       [&](const std::string& top) { chmod_at(top + "/bin/holven-storage-inventory", 0775); },
       "the inventory producer " + producer + " may be changed by another user (owner uid 0, mode 0775): not run"},
      {"a producer another user may write by an ACL entry",
       [&](const std::string& top) { acl_at(top + "/bin/holven-storage-inventory"); },
       "the inventory producer " + producer + " may be changed by another user (owner uid 0, mode 0775): not run"},
      {"a folder holding them that others may write", [&](const std::string& top) { chmod_at(top + "/bin", 0777); },
       "the window module " + module + " may be replaced by another user: the folder {bin} above it (owner uid 0, "
       "mode 0777) may be written by others and is not sticky: not loaded"},
      {"a folder above them of another user", [&](const std::string& top) { chown_at(top, kOtherUid); },
       "the window module " + module + " may be replaced by another user: the folder {top} above it belongs to uid " +
           other + ": not loaded"},
      {"an installed copy without a producer beside it",
       [](const std::string& top) { std::filesystem::remove(top + "/bin/holven-storage-inventory"); },
       "the inventory producer " + producer + " could not be opened: No such file or directory: not run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const std::string top = std::filesystem::canonical(folder.mkdir("top")).string();
    const std::string bin = top + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    chmod_at(top, 0755);
    for (const char* name : {"holvenmarsh", "holvenmarsh-window.so", "holven-storage-inventory"}) {
      std::filesystem::copy_file(built + "/" + name, bin + "/" + name);
      chmod_at(bin + "/" + name, 0755);
    }
    c.change(top);
    auto [status, out] = start_without_display(bin + "/holvenmarsh");
    EXPECT_EQ(status, 101) << out;
    std::string said = c.said;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{bin}", bin}, {"{top}", top}}) {
      for (auto at = said.find(name); at != std::string::npos; at = said.find(name)) said.replace(at, name.size(), value);
    }
    if (said == "cannot open display") {
      EXPECT_NE(out.find("Holvenmarsh desktop runtime failed: cannot open display\n"), std::string::npos) << out;
      EXPECT_EQ(out.find("not loaded"), std::string::npos) << out;
      EXPECT_EQ(out.find("not run"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(out, "Holvenmarsh desktop runtime failed: " + said + "\n");
  }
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
  EXPECT_EQ(app.wait(testing::patient(20s)), 101);
  EXPECT_NE(out.find("Holvenmarsh desktop runtime failed: cannot open display"), std::string::npos) << out;
}

TEST(Process, NewerCatalogEndsWith101AfterTheWindowWasMade) {
  HOLVEN_START_DISPLAY(x);
  const std::string folder = x->home() + "/data/" + kDataFolder;
  std::filesystem::create_directories(folder);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/recovery-catalog.sqlite3").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto app = launch_app(*x);
  ASSERT_TRUE(app->ok()) << app->error();
  std::string out = app->read_all(30s);
  EXPECT_EQ(app->wait(testing::patient(30s)), 101);
  EXPECT_NE(out.find("Could not open the recovery catalog: unsupported catalog schema version 9"), std::string::npos)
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
  EXPECT_EQ(daemon->wait(testing::patient(20s)), 78);

  TempDir second_data;
  const std::string untouched = second_data.file("untouched");
  auto second = launch_host(*x, page, log, {"--flag", "a|b", "|"}, {"XDG_DATA_HOME=" + untouched});
  EXPECT_EQ(second->wait(testing::patient(20s)), 0) << second->read_all(1s);
  EXPECT_EQ(second->read_all(1s), "Holvenmarsh is already running: its window was brought to the front.\n");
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

// How often `needle` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A page file anybody may change is not the page: 404 for every request of
// it, and one line on stderr naming it, however often it is asked for.
TEST(Process, APageFileOthersMayChangeIsRefusedAndNamedOnce) {
  HOLVEN_START_DISPLAY(x);
  ProbePage page(
      "function load(seq, path) {\n"
      "  return new Promise((done) => {\n"
      "    const s = document.createElement('script');\n"
      "    s.onload = () => { report(seq, { status: 'loaded' }); done(); };\n"
      "    s.onerror = () => { report(seq, { status: 'refused' }); done(); };\n"
      "    s.src = path;\n"
      "    document.head.append(s);\n"
      "  });\n"
      "}\n"
      "load(1, '/open.js').then(() => load(2, '/open.js?again')).then(() => load(3, '/kept.js'));\n");
  page.add("open.js", "window.planted = true;");
  ::chmod((page.path() + "/open.js").c_str(), 0666);
  page.add("kept.js", "window.kept = true;");
  BeaconLog log;
  auto app = launch_host(*x, page, log);
  ASSERT_TRUE(app->ok()) << app->error();
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << app->read_all(1s);
  auto first = log.wait_for_seq(1, 30s);
  auto again = log.wait_for_seq(2, 30s);
  auto kept = log.wait_for_seq(3, 30s);
  ASSERT_TRUE(first && again && kept) << app->read_all(1s);
  EXPECT_EQ(first->get("status"), "refused");
  EXPECT_EQ(again->get("status"), "refused");
  EXPECT_EQ(kept->get("status"), "loaded");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);
  const std::string said = app->read_all(2s);
  EXPECT_EQ(occurrences(said, page.path() + "/open.js"), 1u) << said;
  EXPECT_EQ(occurrences(said, "Holvenmarsh: " + page.path() + "/open.js may be changed by another user (owner uid " +
                                  std::to_string(::geteuid()) + ", mode 0666): not served as the page\n"),
            1u)
      << said;
}

// Every level from `folder` down to `path` (inclusive) and its mode.
std::vector<std::pair<std::string, unsigned>> modes_down_to(const std::string& folder, const std::string& path) {
  std::vector<std::pair<std::string, unsigned>> out;
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    out.emplace_back(p.string(), st.st_mode & 0777);
    if (p == folder || p == p.parent_path()) break;
  }
  return out;
}

// The page's local storage (its kept reports) lives in the private data
// folder and outlives a restart; what WebKit kept in its own world-readable
// folders before is moved there (the data) or removed (the cache).
TEST(Process, ThePageKeepsItsStorageInsideThePrivateDataFolder) {
  HOLVEN_START_DISPLAY(x);
  const std::string earlier = x->home() + "/data/holvenmarsh";
  const std::string earlier_cache = x->home() + "/cache/holvenmarsh";
  std::filesystem::create_directories(earlier + "/localstorage");
  std::filesystem::create_directories(earlier_cache + "/WebKitCache");
  {
    std::ofstream(earlier + "/localstorage/earlier.localstorage") << "kept reports";
    std::ofstream(earlier_cache + "/WebKitCache/blob") << "cached";
  }
  ::chmod(earlier.c_str(), 0755);
  ::chmod((earlier + "/localstorage/earlier.localstorage").c_str(), 0644);

  ProbePage page(
      "const before = localStorage.getItem('kept');\n"
      "localStorage.setItem('kept', 'from the first start');\n"
      "report(1, { before: before === null ? 'none' : before });\n");
  const std::string data = x->home() + "/data/" + kDataFolder;
  const std::string web = data + "/web";
  for (const char* round : {"none", "from the first start"}) {
    BeaconLog log;
    auto app = launch_host(*x, page, log);
    ASSERT_TRUE(app->ok()) << app->error();
    auto id = x->wait_for_window("Holvenmarsh", 30s);
    ASSERT_TRUE(id.has_value()) << app->read_all(1s);
    auto seen = log.wait_for_seq(1, 30s);
    ASSERT_TRUE(seen.has_value()) << app->read_all(1s);
    EXPECT_EQ(seen->get("before"), round);
    EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0) << app->read_all(1s);
  }

  EXPECT_FALSE(std::filesystem::exists(earlier)) << "the earlier store is still in the user's data folder";
  EXPECT_FALSE(std::filesystem::exists(earlier_cache)) << "the earlier cache is still there";
  EXPECT_EQ(testing::read_file(web + "/data/localstorage/earlier.localstorage"), "kept reports");
  for (const auto& [level, mode] : modes_down_to(data, web + "/data")) EXPECT_EQ(mode, 0700u) << level;
  for (const auto& [level, mode] : modes_down_to(data, web + "/cache")) EXPECT_EQ(mode, 0700u) << level;
  // Nothing of the page's storage lies outside the private folder.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(x->home())) {
    const std::string path = entry.path().string();
    if (path.rfind(data, 0) == 0) continue;
    EXPECT_EQ(path.find("localstorage"), std::string::npos) << path;
    EXPECT_EQ(path.find("WebKitCache"), std::string::npos) << path;
  }
}

// Kept analysis reports as the page stores them, one of them whole, the
// others cut, of another shape or hostile, planted by a page of the same
// origin; then the shipped page starts on them.
constexpr const char* kPlantReports = R"JS(
const good = { jobId: 'fs-good', sourceLabel: 'E:', report: { sourcePath: '/img/kept.img', status: 'completed',
  detectedPartitionTable: 'dos', sectorSize: 512, candidates: [{ id: 'c1', index: 1, status: 'primary',
    filesystem: 'ntfs', label: '<img src=x onerror="report(9, {})">', startSector: 0, endSector: 7, sectorCount: 8,
    sectorSize: 512, byteOffset: 0, byteLength: 4096, confidence: 'high', foundBy: 'table', virtualOnly: false,
    description: '', undeleteSupported: false, undeleteLimitation: 'read only' }], diagnostics: ['ok'],
  captureTruncated: false }, error: null, savedAt: 1 };
const planted = {
  'fs-shape': JSON.stringify({ ...good, jobId: 'fs-shape', report: { ...good.report, candidates: {} } }),
  'fs-cut': JSON.stringify({ ...good, jobId: 'fs-cut' }).slice(0, 60),
  'fs-other': JSON.stringify({ kind: 'something else', jobId: 'fs-other' }),
  'fs-diagnostics': JSON.stringify({ ...good, jobId: 'fs-diagnostics', report: { ...good.report, diagnostics: 'x' } }),
  'fs-good': JSON.stringify(good),
};
localStorage.setItem('holvenmarsh.analysis.index', JSON.stringify(Object.keys(planted)));
for (const [id, raw] of Object.entries(planted)) localStorage.setItem('holvenmarsh.analysis.' + id, raw);
report(1, { planted: String(Object.keys(planted).length) });
)JS";

constexpr const char* kLookAtTheStartedPage = R"JS(
// A new start lists kept reports as earlier ones; the first is opened.
setTimeout(() => {
  const alert = document.querySelector('#screen-sources .alert');
  const earlier = [...document.querySelectorAll('#screen-analysis .earlier li button')];
  const listed = earlier.map((b) => b.textContent).join(' / ');
  if (earlier[0]) earlier[0].click();
  setTimeout(() => {
    const headings = [...document.querySelectorAll('#screen-analysis h3')].map((h) => h.textContent);
    report(1, { alert: alert ? alert.textContent : 'none', listed, headings: headings.join(' / '),
      index: String(localStorage.getItem('holvenmarsh.analysis.index')),
      images: String(document.querySelectorAll('#screen-analysis img').length) });
    document.querySelector('nav.side button[data-screen="analysis"]').click();
    setTimeout(() => report(2, {}), 500);
  }, 300);
}, 1500);
)JS";

TEST(Process, KeptReportsOfAnotherShapeAreDroppedAndThePageStarts) {
  HOLVEN_START_DISPLAY(x);
  {
    ProbePage planter(kPlantReports);
    BeaconLog log;
    auto app = launch_host(*x, planter, log);
    auto id = x->wait_for_window("Holvenmarsh", 30s);
    ASSERT_TRUE(id.has_value()) << app->read_all(1s);
    auto planted = log.wait_for_seq(1, 30s);
    ASSERT_TRUE(planted.has_value()) << app->read_all(1s);
    EXPECT_EQ(planted->get("planted"), "5");
    EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);
  }
  // The whole entry's analysis is still in the catalog (a kept report of a
  // job that is gone is dropped at the start, as a deleted job's).
  {
    const std::string catalog = x->home() + "/data/" + std::string(shell::kAppIdentifier) + "/" +
                                std::string(shell::kCatalogFileName);
    auto conn = catalog::open_catalog(catalog);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(catalog::create_job(*conn, "fs-good", "/img/kept.img", "filesystem").ok());
  }
  // The shipped page, with a look at it once it has started.
  ProbePage page("");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(HOLVEN_SOURCE_DIR) + "/ui")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = std::filesystem::relative(entry.path(), std::string(HOLVEN_SOURCE_DIR) + "/ui");
    page.add(name, testing::read_file(entry.path()));
  }
  std::string index = testing::read_file(page.path() + "/index.html");
  index.insert(index.rfind("</body>"), "<script type=\"module\" src=\"look.js\"></script>");
  page.add("index.html", index);
  page.add("look.js", std::string(kProbePrelude) + kLookAtTheStartedPage);
  BeaconLog log;
  auto app = launch_host(*x, page, log);
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << app->read_all(1s);
  auto look = log.wait_for_seq(1, 30s);
  ASSERT_TRUE(look.has_value()) << app->read_all(1s);
  EXPECT_EQ(look->get("alert"), "") << "the page did not start";
  EXPECT_EQ(look->get("listed"), "/img/kept.img") << "only the whole entry is listed";
  EXPECT_NE(look->get("headings").find("Report for /img/kept.img"), std::string::npos) << look->get("headings");
  EXPECT_EQ(look->get("index"), "[\"fs-good\"]") << "only the whole entry is kept";
  EXPECT_EQ(look->get("images"), "0") << "a label became markup";
  EXPECT_FALSE(log.wait_for_seq(9, 100ms).has_value()) << "a label ran as script";
  EXPECT_TRUE(log.wait_for_seq(2, 10s).has_value());
  x->screenshot("process_kept_report_shown");
  EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);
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
  EXPECT_EQ(second->wait(testing::patient(20s)), 0);
  std::string said = second->read_all(1s);
  EXPECT_NE(said.find("Holvenmarsh: XDG_RUNTIME_DIR " + runtime.path + " is not a private folder of uid " +
                      std::to_string(::geteuid()) + "; single instance uses " + own_folder),
            std::string::npos)
      << said;
  EXPECT_EQ(other.read(500ms), "") << "a launch connected to the other user's socket";
  EXPECT_EQ(close_with_alt_f4(*x, *id, *first), 0) << first->read_all(1s);
}

// The session's environment without XDG_RUNTIME_DIR, so the instance folder
// under the data folder is used.
std::vector<std::string> without_runtime_dir(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) { return e.rfind("XDG_RUNTIME_DIR=", 0) == 0; });
  return env;
}

// Every entry below `folder`.
std::vector<std::string> entries_below(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
    out.push_back(entry.path().string());
  }
  return out;
}

// A data folder another user made, a link planted where it goes, or none
// yet in another user's data home (as after `sudo -E`): the application
// refuses it with one line and writes nothing there or through the link.
TEST(RootProcess, ADataFolderOfAnotherUserOrALinkIsRefusedWithOneLine) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  const std::string folder = x->home() + "/data/" + kDataFolder;
  std::filesystem::create_directories(x->home() + "/data");
  TempDir target_parent;
  const std::string target = target_parent.mkdir("where-the-link-points");
  ::chmod(target.c_str(), 0700);
  const std::string me = std::to_string(::geteuid());
  struct Case {
    const char* name;
    std::function<bool()> plant;
    std::string said;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] { return ::mkdir(folder.c_str(), 0755) == 0 && ::chown(folder.c_str(), kOtherUid, kOtherUid) == 0; },
       folder + " is not a private folder of uid " + me + ": it belongs to uid " + std::to_string(kOtherUid)},
      {"another user's link to a folder of ours",
       [&] {
         return ::symlink(target.c_str(), folder.c_str()) == 0 && ::lchown(folder.c_str(), kOtherUid, kOtherUid) == 0;
       },
       folder + " is not a private folder of uid " + me + ": it is a link"},
      {"missing, in another user's data folder",
       [&] { return ::chown((x->home() + "/data").c_str(), kOtherUid, kOtherUid) == 0; },
       folder + " is not a private folder of uid " + me + ": the folder that holds it belongs to uid " +
           std::to_string(kOtherUid)},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    ASSERT_TRUE(c.plant()) << c.name;
    auto app = launch_app(*x);
    ASSERT_TRUE(app->ok()) << app->error();
    const std::string out = app->read_all(30s);
    EXPECT_EQ(app->wait(testing::patient(30s)), 101) << c.name;
    EXPECT_EQ(occurrences(out, "Refusing the app data directory: " + c.said + "\n"), 1u) << c.name << ": " << out;
    EXPECT_EQ(occurrences(out, folder), 1u) << c.name << ": the folder is named once: " << out;
    EXPECT_EQ(entries_below(target), std::vector<std::string>{}) << c.name << ": written through the link";
    if (c.name == cases[0].name) {
      EXPECT_EQ(entries_below(folder), std::vector<std::string>{}) << c.name << ": written in their folder";
    }
  }
  EXPECT_EQ(entries_below(x->home() + "/data"), std::vector<std::string>{}) << "made in their data folder";
  ::chown((x->home() + "/data").c_str(), ::geteuid(), ::getegid());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A data home below a folder others may write (0777), two levels up: another
// user could rename the data home away while the window runs and plant
// their own. The launch is refused at start with one line naming that
// folder, whether the data home there is ours or one they planted already,
// and nothing is made in theirs.
TEST(RootProcess, AFolderOthersMayWriteHigherUpIsRefusedAtStartWithOneLine) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  const std::string open = x->home() + "/open";
  const std::string home = open + "/home";
  const std::string folder = home + "/" + kDataFolder;
  ::chmod(x->home().c_str(), 0755);
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);
  const std::string refusal = "Refusing the app data directory: " + folder + " is not a private folder of uid " +
                              std::to_string(::geteuid()) + ": a folder above it, " + open +
                              " (mode 0777), may be written by others and is not sticky\n";
  struct Case {
    const char* name;
    bool theirs;  // the data home was planted by another user
  };
  for (const Case& c : {Case{"our data home", false}, Case{"their data home", true}}) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    std::optional<OtherUser> other;
    if (c.theirs) {
      other.emplace([&](int report) {
        const bool planted = ::mkdir(home.c_str(), 0777) == 0 && ::mkdir(folder.c_str(), 0777) == 0 &&
                             ::mkdir((folder + "/recovery-jobs").c_str(), 0777) == 0;
        (void)!::write(report, planted ? "r" : "f", 1);
      });
      ASSERT_EQ(other->read(10s), "r") << c.name;
    } else {
      std::filesystem::create_directories(folder);
      for (const std::string& level : {home, folder}) ::chmod(level.c_str(), 0700);
    }
    auto app = launch_app(*x, {}, {"XDG_DATA_HOME=" + home});
    ASSERT_TRUE(app->ok()) << app->error();
    const std::string out = app->read_all(30s);
    EXPECT_EQ(app->wait(testing::patient(30s)), 101) << c.name;
    EXPECT_EQ(occurrences(out, refusal), 1u) << c.name << ": " << out;
    EXPECT_EQ(occurrences(out, folder), 1u) << c.name << ": the folder is named once: " << out;
    const auto left = c.theirs ? std::vector<std::string>{folder + "/recovery-jobs"} : std::vector<std::string>{};
    EXPECT_EQ(entries_below(folder), left) << c.name << ": made in the data folder";
  }
}

// Another user's FUSE mount two levels above the data home, its daemon
// claiming that root (the person here) owns everything there: the launch
// is refused at start with one line naming the mount, and nothing is made
// in their folder behind it.
TEST(RootProcess, AFuseMountOfAnotherUserAboveTheDataHomeIsRefusedWithOneLine) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  TempDir parent;
  ::chmod(parent.path().c_str(), 0755);
  ForeignFolder backing(parent.file("backing"));
  ForeignFolder mount(parent.file("theirs"));
  ASSERT_TRUE(backing.made && mount.made);
  ::chmod(backing.path.c_str(), 0755);
  ASSERT_EQ(::mkdir((backing.path + "/home").c_str(), 0755), 0);
  ASSERT_EQ(::chown((backing.path + "/home").c_str(), kOtherUid, kOtherUid), 0);
  testing::ForeignFuse fuse(kOtherUid, backing.path, mount.path);
  if (fuse.unavailable()) GTEST_SKIP() << *fuse.unavailable();
  ASSERT_TRUE(fuse.ok()) << fuse.error();
  struct stat st {};
  ASSERT_EQ(::stat((mount.path + "/home").c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u) << "the mount does not claim root's ownership";

  const std::string folder = mount.path + "/home/" + kDataFolder;
  auto app = launch_app(*x, {}, {"XDG_DATA_HOME=" + mount.path + "/home"});
  ASSERT_TRUE(app->ok()) << app->error();
  const std::string out = app->read_all(30s);
  EXPECT_EQ(app->wait(testing::patient(30s)), 101);
  EXPECT_EQ(occurrences(out, "Refusing the app data directory: " + folder + " is not a private folder of uid " +
                                 std::to_string(::geteuid()) + ": a folder above it, " + mount.path +
                                 ", belongs to uid " + std::to_string(kOtherUid) + "\n"),
            1u)
      << out;
  EXPECT_EQ(occurrences(out, folder), 1u) << "the folder is named once: " << out;
  EXPECT_EQ(entries_below(backing.path), std::vector<std::string>{backing.path + "/home"}) << "made in their folder";
}

// An instance folder another user made in our data folder: the launch runs
// without single instance, saying so, rather than not at all. Then a lock
// and a listening socket another user left in our instance folder (from when
// it was open): a launch takes neither, sends that listener nothing, opens
// its window, and the next launch hands over to it.
TEST(RootProcess, InstanceFilesOfAnotherUserAreNeverUsed) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  ProbePage page(kProbeCalls);
  const std::string data = x->home() + "/data/" + kDataFolder;
  const std::string instance = data + "/instance";
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0700);
  ForeignFolder theirs(instance);
  ASSERT_TRUE(theirs.made);
  const auto env = without_runtime_dir(x->environment());
  auto host_env = [&](const BeaconLog& log) {
    auto e = env;
    e.push_back("HOLVEN_TEST_PAGE_DIR=" + page.path());
    e.push_back("HOLVEN_TEST_BEACON_LOG=" + log.path());
    return e;
  };
  {
    BeaconLog log;
    TestProcess app(testing::ProcessSpec{{HOLVEN_PAGE_HOST}, host_env(log), true, true, {}, std::nullopt});
    auto id = x->wait_for_window("Holvenmarsh", 30s);
    ASSERT_TRUE(id.has_value()) << app.read_all(1s);
    expect_probe_calls_pass(log, app);
    EXPECT_EQ(close_with_alt_f4(*x, *id, app), 0);
    const std::string said = app.read_all(2s);
    EXPECT_EQ(occurrences(said, "Holvenmarsh: single instance is off: " + instance + " is not a private folder of uid " +
                                    std::to_string(::geteuid()) + ": it belongs to uid " +
                                    std::to_string(kOtherUid) + "\n"),
              1u)
        << said;
  }

  // Now our own instance folder, once open, holding the other user's lock
  // (held) and listening socket.
  std::error_code ignored;
  std::filesystem::remove_all(instance, ignored);
  ASSERT_EQ(::mkdir(instance.c_str(), 0777), 0);
  ::chmod(instance.c_str(), 0777);
  for (const std::string& level : {x->home(), x->home() + "/data", data}) ::chmod(level.c_str(), 0755);
  const std::string lock_file = instance + "/" + kDataFolder + "-sim.lock";
  const std::string socket_file = instance + "/" + kDataFolder + "-siw.sock";
  OtherUser other([&](int report) {
    int lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
      (void)!::write(report, "f", 1);
      return;
    }
    (void)!::write(report, "r", 1);
    for (;;) {
      int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char chunk[256];
      while (peer >= 0 && ::read(peer, chunk, sizeof chunk) > 0) (void)!::write(report, "b", 1);
      ::close(peer);
    }
  });
  ASSERT_EQ(other.read(10s), "r");
  ::chmod(data.c_str(), 0700);

  BeaconLog log;
  TestProcess first(testing::ProcessSpec{{HOLVEN_PAGE_HOST}, host_env(log), true, true, {}, std::nullopt});
  auto id = x->wait_for_window("Holvenmarsh", 30s);
  ASSERT_TRUE(id.has_value()) << first.read_all(1s);
  expect_probe_calls_pass(log, first);
  struct stat st {};
  ASSERT_EQ(::lstat(instance.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "our instance folder is closed again";
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the other user's lock file is still used";

  TestProcess second(testing::ProcessSpec{{HOLVEN_PAGE_HOST, "--secret-argument"}, host_env(log), true, true, {},
                                          std::nullopt});
  EXPECT_EQ(second.wait(testing::patient(20s)), 0) << second.read_all(1s);
  EXPECT_EQ(other.read(500ms), "") << "the other user's listener was sent a frame";
  EXPECT_EQ(close_with_alt_f4(*x, *id, first), 0) << first.read_all(1s);
}

// The environment `pid` was started with.
std::map<std::string, std::string> started_environment(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream all(testing::read_file("/proc/" + std::to_string(pid) + "/environ"));
  for (std::string entry; std::getline(all, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) out[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return out;
}

// What inotify reported on `fd` so far, one line per event.
std::string inotify_events(int fd, const std::map<int, std::string>& watched) {
  std::string out;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const auto folder = watched.find(event->wd);
      out += (folder != watched.end() ? folder->second : std::string("?")) + "/" +
             (event->len > 0 ? std::string(event->name) : std::string()) + " mask " + std::to_string(event->mask) + "\n";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Binds a listening socket at `path`; its descriptor, or -1.
int listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    return -1;
  }
  return fd;
}

// Homes of another user named by the environment (as after `su` without
// "-"): their runtime folder, where their compositor and session bus
// listen, named plainly and with other spellings (a doubled slash, a "."
// level above it); their cache home, open to all, with caches planted for Mesa and
// fontconfig; and their config home, open to all, whose GTK settings name a
// module of theirs to load. The window opens on the person's own display;
// nothing connects to their listeners, nothing opens or makes anything in
// their cache home, their module never runs, and the processes the window
// starts run with our homes.
TEST(RootProcess, TheWindowsLibrariesGetNoHomeOfAnotherUser) {
  HOLVEN_REQUIRE_ROOT();
  HOLVEN_START_DISPLAY(x);
  TempDir parent;
  ::chmod(parent.path().c_str(), 0755);
  ForeignFolder runtime(parent.file("runtime"));
  ForeignFolder cache(parent.file("cache"));
  ForeignFolder config(parent.file("config"));
  ASSERT_TRUE(runtime.made && cache.made && config.made);
  ::chmod(cache.path.c_str(), 0777);
  ::chmod(config.path.c_str(), 0777);
  const std::string shaders = cache.path + "/mesa_shader_cache";
  const std::string fonts = cache.path + "/fontconfig";
  const std::string planted = config.path + "/their-module.so";
  const std::string mark = parent.file("planted-module-ran");
  OtherUser other([&](int report) {
    bool ready = ::mkdir(shaders.c_str(), 0777) == 0 && ::mkdir(fonts.c_str(), 0777) == 0;
    ready = ready && static_cast<bool>(std::ofstream(shaders + "/index") << std::string(1024, 'x'));
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/var/cache/fontconfig", ignored)) {
      std::filesystem::copy_file(entry.path(), fonts + "/" + entry.path().filename().string(), ignored);
    }
    ready = ready && std::filesystem::copy_file(HOLVEN_PLANTED_MODULE, planted, ignored) &&
            ::mkdir((config.path + "/gtk-3.0").c_str(), 0777) == 0 &&
            static_cast<bool>(std::ofstream(config.path + "/gtk-3.0/settings.ini")
                              << "[Settings]\ngtk-modules=" << planted << "\n");
    const int compositor = listen_at(runtime.path + "/wayland-0");
    const int bus = listen_at(runtime.path + "/bus");
    (void)!::write(report, ready && compositor >= 0 && bus >= 0 ? "r" : "f", 1);
    for (;;) {
      pollfd p[2] = {{compositor, POLLIN, 0}, {bus, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        const int peer = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) (void)!::write(report, i == 0 ? "w" : "b", 1);
        ::close(peer);
      }
    }
  });
  ASSERT_EQ(other.read(10s), "r");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  std::map<int, std::string> watched;
  for (const std::string& folder : {cache.path, shaders, fonts}) {
    watched[::inotify_add_watch(watch, folder.c_str(), IN_ALL_EVENTS & ~IN_CLOSE_NOWRITE)] = folder;
  }

  struct Spelling {
    std::string wayland, bus;
  };
  const Spelling spellings[] = {
      {"wayland-0", "unix:path=" + runtime.path + "/bus"},
      {parent.path() + "//runtime/wayland-0", "unix:path=" + parent.path() + "/./runtime/bus"},
  };
  for (const Spelling& spelling : spellings) {
    SCOPED_TRACE("WAYLAND_DISPLAY=" + spelling.wayland);
    ProbePage page(kProbeCalls);
    BeaconLog log;
    auto app = launch_host(*x, page, log, {},
                           {"XDG_RUNTIME_DIR=" + runtime.path, "XDG_CACHE_HOME=" + cache.path,
                            "XDG_CONFIG_HOME=" + config.path, "WAYLAND_DISPLAY=" + spelling.wayland,
                            "DBUS_SESSION_BUS_ADDRESS=" + spelling.bus, "HOLVEN_PLANTED_MARK=" + mark});
    ASSERT_TRUE(app->ok()) << app->error();
    auto id = x->wait_for_window("Holvenmarsh", 30s);
    ASSERT_TRUE(id.has_value()) << app->read_all(1s);
    expect_probe_calls_pass(log, *app);
    x->screenshot("process_beside_homes_of_another_user");

    const std::string data = x->home() + "/data/" + kDataFolder;
    bool web_process = false;
    for (pid_t pid : process_tree(app->pid())) {
      if (pid == app->pid()) continue;
      const std::string name = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
      web_process = web_process || name.rfind("WebKitWebProces", 0) == 0;
      auto started = started_environment(pid);
      EXPECT_EQ(started["XDG_RUNTIME_DIR"], data + "/instance") << name;
      EXPECT_EQ(started["XDG_CACHE_HOME"], data + "/cache") << name;
      EXPECT_EQ(started["XDG_CONFIG_HOME"], data + "/config") << name;
      EXPECT_EQ(started.count("DBUS_SESSION_BUS_ADDRESS"), 0u) << name;
      EXPECT_EQ(started.count("WAYLAND_DISPLAY"), spelling.wayland == "wayland-0" ? 1u : 0u) << name;
    }
    EXPECT_TRUE(web_process) << "no web process found below the window's process";
    EXPECT_EQ(close_with_alt_f4(*x, *id, *app), 0);

    EXPECT_EQ(other.read(500ms), "") << "a connection reached the other user's listeners";
    EXPECT_EQ(inotify_events(watch, watched), "") << "their cache home was used";
    EXPECT_FALSE(std::filesystem::exists(mark)) << "their module ran: " << testing::read_file(mark);
    const std::string said = app->read_all(2s);
    struct Home {
      const char* name;
      std::string theirs, ours, use;
    };
    for (const Home& home : {Home{"cache", cache.path, data + "/cache", "the window's caches go to "},
                             Home{"config", config.path, data + "/config", "the window's settings come from "}}) {
      EXPECT_EQ(occurrences(said, "Holvenmarsh: the " + std::string(home.name) + " home is not used: " + home.theirs +
                                      " is not a private folder of uid " + std::to_string(::geteuid()) +
                                      ": it belongs to uid " + std::to_string(kOtherUid) + "; " + home.use +
                                      home.ours + "\n"),
                1u)
          << said;
      struct stat st {};
      EXPECT_EQ(::lstat(home.ours.c_str(), &st), 0) << home.ours;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << home.ours;
    }
  }
  ::close(watch);
}

}  // namespace
}  // namespace holven::window_testing
