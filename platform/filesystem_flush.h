// Flushing what was written on a file system so that, names and bytes, it
// survives a power cut.
//
// syncfs writes every dirty file of the file system and, on most of them
// (ext4, xfs, btrfs), ends with a cache-flush request to the disk. FAT and
// exFAT send no such request from their syncfs, so the blocks may still sit
// in the disk's volatile cache when it returns; an fsync there does flush
// that cache. On those the syncfs is followed by an fsync of the folder
// given, before anything written is reported durable.
//
// A FUSE file system (ntfs-3g, exfat-fuse) is reached through its daemon,
// which keeps its own caches: its syncfs asks the daemon for nothing and so
// writes nothing to the device. An fsync of a file or folder there is passed
// to the daemon, which writes that node and flushes its device. There a
// tree of files written by another program (an engine's output) is made
// durable one node at a time: every file, then every folder, deepest first,
// and last the folder that holds the tree's top, so that its name stays too.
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

// Whether syncfs on a file system of this type writes nothing to its device
// (FUSE: fuse and fuseblk mounts alike carry kFuseFilesystemMagic).
bool syncfs_reaches_no_device(std::uint64_t filesystem_type);

// syncfs of the file system that holds the open folder `directory`, then,
// when `leaves_disk_cache`, an fsync of that folder. The first error ends it.
Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory, bool leaves_disk_cache);

// The same, the rule taken from the folder's own file system type.
Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory);

// An fsync of every regular file and every folder under the held folder
// `root`, `root` included: the files of a folder before the folder, a folder
// after everything below it. No link is followed, nothing on another device
// (a mount inside the tree) is entered, other kinds of file are left alone,
// and an entry removed meanwhile is passed over. The first other error ends it.
Result<void, IoError> flush_each_in_tree(Env& env, const Fd& root);

// Everything written under the held folder `root` reaches the disk, and
// `root`'s own name in `parent` (the folder that holds it) with it: where
// syncfs writes to the device, sync_filesystem_to_disk of `root`; where it
// does not (FUSE), flush_each_in_tree of `root` and then an fsync of
// `parent`. The first error ends it.
Result<void, IoError> flush_tree_to_disk(Env& env, const Fd& parent, const Fd& root);

// The same for the folder at `root_path` (opened without following a link)
// and the folder that holds it.
Result<void, IoError> flush_tree_to_disk(Env& env, const std::string& root_path);

}  // namespace holven::platform
