// The chain of checks applied to what a broker launch carries, identical on
// the desktop before it launches and in the elevated broker before it does
// any work; the first failure ends the chain:
//
//   1. parse_broker_token_arg          the token from the command line
//   2. resolve_request_path            ".../.holvenmarsh-broker-<24 hex>/request.json"
//   3. (open, lock and read the request file: the broker processes)
//   4. decode_and_authorize_request    frame decoded and validated at the
//                                      clock's time, token compared exactly
//   5. check_control_directory_name    folder name matches the signed id
//   6. check_control_directory_workspace  folder sits in the declared workspace
//   7. check_operation_directory       workspace and destination directories
//
// It refuses a request another process wrote (it cannot know the token), a
// request planted in another folder, and directories that would redirect the
// elevated process (no "." or "..", no symbolic link at any level, no
// filesystem root). Every OS call goes through the Env; the clock is
// Env::system_time(), so a clock before 1970 is seen as such.
#pragma once

#include <string>
#include <string_view>

#include "app/privileged/protocol/client_error.h"
#include "app/privileged/protocol/request.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::protocol {

inline constexpr std::string_view kControlDirectoryPrefix = ".holvenmarsh-broker-";
inline constexpr std::string_view kRequestFileName = "request.json";

using ChainStep = Result<void, BrokerClientError>;

// 64 hexadecimal digits (either case), not all the same; returns a copy.
Result<std::string, BrokerClientError> parse_broker_token_arg(std::string_view argument);
// Returns `path` unchanged once its control directory and names pass.
Result<std::string, BrokerClientError> resolve_request_path(platform::Env& env, const std::string& path);
Result<BrokerRequestEnvelope, BrokerClientError> decode_and_authorize_request(platform::Env& env,
                                                                             std::string_view bytes,
                                                                             std::string_view token);
ChainStep check_control_directory_name(const std::string& request_path, std::string_view request_id);
ChainStep check_control_directory_workspace(platform::Env& env, const std::string& request_path,
                                            const BrokerOperation& operation);
ChainStep check_operation_directory(platform::Env& env, const BrokerOperation& operation);
// No "." or "..", no symbolic link on the way, not a root alone; with
// `require_directory`, an existing directory.
ChainStep check_broker_directory(platform::Env& env, const std::string& path, bool require_directory);

// Exact comparison whose time depends only on the lengths: every byte pair
// is looked at, whatever the position of the first difference.
bool tokens_match(std::string_view expected, std::string_view given);

}  // namespace holven::protocol
