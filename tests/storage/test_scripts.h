// Small executable shell scripts for the storage tests: fake producers that
// count their runs, sleep, print or fail.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace holven::storage::testing {

// Writes `body` as an executable /bin/sh script named `name` in `dir`.
inline std::string write_script(const holven::testing::TempDir& dir, std::string_view name, std::string_view body) {
  std::string path = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace holven::storage::testing
