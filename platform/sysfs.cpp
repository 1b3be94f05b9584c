#include "platform/sysfs.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string_view>

namespace holven::platform {

std::string block_device_directory(unsigned major, unsigned minor) {
  return "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
}

Result<std::string, IoError> read_sysfs_attribute(Env& env, const std::string& device_directory,
                                                  std::string_view name) {
  HOLVEN_TRY_ASSIGN(Fd fd, env.open(join_path(device_directory, std::string(name)), OpenOptions::inspect()));
  std::string text(kMaxSysfsAttributeBytes + 1, '\0');
  HOLVEN_TRY_ASSIGN(std::size_t got, read_fully(env, fd, text.data(), text.size()));
  if (got > kMaxSysfsAttributeBytes) {
    return Err(IoError::of(IoErrorKind::InvalidData, "sysfs attribute " + std::string(name) + " is too long"));
  }
  text.resize(got);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<std::string> read_block_attribute(unsigned major, unsigned minor, const std::string& name) {
  auto text = read_sysfs_attribute(Env::real(), block_device_directory(major, minor), name);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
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
