// No-replace naming: how a file or folder takes a name that must be free,
// on every file system that can rename at all, built from the single calls
// of the Env seam (the rename with the no-replace flag, a hard link, an
// exclusive create, a stat, a plain rename, an unlink). Each step is its own
// Env call, so the crash and fault Envs can stop or fail the naming between
// any two of them.
//
// Invariants:
//  1. Nothing that holds the new name is ever replaced: a step that could
//     replace (the plain rename of the reservation and folder ways) runs only
//     over what this module made or saw free a moment before.
//  2. Every failure carries the failed step's own errno; EEXIST (kind
//     AlreadyExists) means the name is taken.
//  3. A power cut between the steps leaves the file at exactly one of its two
//     names in one folder, whole; the reservation way may leave besides it
//     the empty file it reserved under the new name. Between two folders the
//     link way flushes only the new name's, so a cut after it may leave the
//     file under both names, never under neither.
//  4. The names given are durable only once the folder that holds them is
//     flushed: the forms that end with a flush say so, the _unflushed ones
//     leave it to the caller (one flush for many names).
//
// Stateless; callable from any thread that may use its Env.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/fd.h"
#include "platform/file_info.h"
#include "platform/io_error.h"

namespace holven::naming {

// How a file takes a name that must be free, the ways rename_no_replace_at
// tries in this order: each file system takes the first it allows.
enum class NoReplaceWay {
  RenameFlag,   // renameat2 with RENAME_NOREPLACE
  HardLink,     // a link under the new name, then the old name removed (NFS, ntfs-3g)
  Reservation,  // the name reserved by an exclusive create, the file renamed over it (exFAT, FAT through FUSE)
};

// Moves `from` in `from_dir` to `to` in `to_dir` only where `to` is free
// (AlreadyExists otherwise), then flushes `to_dir`. Files and folders alike,
// on every file system:
// - renameat2 with RENAME_NOREPLACE where the file system takes the flag;
// - where it refuses it (NFS, FUSE: ntfs-3g, exfat-fuse, fusefat), a file is
//   hard-linked to its new name and its old name removed (a link cannot
//   replace a name either);
// - a file where the file system has no hard links is renamed over a
//   reservation of its name (rename_over_new_reservation_unflushed_at; a
//   crash between leaves that empty file at `to`);
// - a folder is renamed with a plain rename once its name is seen free: a
//   rename can replace only an empty folder, which holds nothing of anyone's
//   (a file or a folder with entries made there meanwhile fails it). FAT
//   through FUSE cannot rename a folder over a folder at all.
// The error carries the failed call's own errno, as "rename <from>: ...".
Result<void, platform::IoError> rename_no_replace_at(platform::Env& env, const platform::Fd& from_dir,
                                                     const std::string& from, const platform::Fd& to_dir,
                                                     const std::string& to);

// As rename_no_replace_at inside one held directory, but the directory is
// not flushed: a caller naming many files flushes it once afterwards.
Result<void, platform::IoError> rename_no_replace_unflushed_at(platform::Env& env, const platform::Fd& dir,
                                                               const std::string& from, const std::string& to);

// As rename_no_replace_at for two paths (each resolved as the process
// resolves paths), then flushes the parent directory of `to`.
Result<void, platform::IoError> rename_no_replace(platform::Env& env, const std::string& from, const std::string& to);

// Which way the file system of the held folder `dir` lets a file take a
// free name, asked of it once: an empty file made new as `scratch` is moved
// to `scratch_to` the first way that works, then both names are removed. The
// Reservation way is tried too, over a reservation of `scratch_to`: a file
// system that will not rename onto a taken name (an SFTP server behind
// sshfs) has no way at all. A caller naming many files there learns the way
// once and, where it is Reservation, reserves each name itself
// (rename_over_new_reservation_unflushed_at) instead of a refused link per
// file. Unsupported (with the errno of the refused move) where no way
// exists: the move over a reservation is refused too, so no file could take
// a name there without the risk of replacing one. Other errors are those of
// the create or of a step that failed for another reason than the way
// (EROFS, ENOSPC), as "rename <scratch>: ...".
Result<NoReplaceWay, platform::IoError> no_replace_way_at(platform::Env& env, const platform::Fd& dir,
                                                          const std::string& scratch, const std::string& scratch_to);

// Moves the file `from` over `to` in the held folder `dir`, where `to` must
// still be `reserved`: the empty file the caller made there with create_new
// and read back (its device and inode are compared, and it must be an empty
// regular file; an empty file put in its place under the same inode number
// cannot be told from it). AlreadyExists, replacing nothing, when anything
// else holds `to` now. Where the rename itself fails the reservation is
// removed again. The folder is not flushed. A crash between the reservation
// and this call leaves the empty file at `to` and the file still at `from`.
Result<void, platform::IoError> rename_over_reservation_unflushed_at(platform::Env& env, const platform::Fd& dir,
                                                                     const std::string& from, const std::string& to,
                                                                     const platform::FileInfo& reserved);

// The reservation way whole: reserves `to` with an exclusive create (an
// empty file, read back), then moves `from` over it
// (rename_over_reservation_unflushed_at). Where the read-back fails the
// reservation is removed again. Each failure is the failed step's own
// error. The folder is not flushed.
Result<void, platform::IoError> rename_over_new_reservation_unflushed_at(platform::Env& env, const platform::Fd& dir,
                                                                         const std::string& from,
                                                                         const std::string& to);

}  // namespace holven::naming
