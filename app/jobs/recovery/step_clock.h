// The step clock of a recovery: where its threads spend their time, summed
// per step (the time each step took on the thread that ran it; the steps
// overlap, so the parts add up to more than a run's length), and the copies
// named. A run adds to the clock its caller hands it, or to one of its own
// that nobody reads. For measuring; nothing depends on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace holven::jobs {

// What a clock has summed so far.
struct RecoveryStepTimes {
  std::uint64_t files = 0;       // copies named
  std::uint64_t copy_ns = 0;     // each copy staged: its temporary opened, written, closed (both copiers)
  std::uint64_t rename_ns = 0;   // each copy named
  std::uint64_t flush_ns = 0;    // the groups' flushes of bytes and names
  std::uint64_t catalog_ns = 0;  // claims, plans, records (the catalog lock held) and the repair before a run
  // Waits: the copiers for room in a full backlog (the flusher behind), the
  // run's thread for the next claimed batch, the flusher for a first copy
  // to flush (idle).
  std::uint64_t backlog_wait_ns = 0;
  std::uint64_t claim_wait_ns = 0;
  std::uint64_t flusher_idle_ns = 0;
};

// The running sums, added to from every thread of a run (and of the runs
// after it, where the caller hands each the same clock).
struct RecoveryStepClock {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> copy_ns{0};
  std::atomic<std::uint64_t> rename_ns{0};
  std::atomic<std::uint64_t> flush_ns{0};
  std::atomic<std::uint64_t> catalog_ns{0};
  std::atomic<std::uint64_t> backlog_wait_ns{0};
  std::atomic<std::uint64_t> claim_wait_ns{0};
  std::atomic<std::uint64_t> flusher_idle_ns{0};

  RecoveryStepTimes times() const;
};

namespace recovery {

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

}  // namespace recovery
}  // namespace holven::jobs
