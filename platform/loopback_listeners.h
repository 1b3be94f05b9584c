// Who serves a loopback TCP port: the owners of every listening socket that
// accepts connections to 127.0.0.1:<port>, read from /proc/net/tcp (bound to
// 127.0.0.1 or 0.0.0.0) and /proc/net/tcp6 (bound to :: or
// ::ffff:127.0.0.1). A socket's owner there is the uid that created it.
//
// On a shared machine any local user can bind a free loopback port first, so
// a page served from it is only our own when every such listener is ours.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace holven::platform {

// The uids of the listeners in one /proc/net/tcp (`ipv6` false) or tcp6 text
// that accept 127.0.0.1:`port`; lines that do not parse are skipped.
std::vector<uid_t> loopback_listener_owners(std::string_view proc_net_text, bool ipv6, std::uint16_t port);

// The same over both files of this machine; none when a file cannot be read.
std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port);

// True when at least one socket accepts 127.0.0.1:`port` and all of them
// belong to `uid`; read anew on every call.
bool loopback_port_served_only_by(std::uint16_t port, uid_t uid);

}  // namespace holven::platform
