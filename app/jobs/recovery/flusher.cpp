// The flusher of a recovery: the durable naming pipeline. It takes the
// whole backlog the copiers staged as one group, checks the destination,
// plans the group's targets in the catalog while its bytes are flushed,
// names each copy once both are done, makes the names durable and hands
// the group's outcomes to the recorder (invariants 3, 3a, 3b, 4 and 7 of
// recovery_worker.h; the states of the flusher are drawn there).
#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <utility>
#include <variant>

#include "app/catalog/catalog_open.h"
#include "app/jobs/recovery/run.h"
#include "src/core/saturating.h"

namespace holven::jobs::recovery {

// The whole backlog, which is left empty. REQUIRES: mutex_ held.
std::vector<BatchEntry> Run::take_backlog() {
  std::vector<BatchEntry> taken = std::move(staged_);
  staged_.clear();
  staged_bytes_ = 0;
  return taken;
}

bool Run::flusher_failed() {
  std::lock_guard lock(mutex_);
  return flush_failure_.has_value();
}

// False when the system would not start a thread (EAGAIN): those
// started are stopped again, and nothing is copied.
bool Run::start_flusher() {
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

// Lets the flusher empty the backlog, then the recorder record what the
// flusher settled, and waits for both; then the helpers finish what was
// handed to them (a claim made for a batch the copier never took is then
// in, for finish() to release).
void Run::stop_flusher() {
  close_and_join(flusher_, mutex_, closing_, changed_);
  close_and_join(recorder_, mutex_, recorder_closing_, recordable_);
  flush_helper_.stop();
  catalog_helper_.stop();
}

void Run::flush_loop() {
  for (;;) {
    std::vector<BatchEntry> group;
    {
      std::unique_lock lock(mutex_);
      auto something = [&] { return !staged_.empty() || closing_ || flush_failure_; };
      if (!something()) {
        Timed timed(clock_->flusher_idle_ns);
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
void Run::fail_flusher(std::string message) {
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
Result<void, std::string> Run::close_group(std::vector<BatchEntry>& group) {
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
      Timed timed(clock_->flush_ns);
      flushing.flushed = recover::flush_staged(env_, *destination_, flushing.copies);
    }
    HOLVEN_TRY(planned_or_discard(planned, flushing));
    publish_group(flushing);
    settle(std::move(flushing.named), false);
    return {};
  }
  auto synced = flush_helper_.run([this, &flushing] {
    Timed timed(clock_->flush_ns);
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
void Run::flush_suspects_alone(Durable& group) {
  Timed timed(clock_->flush_ns);
  for (std::size_t i = 0; i < group.copies.size(); ++i) {
    if (group.started[i] > suspect_through_ || group.flushed[i]) continue;
    if (auto alone = recover::flush_staged_alone(env_, *destination_, group.copies[i]); !alone.ok()) {
      group.flushed[i] = std::move(alone).error();
    }
  }
}

// The group's targets committed, or its copies discarded and the failure.
Result<void, std::string> Run::planned_or_discard(std::future<Result<void, std::string>>& planned, Durable& group) {
  auto done = planned.get();
  if (!done.ok()) {
    for (StagedCopy& copy : group.copies) recover::discard_staged(env_, *destination_, std::move(copy));
  }
  return done;
}

// Names the group made durable last, then makes its names and those named
// before durable with one flush of the directory and settles both.
void Run::name_what_is_durable() {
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

bool Run::next_group_waiting() {
  std::lock_guard lock(mutex_);
  return !staged_.empty();
}

// Records where each copy of the group will be named, before any of them
// can be: a run killed between naming and recording leaves the next run
// what it needs to find them (repair_interrupted_copies).
std::vector<catalog::PlannedTarget> Run::planned_targets(const std::vector<BatchEntry>& group) const {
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
Result<void, std::string> Run::plan_targets(const std::vector<catalog::PlannedTarget>& targets) {
  if (targets.empty()) return {};
  auto guard = c_.catalog->lock();
  if (!guard.ok()) return Err(std::string(acquisition::kCatalogUnavailable));
  Timed timed(clock_->catalog_ns);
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
Result<void, platform::IoError> Run::plan_again(const StagedCopy& copy, const std::string& name) {
  std::string target = platform::join_path(destination_->root, name);
  auto planned = plan_targets({{copy.item_id, std::move(target), copy.identity}});
  if (!planned.ok()) return Err(platform::IoError::of(platform::IoErrorKind::Other, std::move(planned).error()));
  return {};
}

// Names each flushed copy of `group`; a copy that failed its flush or its
// name is failed in its outcomes.
void Run::publish_group(Durable& group) {
  Timed timed(clock_->rename_ns);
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
bool Run::out_of_space(std::uint64_t bytes) {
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

std::optional<std::string> Run::space_stop() {
  std::lock_guard lock(mutex_);
  return space_stop_;
}

// Makes the group's names durable, unless `names_written` says a flush
// since they were given already did, then hands every outcome of the group
// to the recorder. A copy whose name cannot be made durable is withdrawn
// and failed.
void Run::settle(Named group, bool names_written) {
  Result<void, platform::IoError> durable;
  if (!names_written && !group.copies.empty()) {
    Timed timed(clock_->flush_ns);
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

}  // namespace holven::jobs::recovery
