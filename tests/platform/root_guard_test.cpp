#include "tests/support/root_guard.h"

#include <unistd.h>

// The guard runs a Root suite exactly where root, loop devices and FUSE exist.
TEST(RootGuard, RunsOnlyWhereRootLoopAndFuseExist) {
  HOLVEN_REQUIRE_ROOT();
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::access("/dev/loop-control", F_OK), 0);
  EXPECT_EQ(::access("/dev/fuse", F_OK), 0);
}
