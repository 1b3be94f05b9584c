// The broker's status file and the creation of every file the broker puts
// into the control folder.
//
// A status is written whole to ".status.tmp" and renamed over "status.json",
// so the desktop never reads half a status. The control folder is verified by
// identity before and after each write; a staging file that already exists
// (a failed earlier write, or another writer) refuses the write, so two
// writers never interleave unnoticed.
//
// The broker runs as root while the folder belongs to the desktop's user:
// each new file is given the folder's owner, or the user could not read
// its own status and result. The folder is the one held by descriptor in
// the context; every create, stat, unlink and rename is relative to it, so
// a folder swapped for a link never leads root into another directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/privileged/broker/broker_context.h"
#include "app/privileged/broker/privileged_error.h"
#include "app/privileged/protocol/enumerations.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::broker {

// `name` inside the held folder, create-new (nothing there is followed or
// overwritten), private, owned like the folder itself (from its descriptor).
// Failure: "Could not create a private broker artifact" (io).
Result<platform::Fd, PrivilegedError> create_private_broker_artifact(platform::Env& env, const platform::Fd& folder,
                                                                     const std::string& name);

// The control folder at the context's path, held and checked against its
// binding. Failure: the check's text (unsafeDestination, retryable).
Result<std::shared_ptr<const platform::Fd>, PrivilegedError> hold_control_folder(
    platform::Env& env, const storage::OutputDirectoryBinding& binding);

struct BrokerStatusUpdate {
  protocol::BrokerJobState state = protocol::BrokerJobState::Running;
  protocol::BrokerJobPhase phase = protocol::BrokerJobPhase::ValidatingSource;
  std::uint64_t processed_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t recovered_files = 0;
  std::optional<std::uint64_t> estimated_remaining_ms;
  std::optional<std::string> message;
};

Result<void, PrivilegedError> write_broker_status(platform::Env& env, const BrokerContext& context,
                                                  const BrokerStatusUpdate& update);

}  // namespace holven::broker
