// Single desktop instance: an flock'd lock file "<identifier>-sim.lock" and a
// Unix stream socket "<identifier>-siw.sock" beside it, bound by the lock's
// holder right after taking the lock. A second launch connects and writes
// one frame: u32 1542, u32 length, then "cwd|arg0|arg1|..." (at most 1 MiB,
// host byte order); the first process checks the peer's uid, reads the frame
// and brings its window forward.
//
// Where: only a folder that is ours and closed to others, since whoever can
// write there can take the lock first or answer in our place:
// $XDG_RUNTIME_DIR when it is a real directory of ours with mode 0700 (after
// `su` without `-` it is still the other user's), else the folder "instance"
// under the application data folder, made 0700. A folder of another user is
// never used.
//
// Claiming (every 50 ms for up to 3 s, since the first copy may still be
// binding or just ending):
//   lock free  -> take it, replace a stale socket, bind: First (a bind
//                 failure is fatal: a first copy without its socket would
//                 let every later launch start a second desktop);
//   lock taken -> connect and write the whole frame: HandedOver;
//   neither for 3 s -> Fallback: carry on without the facility.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace holven::platform {

inline constexpr std::uint32_t kInstanceFrameTag = 1542;
inline constexpr std::size_t kInstanceFrameMaxText = 1024 * 1024;

struct InstancePaths {
  std::string lock_file;
  std::string socket_file;
  // Why a set $XDG_RUNTIME_DIR was passed over (to be printed once); empty
  // when it was used or not set.
  std::string note;
};

// The two paths for `identifier`: in `runtime_dir` when it is absolute and a
// private folder of `uid`, else in `data_dir`/instance, created (with any
// missing parent) and checked. Fails with a reason when that folder is not a
// private folder of `uid`, or is needed and `data_dir` is empty.
Result<InstancePaths, std::string> instance_paths(std::string_view identifier,
                                                  const std::optional<std::string>& runtime_dir,
                                                  const std::string& data_dir, uid_t uid);

// "cwd|arg0|..." for the frame (cut to the frame's limit).
std::string instance_message(std::string_view working_directory, const std::vector<std::string>& arguments);
// The whole frame of `text`.
std::string encode_instance_frame(std::string_view text);

// Incremental reading of one frame from a connection.
class InstanceFrameReader {
 public:
  enum class State { NeedMore, Complete, Invalid };
  State feed(std::string_view bytes);
  const std::string& text() const { return text_; }

 private:
  std::string buffer_;
  std::string text_;
  State state_ = State::NeedMore;
};

// Splits a frame's text at every "|": the working directory, then the arguments.
std::pair<std::string, std::vector<std::string>> split_instance_message(std::string_view text);

struct InstanceFirst {
  Fd lock;      // held until the process ends
  Fd listener;  // listening, non-blocking, close-on-exec
};
struct InstanceHandedOver {};
struct InstanceFallback {};
using InstanceClaim = std::variant<InstanceFirst, InstanceHandedOver, InstanceFallback>;

struct ClaimTiming {
  std::chrono::milliseconds retry_every{50};
  std::chrono::milliseconds give_up_after{3000};
};

// Fails (fatal at start-up) when the lock file cannot be opened or the first
// copy cannot bind its socket.
Result<InstanceClaim, std::string> claim_single_instance(const InstancePaths& paths, std::string_view message,
                                                         ClaimTiming timing = {});

// Accepts one waiting connection (non-blocking); none when nothing waits or
// the peer is not `uid` (that connection is closed at once).
std::optional<Fd> accept_instance_peer(const Fd& listener, uid_t uid);

}  // namespace holven::platform
