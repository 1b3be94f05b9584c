// A process of another uid (root only) for the rows that plant files,
// sockets and listeners of another user, or hold descriptors as one: it runs
// `body` until it is stopped by its pid. The body reports through the pipe it is given: "r" once set up,
// "f" on failure, anything after that as it happens.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>

namespace holven::testing {

// nobody: a uid no test runs as.
inline constexpr uid_t kOtherUid = 65534;

class OtherUser {
 public:
  explicit OtherUser(const std::function<void(int report)>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) {
        (void)!::write(pipe_fds[1], "f", 1);
        ::_exit(1);
      }
      body(pipe_fds[1]);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
  }
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (report_ >= 0) ::close(report_);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // What the body has reported within `guard`, stopping early after any
  // letter of `until`.
  std::string read(std::chrono::milliseconds guard, std::string_view until = "rf") const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{report_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(report_, &c, 1) != 1) break;
      out += c;
      if (until.find(c) != std::string_view::npos) break;
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

}  // namespace holven::testing
