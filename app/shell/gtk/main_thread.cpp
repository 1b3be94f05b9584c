#include "app/shell/gtk/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace holven::shell::gtk {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<UniqueFunction<void()>> closures;
};

Queue& queue() {
  // Never destroyed: workers may still post while the process ends.
  static Queue* q = new Queue();
  return *q;
}

gboolean drain(gpointer) {
  for (;;) {
    UniqueFunction<void()> next;
    {
      std::lock_guard lock(queue().mutex);
      if (queue().closures.empty()) return G_SOURCE_REMOVE;
      next = std::move(queue().closures.front());
      queue().closures.pop_front();
    }
    try {
      next();
    } catch (...) {
      // A closure that throws must not take the main loop down with it.
    }
  }
}

}  // namespace

void post_to_main_thread(UniqueFunction<void()> closure) {
  bool first = false;
  {
    std::lock_guard lock(queue().mutex);
    first = queue().closures.empty();
    queue().closures.push_back(std::move(closure));
  }
  // Only the poster that found the queue empty schedules a drain; the drain
  // empties the queue, so nothing is left behind. An idle source, not
  // g_main_context_invoke: that runs the function on the posting thread
  // whenever it can acquire the context (between two iterations of the main
  // loop), which would call GTK off the main thread and reorder the queue.
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace holven::shell::gtk
