// A deep scan of a partitioned disk image from the page's command to its
// "scan-complete": FAT16 and an NTFS logical partition, live and deleted
// files; every original comes back, and the image is never written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "app/catalog/results.h"
#include "platform/sha256.h"
#include "tests/support/fake_engine.h"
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

// A deep scan cancelled as PhotoRec starts, or once it has carved files,
// then deleted: the engine's logs and report go from its folder, and so do
// result folders it left empty; the folder goes once empty, and what it
// found, if anything, stays with the answer naming the folder that keeps it.
TEST(DiskImageScan, ADeletedCancelledScanLeavesOnlyWhatItFound) {
  holven::testing::TempDir images;
  ::setenv("HOLVEN_FILLER_MIB", "64", 1);
  ::setenv("HOLVEN_FILLER_PNGS", "1000", 1);
  const std::string image = holven::testing::build_photorec_image(images, "filler");
  ::unsetenv("HOLVEN_FILLER_MIB");
  ::unsetenv("HOLVEN_FILLER_PNGS");
  for (const bool after_files : {false, true}) {
    SCOPED_TRACE(after_files ? "cancelled once files were carved" : "cancelled at once");
    ScanMachine m;
    m.start();
    const std::string destination = m.folder('G', "out");
    // Answered while the scan runs (a call would wait for its end).
    const std::uint64_t start =
        m.host->host().invoke("start_scan", ScanMachine::request(ScanMachine::disk_image(image), "deep", destination));
    ASSERT_TRUE(holven::testing::eventually([&] { return m.host->answer(start).has_value(); }, std::chrono::seconds(60)));
    const testing::Answer started = *m.host->answer(start);
    ASSERT_EQ(started.kind, "reply") << json::to_text(started.value);
    const std::string id = started.value.as_string();
    if (after_files) {
      ASSERT_TRUE(holven::testing::eventually([&] {
        std::optional<catalog::ScanJob> job = m.host->job(id);
        return !m.registry_empty() && job && job->working_output_path &&
               std::filesystem::exists(*job->working_output_path + "/recovered.1");
      }, std::chrono::seconds(60)) || m.registry_empty());
    }
    // At once, the start registered the run before it answered, so the
    // cancel lands, and the engine is stopped once it has started.
    const std::optional<testing::Answer> cancelled =
        m.host->answer(m.host->host().invoke("cancel_scan", testing::job_args(id)));
    ASSERT_TRUE(cancelled.has_value());
    ASSERT_EQ(cancelled->kind, "reply");
    // Its worker lets go of the job after its "scan-complete".
    ASSERT_TRUE(holven::testing::eventually([&] { return m.completions().size() == 1 && m.registry_empty(); },
                                            std::chrono::seconds(120)));
    const catalog::ScanJob ended = *m.host->job(id);
    // A machine slow to pass the cancel on may have let the engine finish.
    EXPECT_EQ(ended.status, cancelled->value.as_bool() ? JobStatus::Cancelled : JobStatus::Ready);
    ASSERT_TRUE(ended.working_output_path.has_value());
    const std::string folder = *ended.working_output_path;
    std::size_t entries_before = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) entries_before += !entry.is_directory();
    for (const char* log : {"photorec.stdout.log", "photorec.stderr.log"}) {
      EXPECT_TRUE(std::filesystem::exists(folder + "/" + log)) << log << " before the delete";
    }

    testing::Answer deleted = m.host->call("delete_scan_job", testing::job_args(id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    EXPECT_FALSE(m.host->job(id).has_value());
    std::size_t found = 0;
    EXPECT_EQ(json::to_text(deleted.value), "true");
    if (std::filesystem::exists(folder)) {
      for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.starts_with("recovered.") && entry.is_directory()) << name;
        if (!entry.is_directory()) continue;
        EXPECT_FALSE(std::filesystem::is_empty(entry.path())) << name;
        EXPECT_FALSE(std::filesystem::exists(entry.path() / "report.xml")) << name;
        for (const auto& file : std::filesystem::directory_iterator(entry.path())) found += file.is_regular_file();
      }
      EXPECT_GT(found, 0u);
    }
    std::cerr << (ended.status == JobStatus::Cancelled ? "cancelled: " : "ended: ") << entries_before
              << " files in its folder before the delete, " << found << " found files stay\n";
    EXPECT_EQ(scan_commands_test::tree(destination).empty(), !std::filesystem::exists(folder));
  }
}

}  // namespace
}  // namespace holven::jobs
