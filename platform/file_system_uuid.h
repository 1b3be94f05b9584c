// The UUID a mounted file system reports of itself (the kernel's generic
// FS_IOC_GETFSUUID, Linux 6.5 and later), read through any directory on it:
// no access to the device is needed, so it serves a user who may not read the
// device and a machine without udev alike.
#pragma once

#include <optional>
#include <string>

namespace holven::platform {

// "8-4-4-4-12" lowercase; nothing when the kernel or the file system does not
// tell, or the directory cannot be opened.
std::optional<std::string> mounted_file_system_uuid(const std::string& directory);

}  // namespace holven::platform
