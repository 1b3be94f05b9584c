/*
 * Runs the image-making shell script for the tests and finds the TestDisk program they drive. The
 * default image set is built on the first request into a static temporary directory that later
 * callers in the same process share. The other builders run the script again into a directory the
 * caller supplies, with one extra word choosing the set, and hand back success as a bool. Problems
 * with the shared set or the program are recorded as test failures while a usable string is still
 * returned.
 */
#include "tests/support/testdisk_images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "src/engines/location/engine_location.h"
#include "src/engines/packaged_engine_digests.h"
#include "tests/support/temp_dir.h"

namespace holven::testing {
namespace {

// Derived from this source file's own path, so the script is looked up beside the sources and not
// beside the built test program.
std::string script() {
  return (std::filesystem::path(__FILE__).parent_path() / "testdisk_images" / "make_images.sh").string();
}

// `extra` stays outside the quotes so that an empty value adds no argument: the script then gets
// only the directory, while "ntfs" arrives as a second argument.
bool run_script(const std::string& dir, const char* extra) {
  std::string command = "bash '" + script() + "' '" + dir + "' " + extra;
  return std::system(command.c_str()) == 0;
}

}  // namespace

const std::string& testdisk_images() {
  static std::unique_ptr<TempDir> dir;
  static bool built = false;
  // Tested on the directory and not on `built`, so a failed build is not tried again; each later
  // call just reports the failure once more.
  if (!dir) {
    dir = std::make_unique<TempDir>();
    built = run_script(dir->path(), "");
  }
  EXPECT_TRUE(built) << "make_images.sh failed";
  return dir->path();
}

bool build_testdisk_images_with_ntfs(const std::string& dir) { return run_script(dir, "ntfs"); }

bool build_bracketed_ntfs_images(const std::string& dir) { return run_script(dir, "brackets"); }

bool build_labelled_images(const std::string& dir) { return run_script(dir, "labels"); }

bool build_filling_ntfs_image(const std::string& dir) { return run_script(dir, "fill"); }

bool build_deep_ntfs_image(const std::string& dir) { return run_script(dir, "deep"); }

bool build_tree_ntfs_image(const std::string& dir) { return run_script(dir, "tree"); }

bool build_names_ntfs_image(const std::string& dir, bool long_names) {
  return run_script(dir, long_names ? "names" : "names-fit");
}

std::string testdisk_executable() {
  platform::Env& env = platform::Env::real();
  auto packaged = engines::locate_packaged_testdisk(env, std::nullopt, engines::kPackagedTestDiskDigest,
                                                    engines::kDevelopmentEngineRoot);
  EXPECT_TRUE(packaged.has_value()) << "the packaged TestDisk is missing from the build";
  // EXPECT_TRUE does not leave the function, so this return is what keeps the empty optional from
  // being dereferenced below.
  if (!packaged) return "/nonexistent/testdisk_win.exe";
  auto checked = engines::check_testdisk_candidate(env, *packaged);
  EXPECT_TRUE(checked.ok());
  return checked.ok() ? *checked : *packaged;
}

bool is_analysis_status_line(const std::string& line) {
  // regex_match has to cover the whole line. "Searching: 25 %" and "Searching: 25 %; found x"
  // pass, but "Searching: 25 %; found " fails because at least one character must follow.
  static const std::regex said(
      R"((Reading the partition table…|(Searching|Searching deeper): \d{1,3} %(; found .+)?|Found: .+))");
  return std::regex_match(line, said);
}

}  // namespace holven::testing
