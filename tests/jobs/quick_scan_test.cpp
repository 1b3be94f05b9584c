// The quick scan's walk on small real trees: counting, progress, limits,
// cancel, links, other file types, unreadable entries, the warning cap and a
// catalog failure between batches; then run_quick_scan end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <filesystem>
#include <map>
#include <set>

#include "app/catalog/results.h"
#include "app/jobs/quick_scan.h"
#include "app/storage/source_resolution.h"
#include "platform/fault_env.h"
#include "src/recover/recover_item.h"
#include "tests/support/deep_tree.h"
#include "tests/support/jobs_fixture.h"

namespace holven::jobs::testing {
namespace {

using storage::fixture::Machine;
using holven::testing::DeepTree;

// The "scan-progress" payloads the host recorded for `job`, in order.
std::vector<json::Value> progress_events(JobsHost& host) {
  // Lines that are not JSON and messages other than this event are passed over. Nothing is
  // filtered by job id, which is enough here because each host runs a single scan.
  std::vector<json::Value> out;
  for (const std::string& line : host.host().lines()) {
    auto parsed = json::parse_value(line);
    if (!parsed.ok()) continue;
    const json::Value* event = parsed.value().find("event");
    if (event != nullptr && event->as_string() == "scan-progress") out.push_back(*parsed.value().find("payload"));
  }
  return out;
}

// The key must be present: find's result is dereferenced unchecked.
std::uint64_t number(const json::Value& v, const char* key) { return v.find(key)->as_number().as_unsigned(); }

// Reads the count kept in the job row, not the result rows themselves; a job that does not exist
// counts as 0.
std::uint64_t stored_results(JobsHost& host, const std::string& job) {
  auto stored = host.job(job);
  return stored ? stored->item_count : 0;
}

// The inputs of one walk. Tests fill it by position, so the order of the fields matters: limits,
// batch size, warning cap, cancel, environment.
struct Walk {
  ScanLimits limits{100, 64};
  std::size_t batch_size = 1000;
  std::size_t warning_cap = 1000;
  bool cancel_first = false;
  platform::Env* env = nullptr;
};

// Holds copies of all a test looks at, because the host and its catalog are gone by the time
// walk() returns.
struct Walked {
  Result<FolderScanOutcome, std::string> outcome;
  std::vector<json::Value> events;
  std::uint64_t stored = 0;
};

// Calls the loop directly on this thread, with no command and no volume check. `prepare` runs
// after the job row exists and before the walk starts, the moment for a test to alter the catalog.
Walked walk(const std::string& folder, const Walk& w, const std::function<void(JobsHost&)>& prepare = {}) {
  Machine m;
  JobsHost host(m);
  host.add_job("scan-walk", folder, "folder");
  if (prepare) prepare(host);
  CancelFlag cancel = new_cancel_flag();
  // The flag is set before the loop starts, so a cancelled walk stops at a fixed point and not at
  // one that depends on timing.
  cancel->store(w.cancel_first);
  platform::Env& env = w.env != nullptr ? *w.env : platform::Env::real();
  auto outcome = scan_folder_loop(env, folder, w.limits, cancel, w.batch_size, ScanProgressTarget{host.app(), "scan-walk"},
                                  ScanResultSink{host.state().catalog, "scan-walk"}, w.warning_cap);
  return Walked{std::move(outcome), progress_events(host), stored_results(host, "scan-walk")};
}

// `count` files named <prefix><n>.<ext> in `dir`.
void files(const holven::testing::TempDir& t, const std::string& dir, int count, const std::string& ext,
           const std::string& prefix = "f") {
  // Each file holds the same four bytes, which are no picture signature, so the extension alone
  // makes it a candidate. For example, a count of 9 with "jpg" gives f0.jpg to f8.jpg.
  for (int n = 0; n < count; ++n) t.write(dir + "/" + prefix + std::to_string(n) + "." + ext, "data");
}

TEST(ScanFolderLoop, CountsEntriesAndReportsEvery128th) {
  struct Case {
    int files;  // plus the folder itself
    std::size_t periodic;
  };
  // The folder is an entry too: 126 files make 127 entries and no report, 127 make exactly 128 and
  // one report, and 300 make 301 with reports at 128 and 256.
  for (Case c : {Case{126, 0}, Case{127, 1}, Case{300, 2}}) {
    holven::testing::TempDir t;
    files(t, "tree", c.files, "zzz");
    Walked w = walk(t.file("tree"), Walk{ScanLimits{1000, 64}});
    ASSERT_TRUE(w.outcome.ok()) << w.outcome.error();
    EXPECT_EQ(w.outcome.value().scanned_entries, static_cast<std::uint64_t>(c.files + 1));
    // The extra event is the closing one, which comes even when the walk was too short for a
    // periodic report.
    ASSERT_EQ(w.events.size(), c.periodic + 1) << c.files;
    for (std::size_t i = 0; i < c.periodic; ++i) {
      const json::Value& p = *w.events[i].find("progress");
      EXPECT_EQ(p.find("phase")->as_string(), "Scanning files");
      EXPECT_EQ(number(p, "scannedEntries"), 128 * (i + 1));
      EXPECT_TRUE(p.find("currentPath")->is_string());
    }
    const json::Value& last = *w.events.back().find("progress");
    EXPECT_EQ(last.find("phase")->as_string(), "Scan complete");
    EXPECT_EQ(number(last, "fraction"), 100u);
    EXPECT_EQ(number(last, "estimatedRemainingMs"), 0u);
    // A finished walk is no longer at any path, so the key is present but null, where the periodic
    // events carry a string.
    EXPECT_TRUE(last.find("currentPath")->is_null());
  }
}

TEST(ScanFolderLoop, LimitsCancelLinksAndOtherFileTypes) {
  holven::testing::TempDir outside;
  files(outside, "photos", 3, "jpg");
  const std::string limit_warning = "Scan stopped at the configured 10 entry safety limit";
  struct Case {
    const char* name;
    std::function<void(const holven::testing::TempDir&, const std::string&)> build;
    Walk walk;
    std::uint64_t entries, discovered;
    std::vector<std::string> warnings;
    bool cancelled = false;
  };
  // For the entry limit of 10, nine files and the folder fit exactly and give no warning. A tenth
  // file would be entry 11, so the walk stops at 10 and says so.
  const Case cases[] = {
      {"entry limit reached exactly", [](auto& t, auto&) { files(t, "tree", 9, "zzz"); }, Walk{ScanLimits{10, 64}}, 10,
       0, {}},
      {"entry limit exceeded", [](auto& t, auto&) { files(t, "tree", 10, "zzz"); }, Walk{ScanLimits{10, 64}}, 10, 0,
       {limit_warning}},
      {"depth limit",
       [](auto& t, auto&) {
         // Both pictures lie below b, which is at depth 2 and so is counted but not opened.
         // Neither is discovered, and unlike the entry limit the depth limit gives no warning.
         t.write("tree/a/b/c/deep.jpg", "x");
         t.write("tree/a/b/mid.jpg", "x");
       },
       Walk{ScanLimits{100, 2}}, 3, 0, {}},  // the folder, a, b (listed, not entered)
      {"cancel before the first entry", [](auto& t, auto&) { files(t, "tree", 3, "jpg"); },
       Walk{ScanLimits{100, 64}, 1000, 1000, true}, 0, 0, {}, true},
      {"link to an outside folder",
       [&](auto& t, auto&) {
         t.mkdir("tree");
         // The two entries are the folder and the link itself. Following the link would add the
         // outside folder's three pictures to the counts.
         ASSERT_EQ(::symlink(outside.file("photos").c_str(), t.file("tree/elsewhere").c_str()), 0);
       },
       Walk{}, 2, 0, {}},
      {"fifo named like a photo",
       [](auto& t, auto&) {
         t.mkdir("tree");
         // Opening a fifo to read normally waits for a writer, and none ever comes here. The entry
         // is counted, but its picture name must not make it a candidate.
         ASSERT_EQ(::mkfifo(t.file("tree/pipe.jpg").c_str(), 0600), 0);
       },
       Walk{}, 2, 0, {}},
      {"candidates counted", [](auto& t, auto&) { files(t, "tree/sub", 3, "jpg"); }, Walk{}, 5, 3, {}},
  };
  for (const Case& c : cases) {
    holven::testing::TempDir t;
    c.build(t, t.file("tree"));
    Walked w = walk(t.file("tree"), c.walk);
    ASSERT_TRUE(w.outcome.ok()) << c.name << ": " << w.outcome.error();
    const FolderScanOutcome& o = w.outcome.value();
    EXPECT_EQ(o.scanned_entries, c.entries) << c.name;
    EXPECT_EQ(o.discovered_items, c.discovered) << c.name;
    // Comparing the stored count with the discovered one shows that the last, partly filled batch
    // was written too.
    EXPECT_EQ(w.stored, c.discovered) << c.name;
    EXPECT_EQ(o.warnings, c.warnings) << c.name;
    EXPECT_EQ(o.cancelled, c.cancelled) << c.name;
    EXPECT_EQ(w.events.back().find("progress")->find("phase")->as_string(),
              c.cancelled ? "Scan cancelled" : "Scan complete")
        << c.name;
    // A cancelled walk also ends at 100; only the phase tells the two endings apart.
    EXPECT_EQ(number(*w.events.back().find("progress"), "fraction"), 100u) << c.name;
  }
}

// Names are bytes: a Latin-1 name still says ".jpg", and a name that says
// nothing is judged by its content; a file below a path longer than one
// call takes is reached through the folders the walk holds. Each one listed
// is recovered byte for byte.
TEST(ScanFolderLoop, InvalidNamesAndDeepPathsAreListedAndRecovered) {
  holven::testing::TempDir t;
  // The explicit lengths are needed because the JPEG header contains zero bytes, at which a plain
  // string literal would end. The fillers differ so that mixed-up copies cannot compare equal.
  const std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(3000, 'j');
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 'p');
  std::map<std::string, std::string> listed = {
      {t.write("tree/bad\xff\xfephoto.jpg", jpeg), jpeg},
      {t.write("tree/caf\xe9/\xe9t\xe9.PNG", png), png},
      {t.write("tree/\xe9t\xe9", png), png},  // no extension: its content decides
  };
  // Counterparts to the files above: their names are just as unreadable, but with no signature in
  // the content either they must stay off the list.
  t.write("tree/\xe9t\xe9.\xe9", "no signature, no extension that can be read");
  t.write("tree/\xe9t\xe9 notes", "no signature, no extension");
  t.write("tree/plain", std::string(png));  // a valid name without extension stays out
  DeepTree deep(t.file("tree"), 21, "deep.jpg", jpeg);
  // Linux limits a path in one call to 4096 bytes (PATH_MAX), so past 5000 the file cannot be
  // opened by its full path at once.
  ASSERT_GT(deep.path().size(), 5000u);
  listed[deep.path()] = jpeg;

  // Set up by hand and not through walk(), because the stored items are read back from this host's
  // catalog after the scan.
  Machine m;
  JobsHost host(m);
  host.add_job("scan-walk", t.file("tree"), "folder");
  CancelFlag cancel = new_cancel_flag();
  auto outcome = scan_folder_loop(platform::Env::real(), t.file("tree"), ScanLimits{1000, 64}, cancel, 1000,
                                  ScanProgressTarget{host.app(), "scan-walk"},
                                  ScanResultSink{host.state().catalog, "scan-walk"}, 1000);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(outcome.value().warnings, std::vector<std::string>{});
  std::vector<RecoveryItem> items;
  {
    auto conn = host.state().catalog->lock();
    // Four files are expected, so a page of 100 holds them all and any unwanted extra would show
    // up as well.
    auto page = catalog::list_results_page(**conn, "scan-walk", ResultFilter{.include_existing_files = true}, 0, 100);
    ASSERT_TRUE(page.ok());
    for (auto& result : page.value().results) items.push_back(result.item);
  }
  // By the path below the tree: the format each was listed as, and its bytes.
  std::string root = platform::Env::real().canonical_path(t.file("tree")).value();
  // Stored paths are canonical while `listed` uses the test's own spelling, which may differ if
  // the temporary folder lies behind a link. Each side drops its own root, and only the part below
  // the tree is compared.
  std::map<std::string, std::string> expected, found;
  for (const auto& [path, bytes] : listed) expected[path.substr(t.file("tree").size())] = bytes == jpeg ? "jpeg" : "png";
  for (const RecoveryItem& item : items) {
    ASSERT_TRUE(item.source_path.starts_with(root + "/"));
    found[item.source_path.substr(root.size())] = item.format_id.value_or("");
  }
  EXPECT_EQ(found, expected);

  holven::testing::TempDir out;
  auto destination = recover::prepare_recovery_destination(platform::Env::real(), out.path(), std::nullopt);
  ASSERT_TRUE(destination.ok()) << destination.error().message;
  for (const RecoveryItem& item : items) {
    auto copied = recover::recover_item(platform::Env::real(), *destination, item);
    EXPECT_TRUE(copied.ok()) << item.display_name << " (" << item.source_path.size() << " bytes): " << copied.error().message;
  }
  // Copies keep their native names; compare what each holds.
  std::multiset<std::string> want, got;
  for (const auto& [path, bytes] : listed) want.insert(bytes);
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    got.insert(holven::testing::read_file(entry.path().string()));
  }
  // Compared with EXPECT_TRUE so that a failure prints the number of copies, not thousands of raw
  // bytes.
  EXPECT_TRUE(got == want) << got.size() << " copies";
}

TEST(ScanFolderLoop, RefusesBadArguments) {
  holven::testing::TempDir t;
  std::string file = t.write("file.jpg", "x");
  t.mkdir("tree");
  struct Case {
    std::string folder;
    Walk walk;
    std::string message;
  };
  // A file and a missing path get the same message. The batch sizes 0 and 1001 lie just outside
  // the accepted 1 to 1000.
  const Case cases[] = {
      {file, Walk{}, "scan source must be a directory"},
      {t.file("missing"), Walk{}, "scan source must be a directory"},
      {t.file("tree"), Walk{ScanLimits{0, 64}}, "scan limits must be greater than zero"},
      {t.file("tree"), Walk{ScanLimits{10, 0}}, "scan limits must be greater than zero"},
      {t.file("tree"), Walk{ScanLimits{10, 64}, 0}, "scan batch size must be between 1 and 1000"},
      {t.file("tree"), Walk{ScanLimits{10, 64}, 1001}, "scan batch size must be between 1 and 1000"},
  };
  for (const Case& c : cases) {
    Walked w = walk(c.folder, c.walk);
    ASSERT_FALSE(w.outcome.ok()) << c.message;
    EXPECT_EQ(w.outcome.error(), c.message);
    // The arguments are checked before the walk reports anything, so a refused scan leaves no
    // closing event either.
    EXPECT_TRUE(w.events.empty());
  }
}

TEST(ScanFolderLoop, AnUnreadableSubfolderIsSkippedAndItsSiblingsWalked) {
  holven::testing::TempDir t;
  for (const char* sub : {"a", "b", "c"}) files(t, std::string("tree/") + sub, 1, "jpg");
  platform::FaultEnv env(platform::Env::real());
  // The first open is the tree itself. Which subfolder comes second depends on the directory
  // order, so the checks below do not name it.
  env.fail_nth(platform::FaultOp::Open, 2, EACCES);  // the first subfolder the walk opens
  Walked w = walk(t.file("tree"), Walk{ScanLimits{100, 64}, 1000, 1000, false, &env});
  ASSERT_TRUE(w.outcome.ok()) << w.outcome.error();
  // The refused subfolder still counts as an entry, but the file in it is never seen: 1 + 3 + 2.
  EXPECT_EQ(w.outcome.value().scanned_entries, 6u);  // the folder, three subfolders, two files
  EXPECT_EQ(w.outcome.value().discovered_items, 2u);
  ASSERT_EQ(w.outcome.value().warnings.size(), 1u);
  const std::string& warning = w.outcome.value().warnings[0];
  std::string root = platform::Env::real().canonical_path(t.file("tree")).value();
  EXPECT_TRUE(warning.starts_with("Skipped an inaccessible entry: " + root + "/")) << warning;
  EXPECT_TRUE(warning.ends_with(": Permission denied (os error 13)")) << warning;
}

TEST(ScanFolderLoop, WarningsBeyondTheCapAreCountedAndSummarised) {
  holven::testing::TempDir t;
  files(t, "tree", 1001, "jpg");
  platform::FaultEnv env(platform::Env::real());
  // Every one of the 1001 pictures then fails to open and gives its own warning, one more than the
  // cap of 1000.
  env.fail_from(platform::FaultOp::Open, 2, EACCES);  // every candidate after the folder's own open
  Walked w = walk(t.file("tree"), Walk{ScanLimits{5000, 64}, 1000, 1000, false, &env});
  ASSERT_TRUE(w.outcome.ok()) << w.outcome.error();
  const FolderScanOutcome& o = w.outcome.value();
  EXPECT_EQ(o.warning_total, 1001u);
  ASSERT_EQ(o.warnings.size(), 1000u);
  EXPECT_TRUE(o.warnings[0].starts_with("Permission denied: /")) << o.warnings[0];
  EXPECT_TRUE(o.warnings[998].starts_with("Permission denied: /"));
  // The summary takes the last of the 1000 places, so 999 real warnings are kept and 1001 - 999 =
  // 2 are reported as omitted.
  EXPECT_EQ(o.warnings[999], "2 additional scan warnings omitted");
  EXPECT_EQ(o.discovered_items, 0u);
}

TEST(ScanFolderLoop, ACatalogFailureEndsTheWalkAndKeepsTheEarlierBatches) {
  holven::testing::TempDir t;
  files(t, "tree", 9, "jpg");
  // With batches of two, the first batch enters an empty table; the next insert finds two rows,
  // and the trigger aborts it. A TEMP trigger exists only on the connection that created it, so it
  // is made on the catalog's own, which the scan also writes through.
  Walked w = walk(t.file("tree"), Walk{ScanLimits{100, 64}, 2}, [](JobsHost& host) {
    auto conn = host.state().catalog->lock();
    ASSERT_TRUE((*conn)
                    ->execute_batch("CREATE TEMP TRIGGER refuse_batch_two BEFORE INSERT ON results "
                                    "WHEN (SELECT count(*) FROM results) >= 2 "
                                    "BEGIN SELECT RAISE(ABORT, 'batch two refused'); END;")
                    .ok());
  });
  ASSERT_FALSE(w.outcome.ok());
  EXPECT_NE(w.outcome.error().find("batch two refused"), std::string::npos) << w.outcome.error();
  EXPECT_EQ(w.stored, 2u);
  // The walk may have reported progress, but it must not claim to be complete after a failed
  // write.
  EXPECT_TRUE(w.events.empty() ||
              w.events.back().find("progress")->find("phase")->as_string() == "Scanning files");
}

}  // namespace
}  // namespace holven::jobs::testing

namespace holven::jobs::testing {
namespace {

// A folder on the fixture USB volume E: and the quick context bound to it.
struct QuickJob {
  // Declared before `host`, which refers to it, and so destroyed after it.
  Machine m;
  std::unique_ptr<JobsHost> host;
  std::string folder;
  ScannedSourceCheck check;

  explicit QuickJob(const std::string& relative = "photos") {
    m.add_usb_disk(1);
    m.add_usb_volume('E');
    folder = m.dir().mkdir("mnt/e/" + relative);
    host = std::make_unique<JobsHost>(m);
    auto resolved = storage::resolve_folder_volume(m.access(), folder);
    if (!resolved.ok()) throw std::runtime_error(resolved.error().text());
    const storage::ListedVolume& v = resolved.value().volume;
    // Filled by position: the path, the disk's identity, the volume's id, then the capacity of the
    // disk before that of the volume.
    check = ScannedSourceCheck{resolved.value().canonical_path, *v.media_identity, *v.volume_uuid,
                               *v.media_capacity_bytes, *v.page.capacity_bytes};
    host->add_job("scan-quick", check.source_path, "folder");
  }
  Result<std::pair<catalog::ScanJob, std::vector<std::string>>, std::string> run() {
    // Done here because no JobsHost::call is involved, which would otherwise save the machine;
    // changes a test made to the inventory count from this point.
    m.save();
    CancelFlag cancel = new_cancel_flag();
    return run_quick_scan(host->app(), "scan-quick", check, cancel, host->state().catalog);
  }
};

TEST(RunQuickScan, EndToEnd) {
  QuickJob q;
  q.m.dir().write("mnt/e/photos/a.jpg", "\xff\xd8\xff\xe0 jpeg");
  q.m.dir().write("mnt/e/photos/sub/b.png", "png");
  q.m.dir().write("mnt/e/photos/notes.zzz", "skip");
  auto ran = q.run();
  ASSERT_TRUE(ran.ok()) << ran.error();
  const catalog::ScanJob& job = ran.value().first;
  EXPECT_EQ(job.status, JobStatus::Ready);
  EXPECT_EQ(job.scanned_entries, 5u);  // the folder, sub, three files
  // b.png is listed although it holds no PNG signature: for a readable name the extension is
  // enough. notes.zzz is counted as an entry only.
  EXPECT_EQ(job.item_count, 2u);
  EXPECT_EQ(job.warning_count, 0u);
  EXPECT_GT(job.bytes_examined, 0u);
  EXPECT_TRUE(ran.value().second.empty());
  std::vector<json::Value> events = progress_events(*q.host);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().find("jobId")->as_string(), "scan-quick");
  EXPECT_EQ(number(*events.back().find("progress"), "discoveredItems"), 2u);
}

TEST(RunQuickScan, StoresTheNativeBytesOfAPathThatIsNotUtf8) {
  QuickJob q("\xe9t\xe9");  // Latin-1 "été"
  std::string native = q.m.dir().write("mnt/e/\xe9t\xe9/IMG_1.jpg", "\xff\xd8\xff\xe0 the right file");
  // A decoy at the path that results when each invalid byte is replaced by U+FFFD. Had the scan
  // stored the repaired text, the read at the end would find this file and not fail for lack of
  // one.
  q.m.dir().write("mnt/e/\xef\xbf\xbdt\xef\xbf\xbd/IMG_1.jpg", "\xff\xd8\xff\xe0 another file at the repaired path");
  auto ran = q.run();
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_EQ(ran.value().first.item_count, 1u);
  auto conn = q.host->state().catalog->lock();
  auto page = catalog::list_results_page(**conn, "scan-quick", ResultFilter{.include_existing_files = true}, 0, 10);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value().results.size(), 1u);
  const std::string& stored = page.value().results[0].item.source_path;
  // Compares the raw bytes of the path, with no conversion to text in between.
  EXPECT_EQ(stored, platform::Env::real().canonical_path(native).value());
  EXPECT_EQ(holven::testing::read_file(stored), "\xff\xd8\xff\xe0 the right file");
}

TEST(RunQuickScan, AVolumeChangedDuringTheWalkFailsTheScanAndKeepsItsResults) {
  QuickJob q;
  q.m.dir().write("mnt/e/photos/a.jpg", "\xff\xd8\xff\xe0 jpeg");
  // `check` was filled in the constructor and keeps the old volume id, so the scan starts with a
  // mismatch. The item stored below shows that the walk is done and saved before the scan is
  // failed for it.
  q.m.inventory.volumes.back().volume_uuid = "\\\\?\\Volume{99999999-0000-4000-8000-000000000045}\\";
  auto ran = q.run();
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(),
            "The source changed identity or the selected logical volume was replaced since this scan. Reconnect the "
            "original volume or start a new scan");
  auto job = q.host->job("scan-quick");
  // run_quick_scan returns the error without closing the job: the row stays as add_job left it,
  // with its result.
  EXPECT_EQ(job->status, JobStatus::Scanning);
  EXPECT_EQ(job->item_count, 1u);
}

}  // namespace
}  // namespace holven::jobs::testing
