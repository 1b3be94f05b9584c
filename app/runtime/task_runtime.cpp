/*
 * Runs tasks, blocking jobs and named threads on detached threads that share one Core, each
 * holding a shared_ptr to it. One mutex guards the queues, counts and stop flags, and it is
 * released while a task or job runs, since that code may call back in. A finished blocking job may
 * spawn its callback, so control passes from the pool to the workers; shutdown therefore stops the
 * pool first and the workers last. As no thread is joined, waiting relies on the counts and
 * changed_.
 */
#include "app/runtime/task_runtime.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/thread_name.h"

namespace holven::shell {
namespace detail {

// Job 3 with "disk full" gives "blocking job 3 faulted: disk full". A null what, passed for an
// exception that is not a std::exception, leaves off the colon and the rest.
std::string faulted_text(std::uint64_t job, const char* what) {
  std::string text = "blocking job " + std::to_string(job) + " faulted";
  if (what != nullptr) text += std::string(": ") + what;
  return text;
}

std::string cancelled_text(std::uint64_t job) { return "blocking job " + std::to_string(job) + " was cancelled"; }

}  // namespace detail

namespace {

// The runtime whose thread this is, so that a shutdown asked from inside
// does not wait for itself.
thread_local const void* current_runtime = nullptr;

struct NumberedJob {
  std::uint64_t number = 0;
  RuntimeCore::BlockingJob job;
};

class Core final : public RuntimeCore, public std::enable_shared_from_this<Core> {
 public:
  explicit Core(RuntimeOptions options) : options_(options) {}

  void start_workers() {
    for (std::size_t i = 0; i < options_.workers; ++i) {
      {
        // Counted before the thread exists, so that shutdown cannot miss a worker that is still
        // starting.
        std::lock_guard lock(mutex_);
        ++worker_threads_;
      }
      try {
        std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        --worker_threads_;
        changed_.notify_all();
      }
    }
  }

  void spawn(Task task) override {
    {
      std::lock_guard lock(mutex_);
      // Even while stopping, a live worker will take the task, because it finds the queue empty
      // and lowers the count under one lock hold.
      if (!workers_stopping_ || worker_threads_ > 0) {
        tasks_.push_back(std::move(task));
        ++outstanding_;
        work_.notify_one();
        return;
      }
    }
    // No worker will run it: dropping it lets what it owns see that.
    task = Task();
  }

  void submit_blocking(BlockingJob job) override {
    std::uint64_t number = 0;
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      number = ++blocking_numbers_;
      if (!blocking_stopping_) {
        blocking_queue_.push_back(NumberedJob{number, std::move(job)});
        ++outstanding_;
        // A woken thread stays in the idle count until it has the lock again, so the queue length
        // is compared. With one idle thread, a first job gives 1 > 1, false, and wakes it; a
        // second job before it wakes gives 2 > 1 and adds a thread.
        if (blocking_queue_.size() > idle_blocking_ && blocking_threads_ < options_.max_blocking_threads) {
          ++blocking_threads_;
          start_thread = true;
        } else {
          blocking_work_.notify_one();
        }
      }
    }
    // Moving the job into the queue leaves this one empty, so one still held was not queued. It
    // runs on the caller's thread and without the lock, because its completion may call spawn,
    // which takes the same mutex.
    if (job) {  // refused: the runtime is shutting down
      job(number, true);
      return;
    }
    if (start_thread) start_blocking_thread();
  }

  Result<void, std::string> spawn_thread(std::string name, Task fn) {
    {
      std::lock_guard lock(mutex_);
      if (threads_stopping_) return Err(std::string("the task runtime is shutting down"));
      ++named_threads_;
      ++outstanding_;
    }
    try {
      std::thread([self = shared_from_this(), name = std::move(name), fn = std::move(fn)]() mutable {
        current_runtime = self.get();
        platform::name_current_thread(name);
        try {
          fn();
        } catch (...) {
          // Ends this thread only.
        }
        fn = Task();
        std::lock_guard lock(self->mutex_);
        --self->named_threads_;
        self->finish_one_locked();
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex_);
      --named_threads_;
      finish_one_locked();
      return Err(std::string("could not start thread ") + e.what());
    }
    return {};
  }

  bool wait_idle(std::chrono::milliseconds guard) {
    std::unique_lock lock(mutex_);
    // A task or job that calls this is itself still counted, so from there the wait can only run
    // out.
    return changed_.wait_for(lock, guard, [&] { return outstanding_ == 0; });
  }

  void shutdown() {
    std::deque<NumberedJob> dropped;
    {
      std::lock_guard lock(mutex_);
      blocking_stopping_ = true;
      dropped.swap(blocking_queue_);
      blocking_work_.notify_all();
    }
    for (auto& queued : dropped) {
      queued.job(queued.number, true);
      queued.job = RuntimeCore::BlockingJob();
      std::lock_guard lock(mutex_);
      finish_one_locked();
    }
    bool inside = current_runtime == this;
    std::unique_lock lock(mutex_);
    // Running jobs may still start named threads, and both may spawn tasks, hence one stop flag
    // after each wait. A call from inside skips the waits, as its own thread is in one of the
    // counts.
    if (!inside) changed_.wait(lock, [&] { return blocking_threads_ == 0; });
    threads_stopping_ = true;
    if (!inside) changed_.wait(lock, [&] { return named_threads_ == 0; });
    workers_stopping_ = true;
    work_.notify_all();
    if (!inside) changed_.wait(lock, [&] { return worker_threads_ == 0; });
  }

  std::size_t blocking_threads() const {
    std::lock_guard lock(mutex_);
    return blocking_threads_;
  }

 private:
  // The caller holds mutex_ and calls this once for each earlier ++outstanding_. All waiters are
  // woken because they wait on changed_ for different counts.
  void finish_one_locked() {
    --outstanding_;
    changed_.notify_all();
  }

  void worker_loop() {
    current_runtime = this;
    platform::name_current_thread("holven-worker");
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !tasks_.empty() || workers_stopping_; });
      if (tasks_.empty()) break;  // stopping, and the queue is drained
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task ends here; what it owned is released below.
      }
      // Destroyed without the lock, since a captured object's destructor may call the runtime, and
      // before the count drops, so that idle also means released.
      task = Task();
      lock.lock();
      finish_one_locked();
    }
    --worker_threads_;
    changed_.notify_all();
  }

  void start_blocking_thread() {
    try {
      std::thread([self = shared_from_this()] { self->blocking_loop(); }).detach();
    } catch (const std::system_error&) {
      std::deque<NumberedJob> orphaned;
      {
        std::lock_guard lock(mutex_);
        // If the first pool thread is refused, the count goes from 1 to 0 and the queued jobs end
        // as cancelled on this thread; with another pool thread alive they stay queued for it.
        --blocking_threads_;
        changed_.notify_all();
        // With no pool thread left nothing would ever run the queue.
        if (blocking_threads_ == 0) orphaned.swap(blocking_queue_);
      }
      for (auto& queued : orphaned) {
        queued.job(queued.number, true);
        queued.job = RuntimeCore::BlockingJob();
        std::lock_guard lock(mutex_);
        finish_one_locked();
      }
    }
  }

  void blocking_loop() {
    current_runtime = this;
    platform::name_current_thread("holven-blocking");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!blocking_queue_.empty()) {
        NumberedJob queued = std::move(blocking_queue_.front());
        blocking_queue_.pop_front();
        lock.unlock();
        queued.job(queued.number, false);  // catches everything itself
        queued.job = RuntimeCore::BlockingJob();
        lock.lock();
        finish_one_locked();
        continue;
      }
      if (blocking_stopping_) break;
      ++idle_blocking_;
      bool woken = blocking_work_.wait_for(lock, options_.blocking_idle_timeout,
                                           [&] { return !blocking_queue_.empty() || blocking_stopping_; });
      --idle_blocking_;
      // The predicate is tested once more at the timeout, so a job that arrived just then still
      // counts as woken. The thread count drops under the same lock hold, so no submit relies on a
      // thread that is leaving.
      if (!woken) break;  // idle for the whole timeout
    }
    --blocking_threads_;
    changed_.notify_all();
  }

  const RuntimeOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable work_;           // workers: a task or stopping
  std::condition_variable blocking_work_;  // blocking pool: a job or stopping
  std::condition_variable changed_;        // counts went down
  std::deque<Task> tasks_;
  std::deque<NumberedJob> blocking_queue_;
  std::size_t worker_threads_ = 0;
  std::size_t blocking_threads_ = 0;
  std::size_t idle_blocking_ = 0;
  std::size_t named_threads_ = 0;
  std::size_t outstanding_ = 0;  // queued or running tasks and jobs, live named threads
  std::uint64_t blocking_numbers_ = 0;
  bool workers_stopping_ = false;
  bool blocking_stopping_ = false;
  bool threads_stopping_ = false;
};

// The cast holds because the TaskRuntime constructor, which sets core_, stores a Core there.
Core& core_of(const std::shared_ptr<RuntimeCore>& core) { return static_cast<Core&>(*core); }

}  // namespace

TaskRuntime::TaskRuntime(RuntimeOptions options) {
  auto core = std::make_shared<Core>(options);
  // shared_from_this needs an owning shared_ptr, so the threads start here and not in Core's
  // constructor.
  core->start_workers();
  core_ = std::move(core);
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(Task task) { core_->spawn(std::move(task)); }

Result<void, std::string> TaskRuntime::spawn_thread(std::string name, Task fn) {
  return core_of(core_).spawn_thread(std::move(name), std::move(fn));
}

bool TaskRuntime::wait_idle(std::chrono::milliseconds guard) { return core_of(core_).wait_idle(guard); }

void TaskRuntime::shutdown() { core_of(core_).shutdown(); }

std::size_t TaskRuntime::blocking_threads() const { return core_of(core_).blocking_threads(); }

}  // namespace holven::shell
