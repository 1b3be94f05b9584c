/*
 * Runs the shell and Python scripts that lie in the photorec_images folder beside this source
 * file, found through __FILE__, and turns a non-zero exit into a failure of the current test.
 */
#include "tests/support/photorec_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace holven::testing {

std::string build_photorec_image(const TempDir& dir, const std::string& kind) {
  std::string script = (std::filesystem::path(__FILE__).parent_path() / "photorec_images" / "build_image.sh").string();
  std::string command = "'" + script + "' " + kind + " '" + dir.path() + "'";
  // A failure here does not stop the function, so the path returned below may then name no file.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir.file(kind + ".img");
}

void write_test_png(const std::string& path, std::uint64_t bytes, int seed) {
  std::string script = (std::filesystem::path(__FILE__).parent_path() / "photorec_images" / "make_images.py").string();
  std::string command = "python3 '" + script + "' png '" + path + "' " + std::to_string(bytes) + " " +
                        std::to_string(seed);
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace holven::testing
