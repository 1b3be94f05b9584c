// Building the application's executable alone (what scripts/run.sh does in a
// fresh clone) must build the inventory producer it starts and the window
// module it loads, beside it: the full test build has every target and
// would never notice a missing one.
// Asking this tree's build graph for the commands of that one target is what
// a build into an empty folder would run, without compiling anything twice.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/command_runner.h"

namespace holven::storage {
namespace {

using namespace std::chrono_literals;

// The commands that build `target` from nothing, one a line.
std::vector<std::string> commands_for(const std::string& target) {
  auto outcome = platform::run_command({HOLVEN_MAKE_PROGRAM, {"-C", HOLVEN_BUILD_DIR, "-t", "commands", target}}, 60s);
  auto* exited = std::get_if<platform::CommandExited>(&outcome);
  EXPECT_TRUE(exited != nullptr && exited->exit_code == 0) << (exited ? exited->standard_error : "not started");
  std::vector<std::string> lines;
  if (exited == nullptr) return lines;
  std::istringstream in(exited->standard_output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool links(const std::vector<std::string>& commands, const std::string& output) {
  for (const std::string& line : commands) {
    // The output at the build folder's top, where the inventory looks first.
    if (line.find(" -o " + output + " ") != std::string::npos) return true;
  }
  return false;
}

TEST(BuildGraph, TheExecutableAloneBuildsTheProducerAndTheWindowModuleBesideIt) {
  if (!std::filesystem::exists(std::filesystem::path(HOLVEN_BUILD_DIR) / "build.ninja")) {
    GTEST_SKIP() << "this build tree was not generated for Ninja";
  }
  std::vector<std::string> commands = commands_for("holvenmarsh");
  EXPECT_TRUE(links(commands, "holvenmarsh"));
  EXPECT_TRUE(links(commands, "holven-storage-inventory"))
      << "building holvenmarsh alone leaves the inventory producer unbuilt";
  EXPECT_TRUE(links(commands, "holvenmarsh-window.so")) << "building holvenmarsh alone leaves its window module unbuilt";
}

}  // namespace
}  // namespace holven::storage
