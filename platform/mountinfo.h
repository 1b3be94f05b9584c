// /proc/self/mountinfo as records: one MountEntry per line, octal escapes
// ("\040" for a space) undone in the paths. Pure parsing; the one parser of
// the file, for the seam's own checks and for storage above it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace holven::platform {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;         // the mounted directory inside its file system ("/" for a whole one)
  std::string mount_point;  // where it is mounted
  std::string options;      // the mount's own options ("rw,relatime")
  std::string fs_type;      // as the kernel names it ("ext4", "fuseblk")
  std::string source;       // the mount source ("/dev/loop0")
  std::string super_options;  // the file system's own ("rw,errors=remount-ro")
  std::uint64_t mount_id = 0;  // unique while the mount exists (statx gives it too)

  bool operator==(const MountEntry&) const = default;
};

// Undoes the kernel's octal escapes ("\040", "\011", "\012", "\134").
std::string unescape_mount_text(std::string_view text);

// Lines that do not have the mountinfo shape are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

}  // namespace holven::platform
