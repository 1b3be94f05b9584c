// /proc/self/mountinfo read through the Env; the records and their parser
// are the seam's (platform/mountinfo.h), named here for storage's callers.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/mountinfo.h"

namespace holven::storage {

using platform::MountEntry;
using platform::parse_mountinfo;
using platform::unescape_mount_text;

// Reads and parses /proc/self/mountinfo.
Result<std::vector<MountEntry>, platform::IoError> read_mountinfo(platform::Env& env);

// A whole small file read through the Env (sysfs attributes, /proc files).
Result<std::string, platform::IoError> read_small_file(platform::Env& env, const std::string& path);

}  // namespace holven::storage
