#include "platform/sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace holven::platform {

std::optional<std::string> read_block_attribute(unsigned major, unsigned minor, const std::string& name) {
  std::string path = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

DevicePresence block_device_presence(unsigned major, unsigned minor) {
  auto size = read_block_attribute(major, minor, "size");
  if (!size || size->empty() || *size == "0") return DevicePresence::Gone;
  auto backing = read_block_attribute(major, minor, "loop/backing_file");
  if (!backing) return DevicePresence::Present;  // not a loop device
  constexpr std::string_view kDeleted = " (deleted)";
  if (backing->size() >= kDeleted.size() &&
      std::string_view(*backing).substr(backing->size() - kDeleted.size()) == kDeleted) {
    return DevicePresence::Gone;
  }
  // A removed file answers ENOENT, a FUSE mount whose daemon died ENOTCONN;
  // anything else (a permission refusal) says nothing about presence. The
  // file system is asked as well: a FUSE mount answers stat from cached
  // attributes even after its daemon died, but never statfs.
  struct stat st {};
  struct statvfs vfs {};
  if (::stat(backing->c_str(), &st) == 0 && ::statvfs(backing->c_str(), &vfs) == 0) return DevicePresence::Present;
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ENOTCONN:
    case ESHUTDOWN:
    case ENXIO:
    case ENODEV: return DevicePresence::Gone;
    default: return DevicePresence::Present;
  }
}

}  // namespace holven::platform
