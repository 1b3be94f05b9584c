// The copiers of a recovery and their claims: the run's own thread claims
// batch after batch (the next ones on a helper, ahead of the copying) and
// copies each batch's results in claim order, a second copier the small
// ones beside it; each copy holds its size in the space budget, is staged
// under the name reserved as it is taken, and is handed to the flusher's
// backlog (invariants 5, 8 and 9 of recovery_worker.h).
#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <utility>
#include <variant>

#include "app/catalog/catalog_open.h"
#include "app/jobs/recovery/run.h"
#include "src/core/saturating.h"

namespace holven::jobs::recovery {

// Copies batch after batch. The batches after this one are claimed on a
// helper while it is copied, kClaimsAhead of them, so that the copiers
// find the next one claimed although the helper also commits the groups'
// plans and the recorder holds the catalog; claims a stopped run has not
// copied are released by finish() like the rest of its batch.
std::optional<std::string> Run::copy_loop() {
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
      Timed timed(clock_->claim_wait_ns);
      claimed = ahead.front().get();
    }
    ahead.pop_front();
  }
}

Result<void, std::string> Run::reverify() {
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

Result<catalog::RecoveryClaimBatch, std::string> Run::claim() {
  auto guard = c_.catalog->lock();
  if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
  Timed timed(clock_->catalog_ns);
  auto batch = catalog::claim_recovery_batch(**guard, c_.job_id, token_, kRecoveryClaimBatch);
  if (!batch.ok()) return Err(batch.error().text());
  return std::move(batch).value();
}

// Copies one claimed batch: the run's own thread takes its results in
// order, the second copier the small ones among them as it comes to them.
// Returns once neither copies any of it; a message when an item ended the
// run. What either copier threw stops both and is thrown here, once the
// second copier has let go of the batch, as a copy on one thread throws.
std::optional<std::string> Run::copy_batch(const std::vector<catalog::ResultPageEntry>& entries) {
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
void Run::second_copier_loop() {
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

void Run::rethrow_from_second_copier() {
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
bool Run::small(const RecoveryItem& item) { return item.size < recover::kWritebackWindowBytes; }

// The next result of the batch in claim order, its space held and its name
// reserved, so names go in the order the results were claimed whichever
// copier copies them. None for the run's own thread once the batch is done
// or copying stops; the second copier waits instead while the next result
// is large (the run's own thread takes that one) or nothing is offered,
// and has none once it is stopped.
std::optional<Run::Taken> Run::take(bool second) {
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
  if (budget_.due(item.size)) {
    if (auto measured = budget_.measure(item.size); !measured.ok()) {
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
  budget_.hold(item.size);
  if (second) second_copying_ = true;
  auto name = recover::reserve_copy_name(*destination_, source);
  return Taken{&entry, std::move(source), std::move(name)};
}

// Stops both copiers with the message that ends the run (the first one
// given). REQUIRES: copy_mutex_ held.
void Run::end_copying(std::string message) {
  if (!copy_ending_) copy_ending_ = std::move(message);
  copying_stopped_ = true;
}

// The space a copy held, given back once it is known what it wrote:
// whether that fitted the budget it was measured against.
bool Run::give_back_space(std::uint64_t held, std::optional<std::uint64_t> written) {
  std::lock_guard lock(copy_mutex_);
  return budget_.give_back(held, written);
}

// One result a copier took. The destination itself is checked by the
// flusher before each group, not per item: every copy goes through the
// held descriptor, and none is named before that check.
void Run::copy_taken(Taken taken) {
  const RecoveryItem& item = taken.entry->item;
  const std::uint64_t started = copies_started_.fetch_add(1) + 1;
  auto staged = [&]() -> Result<StagedCopy, platform::IoError> {
    if (!taken.name.ok()) return Err(std::move(taken.name).error());
    Timed timed(clock_->copy_ns);
    return recover::stage_copy(env_, *destination_, item, taken.source, std::move(taken.name).value(),
                               c_.cancel.get());
  }();
  if (!staged.ok()) {
    give_back_space(item.size, std::nullopt);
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
      if (auto measured = budget_.measure(item.size); !measured.ok()) {
        end_copying(std::move(measured).error());
        return;
      }
    }
    if (!hand_over({RecoveryOutcome{catalog::FailedOutcome{item.id, staged.error().message}}, started}, 0)) return;
    progress_.count_processed(item, true);
    return;
  }
  std::uint64_t n = staged.value().bytes_written;
  bool within_budget = give_back_space(item.size, n);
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
  progress_.count_processed(item, within_budget);
  if (!within_budget) {
    std::lock_guard lock(copy_mutex_);
    end_copying(std::string(kBudgetExceeded));
  }
}

// Adds one item's step to the backlog, waiting while the backlog is full.
// False when the flusher has failed: the entry is discarded, and the copier
// stops.
bool Run::hand_over(BatchEntry entry, std::uint64_t bytes) {
  std::size_t max_files = destination_->flush_each_file ? kMaxStagedOpenFiles : kMaxStagedFiles;
  std::unique_lock lock(mutex_);
  auto room = [&] {
    return flush_failure_ || staged_.empty() || (staged_.size() < max_files && staged_bytes_ < kMaxStagedBytes);
  };
  if (!room()) {
    Timed timed(clock_->backlog_wait_ns);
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

}  // namespace holven::jobs::recovery
