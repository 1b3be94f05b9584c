// Image-first analysis through the host with the real broker: a live volume
// on one loop "USB disk" is imaged read-only into a workspace on the other,
// and the image is analysed there.
#include <gtest/gtest.h>

#include "app/analysis/durable_record.h"
#include "app/storage/source_identity.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/root_guard.h"
#include "tests/support/fake_engine.h"
#include "tests/support/root_machine.h"

namespace holven::analysis::testing {
namespace {

using broker_testing::RootMachine;
using broker_testing::sha256_of;

// A host over the root machine, and the one answer of an analysis of its
// source volume into `workspace`.
struct LiveHost {
  holven::testing::TempDir data;
  std::unique_ptr<shell::CommandHost> host;

  explicit LiveHost(RootMachine& m) {
    auto started = shell::CommandHost::start({data.path(), &m.env, {}, {}, m.storage()});
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (started.ok()) host = std::move(started).value();
  }

  json::Value analyse(RootMachine& m, const std::string& workspace) {
    storage::ResolvedSource source = m.source();
    std::string token =
        storage::derive_selection_token(*host->app().state("t").value().selection_key, source.token_inputs());
    std::string arguments = "{\"request\":{\"source\":{\"kind\":\"logicalVolume\",\"volumeId\":" +
                            json_text(source.id()) + ",\"selectionToken\":" + json_text(token) +
                            "},\"workspacePath\":" + json_text(workspace) + ",\"thorough\":false}}";
    std::uint64_t call = host->invoke("start_filesystem_analysis", arguments);
    for (const std::string& line : host->lines()) {
      auto parsed = json::parse_value(line);
      if (parsed.ok() && parsed->find("id") != nullptr && parsed->find("id")->as_number().as_unsigned() == call) {
        return *parsed;
      }
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
};

TEST(RootImageFirstAnalysis, ALiveVolumeIsImagedThenAnalysedInTheWorkspace) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m;
  ASSERT_TRUE(m.ready);
  const std::string source_before = sha256_of(m.source_image);
  LiveHost live_host(m);
  ASSERT_TRUE(live_host.host);
  shell::CommandHost* live = live_host.host.get();
  json::Value answer = live_host.analyse(m, m.workspace_dir());
  ASSERT_NE(answer.find("reply"), nullptr) << json::to_text(answer);
  std::string job = answer.find("reply")->as_string();
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(live->wait_idle(std::chrono::seconds(180)));
  int completions = 0;
  for (const std::string& line : live->lines()) {
    if (line.find("\"event\":\"filesystem-complete\"") == std::string::npos) continue;
    ++completions;
    EXPECT_NE(line.find("\"error\":null"), std::string::npos) << line;
    EXPECT_NE(line.find("\"status\":\"completed\""), std::string::npos) << line;
  }
  EXPECT_EQ(completions, 1);

  auto conn = live->app().state("t").value().catalog->lock();
  auto row = catalog::get_job(**conn, job);
  ASSERT_TRUE(row.ok() && row->has_value());
  const catalog::ScanJob& stored = **row;
  EXPECT_EQ(stored.status, JobStatus::Ready);
  EXPECT_EQ(stored.source_kind, "filesystem-image");
  EXPECT_EQ(stored.acquisition_status, AcquisitionStatus::Completed);
  ASSERT_TRUE(stored.acquisition_image_path.has_value());
  EXPECT_EQ(sha256_of(*stored.acquisition_image_path), sha256_of(m.source_loop->path()));
  EXPECT_EQ(sha256_of(m.source_image), source_before) << "the source is never written";
  std::string record = m.workspace_dir() + "/" + job + "/" + std::string(kAnalysisRecordName);
  EXPECT_TRUE(platform::Env::real().stat_no_follow(record).ok()) << record;
}

TEST(RootImageFirstAnalysis, AWorkspaceOnTheSourceDiskIsRefused) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m;
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  ASSERT_TRUE(live.host);
  json::Value answer = live.analyse(m, m.source_mount_dir());
  const json::Value* reject = answer.find("reject");
  ASSERT_NE(reject, nullptr) << json::to_text(answer);
  EXPECT_EQ(reject->find("message")->as_string(),
            "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so "
            "deleted data is not overwritten");
  EXPECT_EQ(reject->find("code")->as_string(), "unsafeDestination");
}

// A slow source (every read delayed by the FUSE helper), cancelled once the
// broker reports progress: the job ends cancelled with only the imaging note.
TEST(RootImageFirstAnalysis, CancelledWhileImagingEndsWithTheCancelledReport) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  ASSERT_TRUE(live.host);
  json::Value answer = live.analyse(m, m.workspace_dir());
  ASSERT_NE(answer.find("reply"), nullptr) << json::to_text(answer);
  std::string job = answer.find("reply")->as_string();
  ASSERT_TRUE(holven::testing::eventually(
      [&] {
        for (const std::string& line : live.host->lines()) {
          if (line.find("\"event\":\"filesystem-progress\"") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  live.host->invoke("cancel_filesystem_operation", "{\"jobId\":" + json_text(job) + "}");
  ASSERT_TRUE(live.host->wait_idle(std::chrono::seconds(180)));
  int completions = 0;
  for (const std::string& line : live.host->lines()) {
    if (line.find("\"event\":\"filesystem-complete\"") == std::string::npos) continue;
    ++completions;
    EXPECT_NE(line.find("\"status\":\"cancelled\""), std::string::npos) << line;
    EXPECT_NE(line.find("Source imaging was cancelled before filesystem analysis"), std::string::npos) << line;
    EXPECT_NE(line.find("\"error\":null"), std::string::npos) << line;
  }
  EXPECT_EQ(completions, 1);
  auto conn = live.host->app().state("t").value().catalog->lock();
  EXPECT_EQ((*catalog::get_job(**conn, job))->status, JobStatus::Cancelled);
}

}  // namespace
}  // namespace holven::analysis::testing
