// PreparedDestination: the destination directory of one recovery run, made
// ready once before the first copy, and the names the run has used in it.
//
// The destination is a real directory that is neither the scanned folder nor
// inside it. It is checked before anything is created (with ".." and "."
// already resolved, so that "<out>/missing/../../src/x" cannot sneak a new
// folder into the source) and once more after creation on its canonical form.
//
// Held: the directory is opened (O_DIRECTORY|O_NOFOLLOW) once it is checked
// and every later name in it (probes, temporaries, renames, removals) is
// reached relative to that descriptor, never by resolving its path again, so
// a directory swapped for a link afterwards cannot redirect a copy.
//
// Runs share a directory through flock: each run holds a shared lock on it
// while it copies. A run that finds nobody holding it (its exclusive try is
// granted) knows every ".*.holven-partial" there is an orphan of a dead run
// and removes those first.
//
// Owned by the recovery worker of one run. Its copiers and its flusher all
// reserve names, so `used_names` is reached only under `names_guard`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "src/naming/no_replace.h"

namespace holven::recover {

struct PreparedDestination {
  // Canonical path of the destination directory.
  std::string root;
  // For each file name used in this run (compared byte for byte), the next
  // number to try for a collision name. Entries only ever grow.
  std::map<std::string, std::uint32_t> used_names;
  // The names in the directory when it was prepared, and every name the run
  // has chosen since: a name is chosen against this one listing, not a
  // lookup per copy. A name that appears later is still never replaced: the
  // no-replace rename moves the copy on to the next collision name.
  std::unordered_set<std::string> present;
  // The destination directory, open since it was checked.
  platform::Fd directory;
  // Its file system is FUSE, where syncfs reaches no file: each copy is
  // flushed on its own there.
  bool flush_each_file = false;
  // Its file system's syncfs leaves the written blocks in the disk's
  // volatile cache (FAT, exFAT): an fsync of the directory, which flushes
  // that cache, follows every syncfs.
  bool syncfs_leaves_disk_cache = false;
  // The UUID of its file system (the caller's, from the volume that holds
  // it), which every copy's identity carries; empty when none was given.
  std::string volume_uuid;
  // Where the file system takes names that differ only by case as one name
  // (exFAT, FAT), asked before the first copy (ask_case_folding): a name is
  // also taken when its lower-case form is in `present_folded`, which then
  // holds that form of every name in `present`. Names are given in claim
  // order, so of two such names the one claimed first keeps it, whichever
  // copy is named first.
  bool folds_case = false;
  std::unordered_set<std::string> present_folded;

  // How its file system lets a copy take a free name, asked of it before
  // the copies start or at the first naming (ask_no_replace_way); none
  // until then. Afterwards read and set only by the thread that names
  // copies.
  std::optional<naming::NoReplaceWay> no_replace_way;
  // Devices (st_dev) of sources the kernel would not copy from into this
  // directory: their later files are read and written from the start. The
  // copiers read and add to it under `kernel_copy_guard`.
  std::unordered_set<std::uint64_t> no_kernel_copy_from;
  // Held around every read and update of `used_names` (a pointer, so that
  // the destination stays movable).
  std::unique_ptr<std::mutex> names_guard = std::make_unique<std::mutex>();
  std::unique_ptr<std::mutex> kernel_copy_guard = std::make_unique<std::mutex>();

  bool refuses_kernel_copy_from(std::uint64_t device) const {
    std::lock_guard lock(*kernel_copy_guard);
    return no_kernel_copy_from.contains(device);
  }
  void refuse_kernel_copy_from(std::uint64_t device) {
    std::lock_guard lock(*kernel_copy_guard);
    no_kernel_copy_from.insert(device);
  }
};

// Makes `destination` (absolute, or relative to the current directory) ready:
// creates it with its missing parents and returns it canonical, held open,
// listed, with no names used. With a `scanned_source`, refuses (InvalidInput, "recovery destination
// cannot be inside the scanned source") a destination equal to or below the
// source before anything is created. Other refusals: "destination has no
// existing ancestor", "recovery destination must be a directory"; OS errors
// are returned as they come.
Result<PreparedDestination, platform::IoError> prepare_recovery_destination(
    platform::Env& env, const std::string& destination, const std::optional<std::string>& scanned_source);

// Nothing without a source. Otherwise fails with InvalidInput "recovery
// destination cannot be inside the scanned source" when `destination` equals
// `canonical_source` or lies below it, comparing whole path components
// ("/data2" is not inside "/data").
// REQUIRES: both paths absolute and free of "." and ".." components.
Result<void, platform::IoError> check_destination_outside_source(const std::optional<std::string>& canonical_source,
                                                                 const std::string& destination);

// Takes this run's shared lock on the held directory. When no other run holds
// it, first removes the orphaned temporaries of dead runs (regular files, not
// links, named ".*.holven-partial") and flushes the directory. Returns how
// many orphans were removed. Blocks only while another run sweeps.
Result<std::uint64_t, platform::IoError> lock_recovery_destination(platform::Env& env,
                                                                   PreparedDestination& destination);

// Whether `name` has the form of a recovery temporary (".{name}.holven-partial").
bool is_partial_name(const std::string& name);

}  // namespace holven::recover
