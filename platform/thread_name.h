// Names the calling thread for debuggers and `top -H`. Linux keeps at most 15
// bytes of a thread name and refuses a longer one outright (ERANGE), so the
// name is cut to 15 bytes first; a refusal changes nothing and is ignored.
//
// Also the calling thread's CPU priority: on Linux each thread has a nice
// value of its own, and one raised cannot be lowered again without
// privileges, so only a thread that ends with its work may give way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace holven::platform {

inline constexpr std::size_t kThreadNameMaxBytes = 15;

// The first 15 bytes of `name`.
std::string thread_name_for(std::string_view name);
void name_current_thread(std::string_view name);
// The calling thread's name as the OS holds it ("" when it cannot be read).
std::string current_thread_name();

// How far a thread that gives way to a child doing the same job raises its
// nice value: the child then gets about nine tenths of a shared core.
inline constexpr int kGiveWayNiceSteps = 10;

// Raises the calling thread's nice value by kGiveWayNiceSteps (capped at 19),
// for the rest of its life; children it starts afterwards inherit it. A
// refusal changes nothing and is ignored: the work is the same, only slower
// to yield.
void give_way_current_thread();
// The calling thread's nice value (0 when it cannot be read).
int current_thread_nice();

}  // namespace holven::platform
