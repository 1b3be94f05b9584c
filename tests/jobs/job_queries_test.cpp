// The job and result queries, the preview and Keep Everything through the
// headless host: arguments, catalog refusals, the re-checks before and after
// a preview's read, and Keep Everything's refusals and counts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "app/acquisition/completed_images.h"
#include "app/acquisition/workspace.h"
#include "app/catalog/bindings.h"
#include "app/catalog/results.h"
#include "app/jobs/job_queries.h"
#include "app/storage/destination_checks.h"
#include "app/storage/source_resolution.h"
#include "platform/forwarding_env.h"
#include "app/catalog/catalog_open.h"
#include "tests/support/crash_vfs.h"
#include "tests/support/jobs_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::testing {
namespace {

using storage::fixture::Machine;

// Records every path opened; runs a hook before the first read of a chosen file.
class WatchingEnv final : public platform::ForwardingEnv {
 public:
  // Whatever this class does not override is forwarded to the real environment, so the tests work
  // on real files and only opens and reads are observed.
  WatchingEnv() : ForwardingEnv(platform::Env::real()) {}

  // Runs once: run_hook takes it out before calling it, so a test that wants a second run has to
  // set it again.
  std::function<void()> before_read;
  // Compared as exact text with the path given to open, so a test sets the canonical path stored
  // in the result row, and sets it before the command runs.
  std::string watched;

  // The path is recorded whether or not the open succeeded, so was_opened answers "was it tried".
  // The real open runs before the lock is taken.
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    auto fd = base_.open(path, options);
    std::lock_guard lock(mutex_);
    opened_.insert(path);
    // Reads receive only a descriptor, not a path, so the descriptor number is what links a later
    // read to the watched file.
    if (fd.ok() && path == watched) watched_fd_ = fd.value().get();
    return fd;
  }
  Result<std::size_t, platform::IoError> read(const platform::Fd& fd, void* buffer, std::size_t len) override {
    // The hook comes before the real read: the file is already open, but no byte has been returned
    // yet when the test changes the disk.
    run_hook(fd);
    return base_.read(fd, buffer, len);
  }
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    run_hook(fd);
    return base_.read_at(fd, buffer, len, offset);
  }
  bool was_opened(const std::string& path) {
    std::lock_guard lock(mutex_);
    return opened_.count(path) > 0;
  }

 private:
  void run_hook(const platform::Fd& fd) {
    // The hook is taken out under the lock but called after the lock is released. It may therefore
    // use this same environment; calling it with the mutex held would deadlock on the first open
    // it makes.
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (fd.get() != watched_fd_ || !before_read) return;
      hook = std::move(before_read);
      // A moved-from std::function is valid but unspecified, so it is emptied explicitly;
      // otherwise the test for an empty hook above could let a second read through.
      before_read = nullptr;
    }
    hook();
  }
  std::mutex mutex_;
  std::set<std::string> opened_;
  // No open descriptor is -1, so no read can match until the watched path has been opened.
  int watched_fd_ = -1;
};

// `size` is only what the row claims; it is not measured from the file. The origin and format id
// stay at their defaults, so a test about carved pictures sets them itself.
RecoveryItem item_at(const std::string& id, const std::string& path, std::uint64_t size = 4) {
  RecoveryItem i;
  i.id = id;
  i.source_path = path;
  i.display_name = platform::file_name(path);
  i.extension = "txt";
  i.format_name = "Plain text";
  i.kind = "document";
  i.size = size;
  i.preview_kind = PreviewKind::Text;
  i.recoverable = true;
  return i;
}

// The catalog lock lasts only until this returns, which lets the caller go on to host.job or
// another insert. A failed ASSERT leaves only this helper, not the test that called it.
void insert(JobsHost& host, const std::string& job, std::vector<RecoveryItem> items) {
  auto conn = host.state().catalog->lock();
  ASSERT_TRUE(catalog::insert_results(**conn, job, items).ok());
}

// The ids are pasted in without JSON escaping, unlike in job_args, so they must hold no quotes,
// backslashes or control characters.
std::string preview_args(const std::string& job, const std::string& item) {
  return "{\"jobId\":\"" + job + "\",\"itemId\":\"" + item + "\"}";
}

TEST(JobQueries, ListScanJobsLimit) {
  Machine m;
  JobsHost host(m);
  // 25 jobs lie between the default page of 20 and the maximum of 100, so a reply of 20 rows shows
  // the default at work and one of 25 shows the whole list.
  for (int n = 0; n < 25; ++n) host.add_job("scan-" + std::to_string(n), "/src", "folder");
  struct Case {
    std::string args;
    std::optional<std::size_t> count;  // none: the rejection below
    std::string rejection;
  };
  // A missing limit and a null one mean the same. 0 and 101 are the nearest values outside the
  // accepted range, and each is named in its rejection.
  const Case cases[] = {
      {"{}", 20, ""},
      {R"({"limit":null})", 20, ""},
      {R"({"limit":100})", 25, ""},
      {R"({"limit":0})", std::nullopt, "invalid result page size 0; expected 1..=100"},
      {R"({"limit":101})", std::nullopt, "invalid result page size 101; expected 1..=100"},
  };
  for (const Case& c : cases) {
    Answer a = host.call("list_scan_jobs", c.args);
    if (c.count) {
      ASSERT_EQ(a.kind, "reply") << c.args;
      EXPECT_EQ(a.value.as_array().size(), *c.count) << c.args;
    } else {
      EXPECT_EQ(a.kind, "reject");
      EXPECT_EQ(a.value, json::Value(c.rejection));
    }
  }
  // A negative number gets a looser check than 0 and 101: the rejection only has to name the
  // argument, not match a complete text.
  std::string bad = host.rejection("list_scan_jobs", R"({"limit":-1})");
  EXPECT_NE(bad.find("limit"), std::string::npos) << bad;
}

// A live analysis whose image is kept holds gigabytes on disk: however many
// jobs came after it, the list still has it (after the newest), and its
// delete takes the image and journal with the row.
TEST(JobQueries, AJobHoldingAnImageStaysListedBehindAHundredNewerOnes) {
  Machine m;
  m.add_startup_disk();
  storage::WindowsVolumeRecord& d = m.add_startup_volume('D', false);
  m.measure(d);
  const std::string workspace_path = d.platform.mount_path;
  JobsHost host(m);
  // The image and journal file names below are derived from this id, so the same value has to
  // reach the workspace, the catalog row and the delete command.
  const std::string kept = "fs-1765000000000-1-1";
  host.add_job(kept, "/dev/sdb", std::string(acquisition::kLiveAnalysisSourceKind));
  {
    // The block ends before more jobs are added because add_job takes the catalog lock again, and
    // `conn` would still hold it.
    storage::DestinationAccess access = storage::destination_access(m.access());
    auto workspace = storage::capture_destination_identity(access, workspace_path);
    ASSERT_TRUE(workspace.ok()) << workspace.error();
    acquisition::AcquisitionSourceFacts facts;
    facts.capacity_bytes = 1'048'576;
    facts.media_identity = std::string(64, 'b');
    facts.media_capacity_bytes = 1'048'576;
    auto binding = acquisition::create_acquisition_workspace(access, kept, facts, workspace.value());
    ASSERT_TRUE(binding.ok()) << binding.error();
    auto conn = host.state().catalog->lock();
    // The row gets the same media identity and capacity as the facts the workspace was created
    // from, so the job and its acquisition describe one medium.
    ASSERT_TRUE(catalog::bind_source_media_identity(**conn, kept, *facts.media_identity, 1'048'576).ok());
    auto bound = catalog::bind_acquisition(**conn, kept, binding.value());
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    ASSERT_TRUE(catalog::update_job_status(**conn, kept, JobStatus::Failed, std::string("stopped")).ok());
  }
  const std::string image = workspace_path + "/" + acquisition::image_file_name(kept);
  const std::string journal = workspace_path + "/" + acquisition::journal_file_name(kept);
  // Proves the image is there before the delete; without this, the checks at the end for its
  // absence would also hold if it had never been created.
  ASSERT_TRUE(platform::Env::real().stat_no_follow(image).ok());
  // One more than the largest page. With a plain limit of 100 both scan-0 and the kept job, older
  // still, would fall off the list.
  for (int n = 0; n < 101; ++n) host.add_job("scan-" + std::to_string(n), "/src", "folder");
  {
    // Older than all of them by its update time, whatever the clock's step.
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE((**conn).execute_batch("UPDATE jobs SET updated_at_ms = 1 WHERE id = '" + kept + "'").ok());
  }

  Answer listed = host.call("list_scan_jobs", R"({"limit":100})");
  ASSERT_EQ(listed.kind, "reply");
  const auto& rows = listed.value.as_array();
  // The limit counts the plain jobs: the 100 newest fill it, and the job with the image is added
  // behind them as row 101.
  ASSERT_EQ(rows.size(), 101u);
  EXPECT_EQ(rows.back().find("id")->as_string(), kept);
  std::set<std::string> ids;
  for (const json::Value& row : rows) ids.insert(row.find("id")->as_string());
  EXPECT_EQ(ids.count("scan-0"), 0u) << "the oldest plain job makes room";

  EXPECT_EQ(json::to_text(host.call("delete_scan_job", job_args(kept)).value), "true");
  EXPECT_FALSE(host.job(kept).has_value());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(image).ok());
  EXPECT_FALSE(platform::Env::real().stat_no_follow(journal).ok());
}

TEST(JobQueries, SummaryResultsAndTheirArguments) {
  Machine m;
  JobsHost host(m);
  host.add_job("scan-a", "/src", "folder");
  // The sizes are 4 (the default) and 6, which the totals below must add up to 10. The first path
  // holds Latin-1 bytes that are not valid UTF-8.
  insert(host, "scan-a", {item_at("file-1", "/src/\xe9t\xe9/a.txt"), item_at("file-2", "/src/b.txt", 6)});

  // An unknown job and a missing argument are refused differently: the first with the fixed text,
  // the second with a message that names the missing key.
  EXPECT_EQ(host.rejection("get_scan_summary", job_args("scan-none")), kJobNotFound);
  EXPECT_NE(host.rejection("get_scan_summary", "{}").find("jobId"), std::string::npos);
  Answer summary = host.call("get_scan_summary", job_args("scan-a"));
  ASSERT_EQ(summary.kind, "reply");
  EXPECT_EQ(summary.value.find("id")->as_string(), "scan-a");

  // Two rows are stored and one is asked for, so hasMore must be true.
  Answer page = host.call("list_scan_results",
                          R"({"request":{"jobId":"scan-a","filter":{"includeExistingFiles":true},"limit":1}})");
  ASSERT_EQ(page.kind, "reply") << json::to_text(page.value);
  ASSERT_EQ(page.value.find("results")->as_array().size(), 1u);
  EXPECT_EQ(page.value.find("hasMore")->as_bool(), true);
  // Stored as its native bytes, shown as valid text.
  EXPECT_EQ(page.value.find("results")->as_array()[0].find("item")->find("sourcePath")->as_string(),
            "/src/\xef\xbf\xbdt\xef\xbf\xbd/a.txt");
  // rejection() returns an empty string when the command replied, so any text here means that a
  // page size of 0 was refused.
  EXPECT_NE(host.rejection("list_scan_results",
                           R"({"request":{"jobId":"scan-a","filter":{"includeExistingFiles":true},"limit":0}})"),
            "");

  Answer totals =
      host.call("summarize_scan_results", R"({"request":{"jobId":"scan-a","filter":{"includeExistingFiles":true}}})");
  ASSERT_EQ(totals.kind, "reply");
  EXPECT_EQ(totals.value.find("itemCount")->as_number().as_unsigned(), 2u);
  EXPECT_EQ(totals.value.find("totalBytes")->as_number().as_unsigned(), 10u);
}

// A folder job on the fixture volume E:, bound as the start command binds it,
// with one text result.
struct FolderJob {
  // The host keeps a reference to the machine and a pointer to `env`. Members are destroyed in
  // reverse order, so declaring both before `host` keeps them alive until it is gone.
  Machine m;
  WatchingEnv env;
  std::unique_ptr<JobsHost> host;
  std::string file;

  FolderJob() {
    m.add_usb_disk(1);
    m.add_usb_volume('E');
    file = m.dir().write("mnt/e/docs/note.txt", "hello there");
    host = std::make_unique<JobsHost>(m, &env);
    auto resolved = storage::resolve_folder_volume(m.access(), m.dir().file("mnt/e/docs"));
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup throws and ends the test.
    if (!resolved.ok()) throw std::runtime_error(resolved.error().text());
    const storage::ListedVolume& v = resolved.value().volume;
    // add_job locks the catalog for itself, so it has to come before `conn` takes the lock for the
    // bindings.
    host->add_job("scan-q", resolved.value().canonical_path, "folder");
    auto conn = host->state().catalog->lock();
    EXPECT_TRUE(catalog::bind_source_media_identity(**conn, "scan-q", *v.media_identity, *v.media_capacity_bytes).ok());
    EXPECT_TRUE(catalog::bind_source_volume_identity(**conn, "scan-q", *v.volume_uuid, *v.page.capacity_bytes).ok());
    // From here on `file` is the canonical path. The stored row and the later was_opened question
    // must use the same spelling, or the check for "not opened" would hold for the wrong reason.
    file = platform::Env::real().canonical_path(file).value();
    EXPECT_TRUE(catalog::insert_results(**conn, "scan-q", {item_at("file-note", file)}).ok());
  }
};

TEST(PreviewRecoveryFile, QuickJobsReadOnlyFromTheBoundVolume) {
  FolderJob f;
  Answer shown = f.host->call("preview_recovery_file", preview_args("scan-q", "file-note"));
  ASSERT_EQ(shown.kind, "reply") << json::to_text(shown.value);
  EXPECT_EQ(shown.value.find("text")->as_string(), "hello there");

  // Another job's item, and an unknown job: classified errors.
  f.host->add_job("scan-other", "/elsewhere", "folder");
  Answer other = f.host->call("preview_recovery_file", preview_args("scan-other", "file-note"));
  ASSERT_EQ(other.kind, "reject");
  EXPECT_EQ(other.value.find("message")->as_string(), kItemNotInScan);
  EXPECT_TRUE(other.value.find("code")->is_string());
  EXPECT_EQ(f.host->rejection("preview_recovery_file", preview_args("scan-none", "file-note")), kJobNotFound);
  // A missing item id is the shell's plain argument error.
  Answer missing = f.host->call("preview_recovery_file", job_args("scan-q"));
  ASSERT_TRUE(missing.value.is_string());
  EXPECT_NE(missing.value.as_string().find("itemId"), std::string::npos);

  // The folder now lies on a replaced volume: refused before any read.
  FolderJob changed;
  // Only the inventory changes; the file stays where it was. JobsHost::call saves the machine
  // before it invokes a command, so the preview meets the new volume id while the job is still
  // bound to the old one.
  changed.m.inventory.volumes.back().volume_uuid = "\\\\?\\Volume{99999999-0000-4000-8000-000000000045}\\";
  EXPECT_EQ(changed.host->rejection("preview_recovery_file", preview_args("scan-q", "file-note")),
            "The source changed identity or the selected logical volume was replaced since this scan. Reconnect the "
            "original volume or start a new scan");
  // The message alone could also come from a check after the read; this shows that the file was
  // never even opened.
  EXPECT_FALSE(changed.env.was_opened(changed.file));
}

// A deep job whose output directory on E: holds one carved text file.
struct DeepJob {
  Machine m;
  WatchingEnv env;
  std::unique_ptr<JobsHost> host;
  std::string output;
  std::string carved;

  // `data_home`: the host's data folder (a temporary one when empty).
  explicit DeepJob(bool complete_binding = true, std::string data_home = "") {
    m.add_usb_disk(1);
    m.add_usb_volume('E');
    output = m.dir().mkdir("mnt/e/Holvenmarsh Scan 1-00000001");
    carved = m.dir().write("mnt/e/Holvenmarsh Scan 1-00000001/recup_dir.1/f0001.txt", "carved text");
    host = std::make_unique<JobsHost>(m, &env, std::move(data_home));
    // The identity is captured once the directory exists, and its canonical path replaces the
    // plain one. Tests can then compare `output` directly with the path the job reports.
    auto captured = storage::capture_destination_identity(storage::destination_access(m.access()), output);
    if (!captured.ok()) throw std::runtime_error(captured.error());
    output = captured.value().canonical_path;
    carved = platform::Env::real().canonical_path(carved).value();
    host->add_job("scan-d", "/images/disk.img", "disk_image");
    auto conn = host->state().catalog->lock();
    // The incomplete form records where the output lies but not which directory it was, the state
    // that Keep Everything has to refuse.
    if (complete_binding) {
      EXPECT_TRUE(catalog::bind_output_identity(**conn, "scan-d", output, catalog::output_identity_of(captured.value())).ok());
    } else {
      EXPECT_TRUE(catalog::set_output_paths(**conn, "scan-d", output, std::nullopt).ok());
    }
    // 11 is the real length of "carved text", and Keep Everything must report it as the total.
    EXPECT_TRUE(catalog::insert_results(**conn, "scan-d", {item_at("carved-1", carved, 11)}).ok());
  }
};

TEST(PreviewRecoveryFile, CarvedFilesAreCheckedAgainAfterTheRead) {
  DeepJob d;
  // No hook is set, so this run only reads: it shows that an unchanged directory passes, and that
  // the refusal below comes from the swap.
  d.env.watched = d.carved;
  Answer shown = d.host->call("preview_recovery_file", preview_args("scan-d", "carved-1"));
  ASSERT_EQ(shown.kind, "reply") << json::to_text(shown.value);
  EXPECT_EQ(shown.value.find("text")->as_string(), "carved text");

  // The output directory is swapped for another while the file is read.
  DeepJob swapped;
  swapped.env.watched = swapped.carved;
  // The carved file is already open when this runs, so its descriptor still reads the old bytes
  // after the rename. The new directory has the same path but is a different one, which only a
  // check of its identity after the read can tell.
  swapped.env.before_read = [&] {
    ASSERT_EQ(::rename(swapped.output.c_str(), (swapped.output + ".moved").c_str()), 0);
    ASSERT_EQ(::mkdir(swapped.output.c_str(), 0700), 0);
  };
  Answer refused = swapped.host->call("preview_recovery_file", preview_args("scan-d", "carved-1"));
  ASSERT_EQ(refused.kind, "reject");
  EXPECT_EQ(refused.value.find("message")->as_string(), storage::kDestinationChanged);
  // Without this, a refusal made before the file was opened would satisfy the message check just
  // as well.
  EXPECT_TRUE(swapped.env.was_opened(swapped.carved)) << "the preview itself was built";
}

// A carved picture whose bytes a power cut took (zeros where its JPEG
// header was) is not blamed on its format: the preview says the file no
// longer holds what the deep scan found, as its recovery does.
TEST(PreviewRecoveryFile, ACarvedPictureWhoseBytesAreGoneSaysSo) {
  DeepJob d;
  const std::string zeroed = platform::Env::real()
                                 .canonical_path(d.m.dir().write("mnt/e/Holvenmarsh Scan 1-00000001/recup_dir.1/f0002.jpg",
                                                                 std::string(2'048, '\0')))
                                 .value();
  // The recorded size equals the length of the zeroed file, so the size gives no hint; the content
  // alone no longer fits the recorded JPEG format.
  RecoveryItem item = item_at("carved-2", zeroed, 2'048);
  item.origin = ResultOrigin::Carved;
  item.format_id = "jpeg";
  {
    auto conn = d.host->state().catalog->lock();
    ASSERT_TRUE(catalog::insert_results(**conn, "scan-d", {item}).ok());
  }
  // The command still replies, not rejects: the problem is told through the kind "unsupported" and
  // its warning.
  Answer shown = d.host->call("preview_recovery_file", preview_args("scan-d", "carved-2"));
  ASSERT_EQ(shown.kind, "reply") << json::to_text(shown.value);
  EXPECT_EQ(shown.value.find("kind")->as_string(), "unsupported");
  EXPECT_EQ(shown.value.find("warning")->as_string(),
            "The carved JPEG image no longer holds what the deep scan found: it may have been lost in a power cut or "
            "changed since. Run the deep scan again to find it");
}

TEST(KeepEverything, RefusalsChangeNothingAndTheCountsAreTheJobs) {
  FolderJob quick;
  EXPECT_EQ(quick.host->rejection("keep_everything", job_args("scan-q")), kKeepEverythingDeepOnly);
  // add_job leaves a job as Scanning, so an unchanged status means that the refusal wrote nothing
  // to the row.
  EXPECT_EQ(quick.host->job("scan-q")->status, JobStatus::Scanning);
  EXPECT_EQ(quick.host->rejection("keep_everything", job_args("scan-none")), kJobNotFound);

  DeepJob incomplete(false);
  EXPECT_EQ(incomplete.host->rejection("keep_everything", job_args("scan-d")),
            "This deep scan has an incomplete output binding. Start a new scan before reading recovered files");
  EXPECT_EQ(incomplete.host->job("scan-d")->status, JobStatus::Scanning);
  // The output path is known in this job, yet a refused call must not promote it to the final one.
  EXPECT_FALSE(incomplete.host->job("scan-d")->final_output_path.has_value());

  DeepJob d;
  Answer kept = d.host->call("keep_everything", job_args("scan-d"));
  ASSERT_EQ(kept.kind, "reply") << json::to_text(kept.value);
  EXPECT_EQ(kept.value.find("jobId")->as_string(), "scan-d");
  // The destination is the directory the scan already wrote to, and the same path must end up in
  // the job row as its final output.
  EXPECT_EQ(kept.value.find("destinationPath")->as_string(), d.output);
  EXPECT_EQ(kept.value.find("recoveredCount")->as_number().as_unsigned(), 1u);
  EXPECT_EQ(kept.value.find("totalBytes")->as_number().as_unsigned(), 11u);
  catalog::ScanJob job = *d.host->job("scan-d");
  EXPECT_EQ(job.status, JobStatus::Completed);
  EXPECT_EQ(job.final_output_path, d.output);
}

// Keep Everything's "completed" is on the disk before it is answered: a
// power cut of the catalog's disk right after the answer keeps it.
TEST(KeepEverything, TheCompletedJobSurvivesAPowerCutRightAfterTheAnswer) {
  // Declared before the host so that it exists when the catalog is opened and outlives it; `data`
  // likewise outlives both hosts that use the folder.
  holven::testing::CrashVfs disk;
  holven::testing::TempDir data;
  DeepJob d(true, data.path());
  {
    // What the job was before is on the disk too, as a finished scan leaves it.
    auto conn = d.host->state().catalog->lock();
    ASSERT_TRUE(catalog::durably(**conn, [&] {
                  return catalog::update_job_status(**conn, "scan-d", JobStatus::Ready, std::nullopt);
                }).ok());
  }
  Answer kept = d.host->call("keep_everything", job_args("scan-d"));
  ASSERT_EQ(kept.kind, "reply") << json::to_text(kept.value);
  // The cut comes before the host is torn down, so nothing written while it closes can be what
  // saved the status. The disk is restored only after that, for the second host to open.
  disk.cut();
  d.host.reset();
  disk.restore(true);
  // A new host on the same data folder has no memory of the first, so the status it reports can
  // only come from what was stored.
  JobsHost next(d.m, &d.env, data.path());
  EXPECT_EQ(next.job("scan-d")->status, JobStatus::Completed);
}

}  // namespace
}  // namespace holven::jobs::testing
