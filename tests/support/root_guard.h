// Tests that need root, loop devices or FUSE name their suite Root* (which
// gives them the ctest label "root" and the shared mount/loop lock) and open
// with HOLVEN_REQUIRE_ROOT(), which skips them with the reason where this
// machine cannot run them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace holven::testing {

// Why root tests cannot run here (not root, no /dev/loop-control, no
// /dev/fuse), or nothing when they can.
std::optional<std::string> root_tests_unavailable();

}  // namespace holven::testing

#define HOLVEN_REQUIRE_ROOT()                                                  \
  do {                                                                         \
    if (auto holven_root_reason = ::holven::testing::root_tests_unavailable()) \
      GTEST_SKIP() << *holven_root_reason;                                     \
  } while (0)
