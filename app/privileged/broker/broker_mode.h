// The broker mode of the executable: "--privileged-broker <request> <token>"
// makes the process a one-shot elevated broker that carries out the request
// left in a private control folder and tells the desktop how far it got by
// its exit code:
//
//   0  result.json written, success terminal      64  bad command line
//   1  result.json written, failure terminal      65  request refused (one stderr line)
//  74  the result could not be written/verified   77  not elevated
//                                                 78  "--privileged-broker-daemon"
//
// It trusts nothing the desktop wrote: the request is read through a held
// descriptor, authenticated with the command line's token, bound to its
// control folder by the folder's own path, and the workspace re-captured and
// compared with the snapshot taken before elevation. Until all of that holds
// nothing is written into the control folder; afterwards every failure of
// the operation becomes a failure terminal. It never overwrites a result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/privileged/broker/broker_context.h"
#include "app/privileged/broker/privileged_error.h"
#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/results.h"
#include "app/storage/output_directories.h"

namespace holven::broker {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailureTerminal = 1;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitRequestRefused = 65;
inline constexpr int kExitResultFailed = 74;
inline constexpr int kExitNotElevated = 77;
inline constexpr int kExitDaemonRefused = 78;
inline constexpr std::size_t kMaxResultBytes = 8'388'608;
inline constexpr std::string_view kRequestRefusedPrefix = "Holvenmarsh could not open the privileged recovery request: ";

// `arguments` are argv[1..]; none when the desktop application should start.
std::optional<int> run_broker_mode_from_args(const std::vector<std::string>& arguments);
std::optional<int> run_broker_mode_from_args(const BrokerMachine& machine, const std::vector<std::string>& arguments);

int run_broker_request(const BrokerMachine& machine, const std::string& request_path, const std::string& token);

Result<void, PrivilegedError> ensure_request_in_control_directory(const std::string& control_path,
                                                                 const std::string& workspace_path);
Result<void, PrivilegedError> reverify_broker_outputs(const BrokerMachine& machine, const BrokerContext& context);

// Steps 18 to 21: the result encoded, bounded, written new and flushed,
// then the outputs re-verified; the exit code.
int write_broker_result(const BrokerMachine& machine, const BrokerContext& context,
                        const protocol::BrokerResultEnvelope& envelope);

}  // namespace holven::broker
