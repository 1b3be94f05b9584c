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
// under the application data folder, both made 0700 (private_folder.h). A
// folder of another user is never used, nor one below a level that another
// user owns or may write without the sticky bit (judge_levels).
//
// Whose: a lock file of another uid in that folder (left from a time it was
// open) is removed and made anew, never used; a leftover that cannot be
// removed (a folder, at the lock's or the socket's name) is moved aside
// beside it, and when that fails too the copy carries on without the
// facility (Fallback), saying why. A frame is written only to a socket file
// of ours whose listening peer is ours (SO_PEERCRED), checked before the
// first byte.
//
// Claiming (every 50 ms for up to 3 s, since the first copy may still be
// binding or just ending):
//   lock free  -> take it, replace a stale socket, bind: First (a bind
//                 failure is fatal: a first copy without its socket would
//                 let every later launch start a second desktop; a leftover
//                 at the socket's name that stays is Fallback, the lock let
//                 go);
//   lock taken -> connect to a listener of ours and write the whole frame:
//                 HandedOver;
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
  // Whose they are: the lock, the socket file and the listener on it must
  // all be this uid's.
  uid_t uid = 0;
  // They are in the set $XDG_RUNTIME_DIR, which private_runtime_dir
  // accepted: the verdict on that folder, for whoever else would judge it.
  bool in_runtime_dir = false;
};

// `runtime_dir` (links and dot levels above it resolved) when it is an
// absolute path naming a private folder of `uid` with every level above it
// judged (judge_levels); none when it is not, or is not set.
std::optional<std::string> private_runtime_dir(const std::optional<std::string>& runtime_dir, uid_t uid);

// The two paths for `identifier`: in `runtime_dir` when it is absolute and a
// private folder of `uid`, else in `data_dir`/instance, both it and
// `data_dir` created (with any missing parent) and checked. Fails with a
// reason when either is not a private folder of `uid`, or is needed and
// `data_dir` is empty; the caller then carries on without the facility.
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

// Each outcome carries `note`: what was moved aside on the way, or why the
// facility is off; empty when there is nothing to say.
struct InstanceFirst {
  Fd lock;      // held until the process ends
  Fd listener;  // listening, non-blocking, close-on-exec
  std::string note;
};
struct InstanceHandedOver {
  std::string note;
};
struct InstanceFallback {
  std::string note;
};
using InstanceClaim = std::variant<InstanceFirst, InstanceHandedOver, InstanceFallback>;
const std::string& claim_note(const InstanceClaim& claim);

struct ClaimTiming {
  std::chrono::milliseconds retry_every{50};
  std::chrono::milliseconds give_up_after{3000};
};

// Fails (fatal at start-up) when the lock file cannot be opened or the first
// copy cannot bind its socket (a leftover in the way is moved aside first).
Result<InstanceClaim, std::string> claim_single_instance(const InstancePaths& paths, std::string_view message,
                                                         ClaimTiming timing = {});

// Accepts one waiting connection (non-blocking); none when nothing waits or
// the peer is not `uid` (that connection is closed at once).
std::optional<Fd> accept_instance_peer(const Fd& listener, uid_t uid);

}  // namespace holven::platform
