// engine_argument_path: the text of a path on an engine command line. A
// verbatim path loses its prefix so the engine sees an ordinary one:
//   \\?\UNC\server\share\x  ->  \\server\share\x
//   \\?\C:\out\x             ->  C:\out\x
// Every other path (device paths such as \\.\PhysicalDrive1, volume GUID
// paths, and every Linux path) is passed unchanged.
#pragma once

#include <string>
#include <string_view>

namespace holven::engines {

std::string engine_argument_path(std::string_view path);

}  // namespace holven::engines
