// Operation ids, the registry's ownership rule, the scan-job rows and the
// cancel and delete commands through the headless host.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/jobs/operation_id.h"
#include "app/jobs/scan_jobs.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/destination_checks.h"
#include "platform/forwarding_env.h"
#include "tests/support/jobs_fixture.h"

namespace holven::jobs::testing {
namespace {

using storage::fixture::Machine;

// Drives job bookkeeping from id creation through finishing, cancelling, deleting and retention,
// mostly through commands sent to a headless host. Each test builds its own state. Running work is
// represented by a shared cancel flag in the operation registry, while the job's row in the
// catalog carries its status, message and bound paths; a test seeds these two, sends a command,
// then reads flags, rows and the disk back. Seeding takes the registry or catalog lock in a short
// block that ends before the next command. The environment class here pins clock and process id,
// so that expected ids can be written out in full.
class ClockEnv final : public platform::ForwardingEnv {
 public:
  ClockEnv(std::chrono::system_clock::time_point now, std::uint64_t pid)
      : ForwardingEnv(platform::Env::real()), now_(now), pid_(pid) {}
  std::chrono::system_clock::time_point system_time() override { return now_; }
  std::uint64_t process_id() override { return pid_; }

 private:
  std::chrono::system_clock::time_point now_;
  std::uint64_t pid_;
};

// An id is kind, milliseconds since the epoch in decimal padded to 13 digits, then process id and
// counter in hex, each padded to at least 8 digits. The padding is a minimum width, so a larger
// value lengthens the id and no digits are lost.
TEST(OperationIds, FieldsArePaddedAndNeverTruncated) {
  using std::chrono::milliseconds;
  const auto epoch = std::chrono::system_clock::time_point{};
  struct Case {
    std::chrono::system_clock::time_point now;
    std::uint64_t pid;
    std::string_view kind;
    std::uint64_t counter;
    std::string expected;
  };
  // Process id 26 is 0x1a and prints as 0000001a. A clock one day before the epoch gives thirteen
  // zeros and no minus sign. 0x123456789 and 4294967296, which is 0x100000000, each need nine hex
  // digits and keep them all.
  const Case cases[] = {
      {epoch + milliseconds(1'765'000'000'123), 26, kScanKind, 1, "scan-1765000000123-0000001a-00000001"},
      {epoch - std::chrono::hours(24), 26, kFilesystemKind, 2, "filesystem-0000000000000-0000001a-00000002"},
      {epoch + milliseconds(5), 0x1'2345'6789, kFilesystemRecoveryKind, 4'294'967'296,
       "filesystem-recovery-0000000000005-123456789-100000000"},
  };
  for (const Case& c : cases) {
    ClockEnv env(c.now, c.pid);
    EXPECT_EQ(new_operation_id(env, c.kind, c.counter), c.expected);
  }
}

// The registry maps a key to a flag, and a removal must present the very flag that is stored. An
// older operation that ends late therefore cannot drop the entry of a newer one under the same
// key.
TEST(OperationRegistryRules, ARemovalTakesOnlyItsOwnFlag) {
  OperationRegistry registry;
  CancelFlag first = new_cancel_flag();
  CancelFlag second = new_cancel_flag();
  EXPECT_TRUE(registry.insert_if_absent("scan-1", first));
  // The key is taken, so this call changes nothing and the first flag stays registered.
  EXPECT_FALSE(registry.insert_if_absent("scan-1", second));
  registry.insert("scan-1", second);  // registered again: the newer operation owns the key
  // The stored flag is now the second one, so the first holder's removal is refused and the entry
  // survives, as the next line checks.
  EXPECT_FALSE(registry.remove_own("scan-1", first));
  EXPECT_TRUE(registry.contains("scan-1"));
  // Raising by key reaches the flag registered at that moment: the second goes up and the replaced
  // first stays down.
  EXPECT_TRUE(registry.set_flag("scan-1"));
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(first->load());
  EXPECT_TRUE(registry.remove_own("scan-1", second));
  // With the entry gone there is nothing to raise, and the answer is false, not an error.
  EXPECT_FALSE(registry.set_flag("scan-1"));
  EXPECT_TRUE(registry.empty());
}

// Builds a distinct item from its number. Even numbers are recoverable, so a run of n from 0 to
// 2499 holds exactly 1250 recoverable items.
RecoveryItem item(int n) {
  RecoveryItem i;
  i.id = "item-" + std::to_string(n);
  i.source_path = "/src/file-" + std::to_string(n) + ".jpg";
  i.display_name = "file-" + std::to_string(n) + ".jpg";
  i.format_name = "JPEG image";
  i.kind = "still-image";
  i.size = 10;
  i.recoverable = (n % 2) == 0;
  return i;
}

TEST(ScanJobRows, CreateFinishAndFail) {
  Machine m;
  JobsHost host(m);
  shell::AppState state = host.state();
  ASSERT_TRUE(create_scan_job(state, "scan-a", "/src", "disk_image").ok());
  EXPECT_EQ(host.job("scan-a")->status, JobStatus::Scanning);
  // A second create with the same id fails and does not overwrite the first row.
  EXPECT_EQ(create_scan_job(state, "scan-a", "/src", "disk_image").ok(), false) << "ids are unique";

  // The braces fill the outcome by position: source, items, warnings, then the 7 checked below as
  // scanned entries; the last value tells whether the scan was cancelled.
  ScanOutcome outcome{"/src", {}, {"w1", "w2"}, 7, 70, false};
  for (int n = 0; n < 2500; ++n) outcome.items.push_back(item(n));
  auto finished = finish_scan_job(state.catalog, "scan-a", outcome);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(finished.value().status, JobStatus::Ready);
  EXPECT_EQ(finished.value().item_count, 2500u);
  EXPECT_EQ(finished.value().recoverable_count, 1250u);
  // The plain warnings w1 and w2 are counted but do not reach the row's error message, which stays
  // empty further down.
  EXPECT_EQ(finished.value().warning_count, 2u);
  EXPECT_EQ(finished.value().scanned_entries, 7u);
  EXPECT_TRUE(finished.value().finished_at_ms.has_value());
  EXPECT_EQ(finished.value().error_message, std::nullopt) << "warnings of a scan that read its whole source";

  // A scan that stopped early is ready with its files, and says why on its
  // row; a cancelled one says nothing there.
  const std::string why = std::string(kStoppedEarlyPrefix) + "The recovery destination is low on space (60116992 bytes "
                          "available; 0 bytes plus a 67108864 byte safety reserve required)" +
                          std::string(kPartialResultsRemain);
  ASSERT_TRUE(create_scan_job(state, "scan-d", "/src", "disk_image").ok());
  // Two warnings go in, and just the one built from the stopped-early prefix becomes the row's
  // message. The status is still Ready, so a message on a row does not by itself mean failure.
  auto stopped = finish_scan_job(state.catalog, "scan-d", ScanOutcome{"/src", {}, {why, "w"}, 3, 30, false});
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(stopped.value().status, JobStatus::Ready);
  EXPECT_EQ(stopped.value().error_message, why);
  // Reads the row again through the host, which shows the message was stored and not merely put in
  // the returned value.
  EXPECT_EQ(host.job("scan-d")->error_message, why);
  ASSERT_TRUE(create_scan_job(state, "scan-e", "/src", "disk_image").ok());
  // Same stopped-early warning as before, but the cancelled value is true, and that suppresses the
  // message.
  auto stopped_by_person = finish_scan_job(state.catalog, "scan-e", ScanOutcome{"/src", {}, {why}, 3, 30, true});
  ASSERT_TRUE(stopped_by_person.ok());
  EXPECT_EQ(stopped_by_person.value().error_message, std::nullopt);

  ASSERT_TRUE(create_scan_job(state, "scan-b", "/src", "device").ok());
  auto cancelled = finish_scan_job(state.catalog, "scan-b", ScanOutcome{"/src", {}, {}, 0, 0, true});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value().status, JobStatus::Cancelled);

  // Finishing needs an existing row: an unknown id is an error.
  auto missing = finish_scan_job(state.catalog, "scan-none", ScanOutcome{});
  ASSERT_FALSE(missing.ok());

  // A failure fails a row still scanning; one a cancel already ended keeps it.
  ASSERT_TRUE(create_scan_job(state, "scan-c", "/src", "device").ok());
  set_scan_job_status(state.catalog, "scan-c", "PhotoRec stopped");
  EXPECT_EQ(host.job("scan-c")->status, JobStatus::Failed);
  EXPECT_EQ(host.job("scan-c")->error_message, "PhotoRec stopped");
  // Relies on scan-b having been finished as cancelled above. The late failure changes neither its
  // status nor its empty message.
  set_scan_job_status(state.catalog, "scan-b", "PhotoRec stopped");
  EXPECT_EQ(host.job("scan-b")->status, JobStatus::Cancelled);
  EXPECT_EQ(host.job("scan-b")->error_message, std::nullopt);
}

// A scan and a recovery of the same job sit under different registry keys, so each cancel command
// reaches its own kind of operation and answers false when that kind is not running.
TEST(RegistryCommands, CancelAnswersWhetherARunningOperationWasFlagged) {
  Machine m;
  JobsHost host(m);
  CancelFlag scan = new_cancel_flag();
  CancelFlag recovery = new_cancel_flag();
  {
    // The inner block ends the lock's life before the commands below turn to the same registry.
    auto registry = host.state().operations->lock();
    (*registry)->insert("scan-1", scan);
    (*registry)->insert(recovery_key("scan-2"), recovery);
  }
  struct Case {
    std::string command, job;
    std::string answer;
  };
  // The rows run in order against one registry. Cancelling scan-1 raises its flag but leaves its
  // entry, so the second cancel still answers true. Keys are matched with case, so SCAN-1 finds
  // nothing.
  const Case cases[] = {
      {"cancel_scan", "scan-unknown", "false"},
      {"cancel_scan", "scan-1", "true"},
      {"cancel_scan", "scan-1", "true"},  // twice while it still runs
      {"cancel_scan", "scan-2", "false"},  // only its recovery runs
      {"cancel_scan", "SCAN-1", "false"},
  };
  for (const Case& c : cases) {
    Answer a = host.call(c.command, job_args(c.job));
    EXPECT_EQ(a.kind, "reply") << c.command << " " << c.job;
    EXPECT_EQ(json::to_text(a.value), c.answer) << c.command << " " << c.job;
  }
  EXPECT_TRUE(scan->load());
  // The cancel_scan call for scan-2 above must not have reached the recovery stored under that
  // job's recovery key.
  EXPECT_FALSE(recovery->load());

  shell::AppState state = host.state();
  // Takes the plain job id and finds the entry seeded under its recovery key. For scan-1, which
  // has just a scan entry, the answer is false.
  EXPECT_EQ(cancel_recovery(state, "scan-2").value(), true);
  EXPECT_EQ(cancel_recovery(state, "scan-1").value(), false);
  EXPECT_TRUE(recovery->load());

  // A finished job's key is gone: false.
  ASSERT_TRUE((*host.state().operations->lock())->remove_own("scan-1", scan));
  EXPECT_EQ(json::to_text(host.call("cancel_scan", job_args("scan-1")).value), "false");

  // A missing argument is a rejection that names jobId, unlike an unknown job, which gets an
  // ordinary false.
  EXPECT_EQ(host.rejection("cancel_scan", "{}").find("jobId") != std::string::npos, true);
}

// A delete is refused while either the scan key or the recovery key of the job is registered. A
// refusal must leave the row in place, so that the job can be deleted later.
TEST(RegistryCommands, DeleteRefusesRunningJobsAndRemovesArtifactsBeforeTheRow) {
  Machine m;
  JobsHost host(m);
  host.add_job("scan-run", "/src", "folder");
  host.add_job("scan-rec", "/src", "folder");
  host.add_job("scan-done", "/src", "folder");
  {
    auto registry = host.state().operations->lock();
    (*registry)->insert("scan-run", new_cancel_flag());
    (*registry)->insert(recovery_key("scan-rec"), new_cancel_flag());
  }
  EXPECT_EQ(host.rejection("delete_scan_job", job_args("scan-run")), kRunningJobNotDeletable);
  EXPECT_EQ(host.rejection("delete_scan_job", job_args("scan-rec")), kRunningJobNotDeletable);
  EXPECT_TRUE(host.job("scan-run").has_value());
  EXPECT_TRUE(host.job("scan-rec").has_value());

  // Deleting an id without a row is a normal reply of false, not a rejection.
  EXPECT_EQ(json::to_text(host.call("delete_scan_job", job_args("scan-none")).value), "false");
  EXPECT_EQ(json::to_text(host.call("delete_scan_job", job_args("scan-done")).value), "true");
  EXPECT_FALSE(host.job("scan-done").has_value());

  // A job bound to a source image: the artifacts are checked (and removed)
  // before the row; a refusal keeps the row.
  holven::testing::TempDir workspace;
  // Both jobs below share this binding. The image and map paths lie in the workspace but neither
  // file is created, so whatever blocks a delete here must come from something else.
  catalog::AcquisitionBinding binding{"physical_device", workspace.file("image.img"), workspace.file("image.map"),
                                      "windows:1:2", std::string(64, 'a'), 4096, std::nullopt};
  for (const char* id : {"scan-img", "scan-gone"}) {
    host.add_job(id, "/dev/sdb", "device");
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE(catalog::bind_source_media_identity(**conn, id, std::string(64, 'b'), 4096).ok());
    auto bound = catalog::bind_acquisition(**conn, id, binding);
    ASSERT_TRUE(bound.ok()) << bound.error().text();
  }
  // The record's name is derived from the job id, so it holds back scan-img alone, although
  // scan-gone is bound to the same workspace.
  std::string record = workspace.write(acquisition::restore_record_file_name("scan-img"), "{}");
  EXPECT_TRUE(host.rejection("delete_scan_job", job_args("scan-img")).starts_with(
      "This job still has a protected source-mount restoration record"));
  EXPECT_TRUE(host.job("scan-img").has_value());
  // Both files already gone: nothing to remove, the row goes.
  EXPECT_EQ(json::to_text(host.call("delete_scan_job", job_args("scan-gone")).value), "true");
  EXPECT_FALSE(host.job("scan-gone").has_value());
}

// A job that never bound its image: its delete removes the control folders
// its broker runs left in the image workspace. By the time the first of
// them is touched the row already carries the delete's mark, so that a kill
// there leaves a job whose only offer is to finish the delete, in the
// delete's own words, never a resume.
class WatchedRemovalEnv final : public platform::ForwardingEnv {
 public:
  // Forwards to the fixture machine's environment, not straight to the real one, so the host still
  // sees the machine the test set up.
  explicit WatchedRemovalEnv(platform::Env& base) : ForwardingEnv(base) {}
  // Optional hook, skipped while empty. It is set after the host has been built and captures
  // locals of the test by reference.
  std::function<void()> at_folder_removal;
  Result<void, platform::IoError> remove_directory(const std::string& path) override {
    // The hook runs before the removal is passed on, so it sees the row as it stands while the
    // folder still exists. Other paths go straight through.
    if (path.find(".holvenmarsh-broker-") != std::string::npos && at_folder_removal) at_folder_removal();
    return base_.remove_directory(path);
  }
};

TEST(RegistryCommands, AnUnboundJobIsMarkedBeforeItsControlFolderGoes) {
  Machine m;
  // Declared before the host, which is given its address, so it is destroyed after the host.
  WatchedRemovalEnv env(m.env);
  JobsHost host(m, &env);
  holven::testing::TempDir workspace;
  const std::string folder = workspace.mkdir(".holvenmarsh-broker-0123456789abcdef01234567");
  workspace.write(".holvenmarsh-broker-0123456789abcdef01234567/request.json", "{}");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  host.add_job("scan-unbound", "/dev/sdb", "device");
  {
    // The row gets a failed status with its own message and an output path, but no acquisition
    // binding. The path is what ties the job to the workspace holding the control folder.
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE(catalog::update_job_status(**conn, "scan-unbound", JobStatus::Failed, std::string("stopped")).ok());
    ASSERT_TRUE(catalog::set_output_paths(**conn, "scan-unbound", workspace.path(), std::nullopt).ok());
  }
  std::optional<std::string> seen;
  // Reads the row in the middle of the delete. If the hook never ran or the row had already gone,
  // seen stays empty and the comparison after the call fails.
  env.at_folder_removal = [&] {
    std::optional<catalog::ScanJob> row = host.job("scan-unbound");
    if (row) seen = row->error_message;
  };
  EXPECT_EQ(json::to_text(host.call("delete_scan_job", job_args("scan-unbound")).value), "true");
  // The message was "stopped" before the delete, so finding the delete's own words here proves
  // that the mark was written before the folder was removed.
  EXPECT_EQ(seen, std::optional<std::string>(std::string(kDeleteUnfinished)));
  EXPECT_FALSE(host.job("scan-unbound").has_value());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(folder).ok());

  // Such a row, left by a kill there: the resume answers with the delete's
  // words, not retryable.
  host.add_job("scan-left", "/dev/sdb", "device");
  {
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE(catalog::update_job_status(**conn, "scan-left", JobStatus::Failed, std::string(kDeleteUnfinished)).ok());
  }
  Answer resumed = host.call("resume_scan", job_args("scan-left"));
  ASSERT_EQ(resumed.kind, "reject") << json::to_text(resumed.value);
  EXPECT_EQ(resumed.value.find("message")->as_string(), std::string(kDeleteUnfinished));
  EXPECT_FALSE(resumed.value.find("retryable")->as_bool());
}

// A deleted deep scan's folder: what the engine's run wrote beside the found
// files goes (its logs, its report, result folders left empty), the folder
// too once empty; found files and anything else stay, and the answer says
// where. Nothing in a folder that is not the bound one is touched.
TEST(RegistryCommands, ADeletedDeepScanTakesItsRunsOwnFilesFromItsFolder) {
  Machine m;
  JobsHost host(m);
  platform::Env& env = platform::Env::real();
  holven::testing::TempDir destination;
  // One row describes what is on disk, how the bound identity is made to differ from it, and what
  // must be left. Files and folders are paths relative to the scan's folder.
  struct Case {
    std::string name;
    std::vector<std::string> files;    // written in the folder
    std::vector<std::string> folders;  // made in the folder
    std::vector<std::string> kept;     // still there after the delete
    bool folder_stays = false;
    bool replaced = false;            // another folder now at the bound path
    bool renumbered = false;          // bound under another volume number
    bool other_volume = false;        // bound on another volume: its folder of the same index now at the path
  };
  const std::vector<std::string> logs = {"photorec.log", "photorec.stdout.log", "photorec.stderr.log", "photorec.ses"};
  // Puts the four log files in front of the case's own entries. It serves for the kept lists too,
  // where the logs are expected to survive.
  auto with_logs = [&](std::vector<std::string> more) {
    more.insert(more.begin(), logs.begin(), logs.end());
    return more;
  };
  // In the second row the logs, report.xml and the empty recovered.2 go, while f0000001.jpg keeps
  // recovered.1 and the scan's folder. A changed volume number alone does not stop the cleanup,
  // but a different volume UUID or a different folder at the path leaves everything.
  const Case cases[] = {
      {"only the run's own files", with_logs({"recovered.1/report.xml"}), {"recovered.2"}, {}, false},
      {"found files stay", with_logs({"recovered.1/report.xml", "recovered.1/f0000001.jpg"}), {"recovered.2"},
       {"recovered.1/f0000001.jpg"}, true},
      {"a person's file stays", with_logs({"notes.txt"}), {}, {"notes.txt"}, true},
      {"a folder at a log's name stays", {"photorec.stdout.log", "photorec.log/kept.txt"}, {}, {"photorec.log/kept.txt"},
       true},
      {"not a result folder's name", with_logs({"recovered.x/report.xml"}), {}, {"recovered.x/report.xml"}, true},
      {"the folder read under another volume number", with_logs({}), {"recovered.1"}, {}, false, false, true},
      {"another folder at the bound path", with_logs({"recovered.1/report.xml"}), {},
       with_logs({"recovered.1/report.xml"}), true, true},
      {"another volume's folder of the same index at the bound path", with_logs({"recovered.1/report.xml"}), {},
       with_logs({"recovered.1/report.xml"}), true, false, false, true},
      {"another volume's folder of the same index under another volume number",
       with_logs({"recovered.1/report.xml"}), {}, with_logs({"recovered.1/report.xml"}), true, false, true, true},
  };
  // The destination is a listed volume's: the folder's volume is told by its UUID.
  m.add_startup_disk();
  m.add_startup_volume('D', false).platform.mount_path = destination.path();
  storage::DestinationAccess volumes = storage::destination_access(m.access());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "scan-deep-" + std::to_string(++n);
    // Each case has its own folder, so leftovers of one cannot affect the next. With nine cases, n
    // adds one digit and the suffix stays eight digits long.
    const std::string folder = destination.mkdir("Holvenmarsh Scan 1-0000000" + std::to_string(n));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    auto identity = storage::read_directory_identity(env, folder);
    ASSERT_TRUE(identity.ok()) << identity.error();
    DirectoryIdentity bound = identity.value();
    // Flipping one bit guarantees a serial that differs from the one just read, while the rest of
    // the identity still matches.
    if (c.renumbered) bound.volume_serial ^= 0x10;
    host.add_job(id, "/images/disk.img", "disk_image");
    auto holding = volumes.find_volume(folder);
    ASSERT_TRUE(holding.ok() && holding.value().volume_uuid) << "the destination's volume is listed";
    {
      auto conn = host.state().catalog->lock();
      // The identity's text form and the volume UUID are recorded separately. The other-volume
      // cases keep the real identity and swap just the UUID, so the UUID alone must tell the two
      // folders apart.
      catalog::OutputIdentity output{text_form(bound), std::string(64, 'c'), 1 << 30,
                                     c.other_volume ? "0a1b2c3d-0000-4000-8000-000000000001"
                                                    : *holding.value().volume_uuid,
                                     1 << 29};
      ASSERT_TRUE(catalog::bind_output_identity(**conn, id, folder, output).ok());
      ASSERT_TRUE(catalog::update_job_status(**conn, id, JobStatus::Cancelled, std::nullopt).ok());
    }
    if (c.replaced) {
      // Renamed, not removed: the old folder keeps its file index in use, so the new folder made
      // at the path cannot receive the same one and look like the bound folder.
      ASSERT_EQ(::rename(folder.c_str(), (folder + " (old)").c_str()), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    }
    // Runs after any swap, so the contents land in whichever folder is at the bound path now. The
    // substr cuts the destination's path and the slash, since the helper takes paths relative to
    // it.
    for (const std::string& made : c.folders) destination.mkdir(folder.substr(destination.path().size() + 1) + "/" + made);
    for (const std::string& file : c.files) destination.write(folder.substr(destination.path().size() + 1) + "/" + file, "x");

    Answer deleted = host.call("delete_scan_job", job_args(id));
    ASSERT_EQ(deleted.kind, "reply") << json::to_text(deleted.value);
    // The answer is true in every case, even when files or the whole folder stay: leftovers on
    // disk do not keep the row.
    EXPECT_EQ(json::to_text(deleted.value), "true");
    EXPECT_FALSE(host.job(id).has_value());
    EXPECT_EQ(env.stat_no_follow(folder).ok(), c.folder_stays);
    for (const std::string& file : c.files) {
      // Checks both directions: a listed file must still exist, and an unlisted one must be gone.
      const bool kept = std::find(c.kept.begin(), c.kept.end(), file) != c.kept.end();
      EXPECT_EQ(env.stat_no_follow(folder + "/" + file).ok(), kept) << file;
    }
    // When the scan's folder is gone its subfolders went with it, so there is nothing more to look
    // at.
    if (!c.folder_stays) continue;
    // Matters for the found-files case: the empty recovered.2 must be gone although the folder
    // around it stays.
    for (const std::string& made : c.folders) EXPECT_EQ(env.stat_no_follow(folder + "/" + made).ok(), c.replaced) << made;
  }

  // Retention takes the same files, and says the folder that stays.
  const std::string emptied = destination.mkdir("Holvenmarsh Scan 2-00000001");
  const std::string kept = destination.mkdir("Holvenmarsh Scan 2-00000002");
  for (const std::string& folder : {emptied, kept}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    // The folder name's last digit gives the ids scan-old-1 and scan-old-2.
    const std::string id = "scan-old-" + folder.substr(folder.size() - 1);
    host.add_job(id, "/images/disk.img", "disk_image");
    auto conn = host.state().catalog->lock();
    catalog::OutputIdentity output{text_form(storage::read_directory_identity(env, folder).value()),
                                   std::string(64, 'c'), 1 << 30, *volumes.find_volume(folder).value().volume_uuid,
                                   1 << 29};
    ASSERT_TRUE(catalog::bind_output_identity(**conn, id, folder, output).ok());
    ASSERT_TRUE(catalog::update_job_status(**conn, id, JobStatus::Cancelled, std::nullopt).ok());
    for (const std::string& log : logs) destination.write(folder.substr(destination.path().size() + 1) + "/" + log, "x");
  }
  // The one difference between the two folders: a found file, which must keep this folder from
  // being removed.
  destination.write(kept.substr(destination.path().size() + 1) + "/recovered.1/f0000001.jpg", "x");
  std::vector<std::string> notes;
  {
    auto conn = host.state().catalog->lock();
    auto retained = acquisition::apply_retention(**conn, volumes, 0, 0, {}, nullptr, &notes);
    ASSERT_TRUE(retained.ok()) << retained.error().text();
    // The cases above deleted their own rows, so the count of 2 is exactly these two jobs. A row
    // left over from the loop could upset it.
    EXPECT_EQ(retained.value(), 2u);
  }
  EXPECT_FALSE(env.stat_no_follow(emptied).ok());
  // The folder stays but its log does not: a found file protects itself and its folders, not the
  // run's own files.
  EXPECT_FALSE(env.stat_no_follow(kept + "/photorec.log").ok());
  EXPECT_TRUE(env.stat_no_follow(kept + "/recovered.1/f0000001.jpg").ok());
  // Exactly one note, naming the folder that stayed; the folder that was removed completely adds
  // none.
  EXPECT_EQ(notes, std::vector<std::string>{std::string(acquisition::kScanOutputStays) + kept});
}

}  // namespace
}  // namespace holven::jobs::testing
