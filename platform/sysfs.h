// Reading the kernel's block-device attributes under /sys/dev/block. A
// detached loop device keeps its node but its size reads 0; a loop device
// over a file that vanished (deleted, or on a FUSE mount whose daemon died)
// still answers, but its backing file does not.
#pragma once

#include <optional>
#include <string>

#include "platform/env.h"

namespace holven::platform {

// The attribute `name` of block device major:minor ("size", "loop/backing_file"),
// trailing line feed removed; nothing when it cannot be read.
std::optional<std::string> read_block_attribute(unsigned major, unsigned minor, const std::string& name);

// Gone when the device's size reads 0 or is missing, or when it is a loop
// device whose backing file no longer answers stat; Present otherwise.
DevicePresence block_device_presence(unsigned major, unsigned minor);

}  // namespace holven::platform
