// Names the calling thread for debuggers and `top -H`. Linux keeps at most 15
// bytes of a thread name and refuses a longer one outright (ERANGE), so the
// name is cut to 15 bytes first; a refusal changes nothing and is ignored.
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

}  // namespace holven::platform
