#include "tests/support/photorec_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace holven::testing {

std::string build_photorec_image(const TempDir& dir, const std::string& kind) {
  std::string script = (std::filesystem::path(__FILE__).parent_path() / "photorec_images" / "build_image.sh").string();
  std::string command = "'" + script + "' " + kind + " '" + dir.path() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir.file(kind + ".img");
}

}  // namespace holven::testing
