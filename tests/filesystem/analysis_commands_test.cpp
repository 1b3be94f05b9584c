// The analysis and undelete commands through the host: refusals, the
// disk-image route on the TestDisk images, undelete refusals and the flush
// before an undelete completes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/analysis/record/candidate_rules.h"
#include "app/analysis/record/durable_record.h"
#include "app/catalog/bindings.h"
#include "app/storage/destination_checks.h"
#include "app/storage/hidden_command.h"
#include "app/storage/source_identity.h"
#include "app/storage/source_volumes.h"
#include "platform/forwarding_env.h"
#include "platform/sha256.h"
#include "tests/filesystem/filesystem_fixture.h"
#include "tests/support/flush_rule_cases.h"
#include "tests/support/testdisk_images.h"

namespace holven::analysis::testing {
namespace {

using holven::testing::TempDir;

// A missing key is recorded as a failure, but EXPECT_NE does not end the function, so the null
// pointer still goes back to the caller. Callers that chain straight into as_array or as_string
// therefore need the key to be present.
const json::Value* member(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  EXPECT_NE(m, nullptr) << key;
  return m;
}

// The analysis of `image` on a fresh host; returns the job id.
std::string analyse(FilesystemHost& host, const std::string& image, const std::string& extra = "") {
  // The request goes out as a host command and a reply means the job was started, not that it has
  // finished; callers wait for its filesystem-complete event. A rejection is recorded with its
  // message and gives an empty id, which is why several callers assert that the id is not empty
  // before waiting.
  Answer a = host.call("start_filesystem_analysis", image_request(image, extra));
  EXPECT_EQ(a.kind, "reply") << rejection_message(a);
  return a.kind == "reply" ? a.value.as_string() : "";
}

// The candidate view whose filesystem is `filesystem`.
json::Value candidate_view(const json::Value& report, const std::string& filesystem) {
  // Only candidates read from the partition list match, so a deep-search find of the same
  // filesystem is passed over. The first match is returned by value and stays usable when the
  // report goes away.
  for (const json::Value& c : member(report, "candidates")->as_array()) {
    if (c.find("filesystem")->as_string() == filesystem && c.find("foundBy")->as_string() == "partition-list") {
      return c;
    }
  }
  // A function that returns a value cannot use the fatal assertions, so the miss is recorded here
  // and a default value handed back.
  ADD_FAILURE() << "no " << filesystem << " candidate";
  return {};
}

TEST(FilesystemAnalysisStart, RefusalsLeaveNoJob) {
  TwoUsbMachine m;
  TempDir files;
  std::string writable = files.write("writable.img", std::string(4096, 'x'));
  FilesystemHost host(m.machine, m.data_volume);
  struct Case {
    std::string arguments;
    std::string message;
  };
  // An empty message means that the row checks for a rejection with some text, without fixing its
  // wording. The rows cover a workspace given for a disk image, a path that does not exist, a
  // 4096-byte file filled with 'x', a folder source and a volume id that is not listed.
  const Case cases[] = {
      {image_request(holven::testing::testdisk_images() + "/mbr.img", ",\"workspacePath\":\"/tmp\""),
       "A separate filesystem-analysis workspace is used only for live physical disks"},
      {image_request(files.file("missing.img")), ""},
      {image_request(writable), ""},
      {"{\"request\":{\"source\":{\"kind\":\"folder\",\"path\":" + json_text(m.data_volume) + "}}}",
       "Refresh the source list and explicitly reselect this folder before filesystem analysis"},
      {"{\"request\":{\"source\":{\"kind\":\"logicalVolume\",\"volumeId\":\"windows:volume:nothing\","
       "\"selectionToken\":\"00\"}}}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Answer a = host.call("start_filesystem_analysis", c.arguments);
    // Fatal, since the rejection message read below has meaning only for a rejected call.
    ASSERT_EQ(a.kind, "reject");
    if (!c.message.empty()) {
      EXPECT_EQ(rejection_message(a), c.message);
    }
    EXPECT_FALSE(rejection_message(a).empty());
  }
  auto conn = host.state().catalog->lock();
  auto jobs = catalog::list_jobs(**conn, 100);
  ASSERT_TRUE(jobs.ok());
  EXPECT_TRUE(jobs->empty()) << "no refusal leaves a job row";
}

TEST(FilesystemAnalysisStart, CancelOfAnUnknownIdAnswersFalse) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  // An id that is not running is answered with a reply of false rather than a rejection, so a
  // cancel that comes too late is not an error for its caller.
  Answer a = host.call("cancel_filesystem_operation", "{\"jobId\":\"filesystem-nothing\"}");
  ASSERT_EQ(a.kind, "reply");
  EXPECT_FALSE(a.value.as_bool());
}

TEST(FilesystemAnalysisDiskImage, MbrImageIsAnalysedSavedAndReported) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  std::string job = analyse(host, holven::testing::testdisk_images() + "/mbr.img", ",\"thorough\":false");
  ASSERT_FALSE(job.empty());
  EXPECT_TRUE(job.starts_with("filesystem-"));
  // The row's status and the record on disk are read further down, after this wait, because the
  // start returns before the analysis is done.
  json::Value done = host.completion("filesystem-complete", job);
  EXPECT_TRUE(member(done, "error")->is_null());
  const json::Value& report = *member(done, "report");
  EXPECT_EQ(member(report, "status")->as_string(), "completed");
  EXPECT_EQ(member(report, "detectedPartitionTable")->as_string(), "MBR");

  // The two candidates of the same image differ in what undelete can do with them: NTFS is
  // supported, while FAT32 is listed with the reason it is not.
  json::Value ntfs = candidate_view(report, "NTFS");
  EXPECT_TRUE(ntfs.find("undeleteSupported")->as_bool());
  json::Value fat = candidate_view(report, "FAT32");
  EXPECT_FALSE(fat.find("undeleteSupported")->as_bool());
  EXPECT_EQ(fat.find("undeleteLimitation")->as_string(), std::string(kInteractiveOnlyLimitation));

  EXPECT_EQ(host.job(job)->status, JobStatus::Ready);
  EXPECT_EQ(host.job(job)->source_kind, "filesystem");
  // The record sits in a folder named after the job, under recovery-jobs in the data directory;
  // stat returning 0 shows that it is there.
  std::string record = host.data_directory() + "/recovery-jobs/" + job + "/" + std::string(kAnalysisRecordName);
  struct stat st {};
  EXPECT_EQ(::stat(record.c_str(), &st), 0) << record;
  Answer cancel = host.call("cancel_filesystem_operation", "{\"jobId\":" + json_text(job) + "}");
  EXPECT_FALSE(cancel.value.as_bool()) << "a finished analysis leaves the registry";

  // Undelete refusals on this analysis, one row each.
  TempDir destination;
  std::string fat_id = fat.find("id")->as_string();
  struct Case {
    std::string job, candidate, message;
  };
  // Each row breaks one condition and keeps the rest plausible: a real candidate that does not
  // support undelete, an id of the usual form that this analysis did not produce, and a real
  // candidate id under a job that does not exist. The destination is the same throughout, so it
  // cannot account for the differing messages.
  const Case cases[] = {
      {job, fat_id, std::string(kInteractiveOnlyLimitation)},
      {job, "testdisk:1:2", "The selected virtual partition was not found in this analysis"},
      {"filesystem-unknown", fat_id, "The filesystem analysis job was not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Answer a = host.call("start_filesystem_undelete", undelete_request(c.job, c.candidate, m.other_volume));
    EXPECT_EQ(rejection_message(a), c.message);
  }
}

// A finished or cancelled analysis's delete takes its folder in the data
// folder (its record, TestDisk's logs) with its row; nothing of the job is
// left there.
TEST(FilesystemAnalysisDiskImage, DeletingAnAnalysisLeavesNothingOfItInTheDataFolder) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "finished");
    TwoUsbMachine m;
    FilesystemHost host(m.machine, m.data_volume);
    std::string job = analyse(host, holven::testing::testdisk_images() + "/mbr.img", ",\"thorough\":false");
    ASSERT_FALSE(job.empty());
    // The cancel's answer is not checked, because the analysis may have finished before the cancel
    // arrives. Either way the completion event is awaited next, so the delete is sent after the
    // run has ended.
    if (cancelled) (void)host.call("cancel_filesystem_operation", "{\"jobId\":" + json_text(job) + "}");
    (void)host.completion("filesystem-complete", job);
    const std::string folder = host.data_directory() + "/recovery-jobs/" + job;
    struct stat st {};
    // Without this check the last assertion would also pass for an analysis that never made a
    // folder.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << "the analysis made no folder";

    Answer deleted = host.call("delete_scan_job", "{\"jobId\":" + json_text(job) + "}");
    ASSERT_EQ(deleted.kind, "reply") << rejection_message(deleted);
    EXPECT_TRUE(deleted.value.as_bool());
    EXPECT_FALSE(host.job(job).has_value());
    // lstat does not follow links, so even a dangling symlink left under the job's name would
    // count as a leftover.
    EXPECT_NE(::lstat(folder.c_str(), &st), 0) << folder << " outlived its job";
  }
}

TEST(FilesystemAnalysisDiskImage, DeepSearchCandidatesAndScanJobsAreRefusedForUndelete) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  std::string job = analyse(host, holven::testing::testdisk_images() + "/gpt.img");
  json::Value done = host.completion("filesystem-complete", job);
  const json::Value& report = *member(done, "report");
  EXPECT_EQ(member(report, "detectedPartitionTable")->as_string(), "GPT");
  for (const json::Value& c : member(report, "candidates")->as_array()) {
    // Candidates from the partition list are outside this refusal and are skipped.
    if (c.find("foundBy")->as_string() != "deep-search") continue;
    Answer a = host.call("start_filesystem_undelete", undelete_request(job, c.find("id")->as_string(), m.other_volume));
    EXPECT_EQ(rejection_message(a),
              "Automatic undelete requires a current partition-table candidate; search-only virtual partitions "
              "remain read-only");
  }
  {
    // The block ends the catalog lock before the next host call, so the test does not hold it
    // while the command runs.
    auto conn = host.state().catalog->lock();
    // The row is set to Ready, so the refusal below cannot come from an unfinished job; what sets
    // it apart from an analysis is its source kind, "disk_image" where an analysis has
    // "filesystem".
    ASSERT_TRUE(catalog::create_job(**conn, "scan-1", "/src", "disk_image").ok());
    ASSERT_TRUE(catalog::update_job_status(**conn, "scan-1", JobStatus::Ready, std::nullopt).ok());
  }
  Answer a = host.call("start_filesystem_undelete", undelete_request("scan-1", "testdisk:1:2", m.other_volume));
  EXPECT_EQ(rejection_message(a), "Only a completed filesystem analysis can be used for undelete; run analysis again");
}

// Images as cameras and people make them, analysed with the deep search:
// every one is saved and reported. A FAT32 volume that fills its image has a
// backup boot sector that the search reads as a second volume running past
// the image's end; that one is left out with a line saying so.
TEST(FilesystemAnalysisDiskImage, CardsAndVolumesThatEndAtTheImagesEndAreSaved) {
  struct Case {
    const char* image;
    const char* table;
    // The id is built from the first sector and the number of sectors. For fat32-end.img, 2048 +
    // 129024 = 131072 sectors of 512 bytes, which puts the volume's end at exactly 64 MiB.
    const char* id;
    const char* label;
    std::string_view limitation;
    const char* left_out;  // the line for the candidate left out, or nullptr
  };
  // The left-out ranges are the real volume moved up by the backup boot sector's position, sector
  // 6. In card.img a volume of 131072 sectors read from sector 6 ends at 131077, while the image's
  // last sector is 131071: 6 sectors too far, or 6 * 512 = 3072 bytes. card-plus3.img has three
  // more sectors, so the same range overshoots by 3, or 1536 bytes.
  const Case cases[] = {
      {"card.img", "Unpartitioned", "testdisk:0:131072", "CAMERA", kNoPartitionNumberLimitation,
       "Left out FAT32 \"CAMERA\" at sectors 6 to 131077: it ends 3072 bytes past the end of the image"},
      {"card-odd.img", "Unpartitioned", "testdisk:0:100000", "CAMERA", kNoPartitionNumberLimitation,
       "Left out FAT32 \"CAMERA\" at sectors 6 to 100005: it ends 3072 bytes past the end of the image"},
      // 64 MiB and three sectors: the list gives the volume the whole image,
      // the search its own size; one file system, one candidate.
      {"card-plus3.img", "Unpartitioned", "testdisk:0:131075", "CAMERA", kNoPartitionNumberLimitation,
       "Left out FAT32 \"CAMERA\" at sectors 6 to 131077: it ends 1536 bytes past the end of the image"},
      {"fat32-end.img", "MBR", "testdisk:2048:129024", "ENDPART", kInteractiveOnlyLimitation, nullptr},
  };
  // One host serves all the images, so their jobs pile up in the same catalog; completions and
  // rows are looked up by job id to keep them apart.
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::string job = analyse(host, holven::testing::testdisk_images() + "/" + c.image, ",\"thorough\":true");
    ASSERT_FALSE(job.empty());
    json::Value done = host.completion("filesystem-complete", job);
    EXPECT_TRUE(member(done, "error")->is_null()) << json::to_text(done);
    EXPECT_EQ(host.job(job)->status, JobStatus::Ready);
    std::string record = host.data_directory() + "/recovery-jobs/" + job + "/" + std::string(kAnalysisRecordName);
    EXPECT_TRUE(std::filesystem::exists(record)) << record;

    const json::Value& report = *member(done, "report");
    EXPECT_EQ(member(report, "status")->as_string(), "completed");
    EXPECT_EQ(member(report, "detectedPartitionTable")->as_string(), c.table);
    const auto& candidates = member(report, "candidates")->as_array();
    // Fatal because candidates[0] is read next. The exact count also catches the same file system
    // being listed twice, once from the partition list and once from the search.
    ASSERT_EQ(candidates.size(), 1u) << json::to_text(report);
    const json::Value& fat = candidates[0];
    EXPECT_EQ(fat.find("id")->as_string(), c.id);
    EXPECT_EQ(fat.find("filesystem")->as_string(), "FAT32");
    EXPECT_EQ(fat.find("label")->as_string(), c.label);
    // Where both the list and the search find the volume, the surviving candidate has to be the
    // list's.
    EXPECT_EQ(fat.find("foundBy")->as_string(), "partition-list");
    EXPECT_FALSE(fat.find("undeleteSupported")->as_bool());
    EXPECT_EQ(fat.find("undeleteLimitation")->as_string(), c.limitation);
    std::vector<std::string> left_out;
    // Other diagnostics are ignored, but the left-out lines are compared as a whole list, so an
    // extra line fails the test just as a missing one does.
    for (const json::Value& line : member(report, "diagnostics")->as_array()) {
      if (line.as_string().starts_with("Left out ")) left_out.push_back(line.as_string());
    }
    EXPECT_EQ(left_out, c.left_out ? std::vector<std::string>{c.left_out} : std::vector<std::string>{});
  }
}

// A TestDisk answer the candidate rules refuse (here a partition numbered 0
// in the partition list) fails the analysis, but it is no failed read or
// write, and trying the same image again would give the same answer.
TEST(FilesystemAnalysisDiskImage, AListTheRulesRefuseIsNotAFailedReadOrWrite) {
  TwoUsbMachine m;
  TempDir resources;
  // The wrapper runs the real TestDisk with the same arguments and adds a line for a partition
  // numbered 0 when the first argument is -lu. The exit status is saved straight after the run,
  // since the test in brackets would overwrite it, and is handed back at the end, so the output
  // differs from a normal run by that one line.
  std::string script = "#!/bin/sh\n'" + holven::testing::testdisk_executable() +
                       "' \"$@\"\nrc=$?\n[ \"$1\" = -lu ] && echo ' 0 P Linux 10 19 10'\nexit $rc\n";
  // The script is written at the place below the resources folder where the lookup given to the
  // host finds the engine, and needs its execute bits to be started.
  std::string path = resources.write("resources/engines/windows/testdisk_win.exe", script);
  ::chmod(path.c_str(), 0755);
  // The digest is computed from the same string that was written to disk, so a change to the
  // script keeps the two in step.
  FilesystemHost host(m.machine, m.data_volume,
                      shell::EngineLookup{resources.path(),
                                          shell::EngineLookup::Digests{"unused", platform::sha256_hex(script)}});
  std::string job = analyse(host, holven::testing::testdisk_images() + "/fat.img", ",\"thorough\":false");
  ASSERT_FALSE(job.empty());
  json::Value done = host.completion("filesystem-complete", job);
  const std::string message =
      "Filesystem analysis completed but could not be saved safely: A filesystem candidate has an invalid partition "
      "number";
  // The event carries both an error and a report: TestDisk's run itself completed, and the failure
  // belongs to saving its result. The row follows the error and ends Failed, although the report's
  // own status says completed.
  const json::Value& error = *member(done, "error");
  ASSERT_TRUE(error.is_object()) << json::to_text(done);
  EXPECT_EQ(error.find("code")->as_string(), "unknown");
  EXPECT_EQ(error.find("message")->as_string(), message);
  // Not retryable, because the same image gives the same partition list each time.
  EXPECT_FALSE(error.find("retryable")->as_bool());
  EXPECT_EQ(member(*member(done, "report"), "status")->as_string(), "completed");
  EXPECT_EQ(host.job(job)->status, JobStatus::Failed);
  EXPECT_EQ(host.job(job)->error_message, message);
}

// The start's check of the job folder's drive runs after the job row exists;
// when the inventory it needs runs out of time, the start is refused and the
// row ends failed at once with the same words, not left running.
TEST(FilesystemAnalysisStart, AStartWhoseDestinationCheckTimesOutEndsItsRowFailed) {
  TwoUsbMachine m;
  // The options are built separately so that the inventory loader can be wrapped before the host
  // takes them over.
  shell::CommandHost::Options options = holven::testing::machine_host_options(m.machine, m.data_volume);
  // Shared between the test and the loader that moves into the host, and atomic because the loader
  // may run on another thread than the one that flips it.
  auto timing_out = std::make_shared<std::atomic<bool>>(false);
  // The capture takes a copy of the existing loader before the assignment replaces it; calling
  // through options.storage inside the body would call this wrapper again without end.
  options.storage->load_inventory = [load = options.storage->load_inventory,
                                     timing_out]() -> Result<storage::StorageInventory, std::string> {
    if (timing_out->load()) {
      // A 30 second sleep under a 1 second limit runs out of time for certain, and HOLVEN_TRY
      // returns that error as the loader's own. The text is thus the one that the real helper
      // produces, which names_helper_timeout has to recognise below.
      HOLVEN_TRY(storage::run_hidden_command({"sleep", {"30"}}, "list Windows volumes", std::chrono::seconds(1)));
    }
    return load();
  };
  FilesystemHost host(std::move(options));
  // Switched on after the host is built, so an inventory read during construction gets the normal
  // answer.
  timing_out->store(true);
  Answer a = host.call("start_filesystem_analysis",
                       image_request(holven::testing::testdisk_images() + "/fat.img", ",\"thorough\":false"));
  ASSERT_EQ(a.kind, "reject");
  const std::string refusal = rejection_message(a);
  EXPECT_TRUE(storage::names_helper_timeout(refusal)) << refusal;

  auto conn = host.state().catalog->lock();
  auto jobs = catalog::list_jobs(**conn, 100);
  ASSERT_TRUE(jobs.ok());
  // An empty list would mean the refusal came before the row was made, and the test would then say
  // nothing about how a row ends.
  ASSERT_EQ(jobs->size(), 1u) << "the check comes after the row is made";
  EXPECT_EQ(jobs->front().status, JobStatus::Failed);
  EXPECT_EQ(jobs->front().error_message, refusal);
}

}  // namespace
}  // namespace holven::analysis::testing

namespace holven::analysis::testing {
namespace {

// An image-first analysis row as its worker leaves it, with the record of a
// disk-image analysis of the same image saved in its workspace.
TEST(FilesystemUndeleteStart, AnImageFirstAnalysisRefusesADestinationOnItsLiveSourceDisk) {
  TwoUsbMachine m;
  FilesystemHost host(m.machine, m.data_volume);
  std::string image = holven::testing::testdisk_images() + "/mbr.img";
  // A real analysis of the image supplies both the NTFS candidate's id and the result that is
  // saved again under the second job.
  std::string analysed = analyse(host, image, ",\"thorough\":false");
  json::Value done = host.completion("filesystem-complete", analysed);
  std::string ntfs = candidate_view(*member(done, "report"), "NTFS").find("id")->as_string();

  shell::AppState state = host.state();
  // The completed analysis is copied out of the shared registry, so it can be used after the lock
  // taken in this expression is gone.
  CompletedAnalysis analysis = *(*state.analyses->lock())->find(analysed);
  storage::StorageAccess storage = m.machine.access();
  storage::DestinationAccess access = storage::destination_access(storage);
  auto live = access.find_volume(m.other_volume);  // F: stands for the live source
  ASSERT_TRUE(live.ok());
  std::string workspace = m.data_volume + "/ws";
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  const std::string job = "filesystem-1765500000000-00000001-00000009";
  {
    auto conn = state.catalog->lock();
    ASSERT_TRUE(catalog::create_job(**conn, job, "windows:volume:0123", "filesystem-image").ok());
    // The row is tied to the identity and capacity of the live volume's medium, not to the drive
    // that holds the image file. This is what lets a destination on F: be recognised as the source
    // disk.
    ASSERT_TRUE(catalog::bind_source_media_identity(**conn, job, *live->media_identity, *live->media_capacity_bytes).ok());
    ASSERT_TRUE(catalog::set_output_paths(**conn, job, workspace, std::nullopt).ok());
    // Path and size come from the analysis's own fingerprint, so the row and the saved record
    // describe the same image.
    catalog::AcquisitionBinding binding{"physical_device", analysis.fingerprint.canonical_path, workspace + "/map",
                                        "artifact", std::string(64, 'a'), analysis.fingerprint.size, std::nullopt};
    ASSERT_TRUE(catalog::bind_acquisition(**conn, job, binding).ok());
    ASSERT_TRUE(catalog::update_job_status(**conn, job, JobStatus::Ready, std::nullopt).ok());
  }
  // The job's folder inside the workspace is made before the record is saved under that workspace
  // and job id.
  ASSERT_EQ(::mkdir((workspace + "/" + job).c_str(), 0700), 0);
  ASSERT_TRUE(persist_filesystem_analysis(storage, workspace, job, analysis).ok());

  Answer refused = host.call("start_filesystem_undelete", undelete_request(job, ntfs, m.other_volume));
  EXPECT_EQ(rejection_message(refused), "Choose a recovery destination on a different physical drive from the source");
  EXPECT_EQ(rejection_code(refused), "unsafeDestination");
  // The second request changes nothing but the destination, now a folder on the data volume, so
  // its acceptance shows that the first was refused for its place and not for the job or
  // candidate.
  std::string on_other = m.data_volume + "/out";
  ASSERT_EQ(::mkdir(on_other.c_str(), 0700), 0);
  Answer accepted = host.call("start_filesystem_undelete", undelete_request(job, ntfs, on_other));
  EXPECT_EQ(accepted.kind, "reply") << rejection_message(accepted);
  // The accepted run is waited for, so it is not still writing when the host and the machine's
  // folders are torn down at the end of the test.
  if (accepted.kind == "reply") host.completion("filesystem-recovery-complete", accepted.value.as_string());
}

}  // namespace
}  // namespace holven::analysis::testing

namespace holven::analysis::testing {
namespace {

// The image-first route's refusals before any job row: a live volume found
// and its token verified, then each check in its order.
TEST(FilesystemAnalysisStart, ImageFirstRefusalsInOrder) {
  TwoUsbMachine m;
  // The startup disk and its volume C: are added before the host exists, for the first row below;
  // F: remains an ordinary volume for the others.
  m.machine.add_startup_disk(0);
  m.machine.add_startup_volume('C', true);
  FilesystemHost host(m.machine, m.data_volume);
  shell::AppState state = host.state();
  auto volumes = storage::collect_source_volumes(m.machine.access());
  ASSERT_TRUE(volumes.ok());
  // Finds the volume by its label, such as "Volume F", and signs the request with the host's own
  // selection key. The token then verifies, and the refusal comes from the checks after it.
  // Without a workspace the key is left out of the request altogether, rather than sent as null or
  // empty.
  auto request_for = [&](char letter, const std::optional<std::string>& workspace) {
    for (const storage::ListedVolume& v : *volumes) {
      if (v.page.label != std::string("Volume ") + letter) continue;
      storage::ResolvedSource source{v};
      std::string token = storage::derive_selection_token(*state.selection_key, source.token_inputs());
      std::string out = "{\"request\":{\"source\":{\"kind\":\"logicalVolume\",\"volumeId\":" + json_text(v.page.id) +
                        ",\"selectionToken\":" + json_text(token) + "}";
      if (workspace) out += ",\"workspacePath\":" + json_text(*workspace);
      return out + "}}";
    }
    ADD_FAILURE() << "no volume " << letter;
    return std::string();
  };
  std::string workspace = m.data_volume + "/ws";
  ASSERT_EQ(::mkdir(workspace.c_str(), 0700), 0);
  // The link points to a folder that would do as a workspace, so its row tests that a link is
  // refused for being one.
  std::string link = m.data_volume + "/ws-link";
  ASSERT_EQ(::symlink(workspace.c_str(), link.c_str()), 0);
  std::string on_source = m.other_volume + "/ws";
  ASSERT_EQ(::mkdir(on_source.c_str(), 0700), 0);
  struct Case {
    std::string arguments, message, code;
  };
  // The rows follow the order of the checks: the startup disk first, even with a good workspace,
  // then a missing workspace, a relative path, a link, a path that does not exist, and last a real
  // folder that sits on the source disk. A row further down has to pass the conditions of those
  // above it.
  const Case cases[] = {
      {request_for('C', workspace),
       "Image-first filesystem recovery of the running startup disk is unavailable. Attach it to another computer "
       "before scanning",
       ""},
      {request_for('F', std::nullopt), "Choose an image workspace on another physical disk before filesystem analysis",
       ""},
      {request_for('F', "ws"), "The filesystem-analysis workspace path must be absolute", ""},
      {request_for('F', link), "Choose a real, existing directory for the analysis workspace", ""},
      {request_for('F', m.data_volume + "/absent"),
       "Could not inspect the analysis workspace: No such file or directory (os error 2)", ""},
      {request_for('F', on_source),
       "The analysis workspace is on the source physical disk. Choose an empty directory on another drive so deleted "
       "data is not overwritten",
       "unsafeDestination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Answer a = host.call("start_filesystem_analysis", c.arguments);
    ASSERT_EQ(a.kind, "reject");
    std::string message = rejection_message(a);
    EXPECT_FALSE(message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    // An empty code means that the row does not look at the rejection's code.
    if (!c.code.empty()) {
      EXPECT_EQ(rejection_code(a), c.code);
    }
  }
  auto conn = state.catalog->lock();
  // Every request was turned down before a row was made, in contrast to the destination check that
  // times out, which leaves a failed row.
  EXPECT_TRUE(catalog::list_jobs(**conn, 100)->empty());
}

}  // namespace
}  // namespace holven::analysis::testing

namespace holven::analysis::testing {
namespace {

// Counts file-system flushes and, when asked, fails them; with a `type`,
// every file system has that type, and each thread's syncfs and folder
// fsyncs are logged in order.
class FlushEnv final : public platform::ForwardingEnv {
 public:
  explicit FlushEnv(platform::Env& base) : ForwardingEnv(base) {}
  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    // Counted and logged before the failure switch is looked at, so a flush made to fail still
    // shows up as attempted.
    ++flushes;
    log("syncfs");
    if (fail) return Err(platform::IoError::from_errno(EIO, "syncfs"));
    return base_.sync_filesystem(fd);
  }
  Result<void, platform::IoError> flush(const platform::Fd& fd) override {
    auto info = base_.stat(fd);
    // Flushes of plain files are passed on without being logged, so they do not come between a
    // syncfs and the folder fsync in the log. If the stat fails, nothing is logged and the flush
    // still goes through.
    if (info.ok() && info->is_directory()) log("folder fsync");
    return base_.flush(fd);
  }
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    if (type) return *type;
    return base_.filesystem_type(fd);
  }
  // Whether every syncfs logged was followed at once, on its thread, by a
  // folder fsync; none when no syncfs was logged.
  std::optional<bool> each_syncfs_followed_by_folder_fsync() {
    std::lock_guard lock(mutex_);
    // Starts empty so that "no syncfs seen" stays distinct from true and false. The first syncfs
    // gives it a value, and one that is not followed turns the answer false for good: "syncfs,
    // folder fsync" gives true, while "syncfs, syncfs, folder fsync" gives false because of its
    // first entry.
    std::optional<bool> followed;
    for (const auto& [thread, calls] : calls_) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "syncfs") continue;
        bool next = i + 1 < calls.size() && calls[i + 1] == "folder fsync";
        followed = followed.value_or(true) && next;
      }
    }
    return followed;
  }
  // Atomic because the test reads and sets these while the host's threads may be flushing.
  std::atomic<int> flushes{0};
  std::atomic<bool> fail{false};
  // A plain field without a lock, so it has to be set before the host starts using this
  // environment.
  std::optional<std::uint64_t> type;

 private:
  void log(const char* call) {
    std::lock_guard lock(mutex_);
    // Calls are kept by thread, so a flush on another thread cannot slip between a syncfs and its
    // fsync in the log and break the pair.
    calls_[std::this_thread::get_id()].push_back(call);
  }
  std::mutex mutex_;
  std::map<std::thread::id, std::vector<std::string>> calls_;
};

// The NTFS partition of mbr.img, analysed on `host`.
struct UndeleteFrom {
  std::string job;
  std::string ntfs;
};
UndeleteFrom analysed_mbr(FilesystemHost& host) {
  std::string job = analyse(host, holven::testing::testdisk_images() + "/mbr.img", ",\"thorough\":false");
  json::Value done = host.completion("filesystem-complete", job);
  return {job, candidate_view(*member(done, "report"), "NTFS").find("id")->as_string()};
}

// One undelete of that partition into `destination`; its completion event.
json::Value undelete_once(FilesystemHost& host, const UndeleteFrom& from, const std::string& destination) {
  Answer a = host.call("start_filesystem_undelete", undelete_request(from.job, from.ntfs, destination));
  EXPECT_EQ(a.kind, "reply") << rejection_message(a);
  // With no job started there is no completion to wait for, so a null value goes back at once.
  if (a.kind != "reply") return json::Value();
  return host.completion("filesystem-recovery-complete", a.value.as_string());
}

// The completion of an undelete is sent only after the recovered files were
// flushed; a flush that fails is the run's error.
TEST(FilesystemUndeleteRun, TheCompletionWaitsForTheFlushOfTheRecoveredFiles) {
  TwoUsbMachine m;
  // Declared before the host and so destroyed after it; the host holds a pointer to it for its
  // whole life.
  FlushEnv env(m.machine.env);
  FilesystemHost host(m.machine, m.data_volume, {}, &env);
  UndeleteFrom mbr = analysed_mbr(host);

  json::Value flushed = undelete_once(host, mbr, m.other_volume);
  EXPECT_TRUE(flushed.find("error")->is_null()) << json::to_text(flushed);
  EXPECT_GE(env.flushes.load(), 1);

  // Set once the first undelete has completed, so the analysis and that run were flushed normally
  // and only the second meets the failure. The same analysis serves both, since an undelete does
  // not use it up.
  env.fail = true;
  json::Value failed = undelete_once(host, mbr, m.other_volume);
  const json::Value* error = failed.find("error");
  ASSERT_TRUE(error != nullptr && !error->is_null());
  EXPECT_TRUE(error->find("message")->as_string().starts_with("Could not flush the recovered files: "))
      << json::to_text(failed);
  // A failed flush is reported as an error and must not pass for a run that was cancelled.
  EXPECT_FALSE(failed.find("cancelled")->as_bool());
}

// On a destination whose syncfs sends the disk no cache flush (FAT,
// exFAT), the undelete's syncfs is followed by an fsync of the recovered
// files' folder before the completion says they are there; elsewhere the
// syncfs alone does.
TEST(FilesystemUndeleteRun, WhereSyncfsLeavesTheDiskCacheAFolderFsyncFollowsIt) {
  for (const holven::testing::FlushRuleCase& k : holven::testing::kFlushRuleCases) {
    SCOPED_TRACE(k.what);
    // Machine, environment and host are new for each case, so the call log holds the flushes of
    // one file-system type alone.
    TwoUsbMachine m;
    FlushEnv env(m.machine.env);
    env.type = k.type;
    FilesystemHost host(m.machine, m.data_volume, {}, &env);
    UndeleteFrom mbr = analysed_mbr(host);
    json::Value flushed = undelete_once(host, mbr, m.other_volume);
    EXPECT_TRUE(flushed.find("error")->is_null()) << json::to_text(flushed);
    // Compared as an optional: a run without any syncfs gives an empty value, which equals neither
    // true nor false, so the case fails instead of passing unnoticed.
    EXPECT_EQ(env.each_syncfs_followed_by_folder_fsync(), std::optional<bool>(k.fsync_follows));
  }
}

}  // namespace
}  // namespace holven::analysis::testing
