/*
 * Assembles the shell's constants into one value, and decides where the web view may go and
 * whether a call counts as local. Both decisions compare origin_of's result with kPageOrigin; its
 * empty result never matches, so an unparsable address fails closed.
 */
#include "app/shell/shell_config.h"

#include "app/shell/setup.h"

namespace holven::shell {

ShellContext generate_context() {
  ShellContext context;
  context.product_name = std::string(kProductName);
  // Not derived from kAppVersion, so a new version must change both.
  context.version = SemanticVersion{0, 1, 0};
  context.identifier = std::string(kAppIdentifier);
  // Filled by position: the four sizes are all int, so a swapped pair would still compile.
  context.window = WindowConfig{std::string(kMainWindowLabel), std::string(kPageUrl), std::string(kProductName),
                                kWindowWidth, kWindowHeight, kWindowMinWidth, kWindowMinHeight};
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.page_url = std::string(kPageUrl);
  context.package_name = std::string(kPackageName);
  context.permissions = &command_permissions();
  context.default_icon_rgba.resize(32 * 32 * 4);
  // 4096 bytes in steps of four; the last pixel ends at index 4095.
  for (std::size_t i = 0; i < context.default_icon_rgba.size(); i += 4) {
    context.default_icon_rgba[i] = 0x2f;
    context.default_icon_rgba[i + 1] = 0x5d;
    context.default_icon_rgba[i + 2] = 0x50;
    context.default_icon_rgba[i + 3] = 0xff;
  }
  return context;
}

std::string origin_of(std::string_view address) {
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto scheme = address.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https" && scheme != kPageScheme) return {};
  auto rest = address.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return {};
  return std::string(scheme) + "://" + std::string(authority);
}

bool navigation_allowed(std::string_view address) {
  return address.rfind("about:", 0) == 0 || origin_of(address) == kPageOrigin;
}

CallOrigin page_origin(std::string_view page_address) {
  // An about: document may be navigated to, yet its calls are remote, since it has no origin here.
  if (origin_of(page_address) != kPageOrigin) return CallOrigin::remote(std::string(page_address));
  return CallOrigin::local();
}

}  // namespace holven::shell
