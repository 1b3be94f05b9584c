// A second process of our own that must outlive us: the elevated broker.
// Unlike a contained engine it gets its own session and no death signal, so
// it finishes (and puts the source's mounts back) even when the desktop ends.
//
// The child is watched through a pidfd: waiting polls it, and the exit is
// collected with waitid on the pidfd, so a pid reused after the reap is
// never signalled or waited for by mistake.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::platform {

struct DetachedChild {
  Fd pidfd;
  pid_t pid = 0;
};

// posix_spawn of `program` (an absolute path, never searched) with `arguments`
// after argv[0] = program: stdin /dev/null, stdout and stderr inherited,
// descriptors above 2 closed, a new session.
Result<DetachedChild, IoError> spawn_detached(const std::string& program, const std::vector<std::string>& arguments);

// Waits up to `timeout_ms` for the child: none while it runs, else its exit
// code (a signal n gives 128 + n). The child is reaped when the code is given.
Result<std::optional<std::uint32_t>, IoError> wait_detached(const DetachedChild& child, std::uint32_t timeout_ms);

}  // namespace holven::platform
