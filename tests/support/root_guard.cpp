/*
 * Asks for root first, then for the two device nodes by existence alone, and returns the first
 * lack found.
 */
#include "tests/support/root_guard.h"

#include <unistd.h>

namespace holven::testing {

std::optional<std::string> root_tests_unavailable() {
  if (::geteuid() != 0) return "needs root (loop devices and mounts)";
  if (::access("/dev/loop-control", F_OK) != 0) return "needs /dev/loop-control";
  if (::access("/dev/fuse", F_OK) != 0) return "needs /dev/fuse";
  return std::nullopt;
}

}  // namespace holven::testing
