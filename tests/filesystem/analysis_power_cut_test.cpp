// An analysis said to be ready is ready after a power cut of the catalog's
// disk right after the event: its undelete is offered on the next start.
#include <gtest/gtest.h>

#include <string>

#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/crash_vfs.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing::analysis_cut {
namespace {

TEST(AnalysisPowerCut, AnAnalysisSaidReadyIsReadyAfterACut) {
  holven::testing::CrashVfs disk;
  TwoUsbMachine m;
  std::string job;
  {
    FilesystemHost host(m.machine, m.data_volume);
    Answer a = host.call("start_filesystem_analysis",
                         image_request(holven::testing::testdisk_images() + "/mbr.img", ",\"thorough\":false"));
    ASSERT_EQ(a.kind, "reply") << rejection_message(a);
    job = a.value.as_string();
    json::Value done = host.completion("filesystem-complete", job);
    ASSERT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    disk.cut();
  }
  disk.restore(true);
  FilesystemHost next(m.machine, m.data_volume);
  auto row = next.job(job);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->status, JobStatus::Ready) << row->error_message.value_or("");
}

}  // namespace
}  // namespace holven::analysis::testing::analysis_cut
