// TaskRuntime: the shell's threads for work that must not hold up the window.
//
//   - Workers (a few, fixed): run short tasks (`spawn`), such as an
//     asynchronous command task and the continuation of a blocking job.
//   - Blocking pool: runs one blocking job per thread (`run_blocking`). A
//     thread is added whenever a job arrives and no pool thread is idle (up
//     to 512), and an idle one leaves after 10 s, so hours of recovery on the
//     pool never hold back a catalog query.
//   - Named threads (`spawn_thread`): the long-lived per-job threads.
//
// Invariants:
//   - No exception leaves a runtime thread (it would end the process): a task
//     or a named thread that throws ends there; a blocking job that throws
//     ends as a JoinFailure ("blocking job <n> faulted: <what>").
//   - Releasing a JoinHandle never cancels its job. Only shutdown drops jobs
//     that have not started; they end as "blocking job <n> was cancelled".
//   - A task that cannot run any more (spawned after shutdown) is destroyed,
//     so whatever it owned (a reply handle) learns that it was dropped.
//
// Shutdown: queued blocking jobs are cancelled, running ones and named
// threads are waited for, then the workers drain their queue and leave.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/runtime/unique_function.h"
#include "base/result.h"

namespace holven::shell {

// Why a blocking job ended without a result, in the runtime's own words.
struct JoinFailure {
  std::string description;
  bool operator==(const JoinFailure&) const = default;
};

using Task = UniqueFunction<void()>;

class RuntimeCore;

namespace detail {
template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<Result<T, JoinFailure>> outcome;
  UniqueFunction<void(Result<T, JoinFailure>)> callback;
};
// Hands a finished job's outcome to its callback (on a worker) or keeps it.
template <class T>
void complete_join(const std::shared_ptr<RuntimeCore>& core, JoinState<T>& state, Result<T, JoinFailure> outcome);
std::string faulted_text(std::uint64_t job, const char* what);
std::string cancelled_text(std::uint64_t job);
}  // namespace detail

// The handle of one blocking job. Move-only; dropping it leaves the job
// running and discards its result.
template <class T>
class JoinHandle {
 public:
  using Outcome = Result<T, JoinFailure>;
  JoinHandle(std::shared_ptr<RuntimeCore> core, std::shared_ptr<detail::JoinState<T>> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Runs `callback` on a worker with the job's value or its JoinFailure, once
  // the job has ended (soon, when it already has). Consumes the handle.
  void on_complete(UniqueFunction<void(Result<T, JoinFailure>)> callback) &&;

 private:
  std::shared_ptr<RuntimeCore> core_;
  std::shared_ptr<detail::JoinState<T>> state_;
};

struct RuntimeOptions {
  std::size_t workers = 2;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
};

class TaskRuntime {
 public:
  explicit TaskRuntime(RuntimeOptions options = {});
  ~TaskRuntime();  // shutdown()
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a worker; after shutdown the task is destroyed unrun.
  void spawn(Task task);

  // Runs `fn` (returning a non-void value) on a blocking-pool thread.
  template <class F>
  auto run_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>>;

  // Starts a thread named `name` (cut to 15 bytes) that runs `fn`; an
  // exception ends that thread only. Fails when the OS refuses a thread or
  // the runtime is shutting down.
  Result<void, std::string> spawn_thread(std::string name, Task fn);

  // Waits until no task, blocking job or named thread is left, at most
  // `guard`; false when the guard ran out.
  bool wait_idle(std::chrono::milliseconds guard);

  // See the header comment; idempotent. Called from one of the runtime's own
  // threads it only stops intake and returns.
  void shutdown();

  // Threads of the blocking pool now alive (busy or idle).
  std::size_t blocking_threads() const;

 private:
  std::shared_ptr<RuntimeCore> core_;
};

// The shared inside of a TaskRuntime; threads and join states keep it alive.
class RuntimeCore {
 public:
  using BlockingJob = UniqueFunction<void(std::uint64_t number, bool cancelled)>;
  virtual ~RuntimeCore() = default;
  virtual void spawn(Task task) = 0;
  virtual void submit_blocking(BlockingJob job) = 0;
};

// ---- templates ----

namespace detail {
template <class T>
void complete_join(const std::shared_ptr<RuntimeCore>& core, JoinState<T>& state, Result<T, JoinFailure> outcome) {
  UniqueFunction<void(Result<T, JoinFailure>)> callback;
  {
    std::lock_guard lock(state.mutex);
    if (!state.callback) {
      state.outcome.emplace(std::move(outcome));
      return;
    }
    callback = std::move(state.callback);
  }
  core->spawn([callback = std::move(callback), outcome = std::move(outcome)]() mutable {
    callback(std::move(outcome));
  });
}
}  // namespace detail

template <class T>
void JoinHandle<T>::on_complete(UniqueFunction<void(Result<T, JoinFailure>)> callback) && {
  std::optional<Result<T, JoinFailure>> ready;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->outcome.has_value()) {
      ready.emplace(std::move(*state_->outcome));
      state_->outcome.reset();
    } else {
      state_->callback = std::move(callback);
    }
  }
  if (ready.has_value()) {
    core_->spawn([callback = std::move(callback), outcome = std::move(*ready)]() mutable {
      callback(std::move(outcome));
    });
  }
  state_.reset();
  core_.reset();
}

template <class F>
auto TaskRuntime::run_blocking(F fn) -> JoinHandle<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "a blocking job returns a value");
  auto state = std::make_shared<detail::JoinState<T>>();
  core_->submit_blocking([core = core_, state, fn = std::move(fn)](std::uint64_t number, bool cancelled) mutable {
    std::optional<Result<T, JoinFailure>> outcome;
    if (cancelled) {
      outcome.emplace(Err(JoinFailure{detail::cancelled_text(number)}));
    } else {
      try {
        outcome.emplace(fn());
      } catch (const std::exception& e) {
        outcome.emplace(Err(JoinFailure{detail::faulted_text(number, e.what())}));
      } catch (...) {
        outcome.emplace(Err(JoinFailure{detail::faulted_text(number, nullptr)}));
      }
    }
    detail::complete_join(core, *state, std::move(*outcome));
  });
  return JoinHandle<T>(core_, std::move(state));
}

}  // namespace holven::shell
