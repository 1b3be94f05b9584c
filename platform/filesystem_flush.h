// Flushing a whole file system so that what was written to it, names and
// bytes, survives a power cut.
//
// syncfs writes every dirty file of the file system and, on most of them
// (ext4, xfs, btrfs), ends with a cache-flush request to the disk. FAT and
// exFAT send no such request from their syncfs, so the blocks may still sit
// in the disk's volatile cache when it returns; an fsync there does flush
// that cache. On those the syncfs is followed by an fsync of the folder
// given, before anything written is reported durable.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::platform {

// statfs magic of FAT and exFAT.
inline constexpr std::uint64_t kMsdosFilesystemMagic = 0x4d44;
inline constexpr std::uint64_t kExfatFilesystemMagic = 0x2011BAB0;

// Whether syncfs on a file system of this type leaves the written blocks in
// the disk's cache.
bool syncfs_leaves_disk_cache(std::uint64_t filesystem_type);

// syncfs of the file system that holds the open folder `directory`, then,
// when `leaves_disk_cache`, an fsync of that folder. The first error ends it.
Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory, bool leaves_disk_cache);

// The same, the rule taken from the folder's own file system type.
Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory);

}  // namespace holven::platform
