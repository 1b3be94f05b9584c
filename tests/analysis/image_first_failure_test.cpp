// A live analysis is never resumed: one that fails after its start was
// accepted (here its broker cannot be launched) gives back the image and
// journal it made, which are as large as the source.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "app/acquisition/workspace.h"
#include "app/analysis/analysis_workers.h"

#include "platform/forwarding_env.h"
#include "tests/support/fake_engine.h"
#include "tests/support/scan_commands_support.h"

namespace holven::analysis {
namespace {

using jobs::scan_commands_test::ScanMachine;
using jobs::scan_commands_test::SpaceEnv;
using jobs::scan_commands_test::tree;

// Not elevated, and no approval can be asked for: the launch fails at once.
class NoElevationEnv final : public platform::ForwardingEnv {
 public:
  explicit NoElevationEnv(platform::Env& base) : ForwardingEnv(base) {}
  bool process_is_elevated() override { return false; }
  std::string elevation_launcher_path() override { return "/nonexistent/holven-test/pkexec"; }
};

// Starts a quick live analysis of volume E into `ws` and waits for its end:
// the job's id and its one "filesystem-complete" event.
std::pair<std::string, json::Value> analyse_volume_and_wait(ScanMachine& m, const std::string& ws) {
  testing::Answer started = m.host->call(
      "start_filesystem_analysis",
      "{\"request\":{\"source\":" + m.logical_volume('E') + ",\"workspacePath\":" +
          jobs::scan_commands_test::quoted(ws) + ",\"thorough\":false}}");
  EXPECT_EQ(started.kind, "reply") << json::to_text(started.value);
  if (started.kind != "reply") return {};
  std::vector<json::Value> done;
  EXPECT_TRUE(holven::testing::eventually(
      [&] {
        done = m.host->events("filesystem-complete");
        return !done.empty();
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(done.size(), 1u);
  if (done.empty()) return {started.value.as_string(), json::Value()};
  return {started.value.as_string(), done[0]};
}

TEST(ImageFirstAnalysisFailure, AFailedAnalysisLeavesNoImageOrJournal) {
  ScanMachine m;
  m.env = std::make_unique<SpaceEnv>(m.machine.env);
  m.env->free_bytes = std::int64_t{1} << 50;
  NoElevationEnv env(*m.env);
  m.host = std::make_unique<jobs::testing::JobsHost>(m.machine, &env);
  const std::string ws = m.folder('G', "ws");
  const auto [job_id, done] = analyse_volume_and_wait(m, ws);
  ASSERT_FALSE(job_id.empty());
  ASSERT_TRUE(done.find("error") != nullptr && !done.find("error")->is_null());
  std::optional<catalog::ScanJob> job = m.host->job(job_id);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->status, JobStatus::Failed);
  ASSERT_TRUE(job->acquisition_image_path.has_value());
  for (const std::string& entry : tree(ws)) {
    EXPECT_EQ(entry.find(".Holvenmarsh Acquisition"), std::string::npos) << entry << " stayed";
  }
  // Deleting the job afterwards still works and finds nothing to remove.
  testing::Answer deleted = m.host->call("delete_scan_job", jobs::testing::job_args(job_id));
  ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
  EXPECT_TRUE(deleted.value.as_bool());
}

// A broker run of the job that died with the source's volumes away left
// its restore record; the run that would bring them back cannot be
// launched either (as when its approval is refused). The failure says that
// the volumes stay away, that deleting the job does not bring them back,
// and how to; the delete still removes everything of the job.
class DeadRunEnv final : public platform::ForwardingEnv {
 public:
  DeadRunEnv(platform::Env& base, std::string workspace) : ForwardingEnv(base), workspace_(std::move(workspace)) {}
  bool process_is_elevated() override { return false; }
  std::string elevation_launcher_path() override { return "/nonexistent/holven-test/pkexec"; }
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    // The first request: the job's files are made, its dead run's record is
    // left beside them.
    if (options.create_new && path.ends_with("/request.json") && !planted_) {
      for (const auto& entry : std::filesystem::directory_iterator(workspace_)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".Holvenmarsh Acquisition ") || !name.ends_with(".img")) continue;
        const std::string job = name.substr(25, name.size() - 25 - 4);
        std::ofstream(workspace_ + "/" + acquisition::restore_record_file_name(job)) << "{}";
        planted_ = true;
      }
    }
    return base_.open(path, options);
  }

 private:
  std::string workspace_;
  bool planted_ = false;
};

TEST(ImageFirstAnalysisFailure, VolumesADeadRunLeftAwayAreSaidToStayAway) {
  ScanMachine m;
  m.env = std::make_unique<SpaceEnv>(m.machine.env);
  m.env->free_bytes = std::int64_t{1} << 50;
  const std::string ws = m.folder('G', "ws");
  DeadRunEnv env(*m.env, ws);
  m.host = std::make_unique<jobs::testing::JobsHost>(m.machine, &env);
  const auto [job_id, done] = analyse_volume_and_wait(m, ws);
  ASSERT_FALSE(job_id.empty());
  ASSERT_TRUE(done.find("error") != nullptr && !done.find("error")->is_null());
  const std::string message = done.find("error")->find("message")->as_string();
  EXPECT_TRUE(message.ends_with(kVolumesStillAway)) << message;
  EXPECT_EQ(m.host->job(job_id)->error_message, std::optional<std::string>(message));

  testing::Answer deleted = m.host->call("delete_scan_job", jobs::testing::job_args(job_id));
  ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
  EXPECT_TRUE(deleted.value.as_bool());
  EXPECT_EQ(tree(ws), std::vector<std::string>{});
}

}  // namespace
}  // namespace holven::analysis
