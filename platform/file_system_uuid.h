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

// statfs's f_fsid of the file system holding `directory`, as 16 lowercase hex
// digits; nothing when it cannot be read or is 0. Only some file systems
// derive it from their own UUID (ext2/3/4 fold its halves); others from the
// device number, which is not an identity.
std::optional<std::string> mounted_file_system_fsid(const std::string& directory);

}  // namespace holven::platform
