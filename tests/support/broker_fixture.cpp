/*
 * Runs a program to its end with its error output caught in a temporary file, and lists folders by
 * sorted name for tests to compare. The restore record list is the folder listing with a name
 * filter on top.
 */
#include "tests/support/broker_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

extern char** environ;

namespace holven::broker_testing {

ProgramRun run_program(const std::vector<std::string>& argv) {
  holven::testing::TempDir scratch;
  const std::string err_path = scratch.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // These pointers borrow the strings of argv, which outlive the spawn. argv[0] must be a path, as
  // posix_spawn does not search PATH.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  ProgramRun run;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    // A program killed by a signal reports as a shell would: SIGKILL, number 9, gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err_path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  run.standard_error = buffer.str();
  return run;
}

std::vector<std::string> directory_names(const std::string& path) {
  std::vector<std::string> names;
  auto entries = platform::Env::real().list_directory(path);
  // A folder that cannot be listed gives the same empty list as an empty one.
  if (entries.ok()) {
    for (const auto& entry : entries.value()) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> restore_record_names(const std::string& store) {
  std::vector<std::string> names;
  for (std::string& name : directory_names(store)) {
    // "a.json" is kept, ".a.json" and "a.lock" are not; the sorted order carries over.
    if (!name.starts_with(".") && name.ends_with(".json")) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace holven::broker_testing
