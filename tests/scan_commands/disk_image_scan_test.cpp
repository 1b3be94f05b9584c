// A deep scan of a partitioned disk image from the page's command to its
// "scan-complete": FAT16 and an NTFS logical partition, live and deleted
// files; every original comes back, and the image is never written.
#include <gtest/gtest.h>

#include <set>

#include "app/catalog/results.h"
#include "platform/sha256.h"
#include "tests/support/photorec_images.h"
#include "tests/support/scan_commands_support.h"

namespace holven::jobs {
namespace {

using scan_commands_test::ScanMachine;

std::string digest_of(const std::string& path) { return platform::sha256_hex(holven::testing::read_file(path)); }

TEST(DiskImageScan, EveryOriginalComesBackAndTheImageIsUnchanged) {
  ScanMachine m;
  m.start();
  holven::testing::TempDir images;
  const std::string image = holven::testing::build_photorec_image(images, "part64mixed");
  const std::string before = digest_of(image);

  testing::Answer started =
      m.host->call("start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", m.folder('G', "out")));
  ASSERT_EQ(started.kind, "reply") << json::to_text(started.value);
  const std::string id = started.value.as_string();

  auto done = m.completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].find("jobId")->as_string(), id);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(*done[0].find("error"));
  EXPECT_EQ(done[0].find("summary")->find("status")->as_string(), "ready");

  std::multiset<std::string> found;
  {
    auto conn = m.host->state().catalog->lock();
    auto page = catalog::list_results_page(**conn, id, ResultFilter{}, 0, 1000);
    ASSERT_TRUE(page.ok());
    for (const catalog::ResultPageEntry& entry : page->results) found.insert(digest_of(entry.item.source_path));
  }
  // a3.png is deleted from the FAT16 partition; b1..b3 live in the NTFS one.
  for (const char* name : {"a1.png", "a2.png", "a3.png", "b1.png", "b2.png", "b3.png"}) {
    EXPECT_EQ(found.count(digest_of(images.file(name))), 1u) << name;
  }
  EXPECT_EQ(digest_of(image), before);
  EXPECT_TRUE(m.registry_empty());
}

}  // namespace
}  // namespace holven::jobs
