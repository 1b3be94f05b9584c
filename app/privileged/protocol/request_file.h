// The request file held while it is checked and while the broker runs.
//
// Linux has no share modes: the file stays open through a descriptor opened
// without following a link, is read with pread through that descriptor, and
// (device, inode, size, modification time) of the descriptor and of the path
// are compared around the read; any difference means the file was replaced
// or written meanwhile and the read fails. The folder is private (0700) and
// the file 0600, so only its owner could have done that.
#pragma once

#include <string>

#include "app/privileged/protocol/client_error.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::client {

struct LockedRequestFile {
  platform::Fd fd;
  std::string path;
};

Result<LockedRequestFile, protocol::BrokerClientError> open_locked_request_file(platform::Env& env,
                                                                              const std::string& path);
Result<std::string, protocol::BrokerClientError> read_locked_request(platform::Env& env,
                                                                     const LockedRequestFile& file);

}  // namespace holven::client
