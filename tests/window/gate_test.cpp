// The permission gate and what decides that a page is our own: the table's
// grants per area, window and origin; the page's exact origin; and the
// owners of the listeners that accept 127.0.0.1:1420.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "app/shell/permissions.h"
#include "app/shell/shell_config.h"
#include "platform/loopback_listeners.h"

namespace holven::shell {
namespace {

struct GateCase {
  std::string name;
  std::string window;
  bool local;
  std::string expected;  // "" passes, else the refusal text
};

TEST(PermissionGate, GrantsAndRefusalsPerAreaWindowAndOrigin) {
  const std::vector<GateCase> cases = {
      {"window:inner_size", "main", true, ""},
      {"window:scale_factor", "main", true, ""},
      {"window:is_maximized", "main", true, ""},
      {"window:internal_toggle_maximize", "main", true, ""},
      {"window:set_title", "main", true, "Command window:set_title not allowed by ACL"},
      {"window:minimize", "main", true, "Command window:minimize not allowed by ACL"},
      {"window:close", "main", true, "Command window:close not allowed by ACL"},
      {"tray:set_title", "main", true, ""},  // grants are per area
      {"dialog:open", "main", true, ""},
      {"dialog:save", "main", true, "Command dialog:save not allowed by ACL"},
      {"dialog:message", "main", true, "Command dialog:message not allowed by ACL"},
      {"event:listen", "main", true, ""},
      {"event:unlisten", "main", true, ""},
      {"event:emit", "main", true, ""},
      {"event:emit_to", "main", true, ""},
      {"app:shell_version", "main", true, ""},
      {"app:app_hide", "main", true, "Command app:app_hide not allowed by ACL"},
      {"webview:print", "main", true, "Command webview:print not allowed by ACL"},
      {"window:inner_size", "other", true, "Command window:inner_size not allowed by ACL"},
      {"window:inner_size", "main", false, "Command window:inner_size not allowed by ACL"},
      {"list_scan_jobs", "main", true, ""},  // application commands pass unlooked
      {"list_scan_jobs", "main", false, "Command list_scan_jobs not allowed by ACL"},
      {"no_such_command", "main", true, ""},  // passes; the command table answers "not found"
      {"window:no_such_operation", "main", true, "Command window:no_such_operation not allowed by ACL"},
  };
  for (const auto& c : cases) {
    CallOrigin origin = c.local ? CallOrigin::local() : CallOrigin::remote("http://127.0.0.1:1421/");
    auto decision = authorize_page_call(c.name, c.window, c.window, origin);
    if (c.expected.empty()) {
      EXPECT_TRUE(decision.ok()) << c.name << " in " << c.window << ": " << (decision.ok() ? "" : decision.error());
    } else {
      ASSERT_FALSE(decision.ok()) << c.name << " in " << c.window;
      EXPECT_EQ(decision.error(), c.expected);
    }
  }
}

TEST(PermissionGate, TableHoldsNinetyThreeLocalGrantsForMain) {
  const std::map<std::string, std::size_t> expected = {{"app", 8},  {"dialog", 1},    {"event", 4}, {"image", 5},
                                                       {"menu", 22}, {"path", 8},     {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counted;
  for (const auto& entry : command_permissions()) {
    ++counted[entry.name.substr(0, entry.name.find(':'))];
    ASSERT_EQ(entry.grants.size(), 1u) << entry.name;
    EXPECT_EQ(entry.grants[0].origin, CallOrigin::Kind::Local);
    EXPECT_EQ(entry.grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(is_builtin_name(entry.name)) << entry.name;
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(command_permissions().size(), 93u);
}

TEST(PermissionGate, OnlyKnownAreasNameBuiltins) {
  EXPECT_TRUE(is_builtin_name("window:inner_size"));
  EXPECT_FALSE(is_builtin_name("cancel_scan"));
  EXPECT_FALSE(is_builtin_name("plugin:cancel_scan"));
  EXPECT_FALSE(is_builtin_name(" window:inner_size"));
}

TEST(PageOrigin, OnlyTheExactDevelopmentOriginIsOurs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420"},
      {"http://127.0.0.1:1420/index.html?x#y", "http://127.0.0.1:1420"},
      {"http://127.0.0.1:14200/", "http://127.0.0.1:14200"},
      {"http://127.0.0.1:1420@evil.example/", "http://127.0.0.1:1420@evil.example"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"file:///tmp/index.html", ""},
      {"about:blank", ""},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(address), origin) << address;
  EXPECT_TRUE(navigation_allowed("http://127.0.0.1:1420/other.html"));
  EXPECT_TRUE(navigation_allowed("about:blank"));
  EXPECT_FALSE(navigation_allowed("http://127.0.0.1:1421/"));
  EXPECT_FALSE(navigation_allowed("file:///etc/passwd"));
  EXPECT_EQ(page_origin("http://127.0.0.1:1421/", ::geteuid()).kind, CallOrigin::Kind::Remote);
}

TEST(ServedPageOrigin, LocalOnlyWhileOurOwnSocketServesThePort) {
  const std::string page = "http://127.0.0.1:1420/index.html";
  auto owners = platform::loopback_listener_owners(kDevelopmentPort);
  ASSERT_TRUE(owners.has_value() && owners->empty()) << "127.0.0.1:1420 is taken: run under flock /tmp/holven-port-1420.lock";
  EXPECT_EQ(page_origin(page, ::geteuid()).kind, CallOrigin::Kind::Remote);  // nobody serves it

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int reuse = 1;  // earlier tests' connections may still be in TIME_WAIT
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kDevelopmentPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(page_origin(page, ::geteuid()).kind, CallOrigin::Kind::Local);
  EXPECT_EQ(page_origin(page, ::geteuid() + 1).kind, CallOrigin::Kind::Remote);  // served, but not by that uid
  ::close(fd);
}

// /proc/net/tcp and tcp6 lines as this kernel writes them (x86: each address
// word printed as the number it holds in memory).
TEST(LoopbackListeners, OwnersOfEverySocketAcceptingLoopbackOnThePort) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:058C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 00000000:058C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        0 2 1\n"
      "   2: 0200007F:058C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 3 1\n"
      "   3: 0100007F:058D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 4 1\n"
      "   4: 0100007F:058C 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1004        0 5 1\n"
      "   5: garbage\n";
  EXPECT_EQ(platform::loopback_listener_owners(tcp, false, 1420), (std::vector<uid_t>{1000, 1001}));
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:058C 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2000        0 1 1\n"
      "   1: 0000000000000000FFFF00000100007F:058C 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2001        0 2 1\n"
      "   2: 00000000000000000000000001000000:058C 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  2002        0 3 1\n";
  EXPECT_EQ(platform::loopback_listener_owners(tcp6, true, 1420), (std::vector<uid_t>{2000, 2001}));
}

}  // namespace
}  // namespace holven::shell
