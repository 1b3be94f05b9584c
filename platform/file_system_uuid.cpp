/*
 * Asks the kernel to identify the mounted file system that holds a directory, by UUID or by statfs
 * id, and formats the answer as lowercase hex. The two lookups are independent, and both turn a
 * failed call or an all-zero answer into nullopt.
 */
#include "platform/file_system_uuid.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/fd.h"

namespace holven::platform {
namespace {

// From linux/fs.h of 6.5; Debian 12's headers predate it.
struct FsUuid2 {
  std::uint8_t len;
  std::uint8_t uuid[16];
};
// The request number encodes sizeof(FsUuid2), 17 bytes, so changing the struct changes the
// request.
constexpr unsigned long kGetFsUuid = _IOR(0x15, 0, FsUuid2);

}  // namespace

std::optional<std::string> mounted_file_system_uuid(const std::string& directory) {
  Fd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  FsUuid2 answer{};
  if (::ioctl(fd.get(), kGetFsUuid, &answer) != 0 || answer.len != 16) return std::nullopt;
  bool all_zero = true;
  for (std::uint8_t b : answer.uuid) all_zero = all_zero && b == 0;
  if (all_zero) return std::nullopt;  // a file system without a UUID of its own
  // 32 hex digits, 4 hyphens and the terminating NUL.
  char text[37];
  const std::uint8_t* u = answer.uuid;
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return std::string(text);
}

std::optional<std::string> mounted_file_system_fsid(const std::string& directory) {
  struct statfs fs {};
  if (::statfs(directory.c_str(), &fs) != 0) return std::nullopt;
  int halves[2];
  static_assert(sizeof halves == sizeof fs.f_fsid);
  // Copies the bytes because fsid_t has no portable member name.
  std::memcpy(halves, &fs.f_fsid, sizeof halves);
  if (halves[0] == 0 && halves[1] == 0) return std::nullopt;
  char text[17];
  // Zero padding keeps the halves apart: 0x1 and 0xab give "00000001000000ab".
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(halves[0]), static_cast<unsigned>(halves[1]));
  return std::string(text);
}

}  // namespace holven::platform
