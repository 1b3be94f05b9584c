/*
 * Turns verbatim Windows paths into plain ones: \\?\UNC\server\share becomes \\server\share, and
 * \\?\C:\data becomes C:\data.
 */
#include "src/engines/engine_argument_path.h"

#include "src/core/ascii.h"

namespace holven::engines {

std::string engine_argument_path(std::string_view path) {
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.starts_with(kVerbatimUnc)) return "\\\\" + std::string(path.substr(kVerbatimUnc.size()));
  // A drive letter and colon are required; other verbatim forms, such as \\?\Volume{...}, stay as
  // they are.
  if (path.size() >= 6 && path.starts_with(kVerbatim) && is_ascii_letter(path[4]) && path[5] == ':') {
    return std::string(path.substr(kVerbatim.size()));
  }
  return std::string(path);
}

}  // namespace holven::engines
