// The shell's fixed configuration: who the application is, its one window,
// where the page comes from and what it may load. Nothing is read at run
// time; generate_context assembles it, with the permission table and the
// default window icon, once per desktop process.
#pragma once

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
// The window serves its page itself, under a scheme of its own web context:
// no TCP port, whose owner another local user could be.
inline constexpr std::string_view kPageScheme = "holvenmarsh";
inline constexpr std::string_view kPageOrigin = "holvenmarsh://app";
inline constexpr std::string_view kPageUrl = "holvenmarsh://app/";
// 'self' is the page's own origin above.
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

// The window's sizes on a work area of `area_width` x `area_height` (the
// part of the monitor the window opens on that panels leave free), less the
// frame a window manager draws around it: the configured size where it fits,
// each side no larger than the area otherwise, and the minimum no larger
// either, so that no edge of the window is ever out of a person's reach. Below
// the configured minimum the page scrolls. An area not known (0) limits
// nothing.
struct WindowFit {
  int width = 0, height = 0, min_width = 0, min_height = 0;
};
inline WindowFit fit_window(const WindowConfig& window, int area_width, int area_height) {
  const auto within = [](int wanted, int area) { return area > 0 && wanted > area ? area : wanted; };
  return {within(window.width, area_width), within(window.height, area_height), within(window.min_width, area_width),
          within(window.min_height, area_height)};
}

struct ShellContext {
  std::string product_name;
  SemanticVersion version;
  std::string identifier;
  WindowConfig window;
  std::string content_security_policy;
  std::string page_url;
  std::string package_name;
  const std::vector<PermissionEntry>* permissions = nullptr;
  std::vector<std::uint8_t> default_icon_rgba;  // 32 x 32, every pixel opaque
};

ShellContext generate_context();

// The origin ("scheme://authority") of an absolute http(s) or page-scheme
// address, or "" when it has none. No prefix test:
// "holvenmarsh://app.example/" is not "holvenmarsh://app", nor is
// "holvenmarsh://app@elsewhere/".
std::string origin_of(std::string_view address);

// Whether the web view may go to `address`: only the page's own origin (and
// about: documents); everything else, a dropped file included, would replace
// the application's page.
bool navigation_allowed(std::string_view address);

// The origin of a call from the page at `page_address`: local exactly when
// the page came from the window's own scheme, which answers only with the
// files of the page folder.
CallOrigin page_origin(std::string_view page_address);

}  // namespace holven::shell
