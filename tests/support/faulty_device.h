// A failing block device for root tests: a FUSE daemon (holven_faulty_fuse)
// serves a backing file with EIO at chosen ranges, and a read-only loop
// device over that file makes it a disk. Both undo themselves when they go
// out of scope, also when a test fails half-way.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace holven::testing {

struct BadRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Writes to a writable FaultyFuse file that reach `from` or beyond fail with
// EIO once `after` bytes of such writes went through, until `count` bytes
// have failed.
struct FailingWrites {
  std::uint64_t from = 0;
  std::uint64_t after = 0;
  std::uint64_t count = 0;
};

class FaultyFuse {
 public:
  // Mounts `backing` at `mountpoint` (an empty directory) as the file `name`;
  // waits, with a guard, until it answers. Check ok() before use. With
  // `uncached` every read comes to the daemon: a second read of the file
  // is as slow as the first, never served from the page cache.
  // With `writes` the file can be written too, and fails those writes.
  FaultyFuse(const std::string& backing, const std::string& mountpoint, std::vector<BadRange> bad, int delay_ms = 0,
             std::string name = "disk.img", bool uncached = false, std::optional<FailingWrites> writes = {});
  ~FaultyFuse();
  FaultyFuse(const FaultyFuse&) = delete;
  FaultyFuse& operator=(const FaultyFuse&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string file() const { return mountpoint_ + "/" + name_; }
  // SIGKILL of the daemon: the mount stays, but answers ENOTCONN.
  void kill_daemon();
  // Any other signal to the daemon (SIGSTOP: every read of the file then
  // waits, unkillably, until SIGCONT).
  void signal_daemon(int sig);
  // Stops the daemon and returns once it has stopped (at most 10 s): from
  // then on every open and read of the file waits until resume().
  bool pause();
  void resume() { signal_daemon(SIGCONT); }

 private:
  std::string mountpoint_;
  std::string name_;
  pid_t pid_ = -1;
  bool mounted_ = false;
  std::string error_;
};

class ReadOnlyLoopDevice {
 public:
  // losetup --find --show --read-only; then partx is not needed (no table).
  explicit ReadOnlyLoopDevice(const std::string& file);
  ~ReadOnlyLoopDevice();
  ReadOnlyLoopDevice(const ReadOnlyLoopDevice&) = delete;
  ReadOnlyLoopDevice& operator=(const ReadOnlyLoopDevice&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string error_;
};

// A FUSE helper's daemon: `args` started, then waited for (10 s at most)
// until `answers()`. Its pid; -1 when it could not be started or ended
// before it answered, with the reason in `error`, which a daemon that did
// not answer in time also gets (its pid is still returned, for
// stop_fuse_daemon).
pid_t start_fuse_daemon(std::vector<std::string> args, const std::function<bool()>& answers, std::string& error);

// Unmounts `mountpoint` lazily (nothing a failed test left open there can
// keep it), then gives the daemon `pid` up to 5 s to end before it is
// killed; reaped either way.
void stop_fuse_daemon(pid_t pid, const std::string& mountpoint);

// Runs a command line through /bin/sh; gives its exit status and output.
std::pair<int, std::string> run_command(const std::string& command);

}  // namespace holven::testing
