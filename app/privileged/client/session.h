// BrokerSession: the desktop's handle on one broker control folder inside a
// job's verified workspace (files in control_files.h). Plain data, no open
// handles; the worker that opened it passes it to the launch, the follow
// loop and the clean-up.
//
// Two re-checks guard every use:
//   full   the workspace re-captured (and off the source's disk), the control
//          folder, each bound directory
//   light  the workspace's directory identity, then the control folder
// A failed check stops what was about to happen; the clean-up then deletes
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/privileged/protocol/events.h"
#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/results.h"
#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "base/result.h"

namespace holven::client {

struct BrokerSession {
  RecoveryDestinationIdentity workspace;
  storage::OutputDirectoryBinding control_directory;
  std::vector<RecoveryDestinationIdentity> bound_directories;
  std::string source_media_identity;
  std::string control_path;
  std::string request_path;
  std::string request_id;
  std::string token_hex;
  std::uint64_t source_capacity_bytes = 0;

  storage::SourceMediaBinding source_medium() const { return {source_media_identity, source_capacity_bytes}; }

  Result<void, std::string> verify_directories(const storage::DestinationAccess& access) const;
  Result<void, std::string> verify_light(platform::Env& env) const;
  // Best effort: the five known files, then the folder if it is empty.
  void remove(platform::Env& env) const;
  void remove_if_verified(const storage::DestinationAccess& access) const;
};

// Fills in the operation's workspace and destination snapshots, creates the
// control folder and writes "request.json".
Result<BrokerSession, std::string> open_broker_session(const storage::DestinationAccess& access,
                                                       protocol::BrokerOperation& operation);

Result<std::optional<protocol::BrokerEventEnvelope>, std::string> read_broker_status(platform::Env& env,
                                                                                    const BrokerSession& session);
Result<protocol::BrokerResultEnvelope, std::string> read_broker_result(const storage::DestinationAccess& access,
                                                                       const BrokerSession& session);
// What one sweep of a workspace's control folders did: how many went, and
// each that stayed (something in it that Holvenmarsh did not put there, or
// the folder itself could not go) with the job its request names ("" when
// the request cannot be read).
struct ControlFolderLeft {
  std::string name;
  std::string job_id;
};
struct ControlFolderSweep {
  std::size_t removed = 0;
  std::vector<ControlFolderLeft> left;
};
// Removes from `workspace` the control folders of broker runs that are
// gone: ours, real folders, and not locked by a live broker. Only the
// folder's known files (and the status staging file) are removed, then the
// folder if that left it empty. The request, which ties the folder to its
// job, stays while anything else does. Nothing is flushed: the caller
// flushes the workspace once for all it removed.
ControlFolderSweep sweep_stale_control_folders(platform::Env& env, const std::string& workspace);
// Asks the live broker (its folder locked) whose status names `job_id` to
// stop, by its cancel file; false when no such broker runs there.
bool cancel_live_broker(platform::Env& env, const std::string& workspace, std::string_view job_id);

Result<void, std::string> request_broker_cancel(const storage::DestinationAccess& access,
                                                const BrokerSession& session);

}  // namespace holven::client
