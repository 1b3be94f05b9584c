/*
 * Reads a whole file through the Env in chunks until a read returns zero bytes, because /proc
 * files report no useful size beforehand, and passes the mount table's text to the shared parser.
 */
#include "app/storage/mountinfo.h"

namespace holven::storage {

Result<std::string, platform::IoError> read_small_file(platform::Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(platform::Fd fd, env.open(path, platform::OpenOptions::read_only()));
  std::string out;
  char buffer[16384];
  for (;;) {
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read(fd, buffer, sizeof buffer));
    if (n == 0) break;
    out.append(buffer, n);
  }
  return out;
}

Result<std::vector<MountEntry>, platform::IoError> read_mountinfo(platform::Env& env) {
  HOLVEN_TRY_ASSIGN(std::string text, read_small_file(env, "/proc/self/mountinfo"));
  return parse_mountinfo(text);
}

}  // namespace holven::storage
