#include "platform/thread_name.h"

#include <pthread.h>

namespace holven::platform {

std::string thread_name_for(std::string_view name) {
  return std::string(name.substr(0, kThreadNameMaxBytes));
}

void name_current_thread(std::string_view name) {
  std::string cut = thread_name_for(name);
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[kThreadNameMaxBytes + 1] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace holven::platform
