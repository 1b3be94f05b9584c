// The quick scan's walk over a real mount inside the walked folder: the root
// of another mount is counted like a link, neither entered nor classified.
#include <gtest/gtest.h>

#include "app/jobs/quick_scan.h"
#include "tests/support/jobs_fixture.h"
#include "tests/support/loop_mount.h"
#include "tests/support/root_guard.h"

namespace holven::jobs::testing {
namespace {

TEST(RootQuickScan, AMountInsideTheFolderIsCountedNotEntered) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir t;
  t.write("tree/a.jpg", "\xff\xd8\xff\xe0 jpeg");
  auto mount = holven::testing::Mount::tmpfs(t.file("tree/mounted"));
  ASSERT_TRUE(mount->mounted());
  t.write("tree/mounted/hidden.jpg", "\xff\xd8\xff\xe0 on the other mount");
  t.write("tree/mounted/sub/deeper.jpg", "\xff\xd8\xff\xe0 on the other mount");

  storage::fixture::Machine m;
  JobsHost host(m);
  host.add_job("scan-root", t.file("tree"), "folder");
  auto walked = scan_folder_loop(platform::Env::real(), t.file("tree"), ScanLimits{}, new_cancel_flag(), 1000,
                                 ScanProgressTarget{host.app(), "scan-root"},
                                 ScanResultSink{host.state().catalog, "scan-root"}, 1000);
  mount->unmount();
  ASSERT_TRUE(walked.ok()) << walked.error();
  EXPECT_EQ(walked.value().scanned_entries, 3u);  // the folder, a.jpg, the mount point
  EXPECT_EQ(walked.value().discovered_items, 1u);
  EXPECT_TRUE(walked.value().warnings.empty());
}

}  // namespace
}  // namespace holven::jobs::testing
