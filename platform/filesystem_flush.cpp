#include "platform/filesystem_flush.h"

namespace holven::platform {

bool syncfs_leaves_disk_cache(std::uint64_t filesystem_type) {
  return filesystem_type == kMsdosFilesystemMagic || filesystem_type == kExfatFilesystemMagic;
}

Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory, bool leaves_disk_cache) {
  HOLVEN_TRY(env.sync_filesystem(directory));
  if (leaves_disk_cache) return env.flush(directory);
  return {};
}

Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory) {
  HOLVEN_TRY_ASSIGN(std::uint64_t type, env.filesystem_type(directory));
  return sync_filesystem_to_disk(env, directory, syncfs_leaves_disk_cache(type));
}

}  // namespace holven::platform
