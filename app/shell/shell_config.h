// The shell's fixed configuration: who the application is, its one window,
// where the page comes from and what it may load. Nothing is read at run
// time; generate_context assembles it, with the permission table and the
// default window icon, once per desktop process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/permissions.h"

namespace holven::shell {

inline constexpr std::string_view kProductName = "Holvenmarsh";
inline constexpr std::string_view kAppVersion = "0.1.0";
inline constexpr std::string_view kPackageName = "holvenmarsh-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kWindowWidth = 1240;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 980;
inline constexpr int kWindowMinHeight = 660;
inline constexpr std::uint16_t kDevelopmentPort = 1420;
inline constexpr std::string_view kDevelopmentOrigin = "http://127.0.0.1:1420";
inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:1420/";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; media-src 'self' asset: "
    "http://asset.localhost; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost";

struct SemanticVersion {
  std::uint32_t major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
  std::string label, url, title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
};

struct ShellContext {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::string development_url;
  std::string package_name;
  const std::vector<PermissionEntry>* permissions = nullptr;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32, every pixel opaque
};

ShellContext generate_context();

// The origin ("scheme://host:port") of an absolute http(s) address, or ""
// when it has none. No prefix test: "http://127.0.0.1:14200/" is not
// "http://127.0.0.1:1420", nor is "http://127.0.0.1:1420@elsewhere/".
std::string origin_of(std::string_view address);

// Whether the web view may go to `address`: only the development origin
// (and about: documents); everything else, a dropped file included, would
// replace the application's page.
bool navigation_allowed(std::string_view address);

// The origin of a call from the page at `page_address`: local only when the
// address's origin is exactly the development origin and every socket that
// accepts 127.0.0.1:1420 belongs to `uid` (read anew now), so that another
// local user who serves the port first cannot drive the commands.
CallOrigin page_origin(std::string_view page_address, uid_t uid);

}  // namespace holven::shell
