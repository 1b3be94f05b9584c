// The run's own helper threads: a thread that runs the steps handed to it
// one after another (Helper), and the ending of a thread that waits on a
// condition for its closing flag (close_and_join).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace holven::jobs::recovery {

// Sets `closing` under `mutex`, wakes the thread that waits on `wake` for it
// and waits for that thread to end; nothing for a thread never started.
void close_and_join(std::thread& thread, std::mutex& mutex, bool& closing, std::condition_variable& wake);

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
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> steps_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace holven::jobs::recovery
