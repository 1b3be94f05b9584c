// Reading the kernel's block-device attributes (sysfs), one way for every
// caller: the device presence check of the Env, the storage inventory's
// device list, and the length and presence probes of live sources. Every
// read goes through an Env, so tests point the folder at a fixture.
//
// A detached loop device keeps its node but its size reads 0; a loop device
// over a file that vanished (deleted, or on a FUSE mount whose daemon died)
// still answers, but its backing file does not.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace holven::platform {

inline constexpr std::string_view kSysfsClassBlock = "/sys/class/block";
// Attributes are at most one page; anything longer is refused.
inline constexpr std::size_t kMaxSysfsAttributeBytes = 4096;

// The folder of block device major:minor ("/sys/dev/block/8:16").
std::string block_device_directory(unsigned major, unsigned minor);

// The attribute `name` ("size", "loop/backing_file", "device/serial") of the
// device whose sysfs folder is `device_directory`, trailing line feeds
// removed. The open never follows a final link and never blocks.
Result<std::string, IoError> read_sysfs_attribute(Env& env, const std::string& device_directory,
                                                  std::string_view name);

// The same for a device number under /sys/dev/block; nothing when it cannot be read.
std::optional<std::string> read_block_attribute(unsigned major, unsigned minor, const std::string& name);

// Gone when the device's size reads 0 or is missing, or when it is a loop
// device whose backing file no longer answers stat; Present otherwise.
DevicePresence block_device_presence(unsigned major, unsigned minor);

}  // namespace holven::platform
