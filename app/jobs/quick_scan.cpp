/*
 * Walks a folder depth first with an explicit stack of open directories, classifies its files and
 * passes the candidates in batches to a writer thread that puts them in the catalog.
 * run_quick_scan drives it: scan_folder_loop does the walk, BatchWriter takes each full batch and
 * calls flush_scan_batch, and once the writer has stopped, the walk's count is compared with the
 * catalog and the job's last status is stored. Walker and writer share only BatchWriter's slot,
 * failure and stop mark, guarded by one mutex, so the writer must be finished before the walk's
 * result is used.
 */
#include "app/jobs/quick_scan.h"

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "app/catalog/catalog_open.h"
#include "app/catalog/results.h"
#include "app/jobs/catalog_lock.h"
#include "app/jobs/scan_jobs.h"
#include "app/records/events.h"
#include "app/storage/storage_error.h"
#include "platform/planned_path.h"
#include "platform/thread_name.h"
#include "src/core/saturating.h"
#include "src/json/utf8.h"
#include "src/scan/candidate_classification.h"
#include "src/scan/scan_warnings.h"

namespace holven::jobs {
namespace {

// Joins without doubling the slash: "/" and "a" give "/a", "/x" and "a" give "/x/a".
std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Stores the walker's batches on a thread of its own, one at a time, in the
// order handed over.
//
//   idle --hand--> writing --stored--> idle
//                          --failed--> failed (every later hand returns the error)
class BatchWriter {
 public:
  explicit BatchWriter(ScanResultSink sink) : sink_(std::move(sink)), thread_([this] { run(); }) {}
  // Joins on early returns and exceptions too, since destroying a std::thread that is still
  // joinable ends the process.
  ~BatchWriter() { stop(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Waits until the previous batch is stored, then hands `batch` over; the
  // previous batch's failure instead, in which case `batch` is not stored.
  Result<void, std::string> hand(std::vector<RecoveryItem>&& batch) {
    std::unique_lock lock(mutex_);
    // The slot stays engaged until the previous batch is stored, so this wait limits the batches
    // in memory and slows the walk to the speed of the catalog.
    changed_.wait(lock, [&] { return !pending_.has_value(); });
    if (failure_) return Err(*failure_);
    pending_ = std::move(batch);
    changed_.notify_all();
    return {};
  }

  // Waits until every batch handed over is stored and stops the thread; the
  // first failure.
  Result<void, std::string> finish() {
    // failure_ can be read without the mutex here because stop() has joined the writer. A failure
    // in the last batch shows up only at this point, as no later hand() follows it.
    stop();
    if (failure_) return Err(*failure_);
    return {};
  }

 private:
  void run() {
    platform::name_current_thread("quick-scan-db");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
      // Reached with an empty slot only when stopping; a batch still pending at stop() is stored
      // first and the loop comes round again.
      if (!pending_.has_value()) return;
      // Takes the items but leaves the optional engaged with a moved-from vector, which keeps
      // hand() waiting while the mutex is released for the catalog work.
      std::vector<RecoveryItem> batch = std::move(*pending_);
      lock.unlock();
      auto stored = flush_scan_batch(sink_, batch);
      // Destroys the stored items before hand() is let go, so they are gone by the time the walker
      // fills another batch.
      batch.clear();
      lock.lock();
      // Recorded under the same lock that empties the slot, so hand() cannot see the slot free
      // without also seeing the failure.
      if (!stored.ok() && !failure_) failure_ = std::move(stored).error();
      pending_.reset();
      changed_.notify_all();
    }
  }

  // May run twice, from finish() and then from the destructor; the second call finds the thread no
  // longer joinable. The mutex is released before the join, since run() needs it to store a
  // pending batch and leave.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  ScanResultSink sink_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<RecoveryItem>> pending_;
  std::optional<std::string> failure_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest exists
};

// Parent index of the chosen folder's own step: the largest size_t, which no stack index reaches.
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// One open directory of the walk and the entries of it not yet visited.
struct Frame {
  // Kept while the frame is on the stack, since the entries are looked up, opened and classified
  // relative to it.
  platform::Fd dir;
  std::string path;
  std::size_t depth = 0;
  std::vector<platform::DirEntry> entries;
  // Index of the entry to visit next; equal to entries.size() once the directory is used up and
  // the frame can be popped.
  std::size_t next = 0;
};

std::string walk_error_text(const std::string& path, const platform::IoError& error) {
  return path + ": " + platform::os_error_text(error);
}

platform::OpenOptions directory_options() {
  platform::OpenOptions o;
  o.directory = true;
  return o;
}

// The result of the emit is dropped, so a lost progress event does not end the scan.
void emit_progress(const ScanProgressTarget& target, records::ScanProgress progress) {
  (void)shell::emit_ui_event(target.app, records::ScanProgressEvent{target.job_id, std::move(progress)});
}

}  // namespace

// Called by the writer thread for each batch; of a failure only the error goes on to BatchWriter,
// which then refuses later batches.
Result<void, std::string> flush_scan_batch(const ScanResultSink& sink, const std::vector<RecoveryItem>& batch) {
  auto stored = with_catalog(
      sink.catalog, [&](catalog::Connection& conn) { return catalog::insert_results(conn, sink.job_id, batch); });
  if (!stored.ok()) return Err(std::move(stored).error());
  return {};
}

// Runs on the caller's thread and blocks until the writer has ended. `cancel` must not be null, as
// it is read before each entry. A missing directory, a zero limit or a batch size outside 1 to
// kQuickScanBatchSize is refused before the writer thread exists.
Result<FolderScanOutcome, std::string> scan_folder_loop(platform::Env& env, const std::string& folder,
                                                        const ScanLimits& limits, const CancelFlag& cancel,
                                                        std::size_t batch_size, const ScanProgressTarget& progress,
                                                        const ScanResultSink& sink, std::size_t warning_cap) {
  // Links followed here: the chosen folder itself may be reached through one.
  auto root = env.canonical_path(folder);
  bool directory = false;
  if (root.ok()) {
    auto info = env.stat_no_follow(root.value());
    directory = info.ok() && info.value().is_directory();
  }
  // A path that does not resolve, cannot be examined or is no directory gives the same message;
  // past this line root.value() is valid.
  if (!directory) return Err(std::string("scan source must be a directory"));
  if (limits.max_entries == 0 || limits.max_depth == 0) return Err(std::string("scan limits must be greater than zero"));
  if (batch_size == 0 || batch_size > kQuickScanBatchSize) {
    return Err("scan batch size must be between 1 and " + std::to_string(kQuickScanBatchSize));
  }

  FolderScanOutcome out;
  out.root = root.value();
  scan::ScanWarnings warnings;
  auto warn = [&](std::string text) { warnings.push(warning_cap, std::move(text)); };
  std::vector<RecoveryItem> batch;
  batch.reserve(batch_size);
  BatchWriter writer(sink);
  std::optional<std::string> failure;

  // The walk yields the folder itself first, then depth first each entry
  // before its contents.
  std::vector<Frame> stack;
  struct Step {
    std::string path;
    std::size_t depth = 0;
    platform::FileType type = platform::FileType::Other;
    bool mount_root = false;
    std::size_t parent = kNoParent;  // index of the listing frame
    std::string name;
  };
  // The folder goes through the loop as an ordinary step at depth 0, so it counts as one scanned
  // entry and against the entry limit.
  std::optional<Step> step = Step{out.root, 0, platform::FileType::Directory, false, kNoParent, {}};
  auto root_dir = env.open(out.root, directory_options());

  for (;;) {
    if (!step.has_value()) {
      // Next entry of the deepest open directory.
      while (!stack.empty() && stack.back().next == stack.back().entries.size()) stack.pop_back();
      if (stack.empty()) break;
      Frame& top = stack.back();
      const platform::DirEntry& entry = top.entries[top.next++];
      // Keeps an index, not a pointer, because a push_back on the stack may move its frames. The
      // index stays valid for the whole step, as frames are popped only when the following step is
      // chosen.
      step = Step{child_path(top.path, entry.name), top.depth + 1, entry.type, false, stack.size() - 1, entry.name};
    }
    // Tested after a step was found: a cancel that arrives once the last entry has been handled
    // leaves the walk complete, not cancelled.
    if (cancel->load()) {
      out.cancelled = true;
      break;
    }
    // With max_entries 3, the folder and two entries are handled and a fourth step brings the
    // warning; a tree of exactly three ends above without one.
    if (out.scanned_entries == limits.max_entries) {
      warn("Scan stopped at the configured " + std::to_string(limits.max_entries) + " entry safety limit");
      break;
    }
    Step current = std::move(*step);
    step.reset();
    // The entry's own facts where the listing leaves them open (an unknown
    // type) or they decide whether to descend (a directory that may be the
    // root of another mount).
    if (current.parent != kNoParent &&
        (current.type == platform::FileType::Directory || current.type == platform::FileType::Other)) {
      auto facts = env.entry_facts_at(stack[current.parent].dir, current.name);
      // This skip comes before the count, so the entry is not in scanned_entries, unlike a
      // directory that fails to open or list further down.
      if (!facts.ok()) {
        warn("Skipped an inaccessible entry: " + walk_error_text(current.path, facts.error()));
        continue;
      }
      current.type = facts.value().type;
      current.mount_root = facts.value().mount_root;
    }

    out.scanned_entries = saturating_add(out.scanned_entries, 1);
    // Events go out at 128, 256 and so on; discovered_items does not yet include the current
    // entry.
    if (out.scanned_entries % kProgressEveryEntries == 0) {
      emit_progress(progress, records::ScanProgress{"Scanning files", out.scanned_entries, out.discovered_items,
                                                    json::to_valid_utf8(current.path), std::nullopt,
                                                    out.bytes_examined, std::nullopt, std::nullopt});
    }

    // With max_depth 1, the folder at depth 0 is listed, its files are classified, and its
    // subdirectories at depth 1 are counted but not opened.
    if (current.type == platform::FileType::Directory) {
      // Another mount's root is counted like a link: never entered.
      if (current.mount_root || current.depth >= limits.max_depth) continue;
      // root_dir is moved from just once, as only the first step has kNoParent.
      auto dir = current.parent == kNoParent ? std::move(root_dir)
                                             : env.open_at(stack[current.parent].dir, current.name, directory_options());
      if (!dir.ok()) {
        warn("Skipped an inaccessible entry: " + walk_error_text(current.path, dir.error()));
        continue;
      }
      auto listed = env.list_open_directory(dir.value());
      if (!listed.ok()) {
        warn("Skipped an inaccessible entry: " + walk_error_text(current.path, listed.error()));
        continue;
      }
      stack.push_back(Frame{std::move(dir).value(), current.path, current.depth, std::move(listed).value(), 0});
      continue;
    }
    if (current.type == platform::FileType::Symlink) continue;

    // Through the held directory: the path may be longer than the system
    // takes in one call.
    auto classified = scan::classify_candidate_file(
        env, scan::CandidateFile{current.path, current.parent == kNoParent ? nullptr : &stack[current.parent].dir},
        out.root);
    if (!classified.ok()) {
      const platform::IoError& e = classified.error();
      if (e.os_code == EACCES || e.os_code == EPERM) {
        warn("Permission denied: " + json::to_valid_utf8(current.path));
      } else {
        warn("Could not inspect " + json::to_valid_utf8(current.path) + ": " + platform::os_error_text(e));
      }
      continue;
    }
    // No candidate: the file stays counted as scanned but adds nothing to bytes_examined.
    if (!classified.value().has_value()) continue;
    scan::ClassifiedFile& found = *classified.value();
    out.bytes_examined = saturating_add(out.bytes_examined, found.inspected_bytes);
    out.discovered_items = saturating_add(out.discovered_items, 1);
    batch.push_back(std::move(found.recovery_item));
    if (batch.size() == batch_size) {
      auto handed = writer.hand(std::move(batch));
      // Gives the moved-from vector a known empty state before it is filled again.
      batch = {};
      batch.reserve(batch_size);
      if (!handed.ok()) {
        failure = std::move(handed).error();
        break;
      }
    }
  }
  stack.clear();

  // The last, partly filled batch is handed over after a cancel or the entry limit as well; after
  // a failure it is dropped.
  if (!failure && !batch.empty()) {
    if (auto handed = writer.hand(std::move(batch)); !handed.ok()) failure = std::move(handed).error();
  }
  if (auto finished = writer.finish(); !finished.ok() && !failure) failure = std::move(finished).error();
  if (failure) return Err(std::move(*failure));

  warnings.finish(warning_cap);
  out.warnings = std::move(warnings.texts);
  out.warning_total = warnings.total_pushed;
  // A walk ended by the entry limit also reports "Scan complete", since only the cancel flag sets
  // `cancelled`. The error return above sends no closing event.
  emit_progress(progress, records::ScanProgress{out.cancelled ? "Scan cancelled" : "Scan complete", out.scanned_entries,
                                                out.discovered_items, std::nullopt, std::uint8_t{100},
                                                out.bytes_examined, std::nullopt, std::uint64_t{0}});
  return out;
}

Result<std::pair<catalog::ScanJob, std::vector<std::string>>, std::string> run_quick_scan(
    const shell::ApplicationHandle& app, const std::string& job_id, const ScannedSourceCheck& source,
    const CancelFlag& cancel, const shell::CatalogHandle& catalog) {
  // An error from the walk or the source check returns before the block below, so the job's status
  // is not changed here.
  HOLVEN_TRY_ASSIGN(FolderScanOutcome walked,
                    scan_folder_loop(app.env(), source.source_path, ScanLimits{}, cancel, kQuickScanBatchSize,
                                     ScanProgressTarget{app, job_id}, ScanResultSink{catalog, job_id},
                                     kQuickScanWarningCap));
  if (!walked.cancelled) HOLVEN_TRY(check_scanned_source(shell::storage_access(app), source));
  HOLVEN_TRY_ASSIGN(catalog::ScanJob job,
                    with_catalog(catalog, [&](catalog::Connection& conn) -> Result<catalog::ScanJob, std::string> {
                      auto text = [](const catalog::CatalogError& e) { return e.text(); };
                      // Set before the count check, so a mismatch leaves the job at indexing and
                      // never at ready.
                      if (auto r = catalog::update_job_status(conn, job_id, JobStatus::Indexing, std::nullopt); !r.ok()) {
                        return Err(text(r.error()));
                      }
                      if (auto r = catalog::update_job_progress(conn, job_id, walked.scanned_entries,
                                                                walked.bytes_examined, walked.warning_total);
                          !r.ok()) {
                        return Err(text(r.error()));
                      }
                      auto indexed = catalog::get_job(conn, job_id);
                      if (!indexed.ok()) return Err(text(indexed.error()));
                      if (!indexed.value()) return Err(std::string(kJobDisappeared));
                      // Catches results the catalog merged or lacks: 5 discovered but 4 stored
                      // ends in this error. Cancelled walks are held to it too, as their last
                      // batch is also stored.
                      if (indexed.value()->item_count != walked.discovered_items) {
                        return Err("Directory scan discovered " + std::to_string(walked.discovered_items) +
                                   " items, but the catalog contains " +
                                   std::to_string(indexed.value()->item_count) + " unique items");
                      }
                      JobStatus last = walked.cancelled ? JobStatus::Cancelled : JobStatus::Ready;
                      // Synced with every result before it, before the scan
                      // is said to be complete.
                      if (auto r = catalog::durably(
                              conn, [&] { return catalog::update_job_status(conn, job_id, last, std::nullopt); });
                          !r.ok()) {
                        return Err(text(r.error()));
                      }
                      // Read again because the copy above was taken before the last status was
                      // written, and the caller gets the job as stored.
                      auto final_job = catalog::get_job(conn, job_id);
                      if (!final_job.ok()) return Err(text(final_job.error()));
                      if (!final_job.value()) return Err(std::string(kJobDisappeared));
                      return std::move(*final_job.value());
                    }));
  return std::pair{std::move(job), std::move(walked.warnings)};
}

}  // namespace holven::jobs
