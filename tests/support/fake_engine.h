// Helpers for tests that run fake engines: small shell scripts standing in
// for PhotoRec and TestDisk, and guarded waits on real processes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace holven::testing {

// Shell lines a fake engine starts with: `wait_for NAME` waits until the test
// creates NAME in the engine's working directory, 12 s on an idle machine
// stretched for a loaded one, then goes on as if it had come.
inline constexpr int kWaitForTries = 600 * kLoadedMachineFactor;
inline const std::string kWaitFor = "wait_for() { i=0; while [ ! -e \"$1\" ] && [ $i -lt " +
                                    std::to_string(kWaitForTries) + " ]; do sleep 0.02; i=$((i+1)); done; }\n";

// Writes `body` as a /bin/sh script at dir/name with the given mode.
inline std::string write_script(const TempDir& dir, std::string_view name, std::string_view body,
                                mode_t mode = 0755) {
  std::string path = dir.write(name, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), mode);
  return path;
}

// Sets PATH for one test (stand-in programs first) and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// True while `pid` names a process that has not died (a zombie counts as dead).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// Polls `done` every 5 ms; false when it is still false after `limit`
// (stretched for a loaded machine).
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + patient(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace holven::testing
