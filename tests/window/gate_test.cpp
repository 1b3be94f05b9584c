// The permission gate and what decides that a page is our own: the table's
// grants per area, window and origin; and the page's exact origin, which is
// local only for the window's own scheme.
#include <gtest/gtest.h>

#include <map>

#include "app/shell/permissions.h"
#include "app/shell/shell_config.h"

namespace holven::shell {
namespace {

// One call to the gate: the command's full name, the window it comes from, and whether its page is
// local.
struct GateCase {
  std::string name;
  std::string window;
  bool local;
  std::string expected;  // "" passes, else the refusal text
};

// Built-in commands are looked up by their full "area:operation" name, so tray:set_title passes
// while window:set_title is refused. An operation that does not exist gets the same refusal as one
// that is merely not granted. Application commands skip the table, but their page must still be
// local: list_scan_jobs passes from a local page and is refused from a remote one.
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
    // Any address does for the remote case, since the kind of origin is what refuses the call.
    CallOrigin origin = c.local ? CallOrigin::local() : CallOrigin::remote("http://127.0.0.1:1421/");
    auto decision = authorize_page_call(c.name, c.window, c.window, origin);
    if (c.expected.empty()) {
      EXPECT_TRUE(decision.ok()) << c.name << " in " << c.window << ": " << (decision.ok() ? "" : decision.error());
    } else {
      // Stops before error() is read from a decision that passed.
      ASSERT_FALSE(decision.ok()) << c.name << " in " << c.window;
      EXPECT_EQ(decision.error(), c.expected);
    }
  }
}

// Pins the table by area, so a grant added to one area and dropped from another is noticed though
// the total stays the same. The areas add up to 93; a new grant changes its area's count here and
// the total below.
TEST(PermissionGate, TableHoldsNinetyThreeLocalGrantsForMain) {
  const std::map<std::string, std::size_t> expected = {{"app", 8},  {"dialog", 1},    {"event", 4}, {"image", 5},
                                                       {"menu", 22}, {"path", 8},     {"resources", 1},
                                                       {"tray", 12}, {"webview", 4}, {"window", 28}};
  std::map<std::string, std::size_t> counted;
  for (const auto& entry : command_permissions()) {
    // The area is the text before the first colon: "window:inner_size" counts under "window".
    ++counted[entry.name.substr(0, entry.name.find(':'))];
    // Fatal, because the next two checks read grants[0].
    ASSERT_EQ(entry.grants.size(), 1u) << entry.name;
    EXPECT_EQ(entry.grants[0].origin, CallOrigin::Kind::Local);
    EXPECT_EQ(entry.grants[0].window_patterns, std::vector<std::string>{"main"});
    // Ties the table to the list of known areas: a granted name that did not count as built-in
    // would be treated as an application command, and its grant would not be consulted.
    EXPECT_TRUE(is_builtin_name(entry.name)) << entry.name;
  }
  EXPECT_EQ(counted, expected);
  EXPECT_EQ(command_permissions().size(), 93u);
}

// A colon alone does not make a built-in: "plugin" is not a known area. Nothing is trimmed either,
// so a leading space makes the area " window", which is unknown too.
TEST(PermissionGate, OnlyKnownAreasNameBuiltins) {
  EXPECT_TRUE(is_builtin_name("window:inner_size"));
  EXPECT_FALSE(is_builtin_name("cancel_scan"));
  EXPECT_FALSE(is_builtin_name("plugin:cancel_scan"));
  EXPECT_FALSE(is_builtin_name(" window:inner_size"));
}

TEST(PageOrigin, OnlyThePagesOwnSchemeIsLocal) {
  struct Row {
    std::string address, origin;
    bool local;
  };
  const std::vector<Row> rows = {
      {"holvenmarsh://app/", "holvenmarsh://app", true},
      {"holvenmarsh://app/index.html?x#y", "holvenmarsh://app", true},
      {"holvenmarsh://app.example/", "holvenmarsh://app.example", false},
      {"holvenmarsh://app@elsewhere/", "holvenmarsh://app@elsewhere", false},
      {"holvenmarsh://application/", "holvenmarsh://application", false},
      // A page on the old development port is just another web page now.
      {"http://127.0.0.1:1420/", "http://127.0.0.1:1420", false},
      {"https://app/", "https://app", false},
      {"file:///tmp/index.html", "", false},
      {"about:blank", "", false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(origin_of(row.address), row.origin) << row.address;
    CallOrigin origin = page_origin(row.address);
    EXPECT_EQ(origin.kind, row.local ? CallOrigin::Kind::Local : CallOrigin::Kind::Remote) << row.address;
    if (!row.local) {
      EXPECT_EQ(origin.address, row.address);
    }
  }
  EXPECT_TRUE(navigation_allowed("holvenmarsh://app/other.html"));
  // Being allowed to load is not the same as being local: about:blank may be opened, yet the rows
  // above make it remote, so the gate refuses its calls.
  EXPECT_TRUE(navigation_allowed("about:blank"));
  EXPECT_FALSE(navigation_allowed("holvenmarsh://app.example/"));
  EXPECT_FALSE(navigation_allowed("http://127.0.0.1:1420/"));
  EXPECT_FALSE(navigation_allowed("file:///etc/passwd"));
  // The window's start page must have the local origin, or the application's own page would be
  // refused its commands.
  EXPECT_EQ(generate_context().window.url, "holvenmarsh://app/");
}

}  // namespace
}  // namespace holven::shell
