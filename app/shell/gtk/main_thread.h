// Posting work to the GTK main thread from any thread. One FIFO queue for
// the whole process, drained by the default GLib main context, so whatever
// one thread posts runs in the order it was posted (a reply never overtakes
// an event emitted before it). Posting from the main thread itself while the
// queue is empty runs the closure at once.
#pragma once

#include "app/shell/unique_function.h"

namespace holven::shell::gtk {

void post_to_main_thread(UniqueFunction<void()> closure);

}  // namespace holven::shell::gtk
