/*
 * Finds who owns the listening sockets behind a loopback port by parsing the kernel's socket
 * tables. Each file is read whole, then its lines are filtered by state, port and address, and the
 * uids of those that remain are collected. The final yes or no is drawn from that list, so a uid
 * may stand in it more than once.
 */
#include "platform/loopback_listeners.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace holven::platform {
namespace {

constexpr std::string_view kListenState = "0A";

// Takes one to eight digits, so the value cannot overflow 32 bits. "1F90" gives 1, 31, 505 and
// then 8080.
std::optional<std::uint32_t> hex_u32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The kernel prints each 32-bit word of the address as the number it holds in
// memory, so copying the number back into memory gives the network bytes.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    auto word = hex_u32(hex.substr(i, 8));
    if (!word) return std::nullopt;
    std::array<std::uint8_t, 4> four;
    // On a little-endian machine "0100007F" is the number 0x0100007F, which lies in memory as 7F
    // 00 00 01, that is 127.0.0.1.
    std::memcpy(four.data(), &*word, 4);
    bytes.insert(bytes.end(), four.begin(), four.end());
  }
  return bytes;
}

// Reads 4 bytes, or 16 when `ipv6`, without checking the length; the caller compares the size
// first.
bool accepts_loopback(const std::vector<std::uint8_t>& a, bool ipv6) {
  static constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};
  if (!ipv6) {
    return std::memcmp(a.data(), kLoopback, 4) == 0 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  }
  bool first_ten_zero = true;
  for (int i = 0; i < 10; ++i) first_ten_zero = first_ten_zero && a[i] == 0;
  if (!first_ten_zero) return false;
  bool any = true;  // "::" also takes IPv4 connections unless bound v6-only
  for (int i = 10; i < 16; ++i) any = any && a[i] == 0;
  bool mapped_loopback = a[10] == 0xff && a[11] == 0xff && std::memcmp(a.data() + 12, kLoopback, 4) == 0;
  return any || mapped_loopback;
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<uid_t> loopback_listener_owners(std::string_view text, bool ipv6, std::uint16_t port) {
  std::vector<uid_t> owners;
  std::istringstream lines{std::string(text)};
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // Fields are split at white space and the uid is the eighth, so a line with fewer is dropped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListenState) continue;
    auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto address = address_bytes(std::string_view(local).substr(0, colon));
    auto local_port = hex_u32(std::string_view(local).substr(colon + 1));
    // The port is compared as a 32-bit number, so a parsed value above 65535 matches no port
    // instead of wrapping round to one.
    if (!address || !local_port || *local_port != port) continue;
    // The size test has to stand first: it keeps accepts_loopback from reading past the end of a
    // short address.
    if (address->size() != (ipv6 ? 16u : 4u) || !accepts_loopback(*address, ipv6)) continue;
    char* end = nullptr;
    unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
    if (end == nullptr || *end != '\0') continue;
    owners.push_back(static_cast<uid_t>(owner));
  }
  return owners;
}

std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port) {
  auto v4 = read_text("/proc/net/tcp");
  if (!v4) return std::nullopt;
  std::vector<uid_t> owners = loopback_listener_owners(*v4, false, port);
  // A kernel without IPv6 has no tcp6 file, and then no IPv6 listener either.
  if (auto v6 = read_text("/proc/net/tcp6")) {
    auto more = loopback_listener_owners(*v6, true, port);
    owners.insert(owners.end(), more.begin(), more.end());
  }
  return owners;
}

bool loopback_port_served_only_by(std::uint16_t port, uid_t uid) {
  auto owners = loopback_listener_owners(port);
  // An unreadable table and a port without listeners both give false: without a known owner there
  // is nothing to vouch for the port.
  if (!owners || owners->empty()) return false;
  for (uid_t owner : *owners) {
    if (owner != uid) return false;
  }
  return true;
}

}  // namespace holven::platform
