// The image-first deep scan of a live disk from the page's commands, with
// the real broker: a loop disk (an ext4 partition mounted read-only) behind
// a slow FUSE file, listed by the fixture inventory as a USB disk; image
// workspace and destination on two other loop volumes. start_scan, a cancel
// once imaging has progressed, then resume_scan to the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/results.h"
#include "app/privileged/client/broker_launch.h"
#include "app/privileged/client/follow.h"
#include "app/shell/command_host.h"
#include "platform/sha256.h"
#include "src/json/document.h"
#include "src/json/value_writer.h"
#include "tests/support/photorec_images.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs {
namespace {

using broker_testing::RootMachine;
using broker_testing::sha256_of;

struct LiveHost {
  RootMachine& m;
  holven::testing::TempDir data;
  std::unique_ptr<shell::CommandHost> host;

  explicit LiveHost(RootMachine& machine) : m(machine) { restart(); }
  // The application starts (again, over the same catalog).
  void restart() {
    host.reset();
    auto started = shell::CommandHost::start({data.path(), &m.env, {}, {}, m.storage()});
    if (!started.ok()) throw std::runtime_error(started.error());
    host = std::move(started).value();
  }
  // The answer line of call `id`, once there.
  std::optional<json::Value> answer(std::uint64_t id) const {
    for (const std::string& line : host->lines()) {
      json::Value v = json::parse_value(line).value();
      const json::Value* got = v.find("id");
      if (got != nullptr && got->as_number().as_unsigned() == id) return v;
    }
    return std::nullopt;
  }
  std::vector<json::Value> events(const std::string& name) const {
    std::vector<json::Value> out;
    for (const std::string& line : host->lines()) {
      json::Value v = json::parse_value(line).value();
      const json::Value* event = v.find("event");
      if (event != nullptr && event->as_string() == name) out.push_back(*v.find("payload"));
    }
    return out;
  }
  json::Value call(const std::string& command, const std::string& args) {
    std::uint64_t id = host->invoke(command, args);
    for (int i = 0; i < 3000 && !answer(id); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = answer(id);
    EXPECT_TRUE(got.has_value()) << command;
    return got ? *got : json::Value(nullptr);
  }
  catalog::ScanJob job(const std::string& id) {
    auto conn = host->app().state("test").value().catalog->lock();
    return *catalog::get_job(**conn, id).value();
  }
};

TEST(RootLiveScan, CancelledWhileImagingThenResumedToTheEnd) {
  HOLVEN_REQUIRE_ROOT();
  holven::testing::TempDir files;
  std::string png = files.file("photo.png");
  holven::testing::write_test_png(png, 60000, 9);
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  // A picture in free blocks of the partition, before anything reads there.
  holven::testing::run_or_fail("dd", {"if=" + png, "of=" + m.source_image, "bs=1M", "seek=24", "conv=notrunc",
                                      "status=none"});
  const std::string backing = sha256_of(m.source_image);
  LiveHost live(m);

  json::Value disks = *live.call("list_recovery_sources", "{}").find("reply");
  std::string device_id;
  std::string token;
  for (const json::Value& d : disks.as_array()) {
    std::string id = d.find("id")->as_string();
    if (m.source().id() == id) {
      device_id = id;
      token = d.find("selectionToken")->as_string();
    }
  }
  ASSERT_FALSE(device_id.empty());
  const std::string request =
      "{\"request\":{\"source\":{\"kind\":\"physicalDevice\",\"deviceId\":" + json::to_text(json::Value(device_id)) +
      ",\"selectionToken\":" + json::to_text(json::Value(token)) + "},\"scanKind\":\"deep\",\"outputPath\":" +
      json::to_text(json::Value(m.destination_dir())) + ",\"imageWorkspacePath\":" +
      json::to_text(json::Value(m.workspace_dir())) +
      ",\"acknowledgeSystemVolumeRisk\":false,\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}";
  json::Value started = live.call("start_scan", request);
  ASSERT_TRUE(started.find("reply")) << json::to_text(started);
  const std::string job_id = started.find("reply")->as_string();
  const std::string job_args = "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}";

  // Cancel once the image has grown.
  bool progressed = false;
  for (int i = 0; i < 1500 && !progressed; ++i) {
    for (const json::Value& e : live.events("scan-progress")) {
      const json::Value* processed = e.find("progress")->find("processedBytes");
      if (processed->as_number().as_unsigned() > 0 && e.find("progress")->find("phase")->as_string() != "Deep scan complete") {
        progressed = true;
      }
    }
    if (!progressed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(progressed);
  EXPECT_EQ(live.call("cancel_scan", job_args).find("reply")->as_bool(), true);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  auto first = live.events("scan-complete");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].find("error")->is_null()) << json::to_text(first[0]);
  EXPECT_EQ(first[0].find("summary")->find("status")->as_string(), "cancelled");
  EXPECT_EQ(first[0].find("warnings")->as_array().at(0).as_string(),
            "The source image is incomplete but safely checkpointed and can be resumed");
  EXPECT_EQ(live.job(job_id).acquisition_status, AcquisitionStatus::Paused);
  EXPECT_EQ(live.job(job_id).working_output_path, std::nullopt) << "the workspace named until the binding is taken back";
  EXPECT_EQ(sha256_of(m.source_image), backing);

  json::Value resumed = live.call("resume_scan", job_args);
  ASSERT_TRUE(resumed.find("reply")) << json::to_text(resumed);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  auto second = live.events("scan-complete");
  ASSERT_EQ(second.size(), 2u);
  ASSERT_TRUE(second[1].find("error")->is_null()) << json::to_text(second[1]);
  EXPECT_EQ(second[1].find("summary")->find("status")->as_string(), "ready");

  catalog::ScanJob job = live.job(job_id);
  ASSERT_TRUE(job.acquisition_image_path.has_value());
  EXPECT_EQ(sha256_of(*job.acquisition_image_path), backing) << "the image is the disk, byte for byte";
  // The same results as a scan of the backing file as a disk image.
  json::Value plain = live.call(
      "start_scan", "{\"request\":{\"source\":{\"kind\":\"diskImage\",\"path\":" +
                        json::to_text(json::Value(m.source_image)) + "},\"scanKind\":\"deep\",\"outputPath\":" +
                        json::to_text(json::Value(m.destination_dir())) +
                        ",\"imageWorkspacePath\":null,\"acknowledgeSystemVolumeRisk\":false,"
                        "\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}");
  ASSERT_TRUE(plain.find("reply")) << json::to_text(plain);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  auto carved = [&](const std::string& id) {
    std::multiset<std::pair<std::uint64_t, std::string>> out;
    auto conn = live.host->app().state("test").value().catalog->lock();
    auto page = catalog::list_results_page(**conn, id, ResultFilter{}, 0, 1000);
    EXPECT_TRUE(page.ok());
    if (page.ok()) {
      for (const catalog::ResultPageEntry& e : page->results) out.insert({e.item.size, sha256_of(e.item.source_path)});
    }
    return out;
  };
  auto live_results = carved(job_id);
  EXPECT_EQ(live_results, carved(plain.find("reply")->as_string()));
  EXPECT_EQ(live_results.count({std::filesystem::file_size(png), sha256_of(png)}), 1u);
  EXPECT_EQ(sha256_of(m.source_image), backing);
  EXPECT_TRUE(broker_testing::mounted_at(m.source_mount_dir())) << "the volume is mounted again";
  for (const std::string& name : broker_testing::directory_names(m.workspace_dir())) {
    EXPECT_FALSE(name.starts_with(".holvenmarsh-broker-")) << name;
  }
}

// A broker outlives the window that launched it. Deleting its job in a
// later session while it still images is refused with the resume's text,
// and nothing is removed under it; once it has ended (here cancelled from
// that session), the delete leaves no file of the job, its control folder
// included.
TEST(RootLiveScan, DeleteWaitsForAnEarlierSessionsBrokerAndThenLeavesNothing) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20);
  ASSERT_TRUE(m.ready);
  protocol::BrokerOperation op = m.acquire_operation();
  client::BrokerSession session = m.open_session(op);
  // The earlier session: its follow loop is all that is left of it.
  std::atomic<bool> imaging{false};
  std::thread earlier([&] {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    (void)client::follow_broker_acquisition_run(
        m.destinations(), session, cancel, m.source_bytes,
        [&](std::string_view, const std::string& payload) {
          if (payload.find("\"processedBytes\":0") == std::string::npos &&
              payload.find("Creating a safe source image") != std::string::npos) {
            imaging = true;
          }
        },
        broker_testing::kRootJobId);
  });
  for (int i = 0; i < 3000 && !imaging; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(imaging.load());

  // The later session knows the job as the start bound it.
  LiveHost live(m);
  const std::string journal = platform::join_path(m.workspace_dir(), acquisition::journal_file_name(broker_testing::kRootJobId));
  acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(m.source());
  {
    auto conn = live.host->app().state("test").value().catalog->lock();
    catalog::Connection& c = **conn;
    ASSERT_TRUE(catalog::create_job(c, broker_testing::kRootJobId, "Volume", "device").ok());
    ASSERT_TRUE(catalog::bind_source_media_identity(c, broker_testing::kRootJobId, *facts.media_identity,
                                                    *facts.media_capacity_bytes)
                    .ok());
    catalog::AcquisitionBinding binding{std::string(facts.scope()), m.image_path(), journal, m.artifact_identity,
                                        m.source_fingerprint, m.source_bytes, facts.volume_uuid};
    ASSERT_TRUE(catalog::bind_acquisition(c, broker_testing::kRootJobId, binding).ok());
    ASSERT_TRUE(catalog::update_job_status(c, broker_testing::kRootJobId, JobStatus::Failed, std::string("stopped")).ok());
  }
  const std::string args = "{\"jobId\":" + json::to_text(json::Value(broker_testing::kRootJobId)) + "}";
  json::Value refused = live.call("delete_scan_job", args);
  EXPECT_EQ(refused.find("reply"), nullptr) << json::to_text(refused);
  EXPECT_NE(json::to_text(refused).find(acquisition::kDeleteWhileImaging), std::string::npos) << json::to_text(refused);
  EXPECT_TRUE(std::filesystem::exists(m.image_path()));
  EXPECT_TRUE(std::filesystem::exists(journal));

  // Stopped from this session, the broker ends by itself.
  json::Value cancelled = live.call("cancel_scan", args);
  EXPECT_EQ(cancelled.find("reply")->as_bool(), true) << json::to_text(cancelled);
  earlier.join();

  json::Value deleted = live.call("delete_scan_job", args);
  ASSERT_TRUE(deleted.find("reply")) << json::to_text(deleted);
  EXPECT_TRUE(deleted.find("reply")->as_bool());
  EXPECT_EQ(broker_testing::directory_names(m.workspace_dir()), std::vector<std::string>{});
}

// The start_scan request of a deep scan of the machine's source volume, or
// "" when the listing does not show it.
std::string volume_scan_request(LiveHost& live) {
  json::Value listed = live.call("list_source_volumes", "{}");
  if (listed.find("reply") == nullptr) return "";
  for (const json::Value& v : listed.find("reply")->as_array()) {
    if (v.find("id")->as_string() != live.m.source().id()) continue;
    return "{\"request\":{\"source\":{\"kind\":\"logicalVolume\",\"volumeId\":" +
           json::to_text(*v.find("id")) + ",\"selectionToken\":" + json::to_text(*v.find("selectionToken")) +
           "},\"scanKind\":\"deep\",\"outputPath\":" + json::to_text(json::Value(live.m.destination_dir())) +
           ",\"imageWorkspacePath\":" + json::to_text(json::Value(live.m.workspace_dir())) +
           ",\"acknowledgeSystemVolumeRisk\":false,\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}";
  }
  return "";
}

// A start killed right after binding its image (the registry refuses the
// worker's key: nothing after the binding runs): the next session offers
// the resume, which images the source with the real broker and carves it to
// the end.
TEST(RootLiveScan, AStartKilledRightAfterBindingResumesToTheEnd) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 0, "", "", false, 128);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  const std::string request = volume_scan_request(live);
  ASSERT_FALSE(request.empty());
  try {
    [[maybe_unused]] auto held = live.host->app().state("test").value().operations->lock();
    throw std::runtime_error("killed");
  } catch (const std::runtime_error&) {
  }
  json::Value killed = live.call("start_scan", request);
  ASSERT_EQ(killed.find("reply"), nullptr) << json::to_text(killed);

  live.restart();
  std::vector<catalog::ScanJob> jobs;
  {
    auto conn = live.host->app().state("test").value().catalog->lock();
    jobs = catalog::list_jobs(**conn, 10).value();
  }
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].status, JobStatus::Failed);
  EXPECT_EQ(jobs[0].acquisition_status, AcquisitionStatus::Paused);
  EXPECT_FALSE(jobs[0].working_output_path.has_value());
  ASSERT_TRUE(jobs[0].acquisition_resume_available);
  const std::string args = "{\"jobId\":" + json::to_text(json::Value(jobs[0].id)) + "}";
  json::Value resumed = live.call("resume_scan", args);
  ASSERT_TRUE(resumed.find("reply")) << json::to_text(resumed);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  auto done = live.events("scan-complete");
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].find("error")->is_null()) << json::to_text(done[0]);
  catalog::ScanJob job = live.job(jobs[0].id);
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  EXPECT_EQ(sha256_of(*job.acquisition_image_path), sha256_of(m.source_image));
}

// The job's delete answers done and leaves nothing in the workspace.
void expect_deleted_with_its_files(LiveHost& live, const std::string& job_id) {
  json::Value deleted = live.call("delete_scan_job", "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}");
  ASSERT_TRUE(deleted.find("reply")) << json::to_text(deleted);
  EXPECT_TRUE(deleted.find("reply")->as_bool());
  EXPECT_EQ(broker_testing::directory_names(live.m.workspace_dir()), std::vector<std::string>{});
}

// A workspace with just the room the start asks for (the image, its
// journal and the reserve: 224 MiB for this 32 MiB disk, and a little for
// the file system's own blocks) is not asked again: the broker, beside the
// journal that now holds its 128 MiB, needs only the image still to copy,
// and the source is imaged and carved to the end.
TEST(RootLiveScan, AWorkspaceWithTheRoomItsStartAskedForImagesToTheEnd) {
  HOLVEN_REQUIRE_ROOT();
  // The carving's destination, a stick of its own, has room beside its reserve.
  RootMachine m(32, 512, 0, "", "", false, 128);
  ASSERT_TRUE(m.ready);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m.workspace_dir().c_str(), &vfs), 0);
  const std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
  const std::uint64_t keep = 240ull << 20;
  ASSERT_GT(free_bytes, keep);
  holven::testing::run_or_fail("fallocate", {"-l", std::to_string(free_bytes - keep),
                                             m.workspace_mount->dir() + "/filler"});
  LiveHost live(m);
  const std::string request = volume_scan_request(live);
  ASSERT_FALSE(request.empty());
  json::Value started = live.call("start_scan", request);
  ASSERT_TRUE(started.find("reply")) << json::to_text(started);
  const std::string job_id = started.find("reply")->as_string();
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  json::Value done = live.events("scan-complete").back();
  EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  catalog::ScanJob job = live.job(job_id);
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  ASSERT_TRUE(job.acquisition_image_path.has_value());
  EXPECT_EQ(sha256_of(*job.acquisition_image_path), sha256_of(m.source_image));
}

// A live start accepted and then failed before anything was imaged (here
// the administrator's approval is refused): the job is deleted with its
// empty image and journal, in the same session and after a restart.
TEST(RootLiveScan, ALiveStartThatFailedBeforeImagingDeletesWithItsFiles) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 0, "", "", false, 64);
  ASSERT_TRUE(m.ready);
  holven::testing::TempDir tools;
  const std::string launcher = tools.write("pkexec", "#!/bin/sh\nexit 126\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  LiveHost live(m);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same session");
    const std::string request = volume_scan_request(live);
    ASSERT_FALSE(request.empty());
    // Listed as root; the broker then asks for approval, which is refused.
    m.env.elevated = false;
    m.env.launcher = launcher;
    json::Value started = live.call("start_scan", request);
    ASSERT_TRUE(started.find("reply")) << json::to_text(started);
    const std::string job_id = started.find("reply")->as_string();
    ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(2)));
    m.env.elevated = true;
    json::Value done = live.events("scan-complete").back();
    ASSERT_FALSE(done.find("error")->is_null());
    EXPECT_NE(json::to_text(done).find(client::kElevationCancelledText), std::string::npos) << json::to_text(done);
    EXPECT_EQ(live.job(job_id).status, JobStatus::Failed);
    EXPECT_EQ(broker_testing::directory_names(m.workspace_dir()).size(), 2u) << "the empty image and journal";

    if (restart) live.restart();
    expect_deleted_with_its_files(live, job_id);
  }
}

// The source of the machine's whole disk, as the page sends it.
std::string disk_source(LiveHost& live) {
  json::Value listed = live.call("list_recovery_sources", "{}");
  if (listed.find("reply") == nullptr) return "";
  for (const json::Value& d : listed.find("reply")->as_array()) {
    if (d.find("id")->as_string() != live.m.source().id()) continue;
    return "{\"kind\":\"physicalDevice\",\"deviceId\":" + json::to_text(*d.find("id")) +
           ",\"selectionToken\":" + json::to_text(*d.find("selectionToken")) + "}";
  }
  return "";
}

// The pid of the broker whose control folder lies in `workspace`, or 0.
pid_t broker_imaging_into(const std::string& workspace) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(std::string(client::kBrokerSwitch) + '\0' + workspace + "/") != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// A live analysis of a whole disk whose broker is killed mid-copy (as an
// out-of-memory kill would), with the disk's volume taken away: the failed
// analysis mounts the volume again and gives back its image and journal,
// and the job's delete, in the same session or after a restart, leaves
// nothing of it.
TEST(RootLiveAnalysis, ABrokerKilledMidCopyLeavesTheMountsAsTheyWereAndNothingOnceDeleted) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true);
  ASSERT_TRUE(m.ready);
  ASSERT_TRUE(broker_testing::mounted_at(m.source_mount_dir()));
  LiveHost live(m);
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "deleted after a restart" : "deleted in the same session");
    const std::string source = disk_source(live);
    ASSERT_FALSE(source.empty());
    json::Value started = live.call("start_filesystem_analysis",
                                    "{\"request\":{\"source\":" + source + ",\"workspacePath\":" +
                                        json::to_text(json::Value(m.workspace_dir())) + ",\"thorough\":false}}");
    ASSERT_TRUE(started.find("reply")) << json::to_text(started);
    const std::string job_id = started.find("reply")->as_string();
    const std::string image = platform::join_path(m.workspace_dir(), acquisition::image_file_name(job_id));

    // Mid-copy: the volume is away and the image holds data.
    pid_t broker = 0;
    for (int i = 0; i < 3000; ++i) {
      struct stat info {};
      if (broker == 0) broker = broker_imaging_into(m.workspace_dir());
      if (broker != 0 && !broker_testing::mounted_at(m.source_mount_dir()) && ::stat(image.c_str(), &info) == 0 &&
          info.st_blocks > 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(broker, 0);
    ASSERT_FALSE(broker_testing::mounted_at(m.source_mount_dir())) << "the broker never took the volume away";
    ASSERT_EQ(::kill(broker, SIGKILL), 0);
    ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(2)));
    std::vector<json::Value> done = live.events("filesystem-complete");
    ASSERT_FALSE(done.empty());
    ASSERT_FALSE(done.back().find("error")->is_null()) << json::to_text(done.back());
    EXPECT_EQ(live.job(job_id).status, JobStatus::Failed);
    EXPECT_TRUE(broker_testing::mounted_at(m.source_mount_dir())) << "the volume is mounted again";
    EXPECT_EQ(broker_testing::directory_names(m.workspace_dir()), std::vector<std::string>{});

    if (restart) live.restart();
    expect_deleted_with_its_files(live, job_id);
    EXPECT_TRUE(broker_testing::mounted_at(m.source_mount_dir()));
    for (const auto& entry : std::filesystem::directory_iterator(m.restore_store())) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(job_id + ".json")) << "root's mount facts of the job stay";
    }
  }
}

// A live deep scan of the machine's whole disk into its workspace and
// destination, started from the page's command: its job id, or "".
std::string start_live_disk_scan(LiveHost& live) {
  const std::string source = disk_source(live);
  if (source.empty()) return "";
  json::Value started = live.call(
      "start_scan", "{\"request\":{\"source\":" + source + ",\"scanKind\":\"deep\",\"outputPath\":" +
                        json::to_text(json::Value(live.m.destination_dir())) + ",\"imageWorkspacePath\":" +
                        json::to_text(json::Value(live.m.workspace_dir())) +
                        ",\"acknowledgeSystemVolumeRisk\":false,\"acknowledgeUnknownEncryptionWholeMediaCarve\":false}}");
  if (started.find("reply") == nullptr) {
    ADD_FAILURE() << json::to_text(started);
    return "";
  }
  return started.find("reply")->as_string();
}

// The pid of the broker imaging `job_id`, once the disk's volume is away and
// its image holds data; 0 when that never came.
pid_t broker_mid_copy(RootMachine& m, const std::string& job_id) {
  const std::string image = platform::join_path(m.workspace_dir(), acquisition::image_file_name(job_id));
  pid_t broker = 0;
  for (int i = 0; i < 3000; ++i) {
    struct stat info {};
    if (broker == 0) broker = broker_imaging_into(m.workspace_dir());
    if (broker != 0 && !broker_testing::mounted_at(m.source_mount_dir()) && ::stat(image.c_str(), &info) == 0 &&
        info.st_blocks > 0) {
      return broker;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// A live deep scan of the machine's whole disk cancelled while imaging: its
// job id, its acquisition paused.
std::string paused_live_disk_scan(LiveHost& live) {
  const std::string job_id = start_live_disk_scan(live);
  EXPECT_FALSE(job_id.empty());
  EXPECT_NE(broker_mid_copy(live.m, job_id), 0);
  const std::string args = "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}";
  EXPECT_EQ(live.call("cancel_scan", args).find("reply")->as_bool(), true);
  EXPECT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  EXPECT_EQ(live.job(job_id).acquisition_status, AcquisitionStatus::Paused);
  return job_id;
}

// Resumes `job_id` in this session and waits for its end: ready, its image
// the disk byte for byte.
void expect_resumed_to_ready(LiveHost& live, const std::string& job_id) {
  const std::string args = "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}";
  ASSERT_TRUE(live.job(job_id).acquisition_resume_available);
  json::Value resumed = live.call("resume_scan", args);
  ASSERT_TRUE(resumed.find("reply")) << json::to_text(resumed);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  auto done = live.events("scan-complete");
  ASSERT_FALSE(done.empty());
  ASSERT_TRUE(done.back().find("error")->is_null()) << json::to_text(done.back());
  catalog::ScanJob job = live.job(job_id);
  EXPECT_EQ(job.status, JobStatus::Ready) << job.error_message.value_or("");
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  EXPECT_EQ(sha256_of(*job.acquisition_image_path), sha256_of(live.m.source_image));
}

// Starts a live deep scan of `live`'s disk and SIGKILLs its broker
// mid-copy: the volume stays away and root's store keeps one fact.
void kill_the_broker_mid_copy(LiveHost& live, std::string& job_id) {
  RootMachine& m = live.m;
  job_id = start_live_disk_scan(live);
  ASSERT_FALSE(job_id.empty());
  const pid_t broker = broker_mid_copy(m, job_id);
  ASSERT_NE(broker, 0) << "the broker never took the volume away";
  ASSERT_EQ(::kill(broker, SIGKILL), 0);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(2)));
  EXPECT_FALSE(broker_testing::mounted_at(m.source_mount_dir()));
  ASSERT_EQ(broker_testing::restore_record_names(m.restore_store()).size(), 1u);
}

// A live deep scan whose broker is killed mid-copy (a crash or a power cut
// does the same) leaves the disk's volume away and root's store one fact.
// The disk then comes back under another loop number, and the application
// starts again: the resume takes it for the same disk, images it to the end
// and mounts its volume again from its new node, the fact settled.
TEST(RootLiveScan, AKilledImagingOfADiskBackUnderAnotherNumberResumesToReady) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(kill_the_broker_mid_copy(live, job_id));

  live.host.reset();
  const std::string old_node = m.volume_node();
  ASSERT_TRUE(m.reattach_source_elsewhere(9));
  ASSERT_NE(m.volume_node(), old_node);
  live.restart();
  ASSERT_NO_FATAL_FAILURE(expect_resumed_to_ready(live, job_id));
  broker_testing::expect_volume_back_and_no_record(m);
}

// As above, but the disk is next given to a new live analysis: its broker
// settles the killed run's fact first, and the analysis completes.
TEST(RootLiveAnalysis, ANewAnalysisOfADiskBackUnderAnotherNumberSettlesAKilledRunsFact) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  std::string scan_id;
  ASSERT_NO_FATAL_FAILURE(kill_the_broker_mid_copy(live, scan_id));

  live.host.reset();
  ASSERT_TRUE(m.reattach_source_elsewhere(9));
  live.restart();
  const std::string source = disk_source(live);
  ASSERT_FALSE(source.empty());
  json::Value started = live.call("start_filesystem_analysis",
                                  "{\"request\":{\"source\":" + source + ",\"workspacePath\":" +
                                      json::to_text(json::Value(m.workspace_dir())) + ",\"thorough\":false}}");
  ASSERT_TRUE(started.find("reply")) << json::to_text(started);
  const std::string analysis_id = started.find("reply")->as_string();
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(5)));
  std::vector<json::Value> done = live.events("filesystem-complete");
  ASSERT_FALSE(done.empty());
  ASSERT_TRUE(done.back().find("error")->is_null()) << json::to_text(done.back());
  EXPECT_EQ(live.job(analysis_id).status, JobStatus::Ready) << live.job(analysis_id).error_message.value_or("");
  broker_testing::expect_volume_back_and_no_record(m);
}

// A live deep scan cancelled while imaging; the application quits; the
// image workspace's disk comes back under another loop number and is
// mounted at its place. After a start, the paused image is still the job's
// own: the resume goes through the broker to the end.
TEST(RootLiveScan, APausedImageWhoseWorkspaceDiskCameBackUnderAnotherNumberResumesToReady) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(job_id = paused_live_disk_scan(live));

  live.host.reset();
  ASSERT_TRUE(m.reattach_workspace_elsewhere(8));
  live.restart();
  ASSERT_NO_FATAL_FAILURE(expect_resumed_to_ready(live, job_id));
}

// As above, but the workspace's volume is replaced at its place by another
// stick, holding at the image's name a person's file with the image's inode
// number, owner, length and times: the resume is refused in words before
// any broker runs, and that file is unchanged. With the workspace's own
// volume back (under another loop number), the job resumes to ready.
TEST(RootLiveScan, APausedImageIsNotResumedIntoAnotherVolumesFileAtItsName) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(job_id = paused_live_disk_scan(live));

  live.host.reset();
  const std::string persons = m.swap_workspace_for_another_volume(job_id);
  ASSERT_FALSE(persons.empty()) << "another volume with a file at the image's name and number";
  const std::string before = sha256_of(persons);
  live.restart();
  json::Value refused = live.call("resume_scan", "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}");
  ASSERT_TRUE(refused.find("reject")) << json::to_text(refused);
  EXPECT_NE(json::to_text(refused).find(std::string(acquisition::kPausedImageReplaced)), std::string::npos)
      << json::to_text(refused);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(1)));
  EXPECT_EQ(broker_imaging_into(m.workspace_dir()), 0) << "no broker runs";
  EXPECT_EQ(sha256_of(persons), before) << "nothing written into the person's file";

  live.host.reset();
  ASSERT_TRUE(m.bring_workspace_back_elsewhere(8));
  live.restart();
  ASSERT_NO_FATAL_FAILURE(expect_resumed_to_ready(live, job_id));
}

// As above, but the workspace volume stays and a person's file of another
// volume, with the image's inode number, owner, length and times, is
// bind-mounted over the image's name: the resume is refused in words before
// any broker runs, and that file is unchanged. With the bind mount gone,
// the job resumes to ready.
TEST(RootLiveScan, AFileBindMountedOverAPausedImagesNameIsNotResumedInto) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(32, 512, 20, "", "", true, 256);
  ASSERT_TRUE(m.ready);
  LiveHost live(m);
  std::string job_id;
  ASSERT_NO_FATAL_FAILURE(job_id = paused_live_disk_scan(live));

  live.host.reset();
  const std::string persons = m.bind_another_volumes_file_over_image(job_id);
  ASSERT_FALSE(persons.empty()) << "another volume's file with the image's number bound over its name";
  const std::string before = sha256_of(persons);
  live.restart();
  json::Value refused = live.call("resume_scan", "{\"jobId\":" + json::to_text(json::Value(job_id)) + "}");
  ASSERT_TRUE(refused.find("reject")) << json::to_text(refused);
  EXPECT_NE(json::to_text(refused).find(std::string(acquisition::kPausedImageReplaced)), std::string::npos)
      << json::to_text(refused);
  ASSERT_TRUE(live.host->wait_idle(std::chrono::minutes(1)));
  EXPECT_EQ(broker_imaging_into(m.workspace_dir()), 0) << "no broker runs";
  EXPECT_EQ(sha256_of(persons), before) << "nothing written into the person's file";

  live.host.reset();
  ASSERT_TRUE(m.unbind_image());
  live.restart();
  ASSERT_NO_FATAL_FAILURE(expect_resumed_to_ready(live, job_id));
}

}  // namespace
}  // namespace holven::jobs
