// A POSIX access ACL written straight to a file's extended attribute (as
// setfacl would, without needing it installed): for the rows where another
// user is granted a file of ours through a named entry.
#pragma once

#include <sys/types.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace holven::testing {

// Sets on `path`: its owner rwx, `user` rwx by a named entry, its group
// r-x, others r-x, and a mask that lets named entries write when
// `mask_write` (the file's mode then shows 0775) or not (0755). False when
// the file system keeps no ACL.
inline bool grant_by_acl(const std::string& path, uid_t user, bool mask_write) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xffffffffu;
  const Entry entries[] = {
      {0x01, 7, kNoId},                                    // the owner
      {0x02, 7, static_cast<std::uint32_t>(user)},         // the named user
      {0x04, 5, kNoId},                                    // the owning group
      {0x10, static_cast<std::uint16_t>(mask_write ? 7 : 5), kNoId},  // the mask
      {0x20, 5, kNoId},                                    // others
  };
  std::vector<char> blob(4 + sizeof entries);
  const std::uint32_t version = 2;
  std::memcpy(blob.data(), &version, 4);
  std::memcpy(blob.data() + 4, entries, sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

}  // namespace holven::testing
