// Image-first analysis through the host with the real broker: a live volume
// on one loop "USB disk" is imaged read-only into a workspace on the other,
// and the image is analysed there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/analysis/record/durable_record.h"
#include "app/storage/source_identity.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/fake_engine.h"
#include "tests/support/root_guard.h"
#include "tests/support/root_machine.h"

namespace holven::analysis::testing {
namespace {

using broker_testing::RootMachine;
using broker_testing::mounts_below;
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

  // `folder`, when given, is analysed as a folder of the source volume.
  json::Value analyse(RootMachine& m, const std::string& workspace, const std::string& folder = "",
                      bool thorough = false) {
    storage::ResolvedSource source = m.source();
    std::string token =
        storage::derive_selection_token(*host->app().state("t").value().selection_key, source.token_inputs());
    std::string reference = source.disk() != nullptr ? "\"kind\":\"physicalDevice\",\"deviceId\":"
                                                     : "\"kind\":\"logicalVolume\",\"volumeId\":";
    reference += json_text(source.id()) + ",\"selectionToken\":" + json_text(token);
    if (!folder.empty()) {
      reference = "\"kind\":\"folder\",\"path\":" + json_text(folder) + ",\"expectedVolumeId\":" +
                  json_text(source.id()) + ",\"expectedSelectionToken\":" + json_text(token);
    }
    std::string arguments = "{\"request\":{\"source\":{" + reference + "},\"workspacePath\":" +
                            json_text(workspace) + ",\"thorough\":" + (thorough ? "true" : "false") + "}}";
    return answer_of(host->invoke("start_filesystem_analysis", arguments));
  }

  json::Value answer_of(std::uint64_t call) {
    for (const std::string& line : host->lines()) {
      auto parsed = json::parse_value(line);
      if (parsed.ok() && parsed->find("id") != nullptr && parsed->find("id")->as_number().as_unsigned() == call) {
        return *parsed;
      }
    }
    ADD_FAILURE() << "no answer";
    return {};
  }

  // The one `name` event of `job`, once every worker is done.
  json::Value completion(const std::string& name, const std::string& job) {
    EXPECT_TRUE(host->wait_idle(std::chrono::seconds(180)));
    json::Value found;
    int count = 0;
    for (const std::string& line : host->lines()) {
      auto parsed = json::parse_value(line);
      if (!parsed.ok() || parsed->find("event") == nullptr || parsed->find("event")->as_string() != name) continue;
      const json::Value* payload = parsed->find("payload");
      if (payload != nullptr && payload->find("jobId") != nullptr && payload->find("jobId")->as_string() == job) {
        found = *payload;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << name << " for " << job;
    return found;
  }

  // Undeletes `candidate` of `job` into `destination`; the completion.
  json::Value undelete(const std::string& job, const std::string& candidate, const std::string& destination) {
    json::Value answer =
        answer_of(host->invoke("start_filesystem_undelete", undelete_request(job, candidate, destination)));
    const json::Value* id = answer.find("reply");
    if (id == nullptr) {
      ADD_FAILURE() << json::to_text(answer);
      return {};
    }
    return completion("filesystem-recovery-complete", id->as_string());
  }
};

// The first regular file named `name` below `root`.
std::string find_file(const std::string& root, const std::string& name) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
  }
  return "";
}

// The machine's deleted NTFS files, restored byte-identical by `done`.
void expect_deleted_files_restored(const RootMachine& m, const json::Value& done) {
  ASSERT_NE(done.find("error"), nullptr) << json::to_text(done);
  EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  EXPECT_FALSE(done.find("cancelled")->as_bool());
  std::string output = done.find("destination")->as_string();
  for (const char* name : {"a.bin", "photo.bin"}) {
    std::string restored = find_file(output, name);
    ASSERT_FALSE(restored.empty()) << name << " not restored";
    EXPECT_EQ(holven::testing::read_file(restored), holven::testing::read_file(m.deleted_original(name))) << name;
  }
}

// Whether a loop device is backed by `file`; the kernel's own record, so it
// holds also once the file is deleted ("<path> (deleted)").
bool loop_backed(const std::string& file) {
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block")) {
    std::ifstream in(entry.path() / "loop" / "backing_file");
    std::string backing;
    if (std::getline(in, backing) && (backing == file || backing == file + " (deleted)")) return true;
  }
  return false;
}

std::string ntfs_candidate(const json::Value& done) {
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    if (c.find("filesystem")->as_string() == "NTFS" && c.find("undeleteSupported")->as_bool()) {
      return c.find("id")->as_string();
    }
  }
  ADD_FAILURE() << "no undeletable NTFS candidate in " << json::to_text(done);
  return "";
}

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
  // Read around the device's page cache: the image is the medium as stored.
  EXPECT_EQ(sha256_of(*stored.acquisition_image_path), source_before);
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

// A whole MBR disk (ext4 in partition 1, NTFS with deleted files in
// partition 2) is imaged and analysed; partition 2's files are undeleted from
// the image, and nothing the run used stays mounted or attached.
TEST(RootImageFirstAnalysis, AWholeDiskIsImagedAndItsNtfsPartitionUndeleted) {
  HOLVEN_REQUIRE_ROOT();
  std::vector<std::string> backing;
  std::string machine_dir;
  {
    RootMachine m(64, 512, 0, "", "", true, 64, 24);
    ASSERT_TRUE(m.ready);
    backing = {m.source_image, m.workspace_image, m.destination_image};
    machine_dir = m.machine.dir().path();
    const std::string source_before = sha256_of(m.source_image);
    LiveHost live(m);
    ASSERT_TRUE(live.host);
    json::Value answer = live.analyse(m, m.workspace_dir());
    ASSERT_NE(answer.find("reply"), nullptr) << json::to_text(answer);
    std::string job = answer.find("reply")->as_string();
    json::Value done = live.completion("filesystem-complete", job);
    ASSERT_NE(done.find("error"), nullptr) << json::to_text(done);
    EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
    EXPECT_EQ(done.find("report")->find("detectedPartitionTable")->as_string(), "MBR");

    std::optional<catalog::ScanJob> stored;
    {
      auto conn = live.host->app().state("t").value().catalog->lock();
      auto row = catalog::get_job(**conn, job);
      ASSERT_TRUE(row.ok() && row->has_value());
      stored = **row;
    }
    EXPECT_EQ(stored->status, JobStatus::Ready);
    EXPECT_EQ(stored->source_kind, "filesystem-image");
    EXPECT_EQ(stored->acquisition_status, AcquisitionStatus::Completed);
    ASSERT_TRUE(stored->acquisition_image_path.has_value());
    EXPECT_EQ(sha256_of(*stored->acquisition_image_path), sha256_of(m.source_image)) << "the image is the disk";
    std::string record = m.workspace_dir() + "/" + job + "/" + std::string(kAnalysisRecordName);
    EXPECT_TRUE(platform::Env::real().stat_no_follow(record).ok()) << record;

    std::string candidate = ntfs_candidate(done);
    ASSERT_FALSE(candidate.empty());
    json::Value undeleted = live.undelete(job, candidate, m.destination_dir());
    expect_deleted_files_restored(m, undeleted);
    EXPECT_EQ(sha256_of(m.source_image), source_before) << "the source is never written";
    EXPECT_FALSE(loop_backed(*stored->acquisition_image_path)) << "the image stays a plain file";
    EXPECT_TRUE(mounts_below(m.workspace_dir()).empty());
    EXPECT_TRUE(mounts_below(m.destination_dir()).empty());

    // Deleting the analysis leaves nothing of it in the workspace (its
    // image, journal, record, TestDisk's logs, its undelete's folder); the
    // recovered files are the person's and stay.
    json::Value deleted = live.answer_of(live.host->invoke("delete_scan_job", "{\"jobId\":" + json_text(job) + "}"));
    ASSERT_NE(deleted.find("reply"), nullptr) << json::to_text(deleted);
    EXPECT_TRUE(deleted.find("reply")->as_bool());
    for (const auto& entry : std::filesystem::directory_iterator(m.workspace_dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.find(job) == std::string::npos && !name.starts_with(".holvenmarsh-broker-"))
          << name << " outlived the delete";
    }
    expect_deleted_files_restored(m, undeleted);
  }
  for (const std::string& file : backing) EXPECT_FALSE(loop_backed(file)) << file;
  EXPECT_TRUE(mounts_below(machine_dir).empty());
}

// A live disk holding, past its one partition, a FAT32 volume no entry
// names: the thorough analysis of its image in a workspace whose path is
// long (the image's own name is 72 characters) finds the volume where a
// short path would. TestDisk cuts its disk line, and with it the geometry
// of the deep search's finds, at about 127 characters.
TEST(RootImageFirstAnalysis, ALostVolumeIsFoundInALongWorkspace) {
  HOLVEN_REQUIRE_ROOT();
  RootMachine m(80, 512, 0, "", "", true, 0, 0, false, 36);
  ASSERT_TRUE(m.ready);
  std::string workspace = m.workspace_dir();
  while (workspace.size() < 120) workspace += "/a-workspace-folder-with-a-long-name";
  std::filesystem::create_directories(workspace);
  LiveHost live(m);
  ASSERT_TRUE(live.host);
  json::Value answer = live.analyse(m, workspace, "", true);
  ASSERT_NE(answer.find("reply"), nullptr) << json::to_text(answer);
  json::Value done = live.completion("filesystem-complete", answer.find("reply")->as_string());
  ASSERT_NE(done.find("error"), nullptr) << json::to_text(done);
  EXPECT_TRUE(done.find("error")->is_null()) << json::to_text(done);
  std::vector<std::string> found;
  for (const json::Value& c : done.find("report")->find("candidates")->as_array()) {
    found.push_back(c.find("id")->as_string() + " " + c.find("filesystem")->as_string() + " " +
                    (c.find("label")->is_null() ? "-" : c.find("label")->as_string()) + " " +
                    c.find("foundBy")->as_string());
  }
  EXPECT_EQ(found, (std::vector<std::string>{"testdisk:2048:88064 ext4 HOLVENSRC partition-list",
                                             "testdisk:90112:73728 FAT32 LOSTPART deep-search"}))
      << json::to_text(done);
  for (const json::Value& line : done.find("report")->find("diagnostics")->as_array()) {
    EXPECT_FALSE(line.as_string().starts_with("Not listed:")) << line.as_string();
  }
  EXPECT_TRUE(mounts_below(m.workspace_dir()).empty());
}

// An NTFS volume mounted with ntfs-3g, analysed whole and through a folder
// in it: the acquired volume image is recognised by its boot sector without
// TestDisk, and its deleted files are undeleted from the unpartitioned image.
TEST(RootImageFirstAnalysis, AnNtfsVolumeGivesOneProbedCandidateThatUndeletes) {
  HOLVEN_REQUIRE_ROOT();
  for (bool through_folder : {false, true}) {
    SCOPED_TRACE(through_folder ? "folder" : "volume");
    RootMachine m(32, 512, 0, "", "", false, 64, 0, true);
    ASSERT_TRUE(m.ready);
    const std::string source_before = sha256_of(m.source_image);
    LiveHost live(m);
    ASSERT_TRUE(live.host);
    json::Value answer =
        live.analyse(m, m.workspace_dir(), through_folder ? m.source_mount_dir() + "/photos" : "");
    ASSERT_NE(answer.find("reply"), nullptr) << json::to_text(answer);
    std::string job = answer.find("reply")->as_string();
    json::Value done = live.completion("filesystem-complete", job);
    ASSERT_NE(done.find("report"), nullptr) << json::to_text(done);
    const json::Value& report = *done.find("report");
    ASSERT_EQ(report.find("candidates")->as_array().size(), 1u) << json::to_text(report);
    std::vector<std::string> diagnostics;
    for (const json::Value& d : report.find("diagnostics")->as_array()) diagnostics.push_back(d.as_string());
    EXPECT_EQ(diagnostics, std::vector<std::string>{"NTFS boot-sector geometry matched the acquired logical-volume image"});
    EXPECT_EQ(report.find("detectedPartitionTable")->as_string(), "Unpartitioned");
    std::string candidate = ntfs_candidate(done);
    ASSERT_FALSE(candidate.empty());
    expect_deleted_files_restored(m, live.undelete(job, candidate, m.destination_dir()));
    EXPECT_EQ(sha256_of(m.source_image), source_before) << "the source is never written";
  }
}

}  // namespace
}  // namespace holven::analysis::testing
