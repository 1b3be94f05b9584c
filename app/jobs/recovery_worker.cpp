#include "app/jobs/recovery_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/recovery_queue.h"
#include "src/core/saturating.h"
#include "src/json/utf8.h"
#include "src/recover/prepared_destination.h"
#include "src/recover/staged_copy.h"

namespace holven::jobs {
namespace {

using catalog::RecoveryOutcome;
using platform::Env;
using recover::PreparedDestination;
using recover::StagedCopy;

// The running sums behind recovery_step_times().
struct StepClock {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> copy_ns{0};
  std::atomic<std::uint64_t> rename_ns{0};
  std::atomic<std::uint64_t> flush_ns{0};
  std::atomic<std::uint64_t> catalog_ns{0};
  std::atomic<std::uint64_t> backlog_wait_ns{0};
  std::atomic<std::uint64_t> claim_wait_ns{0};
  std::atomic<std::uint64_t> flusher_idle_ns{0};
};
StepClock step_clock;

// Adds the time from its construction to its end to one of the sums.
class Timed {
 public:
  explicit Timed(std::atomic<std::uint64_t>& sum) : sum_(sum), start_(std::chrono::steady_clock::now()) {}
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;
  ~Timed() {
    auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    sum_.fetch_add(static_cast<std::uint64_t>(spent.count()), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t>& sum_;
  std::chrono::steady_clock::time_point start_;
};

// Sets `closing` under `mutex`, wakes the thread that waits on `wake` for it
// and waits for that thread to end; nothing for a thread never started.
void close_and_join(std::thread& thread, std::mutex& mutex, bool& closing, std::condition_variable& wake) {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  wake.notify_all();
  thread.join();
}

// A thread of the run's own that runs the steps handed to it one after
// another, each answered through its future: a step run beside another costs
// a hand-off to a thread already waiting, not a thread start. stop() runs
// what is still queued, then ends the thread; a step handed over after it
// never runs.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { stop(); }

  // Throws std::system_error where no thread can be started.
  void start() { thread_ = std::thread([this] { loop(); }); }

  void stop() { close_and_join(thread_, mutex_, closing_, wake_); }

  template <typename Task>
  auto run(Task&& task) -> std::future<decltype(task())> {
    using Value = decltype(task());
    auto step = std::make_shared<std::packaged_task<Value()>>(std::forward<Task>(task));
    std::future<Value> answer = step->get_future();
    {
      std::lock_guard lock(mutex_);
      steps_.push_back([step] { (*step)(); });
    }
    wake_.notify_one();
    return answer;
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !steps_.empty() || closing_; });
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> steps_;
  bool closing_ = false;
  std::thread thread_;
};

// One claimed result after its item step: a copy waiting to be published,
// or an outcome already known (a failed copy).
struct BatchEntry {
  std::variant<StagedCopy, RecoveryOutcome> value;
  std::uint64_t started = 0;  // the copy's number, counted from 1 as copies start
};

class Run {
 public:
  explicit Run(const RecoveryWorkerContext& context)
      : c_(context), env_(*context.access.env), processed_(context.settled), recovered_(context.settled) {}
  ~Run() { discard_all(); }

  Result<records::RecoveryRunResult, std::string> run() {
    if (auto started = start(); !started.ok()) return Err(std::move(started).error());
    std::optional<std::string> ending = batch_loop();
    return finish(std::move(ending));
  }

 private:
  bool cancelled() const { return c_.cancel->load(std::memory_order_relaxed); }
  bool deep() const { return c_.output.has_value(); }
  std::uint64_t now() { return env_.steady_ms(); }

  // --- Start ---
  Result<void, std::string> start() {
    start_ms_ = now();
    if (c_.check_source) HOLVEN_TRY(c_.check_source());
    if (deep()) HOLVEN_TRY(storage::verify_recovery_destination(c_.access, *c_.output, std::nullopt));
    HOLVEN_TRY(storage::verify_recovery_destination(c_.access, c_.destination, c_.source_media));
    HOLVEN_TRY(measure_space(0));
    verify_deadline_ = now() + kRecheckIntervalMs;
    auto prepared = recover::prepare_recovery_destination(env_, c_.destination_path, c_.scanned_source_root);
    if (!prepared.ok()) return Err(prepared.error().message);
    destination_ = std::move(prepared).value();
    // Each copy names the file system that holds it by its UUID: the same
    // volume mounted again under another device number still holds it.
    destination_->volume_uuid = c_.destination.volume_uuid;
    HOLVEN_TRY(check_held_destination());
    auto locked = recover::lock_recovery_destination(env_, *destination_);
    if (!locked.ok()) return Err(locked.error().message);
    if (!recover::ask_no_replace_way(env_, *destination_).ok()) return Err(std::string(kNoFreeNaming));
    recover::ask_case_folding(env_, *destination_);
    token_ = c_.job_id + ":" + std::to_string(env_.process_id());
    return {};
  }

  // The directory now held must be the one that was bound, by path and by
  // the identity of the open descriptor itself.
  Result<void, std::string> check_held_destination() {
    if (!storage::same_path(destination_->root, c_.destination_path)) return Err(std::string(kNotVerifiedAfterOpening));
    auto info = env_.stat(destination_->directory);
    if (!info.ok()) return Err(std::string(kNotVerifiedAfterOpening));
    platform::FileIdentity held = info.value().identity();
    if (held.device != c_.destination.directory.volume_serial ||
        held.file_index != c_.destination.directory.file_index) {
      return Err(std::string(kNotVerifiedAfterOpening));
    }
    return {};
  }

  // Free space measured for `size` more bytes, beside what the copies in
  // flight hold: the budget and its deadline anew. REQUIRES: copy_mutex_
  // held, or no copier started.
  Result<void, std::string> measure_space(std::uint64_t size) {
    HOLVEN_TRY_ASSIGN(std::uint64_t free,
                      storage::ensure_destination_free_space(env_, c_.destination_path, saturating_add(size, held_)));
    if (free < storage::kDestinationSafetyReserve) return Err(std::string(kBelowSafetyReserve));
    std::uint64_t room = free - storage::kDestinationSafetyReserve;
    budget_ = room > held_ ? room - held_ : 0;
    space_deadline_ = now() + kRecheckIntervalMs;
    return {};
  }

  // --- Copiers ---
  std::optional<std::string> batch_loop() {
    if (!start_flusher()) return std::string(kNoThreadForRecovery);
    std::optional<std::string> ending = copy_loop();
    stop_second_copier();
    rethrow_from_second_copier();
    stop_flusher();
    if (flush_failure_) {
      keep_claims_ = true;  // the failed group was not recorded: its claims stay for the next run
      return flush_failure_;
    }
    if (!ending) ending = space_stop();
    return ending;
  }

  // Copies batch after batch. The batches after this one are claimed on a
  // helper while it is copied, kClaimsAhead of them, so that the copiers
  // find the next one claimed although the helper also commits the groups'
  // plans and the recorder holds the catalog; claims a stopped run has not
  // copied are released by finish() like the rest of its batch.
  std::optional<std::string> copy_loop() {
    std::deque<std::future<Result<catalog::RecoveryClaimBatch, std::string>>> ahead;
    auto claimed = claim();
    for (;;) {
      if (cancelled() || flusher_failed()) return std::nullopt;
      if (auto verified = reverify(); !verified.ok()) return std::move(verified).error();
      if (!claimed.ok()) return std::move(claimed).error();
      catalog::RecoveryClaimBatch batch = std::move(claimed).value();
      if (batch.entries.empty()) return std::nullopt;
      if (!batch.has_more_pending) ahead.clear();  // a claim made ahead finds nothing left
      while (batch.has_more_pending && ahead.size() < kClaimsAhead) {
        ahead.push_back(catalog_helper_.run([this] { return claim(); }));
      }
      if (std::optional<std::string> ending = copy_batch(batch.entries)) return ending;
      if (!may_copy() || ahead.empty()) return std::nullopt;
      {
        Timed timed(step_clock.claim_wait_ns);
        claimed = ahead.front().get();
      }
      ahead.pop_front();
    }
  }

  Result<void, std::string> reverify() {
    if (now() < verify_deadline_) {
      if (deep()) HOLVEN_TRY(storage::verify_destination_directory(env_, *c_.output));
      return storage::verify_destination_directory(env_, c_.destination);
    }
    if (c_.check_source) HOLVEN_TRY(c_.check_source());
    if (deep()) HOLVEN_TRY(storage::verify_recovery_destination(c_.access, *c_.output, std::nullopt));
    HOLVEN_TRY(storage::verify_recovery_destination(c_.access, c_.destination, c_.source_media));
    verify_deadline_ = now() + kRecheckIntervalMs;
    return {};
  }

  Result<catalog::RecoveryClaimBatch, std::string> claim() {
    auto guard = c_.catalog->lock();
    if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
    Timed timed(step_clock.catalog_ns);
    auto batch = catalog::claim_recovery_batch(**guard, c_.job_id, token_, kRecoveryClaimBatch);
    if (!batch.ok()) return Err(batch.error().text());
    return std::move(batch).value();
  }

  // Two copiers where the destination is written through the kernel's page
  // cache; one on FUSE, whose one daemon serves every copy in turn.
  std::size_t copiers() const { return destination_->flush_each_file ? 1 : std::max<std::size_t>(c_.copiers, 1); }

  // Whether a copier takes another result: not after a cancel, a failure of
  // the flusher, a stop for space, an item that ended the run or a copy the
  // cancel flag stopped.
  bool may_copy() { return !cancelled() && !copying_stopped_.load() && !flusher_failed() && !space_stop(); }

  // Copies one claimed batch: the run's own thread takes its results in
  // order, the second copier the small ones among them as it comes to them.
  // Returns once neither copies any of it; a message when an item ended the
  // run. What either copier threw stops both and is thrown here, once the
  // second copier has let go of the batch, as a copy on one thread throws.
  std::optional<std::string> copy_batch(const std::vector<catalog::ResultPageEntry>& entries) {
    {
      std::lock_guard lock(copy_mutex_);
      offered_ = &entries;
      next_entry_ = 0;
    }
    copy_changed_.notify_all();
    std::exception_ptr thrown;
    try {
      while (std::optional<Taken> taken = take(false)) copy_taken(std::move(*taken));
    } catch (...) {
      thrown = std::current_exception();
      copying_stopped_ = true;
    }
    {
      std::unique_lock lock(copy_mutex_);
      offered_ = nullptr;
      copy_changed_.wait(lock, [&] { return !second_copying_; });
    }
    if (thrown) std::rethrow_exception(thrown);
    rethrow_from_second_copier();
    std::lock_guard lock(copy_mutex_);
    return copy_ending_;
  }

  // The second copier: the small results of each batch, as the run's own
  // thread offers them, until the run stops it. What a copy throws stops
  // the copiers and is kept for the run's own thread to throw.
  void second_copier_loop() {
    for (;;) {
      try {
        std::optional<Taken> taken = take(true);
        if (!taken) return;
        copy_taken(std::move(*taken));
      } catch (...) {
        std::lock_guard lock(copy_mutex_);
        if (!second_thrown_) second_thrown_ = std::current_exception();
        copying_stopped_ = true;
      }
      {
        std::lock_guard lock(copy_mutex_);
        second_copying_ = false;
      }
      copy_changed_.notify_all();
    }
  }

  void rethrow_from_second_copier() {
    std::exception_ptr thrown;
    {
      std::lock_guard lock(copy_mutex_);
      thrown = std::exchange(second_thrown_, nullptr);
    }
    if (thrown) std::rethrow_exception(thrown);
  }

  // The second copier copies only what stays in the page cache until its
  // group's flush; a large file is written back while it is copied, one at
  // a time, by the run's own thread.
  static bool small(const RecoveryItem& item) { return item.size < recover::kWritebackWindowBytes; }

  // A claimed result a copier has taken: where its copy reads from and the
  // name reserved for it. Its size is held in the budget.
  struct Taken {
    const catalog::ResultPageEntry* entry;
    std::string source;
    Result<recover::ReservedName, platform::IoError> name;
  };

  // The next result of the batch in claim order, its space held and its name
  // reserved, so names go in the order the results were claimed whichever
  // copier copies them. None for the run's own thread once the batch is done
  // or copying stops; the second copier waits instead while the next result
  // is large (the run's own thread takes that one) or nothing is offered,
  // and has none once it is stopped.
  std::optional<Taken> take(bool second) {
    std::unique_lock lock(copy_mutex_);
    for (;;) {
      if (second && second_closing_) return std::nullopt;
      bool open = offered_ != nullptr && next_entry_ < offered_->size() && may_copy();
      if (!second && !open) return std::nullopt;
      if (open && (!second || small((*offered_)[next_entry_].item))) break;
      copy_changed_.wait(lock);
    }
    const catalog::ResultPageEntry& entry = (*offered_)[next_entry_++];
    copy_changed_.notify_all();  // the second copier may wait for a large result to be taken
    const RecoveryItem& item = entry.item;
    if (now() >= space_deadline_ || item.size > budget_) {
      if (auto measured = measure_space(item.size); !measured.ok()) {
        end_copying(std::move(measured).error());
        return std::nullopt;
      }
    }
    std::string source = item.source_path;
    if (deep()) {
      auto resolved = c_.resolve_carved(item.source_path);
      if (!resolved.ok()) {
        end_copying(std::move(resolved).error());
        return std::nullopt;
      }
      source = std::move(resolved).value();
    }
    budget_ -= item.size;
    held_ += item.size;
    if (second) second_copying_ = true;
    auto name = recover::reserve_copy_name(*destination_, source);
    return Taken{&entry, std::move(source), std::move(name)};
  }

  // Stops both copiers with the message that ends the run (the first one
  // given). REQUIRES: copy_mutex_ held.
  void end_copying(std::string message) {
    if (!copy_ending_) copy_ending_ = std::move(message);
    copying_stopped_ = true;
  }

  // The space a copy held, given back once it is known what it wrote:
  // whether that fitted the budget it was measured against.
  bool settle_space(std::uint64_t held, std::optional<std::uint64_t> written) {
    std::lock_guard lock(copy_mutex_);
    held_ -= held;
    std::uint64_t room = saturating_add(budget_, held);
    if (written && *written > room) return false;
    budget_ = room - written.value_or(0);
    return true;
  }

  // One result a copier took. The destination itself is checked by the
  // flusher before each group, not per item: every copy goes through the
  // held descriptor, and none is named before that check.
  void copy_taken(Taken taken) {
    const RecoveryItem& item = taken.entry->item;
    const std::uint64_t started = copies_started_.fetch_add(1) + 1;
    auto staged = [&]() -> Result<StagedCopy, platform::IoError> {
      if (!taken.name.ok()) return Err(std::move(taken.name).error());
      Timed timed(step_clock.copy_ns);
      return recover::stage_copy(env_, *destination_, item, taken.source, std::move(taken.name).value(),
                                 c_.cancel.get());
    }();
    if (!staged.ok()) {
      settle_space(item.size, std::nullopt);
      if (staged.error().kind == platform::IoErrorKind::Interrupted) {
        copying_stopped_ = true;
        return;
      }
      // Out of space (ENOSPC, EDQUOT) between two checks, another program
      // perhaps filling the disk: the space is measured at once, and a
      // destination that no longer holds this file above its reserve ends
      // the run with the low-space message. This result and the rest stay
      // pending for a run with room, instead of each failing in turn.
      if (staged.error().kind == platform::IoErrorKind::StorageFull) {
        std::lock_guard lock(copy_mutex_);
        if (auto measured = measure_space(item.size); !measured.ok()) {
          end_copying(std::move(measured).error());
          return;
        }
      }
      if (!hand_over({RecoveryOutcome{catalog::FailedOutcome{item.id, staged.error().message}}, started}, 0)) return;
      count_processed(item, true);
      return;
    }
    std::uint64_t n = staged.value().bytes_written;
    bool within_budget = settle_space(item.size, n);
    if (deep()) {
      if (auto same = storage::verify_destination_directory(env_, *c_.output); !same.ok()) {
        // The copy just made is not recorded, so it must not stay either.
        recover::discard_staged(env_, *destination_, std::move(staged).value());
        std::lock_guard lock(copy_mutex_);
        end_copying(std::move(same).error());
        return;
      }
    }
    // Where syncfs makes the bytes durable the temporary need not stay open.
    if (!destination_->flush_each_file) staged.value().file.reset();
    if (!hand_over({std::move(staged).value(), started}, n)) return;
    count_processed(item, within_budget);
    if (!within_budget) {
      std::lock_guard lock(copy_mutex_);
      end_copying(std::string(kBudgetExceeded));
    }
  }

  // One more result processed, reported when it is due (`due`: unless its
  // copy ends the run).
  void count_processed(const RecoveryItem& item, bool due) {
    std::lock_guard lock(progress_mutex_);
    processed_ = saturating_add(processed_, 1);
    if (due) report(item);
  }

  // REQUIRES: progress_mutex_ held.
  void report(const RecoveryItem& item) {
    std::uint64_t t = now();
    if (processed_ != c_.total && last_progress_ && t - *last_progress_ < kProgressSpacingMs) return;
    std::uint64_t written = 0;
    {
      std::lock_guard lock(mutex_);
      written = bytes_written_;
    }
    if (c_.emit) {
      c_.emit(records::RecoveryProgressEvent{c_.job_id, processed_, c_.total, written, c_.total_bytes, item.id,
                                             item.display_name});
    }
    last_progress_ = t;
  }

  // Adds one item's step to the backlog, waiting while the backlog is full.
  // False when the flusher has failed: the entry is discarded, and the copier
  // stops.
  bool hand_over(BatchEntry entry, std::uint64_t bytes) {
    std::size_t max_files = destination_->flush_each_file ? kMaxStagedOpenFiles : kMaxStagedFiles;
    std::unique_lock lock(mutex_);
    auto room = [&] {
      return flush_failure_ || staged_.empty() || (staged_.size() < max_files && staged_bytes_ < kMaxStagedBytes);
    };
    if (!room()) {
      Timed timed(step_clock.backlog_wait_ns);
      changed_.wait(lock, room);
    }
    if (flush_failure_) {
      lock.unlock();
      discard(entry);
      return false;
    }
    if (std::holds_alternative<RecoveryOutcome>(entry.value)) failed_ = saturating_add(failed_, 1);
    bytes_written_ = saturating_add(bytes_written_, bytes);
    staged_bytes_ = saturating_add(staged_bytes_, bytes);
    staged_.push_back(std::move(entry));
    // The flusher waits for a first entry, then for a full group or its
    // gathering time: a wake for every file between would only cost both
    // threads a switch.
    if (staged_.size() == 1 || group_full()) changed_.notify_all();
    return true;
  }

  // Whether the backlog makes a group without waiting longer. REQUIRES: mutex_ held.
  bool group_full() const { return staged_.size() >= kGatherFiles || staged_bytes_ >= kGatherBytes; }

  // The whole backlog, which is left empty. REQUIRES: mutex_ held.
  std::vector<BatchEntry> take_backlog() {
    std::vector<BatchEntry> taken = std::move(staged_);
    staged_.clear();
    staged_bytes_ = 0;
    return taken;
  }

  bool flusher_failed() {
    std::lock_guard lock(mutex_);
    return flush_failure_.has_value();
  }

  // What one group changes in the run's counters once it is recorded.
  struct Tally {
    std::uint64_t recovered = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes_lost = 0;  // of copies that failed their flush or name
  };

  // A group whose copies are named, their names not yet known durable, with
  // the outcomes of its failures; recorded all together.
  struct Named {
    std::vector<recover::PublishedCopy> copies;
    std::vector<RecoveryOutcome> outcomes;
    Tally tally;
  };

  // A group whose copies are flushed (or failed their flush), not yet named.
  struct Durable {
    std::vector<StagedCopy> copies;
    std::vector<std::uint64_t> started;                      // per copy, its number
    std::vector<std::optional<platform::IoError>> flushed;  // per copy, once flushed
    Named named;                                             // its failures so far; its copies once named
  };

  // A group whose names are durable (or withdrawn): its outcomes to record.
  struct Settled {
    std::vector<RecoveryOutcome> outcomes;
    Tally tally;
  };

  // --- Flusher ---
  // False when the system would not start a thread (EAGAIN): those
  // started are stopped again, and nothing is copied.
  bool start_flusher() {
    try {
      catalog_helper_.start();
      flush_helper_.start();
      recorder_ = std::thread([this] { record_loop(); });
      flusher_ = std::thread([this] { flush_loop(); });
      if (copiers() > 1) second_copier_ = std::thread([this] { second_copier_loop(); });
    } catch (const std::system_error&) {
      stop_flusher();
      return false;
    }
    return true;
  }

  // Ends the second copier; it copies nothing at this point (every batch
  // waits for it), and hands nothing over after it.
  void stop_second_copier() { close_and_join(second_copier_, copy_mutex_, second_closing_, copy_changed_); }

  // Lets the flusher empty the backlog, then the recorder record what the
  // flusher settled, and waits for both; then the helpers finish what was
  // handed to them (a claim made for a batch the copier never took is then
  // in, for finish() to release).
  void stop_flusher() {
    close_and_join(flusher_, mutex_, closing_, changed_);
    close_and_join(recorder_, mutex_, recorder_closing_, recordable_);
    flush_helper_.stop();
    catalog_helper_.stop();
  }

  void flush_loop() {
    for (;;) {
      std::vector<BatchEntry> group;
      {
        std::unique_lock lock(mutex_);
        auto something = [&] { return !staged_.empty() || closing_ || flush_failure_; };
        if (!something()) {
          Timed timed(step_clock.flusher_idle_ns);
          changed_.wait(lock, something);
        }
        if (staged_.empty() || flush_failure_) break;
        // A few files per group would cost a journal commit or two each: the
        // group gathers for a moment unless the backlog is already large.
        changed_.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                          [&] { return closing_ || group_full() || flush_failure_; });
        if (flush_failure_) break;
        group = take_backlog();
      }
      changed_.notify_all();
      if (auto closed = close_group(group); !closed.ok()) {
        // Copies already named are recorded (or withdrawn) before the run
        // stops; none is named after a failed check.
        if (named_) settle(std::move(*named_), false);
        named_.reset();
        fail_flusher(std::move(closed).error());
        for (BatchEntry& entry : group) discard(entry);
        break;
      }
    }
    if (!flusher_failed()) {
      if (durable_ || named_) name_what_is_durable();
      return;
    }
    // Stopped by a failure (its own or the recorder's): nothing more is
    // named. A group named and not yet settled stays planned for the next
    // run, as a kill would leave it; one flushed and not named is discarded.
    if (durable_) {
      for (StagedCopy& copy : durable_->copies) recover::discard_staged(env_, *destination_, std::move(copy));
      durable_.reset();
    }
    std::vector<BatchEntry> rest;
    {
      std::lock_guard lock(mutex_);
      rest = take_backlog();
    }
    for (BatchEntry& entry : rest) discard(entry);
  }

  // The first failure of the flusher or the recorder ends the run; later
  // ones are only its consequences.
  void fail_flusher(std::string message) {
    {
      std::lock_guard lock(mutex_);
      if (!flush_failure_) flush_failure_ = std::move(message);
    }
    changed_.notify_all();
  }

  // One group: its directories checked again, its targets planned, its
  // copies made durable. Onto a file system flushed whole (syncfs), the
  // group made durable by the flush before is named while this flush runs,
  // and the group named before that, whose names this flush made durable,
  // goes to the recorder: one journal commit a group, and the renames off
  // the flush's path. When no group waits, what is durable is named at once
  // and every name made durable by one flush of the directory. On FUSE each
  // copy is flushed by itself, then named, then the directory flushed. A
  // failed check fails the group with nothing of it published or recorded;
  // the caller discards what is left.
  Result<void, std::string> close_group(std::vector<BatchEntry>& group) {
    Result<void, std::string> same = deep() ? storage::verify_destination_directory(env_, *c_.output)
                                            : Result<void, std::string>();
    if (same.ok()) same = storage::verify_destination_directory(env_, c_.destination);
    if (!same.ok()) return same;
    // The targets are committed while the bytes are flushed; no copy is
    // named before both are done.
    auto planned = catalog_helper_.run([this, targets = planned_targets(group)] { return plan_targets(targets); });
    Durable flushing;
    for (BatchEntry& entry : group) {
      if (auto* copy = std::get_if<StagedCopy>(&entry.value)) {
        flushing.copies.push_back(std::move(*copy));
        flushing.started.push_back(entry.started);
      } else {
        flushing.named.outcomes.push_back(std::move(std::get<RecoveryOutcome>(entry.value)));
      }
    }
    group.clear();
    if (destination_->flush_each_file) {
      {
        Timed timed(step_clock.flush_ns);
        flushing.flushed = recover::flush_staged(env_, *destination_, flushing.copies);
      }
      HOLVEN_TRY(planned_or_discard(planned, flushing));
      publish_group(flushing);
      settle(std::move(flushing.named), false);
      return {};
    }
    auto synced = flush_helper_.run([this, &flushing] {
      Timed timed(step_clock.flush_ns);
      return recover::flush_staged(env_, *destination_, flushing.copies);
    });
    std::optional<Named> renamed;
    if (durable_) {
      publish_group(*durable_);
      renamed = std::move(durable_->named);
      durable_.reset();
    }
    flushing.flushed = synced.get();
    // A syncfs that succeeded wrote the names given before it started.
    bool names_written = !flushing.copies.empty() && !flushing.flushed.front();
    if (!flushing.copies.empty() && !names_written) {
      // The kernel reported its write-back error to this syncfs alone: a page
      // of a copy written meanwhile that failed with it is not reported to
      // the next one. Those copies are flushed on their own.
      suspect_through_ = copies_started_.load();
    } else {
      flush_suspects_alone(flushing);
    }
    if (named_) settle(std::move(*named_), names_written);
    named_ = std::move(renamed);
    HOLVEN_TRY(planned_or_discard(planned, flushing));
    durable_ = std::move(flushing);
    if (!next_group_waiting()) name_what_is_durable();
    return {};
  }

  // A copy started before the last failed syncfs returned is named only
  // once an fdatasync of its own has succeeded; it fails otherwise.
  void flush_suspects_alone(Durable& group) {
    Timed timed(step_clock.flush_ns);
    for (std::size_t i = 0; i < group.copies.size(); ++i) {
      if (group.started[i] > suspect_through_ || group.flushed[i]) continue;
      if (auto alone = recover::flush_staged_alone(env_, *destination_, group.copies[i]); !alone.ok()) {
        group.flushed[i] = std::move(alone).error();
      }
    }
  }

  // The group's targets committed, or its copies discarded and the failure.
  Result<void, std::string> planned_or_discard(std::future<Result<void, std::string>>& planned, Durable& group) {
    auto done = planned.get();
    if (!done.ok()) {
      for (StagedCopy& copy : group.copies) recover::discard_staged(env_, *destination_, std::move(copy));
    }
    return done;
  }

  // Names the group made durable last, then makes its names and those named
  // before durable with one flush of the directory and settles both.
  void name_what_is_durable() {
    Named group = named_ ? std::move(*named_) : Named{};
    named_.reset();
    if (durable_) {
      publish_group(*durable_);
      Named& last = durable_->named;
      std::move(last.copies.begin(), last.copies.end(), std::back_inserter(group.copies));
      std::move(last.outcomes.begin(), last.outcomes.end(), std::back_inserter(group.outcomes));
      group.tally.recovered += last.tally.recovered;
      group.tally.failed += last.tally.failed;
      group.tally.bytes_lost = saturating_add(group.tally.bytes_lost, last.tally.bytes_lost);
      durable_.reset();
    }
    settle(std::move(group), false);
  }

  bool next_group_waiting() {
    std::lock_guard lock(mutex_);
    return !staged_.empty();
  }

  // Records where each copy of the group will be named, before any of them
  // can be: a run killed between naming and recording leaves the next run
  // what it needs to find them (settle_interrupted_copies).
  std::vector<catalog::PlannedTarget> planned_targets(const std::vector<BatchEntry>& group) const {
    std::vector<catalog::PlannedTarget> targets;
    for (const BatchEntry& entry : group) {
      if (const auto* copy = std::get_if<StagedCopy>(&entry.value)) {
        targets.push_back({copy->item_id, recover::target_path(*destination_, *copy), copy->identity});
      }
    }
    return targets;
  }

  // The plans are durable before any copy they guard is named: a power cut
  // that keeps the names must keep the plans that find them again. The last
  // commit syncs the catalog's log, and with it the commits before it: one
  // flush of the log a group.
  Result<void, std::string> plan_targets(const std::vector<catalog::PlannedTarget>& targets) {
    if (targets.empty()) return {};
    auto guard = c_.catalog->lock();
    if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
    Timed timed(step_clock.catalog_ns);
    catalog::Connection& conn = **guard;
    for (std::size_t done = 0; done < targets.size(); done += catalog::kMaxRecoveryBatch) {
      std::size_t end = std::min(targets.size(), done + catalog::kMaxRecoveryBatch);
      std::vector<catalog::PlannedTarget> slice(targets.begin() + static_cast<std::ptrdiff_t>(done),
                                                targets.begin() + static_cast<std::ptrdiff_t>(end));
      auto plan = [&] { return catalog::plan_recovery_targets(conn, c_.job_id, token_, slice); };
      auto planned = end == targets.size() ? catalog::durably(conn, plan) : plan();
      if (!planned.ok()) return Err(planned.error().text());
    }
    return {};
  }

  // A copy whose name was taken meanwhile is planned again under its next
  // name before it is named there.
  Result<void, platform::IoError> plan_again(const StagedCopy& copy, const std::string& name) {
    std::string target = platform::join_path(destination_->root, name);
    auto planned = plan_targets({{copy.item_id, std::move(target), copy.identity}});
    if (!planned.ok()) return Err(platform::IoError::of(platform::IoErrorKind::Other, std::move(planned).error()));
    return {};
  }

  // Names each flushed copy of `group`; a copy that failed its flush or its
  // name is failed in its outcomes.
  void publish_group(Durable& group) {
    Timed timed(step_clock.rename_ns);
    std::vector<StagedCopy>& copies = group.copies;
    const std::vector<std::optional<platform::IoError>>& flushed = group.flushed;
    Named& named = group.named;
    recover::MovingOn moving_on = [this](const StagedCopy& copy, const std::string& name) {
      return plan_again(copy, name);
    };
    for (std::size_t i = 0; i < copies.size(); ++i) {
      std::uint64_t n = copies[i].bytes_written;
      std::string id = copies[i].item_id;
      auto published = flushed[i] ? Result<recover::PublishedCopy, platform::IoError>(Err(*flushed[i]))
                                  : recover::publish_staged(env_, *destination_, std::move(copies[i]), moving_on);
      if (flushed[i]) recover::discard_staged(env_, *destination_, std::move(copies[i]));
      if (published.ok()) {
        named.copies.push_back(std::move(published).value());
      } else if (published.error().kind == platform::IoErrorKind::StorageFull && out_of_space(n)) {
        // No outcome: its claim goes back to pending when the run ends.
        named.tally.bytes_lost = saturating_add(named.tally.bytes_lost, n);
      } else {
        fail_copy(named.outcomes, named.tally, std::move(id), published.error().message, n);
      }
    }
    copies.clear();
  }

  // A copy the destination had no room to flush or name (a folder that
  // needs a new block, say) measures the space as the copier does: below
  // the reserve for it, the run is to end with the low-space message, and
  // that copy and every later one like it are left pending (true).
  bool out_of_space(std::uint64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      if (space_stop_) return true;
    }
    auto free = storage::ensure_destination_free_space(env_, c_.destination_path, bytes);
    if (free.ok() && free.value() >= storage::kDestinationSafetyReserve) return false;
    std::lock_guard lock(mutex_);
    if (!space_stop_) space_stop_ = free.ok() ? std::string(kBelowSafetyReserve) : free.error();
    return true;
  }

  std::optional<std::string> space_stop() {
    std::lock_guard lock(mutex_);
    return space_stop_;
  }

  // Makes the group's names durable, unless `names_written` says a flush
  // since they were given already did, then hands every outcome of the group
  // to the recorder. A copy whose name cannot be made durable is withdrawn
  // and failed.
  void settle(Named group, bool names_written) {
    Result<void, platform::IoError> durable;
    if (!names_written && !group.copies.empty()) {
      Timed timed(step_clock.flush_ns);
      durable = recover::flush_destination(env_, *destination_);
    }
    for (recover::PublishedCopy& copy : group.copies) {
      if (durable.ok()) {
        ++group.tally.recovered;
        group.outcomes.push_back(catalog::RecoveredOutcome{copy.file.item_id, copy.file.destination_path});
      } else {
        recover::withdraw_published(env_, *destination_, copy.name);
        fail_copy(group.outcomes, group.tally, copy.file.item_id, durable.error().message, copy.file.bytes_written);
      }
    }
    if (group.outcomes.empty()) return;
    {
      std::lock_guard lock(mutex_);
      settled_.push_back({std::move(group.outcomes), group.tally});
    }
    recordable_.notify_all();
  }

  // --- Recorder ---
  // Records the settled groups in the order the flusher settled them, every
  // group waiting at once, while the flusher goes on with the next group. A
  // failed record stops the run; the groups not recorded stay planned for
  // the next run, as a kill would leave them.
  void record_loop() {
    for (;;) {
      std::deque<Settled> groups;
      {
        std::unique_lock lock(mutex_);
        recordable_.wait(lock, [&] { return !settled_.empty() || recorder_closing_; });
        if (settled_.empty()) return;
        groups = std::exchange(settled_, {});
      }
      if (auto recorded = record(groups); !recorded.ok()) {
        fail_flusher(std::move(recorded).error());
        return;
      }
    }
  }

  // Every outcome of `groups` in slices the queue takes, then their tallies.
  Result<void, std::string> record(std::deque<Settled>& groups) {
    std::vector<RecoveryOutcome> outcomes;
    Tally tally;
    for (Settled& group : groups) {
      std::move(group.outcomes.begin(), group.outcomes.end(), std::back_inserter(outcomes));
      tally.recovered += group.tally.recovered;
      tally.failed += group.tally.failed;
      tally.bytes_lost = saturating_add(tally.bytes_lost, group.tally.bytes_lost);
    }
    auto guard = c_.catalog->lock();
    if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
    Timed timed(step_clock.catalog_ns);
    for (std::size_t done = 0; done < outcomes.size(); done += catalog::kMaxRecoveryBatch) {
      std::size_t end = std::min(outcomes.size(), done + catalog::kMaxRecoveryBatch);
      std::vector<RecoveryOutcome> slice(std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(done)),
                                         std::make_move_iterator(outcomes.begin() + static_cast<std::ptrdiff_t>(end)));
      auto recorded = catalog::record_recovery_outcomes(**guard, c_.job_id, token_, slice);
      if (!recorded.ok()) return Err(recorded.error().text());
    }
    step_clock.files.fetch_add(tally.recovered, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    recovered_ = saturating_add(recovered_, tally.recovered);
    failed_ = saturating_add(failed_, tally.failed);
    bytes_written_ = bytes_written_ >= tally.bytes_lost ? bytes_written_ - tally.bytes_lost : 0;
    return {};
  }

  static void fail_copy(std::vector<RecoveryOutcome>& outcomes, Tally& tally, std::string id, std::string text,
                        std::uint64_t bytes) {
    ++tally.failed;
    tally.bytes_lost = saturating_add(tally.bytes_lost, bytes);
    outcomes.push_back(catalog::FailedOutcome{std::move(id), std::move(text)});
  }

  void discard(BatchEntry& entry) {
    if (auto* copy = std::get_if<StagedCopy>(&entry.value)) {
      recover::discard_staged(env_, *destination_, std::move(*copy));
    }
  }

  void discard_all() {
    stop_second_copier();
    stop_flusher();
    for (BatchEntry& entry : staged_) discard(entry);
    staged_.clear();
  }

  // --- Finish ---
  Result<records::RecoveryRunResult, std::string> finish(std::optional<std::string> ending) {
    if (keep_claims_) {
      return_claims_keeping_plans();
      return Err(std::move(*ending));
    }
    if (deep()) {
      if (auto same = storage::verify_recovery_destination(c_.access, *c_.output, std::nullopt); !same.ok()) {
        return_claims_keeping_plans();
        return Err(std::move(same).error());
      }
    }
    for (;;) {
      auto guard = c_.catalog->lock();
      if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
      auto released = catalog::reset_recovery_claims(**guard, c_.job_id, token_, std::nullopt, kRecoveryReleaseBatch);
      if (!released.ok()) return Err(released.error().text());
      if (released.value() == 0) break;
    }
    if (ending) return Err(std::move(*ending));
    std::uint64_t elapsed = now() - start_ms_;
    return records::RecoveryRunResult{c_.job_id,       json::to_valid_utf8(destination_->root),
                                      recovered_,      failed_,
                                      0,               bytes_written_,
                                      cancelled(),     elapsed};
  }

  // After a failure that keeps the run's claims (a drive gone mid-run, a
  // failed record): they wait again as pending, each plan kept for the next
  // recovery to settle, instead of reading as being copied by a run that
  // has ended. Where the catalog will not take it, they stay claimed until
  // the next run or start-up returns them.
  void return_claims_keeping_plans() {
    auto guard = c_.catalog->lock();
    if (!guard.ok()) return;
    for (;;) {
      auto returned = catalog::return_claims_keeping_plans(**guard, c_.job_id, token_, kRecoveryReleaseBatch);
      if (!returned.ok() || returned.value() == 0) return;
    }
  }

  const RecoveryWorkerContext& c_;
  Env& env_;
  std::uint64_t start_ms_ = 0;
  std::string token_;
  std::uint64_t verify_deadline_ = 0;
  // The copiers', under copy_mutex_: the batch offered, the next result of
  // it to take, the space budget, the bytes held by copies in flight and
  // its deadline, and the message that ends the run.
  std::mutex copy_mutex_;
  std::condition_variable copy_changed_;
  const std::vector<catalog::ResultPageEntry>* offered_ = nullptr;
  std::size_t next_entry_ = 0;
  bool second_copying_ = false;
  bool second_closing_ = false;
  std::uint64_t budget_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t space_deadline_ = 0;
  std::optional<std::string> copy_ending_;
  std::exception_ptr second_thrown_;  // what the second copier threw, for the run's own thread
  std::atomic<bool> copying_stopped_{false};  // set with copy_ending_, or by a copy the cancel flag stopped
  std::thread second_copier_;
  // Under progress_mutex_: the results processed and when they were last
  // reported.
  std::mutex progress_mutex_;
  std::optional<std::uint64_t> last_progress_;  // none: the next result reports
  std::uint64_t processed_ = 0;
  // Under mutex_ once the flusher runs.
  std::uint64_t recovered_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool keep_claims_ = false;
  std::optional<PreparedDestination> destination_;
  // Copies started so far (the copier counts them), and the count when the
  // last failed syncfs returned (the flusher's own).
  std::atomic<std::uint64_t> copies_started_{0};
  std::uint64_t suspect_through_ = 0;
  // Shared by the copier and the flusher, under mutex_: the backlog and the
  // counters the flusher changes.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BatchEntry> staged_;
  std::uint64_t staged_bytes_ = 0;
  bool closing_ = false;
  std::optional<std::string> flush_failure_;  // set once; ends the run and keeps its claims
  std::optional<std::string> space_stop_;     // set once by the flusher; ends the run, its claims released
  std::thread flusher_;
  // The flusher's settled groups, in order, for the recorder (under mutex_).
  std::condition_variable recordable_;
  std::deque<Settled> settled_;
  bool recorder_closing_ = false;
  std::thread recorder_;
  // The flusher's own: the group flushed last, named while the next one is
  // flushed, and the group named last, settled after the next flush.
  std::optional<Durable> durable_;
  std::optional<Named> named_;
  // The steps run beside another: claims and plans (catalog_helper_), the
  // flush of a group while the group before it is named (flush_helper_).
  // Declared last, so that they stop before anything their steps reach.
  Helper catalog_helper_;
  Helper flush_helper_;
};

// A plan without the identity of its copy proves nothing: its result is
// copied again rather than settled with whatever file holds that name. A
// naming cut short after its reservation is finished first. `identity` is
// the plan's, or what stands for it (recover::identity_by_source_bytes).
bool is_named_copy_of(Env& env, const catalog::PlannedRecovery& plan, const std::optional<std::string>& identity,
                      std::string_view volume_uuid) {
  if (identity) (void)recover::finish_interrupted_naming(env, plan.path, *identity, volume_uuid);
  return identity && recover::is_named_copy(env, plan.path, *identity, volume_uuid);
}

// The UUID of the file system that holds `folder` now, as the volume listed
// there tells; empty when no listed volume holds it or it has none.
std::string volume_uuid_of(const storage::DestinationAccess& access, const std::string& folder) {
  if (!access.find_volume) return {};
  auto found = access.find_volume(folder);
  if (!found.ok() || !found.value().volume_uuid) return {};
  return *found.value().volume_uuid;
}

}  // namespace

Result<records::RecoveryRunResult, std::string> run_recovery_worker(const RecoveryWorkerContext& context) {
  return Run(context).run();
}

RecoveryStepTimes recovery_step_times() {
  return {step_clock.files.load(),           step_clock.copy_ns.load(),         step_clock.rename_ns.load(),
          step_clock.flush_ns.load(),        step_clock.catalog_ns.load(),      step_clock.backlog_wait_ns.load(),
          step_clock.claim_wait_ns.load(),   step_clock.flusher_idle_ns.load()};
}

Result<std::uint64_t, std::string> settle_interrupted_copies(catalog::Connection& conn,
                                                             const storage::DestinationAccess& access,
                                                             const std::string& job_id) {
  Timed timed(step_clock.catalog_ns);
  Env& env = *access.env;
  std::uint64_t recovered = 0;
  // The killed run named its copies before this started; a folder flushed
  // once (true) made all of their names in it durable, a failed flush
  // (false) leaves them to be copied again.
  std::map<std::string, bool> flushed;
  auto durable_folder = [&](const std::string& path) {
    const std::string folder = platform::parent_directory(path);
    auto [at, fresh] = flushed.try_emplace(folder, false);
    if (fresh) at->second = env.sync_directory(folder).ok();
    return at->second;
  };
  // The volume each plan's folder is on now, looked up once per folder.
  std::map<std::string, std::string> volumes;
  auto volume_of = [&](const std::string& path) -> const std::string& {
    const std::string folder = platform::parent_directory(path);
    auto [at, fresh] = volumes.try_emplace(folder);
    if (fresh) at->second = volume_uuid_of(access, folder);
    return at->second;
  };
  // Whether each plan's folder is on a drive that takes names by
  // reservation, asked once per folder and only for a plan an earlier build
  // wrote by file numbers: there a file's number and times name whichever
  // file the drive numbered so at this mount, and such a plan is proved by
  // its source's bytes instead.
  std::map<std::string, bool> by_reservation;
  auto identity_of = [&](const catalog::PlannedRecovery& plan) -> std::optional<std::string> {
    if (!plan.copy || recover::is_identity_by_bytes(*plan.copy)) return plan.copy;
    const std::string folder = platform::parent_directory(plan.path);
    auto [at, fresh] = by_reservation.try_emplace(folder, false);
    if (fresh) at->second = recover::takes_names_by_reservation(env, folder);
    if (!at->second) return plan.copy;
    return recover::identity_by_source_bytes(env, *plan.copy, volume_of(plan.path), plan.source_path);
  };
  for (;;) {
    auto planned = catalog::planned_recoveries(conn, job_id, catalog::kMaxRecoveryBatch);
    if (!planned.ok()) return Err(planned.error().text());
    if (planned.value().empty()) return recovered;
    std::vector<catalog::SettledPlan> settled;
    for (catalog::PlannedRecovery& plan : planned.value()) {
      std::optional<std::string> path;
      // Its name, given by a run that was killed before its flush, is made
      // durable before the row says recovered. A copy whose folder would not
      // flush is recorded by nobody and its result is copied again: it goes,
      // so that the folder holds one copy of each result.
      if (is_named_copy_of(env, plan, identity_of(plan), volume_of(plan.path))) {
        if (durable_folder(plan.path)) {
          path = json::to_valid_utf8(plan.path);
          ++recovered;
        } else {
          (void)env.remove_file(plan.path);
        }
      }
      settled.push_back({std::move(plan.item_id), std::move(path)});
    }
    // Each settled row loses its plan, so the next page is a new one.
    auto done = catalog::settle_planned_recoveries(conn, job_id, settled);
    if (!done.ok()) return Err(done.error().text());
    if (done.value() == 0) return recovered;
  }
}

}  // namespace holven::jobs
