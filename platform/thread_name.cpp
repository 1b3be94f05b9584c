#include "platform/thread_name.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

namespace {

// PRIO_PROCESS with a thread id names that one thread on Linux.
id_t current_thread_id() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

void give_way_current_thread() {
  int target = std::min(current_thread_nice() + kGiveWayNiceSteps, 19);
  (void)::setpriority(PRIO_PROCESS, current_thread_id(), target);
}

int current_thread_nice() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, current_thread_id());
  return errno != 0 ? 0 : nice;
}

}  // namespace holven::platform
