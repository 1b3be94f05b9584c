// The permission gate of the page's calls. A call names either a built-in
// operation of the shell, "<area>:<operation>" with one of the ten areas
// below, or one of the application's commands (any other name).
//
// The table is fixed: 93 built-in operations, each granted to local content
// in the window "main" only. Application commands are not in it: from local
// content they pass unlooked; from a remote page nothing passes. A refusal
// is "Command <name> not allowed by ACL".
//
// Local content is decided by the caller (page_origin in shell_config.h):
// the page on screen came from the window's own page scheme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace holven::shell {

struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Remote;
  std::string address;  // the remote page's address; empty for local

  static CallOrigin local() { return CallOrigin{Kind::Local, {}}; }
  static CallOrigin remote(std::string address) { return CallOrigin{Kind::Remote, std::move(address)}; }
};

// One grant: local content, in a window whose label matches a pattern.
struct CommandGrant {
  CallOrigin::Kind origin = CallOrigin::Kind::Local;
  std::vector<std::string> window_patterns;   // file-name wildcards
  std::vector<std::string> webview_patterns;  // none in the table
};

struct PermissionEntry {
  std::string name;  // "<area>:<operation>"
  std::vector<CommandGrant> grants;
};

// The areas of the shell's built-in operations.
inline constexpr std::string_view kBuiltinAreas[] = {"app",  "dialog",    "event", "image",   "menu",
                                                     "path", "resources", "tray",  "webview", "window"};

// The 93 allowed entries in ascending name order.
const std::vector<PermissionEntry>& command_permissions();

// True for "<area>:<operation>" with a known area; any other name is an
// application command.
bool is_builtin_name(std::string_view name);

// "Command <name> not allowed by ACL"
std::string acl_refusal(std::string_view name);
// "Command <name> not found"
std::string not_found_text(std::string_view name);

// The gate: the grants that let the call through (none for an application
// command from local content), or the refusal text.
Result<std::vector<CommandGrant>, std::string> authorize_page_call(std::string_view name,
                                                                    std::string_view window_label,
                                                                    std::string_view webview_label,
                                                                    const CallOrigin& origin);

}  // namespace holven::shell
