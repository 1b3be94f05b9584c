// Posting work to the GTK main thread from any thread. One FIFO queue for
// the whole process, drained by the default GLib main context, so whatever
// one thread posts runs in the order it was posted (a reply never overtakes
// an event emitted before it). Closures run in the main loop's next
// iteration, also when posted from the main thread itself.
#pragma once

#include "app/runtime/unique_function.h"

namespace holven::shell::gtk {

void post_to_main_thread(UniqueFunction<void()> closure);

}  // namespace holven::shell::gtk
