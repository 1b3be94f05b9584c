// The state of one recovery run and the steps that share it, by room: the
// run's frame (start, finish; recovery_worker.cpp), the copiers and their
// claims (copiers.cpp), the durable naming of each group (flusher.cpp) and
// the recording of its outcomes (recorder.cpp). The space budget, the
// progress, the helper threads and the step clock are objects of their own
// that the run holds. The invariants and the states of the whole are
// written in recovery_worker.h.
//
// Internal to the recovery worker: nothing outside app/jobs/ includes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/catalog/recovery_queue.h"
#include "app/jobs/recovery/helper_thread.h"
#include "app/jobs/recovery/progress.h"
#include "app/jobs/recovery/space_budget.h"
#include "app/jobs/recovery/step_clock.h"
#include "app/jobs/recovery_worker.h"
#include "src/recover/prepared_destination.h"
#include "src/recover/staged_copy.h"

namespace holven::jobs::recovery {

using catalog::RecoveryOutcome;
using recover::StagedCopy;

// One claimed result after its item step: a copy waiting to be published,
// or an outcome already known (a failed copy).
struct BatchEntry {
  std::variant<StagedCopy, RecoveryOutcome> value;
  std::uint64_t started = 0;  // the copy's number, counted from 1 as copies start
};

class Run {
 public:
  explicit Run(const RecoveryWorkerContext& context);
  ~Run() { discard_all(); }

  Result<records::RecoveryRunResult, std::string> run();

 private:
  bool cancelled() const { return c_.cancel->load(std::memory_order_relaxed); }
  bool deep() const { return c_.output.has_value(); }
  std::uint64_t now() { return env_.steady_ms(); }

  // --- Start and finish (recovery_worker.cpp) ---
  Result<void, std::string> start();
  Result<void, std::string> check_held_destination();
  std::optional<std::string> batch_loop();
  Result<records::RecoveryRunResult, std::string> finish(std::optional<std::string> ending);
  void return_claims_keeping_plans();
  void discard(BatchEntry& entry);
  void discard_all();

  // --- Copiers (copiers.cpp) ---
  // A claimed result a copier has taken: where its copy reads from and the
  // name reserved for it. Its size is held in the budget.
  struct Taken {
    const catalog::ResultPageEntry* entry;
    std::string source;
    Result<recover::ReservedName, platform::IoError> name;
  };

  std::optional<std::string> copy_loop();
  Result<void, std::string> reverify();
  Result<catalog::RecoveryClaimBatch, std::string> claim();
  // Two copiers where the destination is written through the kernel's page
  // cache; one on FUSE, whose one daemon serves every copy in turn.
  std::size_t copiers() const { return destination_->flush_each_file ? 1 : std::max<std::size_t>(c_.copiers, 1); }
  // Whether a copier takes another result: not after a cancel, a failure of
  // the flusher, a stop for space, an item that ended the run or a copy the
  // cancel flag stopped.
  bool may_copy() { return !cancelled() && !copying_stopped_.load() && !flusher_failed() && !space_stop(); }
  std::optional<std::string> copy_batch(const std::vector<catalog::ResultPageEntry>& entries);
  void second_copier_loop();
  void rethrow_from_second_copier();
  static bool small(const RecoveryItem& item);
  std::optional<Taken> take(bool second);
  void end_copying(std::string message);
  bool give_back_space(std::uint64_t held, std::optional<std::uint64_t> written);
  void copy_taken(Taken taken);
  bool hand_over(BatchEntry entry, std::uint64_t bytes);
  // Ends the second copier; it copies nothing at this point (every batch
  // waits for it), and hands nothing over after it.
  void stop_second_copier() { close_and_join(second_copier_, copy_mutex_, second_closing_, copy_changed_); }

  // --- Flusher (flusher.cpp) ---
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

  // Whether the backlog makes a group without waiting longer. REQUIRES: mutex_ held.
  bool group_full() const { return staged_.size() >= kGatherFiles || staged_bytes_ >= kGatherBytes; }
  std::vector<BatchEntry> take_backlog();
  bool flusher_failed();
  bool start_flusher();
  void stop_flusher();
  void flush_loop();
  void fail_flusher(std::string message);
  Result<void, std::string> close_group(std::vector<BatchEntry>& group);
  void flush_suspects_alone(Durable& group);
  Result<void, std::string> planned_or_discard(std::future<Result<void, std::string>>& planned, Durable& group);
  void name_what_is_durable();
  bool next_group_waiting();
  std::vector<catalog::PlannedTarget> planned_targets(const std::vector<BatchEntry>& group) const;
  Result<void, std::string> plan_targets(const std::vector<catalog::PlannedTarget>& targets);
  Result<void, platform::IoError> plan_again(const StagedCopy& copy, const std::string& name);
  void publish_group(Durable& group);
  bool out_of_space(std::uint64_t bytes);
  std::optional<std::string> space_stop();
  void settle(Named group, bool names_written);

  // --- Recorder (recorder.cpp) ---
  void record_loop();
  Result<void, std::string> record(std::deque<Settled>& groups);
  static void fail_copy(std::vector<RecoveryOutcome>& outcomes, Tally& tally, std::string id, std::string text,
                        std::uint64_t bytes);

  const RecoveryWorkerContext& c_;
  platform::Env& env_;
  // Where the steps' time goes: the caller's clock, or the run's own.
  std::shared_ptr<RecoveryStepClock> clock_;
  std::uint64_t start_ms_ = 0;
  std::string token_;
  std::uint64_t verify_deadline_ = 0;
  // The copiers', under copy_mutex_: the batch offered, the next result of
  // it to take, the space budget, and the message that ends the run.
  std::mutex copy_mutex_;
  std::condition_variable copy_changed_;
  const std::vector<catalog::ResultPageEntry>* offered_ = nullptr;
  std::size_t next_entry_ = 0;
  bool second_copying_ = false;
  bool second_closing_ = false;
  SpaceBudget budget_;
  std::optional<std::string> copy_ending_;
  std::exception_ptr second_thrown_;  // what the second copier threw, for the run's own thread
  std::atomic<bool> copying_stopped_{false};  // set with copy_ending_, or by a copy the cancel flag stopped
  std::thread second_copier_;
  Progress progress_;
  // Under mutex_ once the flusher runs.
  std::uint64_t recovered_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t bytes_written_ = 0;
  bool keep_claims_ = false;
  std::optional<recover::PreparedDestination> destination_;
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

}  // namespace holven::jobs::recovery
