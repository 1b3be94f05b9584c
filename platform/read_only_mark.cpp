/*
 * Tests the mode first and queries the NTFS attributes only when some write bit is set.
 */
#include "platform/read_only_mark.h"

namespace holven::platform {

Result<bool, IoError> has_read_only_mark(Env& env, const Fd& file, const FileInfo& info) {
  if ((info.mode & kWriteBits) == 0) return true;
  HOLVEN_TRY_ASSIGN(std::optional<std::uint32_t> attributes, env.ntfs_attributes(file));
  // No attribute word means no mark here: a file with mode 0644 then gives false.
  return attributes.has_value() && (*attributes & kNtfsReadOnlyBit) != 0;
}

Result<bool, IoError> has_read_only_mark(Env& env, const Fd& file) {
  HOLVEN_TRY_ASSIGN(FileInfo info, env.stat(file));
  return has_read_only_mark(env, file, info);
}

}  // namespace holven::platform
