/*
 * Opens a request file, confirms that it is a regular file of acceptable size, and later reads it
 * through the same descriptor. open_locked_request_file has to come first, as its result carries
 * both the descriptor to read from and the path to compare it with.
 */
#include "app/privileged/protocol/request_file.h"

#include "app/privileged/protocol/violation.h"

namespace holven::client {

using platform::Env;
using platform::FileInfo;
using platform::IoError;
using platform::IoErrorKind;
using protocol::BrokerClientError;

namespace {

constexpr std::uint64_t kMaxRequestBytes = protocol::kMaxProtocolFrameBytes;

bool same_file_state(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified_ns == b.modified_ns;
}

// Checks that the path still names the file the descriptor holds. A path that can no longer be
// inspected, or that now leads to another inode, gives InvalidData.
Result<void, BrokerClientError> unchanged(Env& env, const LockedRequestFile& file) {
  auto held = env.stat(file.fd);
  if (!held) return Err(BrokerClientError::io("read broker request", held.error()));
  auto named = env.stat_no_follow(file.path);
  if (!named || !same_file_state(held.value(), named.value())) {
    return Err(BrokerClientError::io("read broker request",
                                     IoError::of(IoErrorKind::InvalidData, "request file changed while it was read")));
  }
  return {};
}

}  // namespace

Result<LockedRequestFile, BrokerClientError> open_locked_request_file(Env& env, const std::string& path) {
  auto fd = env.open(path, platform::OpenOptions::inspect());
  if (!fd) return Err(BrokerClientError::io("lock broker request", fd.error()));
  auto info = env.stat(fd.value());
  if (!info) return Err(BrokerClientError::io("inspect broker request", info.error()));
  if (!info.value().is_regular()) return Err(BrokerClientError::invalid_request("request must be a regular non-reparse file"));
  // A file of exactly the limit is accepted. This early check spares reading a file that is
  // already too large.
  if (info.value().size > kMaxRequestBytes) {
    return Err(BrokerClientError::request_too_large(info.value().size, kMaxRequestBytes));
  }
  return LockedRequestFile{std::move(fd.value()), path};
}

Result<std::string, BrokerClientError> read_locked_request(Env& env, const LockedRequestFile& file) {
  if (auto ok = unchanged(env, file); !ok) return Err(ok.error());
  // One byte more than the limit lets the loop tell a file of exactly the limit from a longer one.
  std::string bytes(kMaxRequestBytes + 1, '\0');
  std::size_t total = 0;
  // A read may return fewer bytes than asked for, so it continues at offset `total` until the
  // buffer is full or a read returns 0, the end of the file.
  while (total < bytes.size()) {
    auto n = env.read_at(file.fd, bytes.data() + total, bytes.size() - total, total);
    if (!n) return Err(BrokerClientError::io("read broker request", n.error()));
    if (n.value() == 0) break;
    total += n.value();
  }
  bytes.resize(total);
  if (total > kMaxRequestBytes) return Err(BrokerClientError::request_too_large(total, kMaxRequestBytes));
  if (auto ok = unchanged(env, file); !ok) return Err(ok.error());
  return bytes;
}

}  // namespace holven::client
