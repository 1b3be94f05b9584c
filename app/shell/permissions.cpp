/*
 * Decides whether a call made by the page may go ahead, by the call's name, its origin and the
 * labels of the window and web view. A fixed list of operations grouped by area is flattened once
 * into a table sorted by full name, and the gate finds a name there by binary search. An
 * application command from local content passes before the lookup; any other call needs an entry
 * with a grant that fits its origin and a label. The table does not change once built.
 */
#include "app/shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>

namespace holven::shell {
namespace {

struct AreaGrant {
  std::string_view area;
  // Views of string literals, which live as long as the program; build_table copies them into
  // owned strings.
  std::vector<std::string_view> operations;
};

// Each area's default grant, and "open" alone of the file dialog.
const std::vector<AreaGrant>& granted_operations() {
  // An operation of a known area that is left out here is refused even to local content:
  // "dialog:save" finds no entry.
  static const std::vector<AreaGrant> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
        "supports_multiple_windows", "version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",    "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",  "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top", "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",       "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",   "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",   "outer_size",      "primary_monitor",
        "scale_factor",     "scene_identifier",   "theme",           "title"}},
  };
  return areas;
}

std::vector<PermissionEntry> build_table() {
  std::vector<PermissionEntry> table;
  for (const auto& area : granted_operations()) {
    for (auto operation : area.operations) {
      // For example "event" and "listen" give "event:listen", with "main" as the window pattern
      // and no web view pattern.
      table.push_back(PermissionEntry{std::string(area.area) + ":" + std::string(operation),
                                      {CommandGrant{CallOrigin::Kind::Local, {"main"}, {}}}});
    }
  }
  // The binary search in authorize_page_call needs this same ascending order by name, so the lists
  // above may be written in any order.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return table;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  // fnmatch needs a terminated string, which a string_view does not promise.
  const std::string text(label);
  // An empty pattern list matches nothing, not everything.
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return ::fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

}  // namespace

const std::vector<PermissionEntry>& command_permissions() {
  // Built on the first call; the initialisation of a local static is thread-safe, and the returned
  // reference stays valid afterwards.
  static const std::vector<PermissionEntry> table = build_table();
  return table;
}

bool is_builtin_name(std::string_view name) {
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the text before the first colon counts: "event:listen" gives "event", while "foo:bar" has
  // no known area and is treated as an application command.
  auto area = name.substr(0, colon);
  return std::find(std::begin(kBuiltinAreas), std::end(kBuiltinAreas), area) != std::end(kBuiltinAreas);
}

std::string acl_refusal(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Result<std::vector<CommandGrant>, std::string> authorize_page_call(std::string_view name,
                                                                    std::string_view window_label,
                                                                    std::string_view webview_label,
                                                                    const CallOrigin& origin) {
  const bool builtin = is_builtin_name(name);
  // Application commands from local content are not looked up.
  if (!builtin && origin.kind == CallOrigin::Kind::Local) return std::vector<CommandGrant>{};
  const auto& table = command_permissions();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const PermissionEntry& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one asked for, so equality must still be
  // checked. A remote page's application command ends here, as the table holds built-in names
  // only.
  if (it == table.end() || it->name != name) return Err(acl_refusal(name));
  std::vector<CommandGrant> selected;
  for (const auto& grant : it->grants) {
    // Every grant of the table is local; a remote grant would match by URL pattern.
    if (grant.origin != origin.kind) continue;
    // One matching label is enough. With the table's empty web view patterns, the window label
    // decides.
    if (matches_any(grant.webview_patterns, webview_label) || matches_any(grant.window_patterns, window_label)) {
      selected.push_back(grant);
    }
  }
  // An entry without a fitting grant is a refusal, so an empty list returned as success can only
  // mean a local application command.
  if (selected.empty()) return Err(acl_refusal(name));
  return selected;
}

}  // namespace holven::shell
