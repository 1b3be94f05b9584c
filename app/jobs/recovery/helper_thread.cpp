// The run's helper threads: their loop and their ending.
#include "app/jobs/recovery/helper_thread.h"

namespace holven::jobs::recovery {

// Ends a waiting thread by setting its flag under the mutex it waits with, so the wake cannot fall
// between its check and its sleep.
void close_and_join(std::thread& thread, std::mutex& mutex, bool& closing, std::condition_variable& wake) {
  if (!thread.joinable()) return;
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  wake.notify_all();
  thread.join();
}

void Helper::loop() {
  for (;;) {
    std::function<void()> step;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return !steps_.empty() || closing_; });
      if (steps_.empty()) return;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    // Runs unlocked, so run() can queue more meanwhile; what a task throws goes to its future.
    step();
  }
}

}  // namespace holven::jobs::recovery
