// StagedCopy: one recovered file whose bytes are in its hidden temporary in
// the held destination and that has no final name yet. A recovery run copies
// a batch of files this way, makes all their bytes durable at once, then
// names each one, then flushes the directory once (or lets the next batch's
// syncfs make the names durable with its bytes):
//
//   stage_copy --> flush_staged --> publish_staged --> flush_destination
//        \______________\________________\--> discard_staged (temporary removed)
//
// Data is durable before it has its name, and its name before anyone records
// it as recovered. A copy that will not be recorded is discarded, never left
// published. Owned by the recovery worker's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"
#include "platform/sha256.h"
#include "src/items/recovery_item.h"
#include "src/recover/prepared_destination.h"
#include "src/recover/recover_item.h"

namespace holven::recover {

struct StagedCopy {
  std::string item_id;
  std::string base_name;  // the name the copy started from
  std::string name;       // its reserved final name
  std::string partial;    // its temporary's name in the destination
  platform::Fd file;      // the temporary, written, not yet flushed
  std::uint64_t bytes_written = 0;
  std::string identity;   // copy_identity (or content_identity) of the temporary as written
};

// What tells the copy a run wrote from any other file that later holds its
// name, in one of two forms, each beginning with the UUID of its file system
// (PreparedDestination::volume_uuid):
//  - by its file: "{volume uuid}:{inode}:{modification ns}:{size}". A rename
//    keeps all four; a file written anew, or rewritten in place, changes at
//    least one; the same file system mounted again keeps them all, under
//    whatever device number it has then (a replug, every ntfs-3g mount).
//    Builds before this one stored "{device}:{inode}:{modification ns}:{size}".
//  - by its bytes: "{volume uuid}:sha256:{size}:{digest of the bytes}", where
//    the drive keeps no file numbers across mounts (identity_by_content). A
//    file holding the same bytes is as good as the copy itself; any other is
//    not it, whatever number or time the drive gives it.
std::string copy_identity(std::string_view volume_uuid, const platform::FileInfo& written);
std::string content_identity(std::string_view volume_uuid, std::uint64_t size, std::string_view sha256_hex);

// Whether copies into `destination` are known by their bytes: where its file
// system takes a free name only by a reservation (neither the rename flag nor
// a second link: exFAT and FAT through FUSE). Those drives number a file by
// the FUSE node the daemon hands out at each lookup, afresh at every mount,
// and keep its times in whole seconds: after a replug another copy of the
// same size and second can carry the very number a plan recorded.
// REQUIRES: ask_no_replace_way answered (no copy starts before it is).
bool identity_by_content(const PreparedDestination& destination);

// A large copy hands its bytes to the disk while it is written, a window at a
// time. Left dirty, a big file's pages reach the writer's share of the dirty
// limit within a few hundred megabytes on a slow or freshly mounted device;
// from there the kernel holds every write of the copier back (milliseconds a
// megabyte), and the group's syncfs still finds most of the file to write.
// Files below one window stay for the group's single syncfs.
inline constexpr std::uint64_t kWritebackWindowBytes = 8ull << 20;

// The name a copy of the file at `source_path` takes, chosen and reserved
// for the run before its copy starts (see recovered_name.h): copies whose
// names are reserved in the order their results were claimed get their
// names in that order, whichever copier copies them and whenever it
// finishes. Fails only when no name is left.
struct ReservedName {
  std::string base_name;  // the name the copy starts from
  std::string name;       // the name reserved for it
};
Result<ReservedName, platform::IoError> reserve_copy_name(PreparedDestination& destination,
                                                          const std::string& source_path);

// How copy_file_chunks copies.
struct ChunkCopyOptions {
  // Kernel copy may be tried (it never is with a digest).
  bool kernel_copy = true;
  const std::atomic<bool>* cancel = nullptr;  // read before every chunk
  platform::Sha256* digest = nullptr;          // every byte copied is added to it
  // The file systems refused kernel copy before any byte went by it.
  std::function<void()> kernel_copy_refused;
  // After each chunk, with the bytes written until then.
  std::function<Result<void, platform::IoError>(std::uint64_t written)> after_chunk;
};

// Copies `in` from its offset into `out`, `written` bytes being there
// already, until `size` bytes are or `in` ends: in 1 MiB chunks by kernel
// copy where the two file systems allow it, else by read and write. Returns
// the bytes written, those given included.
Result<std::uint64_t, platform::IoError> copy_file_chunks(platform::Env& env, const platform::Fd& in,
                                                          const platform::Fd& out, std::uint64_t size,
                                                          std::uint64_t written, const ChunkCopyOptions& options);

// Checks the item and copies the file at `source_path` (native bytes; the
// item's own path when it is the stored one) into a new temporary for the
// reserved name (a name whose temporary the drive will not hold moves on to
// the free form of its portable_name, or, too long for it, of its
// shortened_name): by kernel copy in 1 MiB chunks where
// the two file systems allow it, else by read and write; the cancel flag is read before every
// chunk. A source longer than a FAT destination holds in one file (4 GiB - 1)
// fails with EFBIG before its temporary is made. The source must be
// unchanged afterwards. Errors are those of
// recover_item; on any of them no temporary of this call is left. Copies
// into one destination may run on several threads at once.
Result<StagedCopy, platform::IoError> stage_copy(platform::Env& env, PreparedDestination& destination,
                                                 const RecoveryItem& item, const std::string& source_path,
                                                 ReservedName name, const std::atomic<bool>* cancel);
// The same with the name reserved first.
Result<StagedCopy, platform::IoError> stage_copy(platform::Env& env, PreparedDestination& destination,
                                                 const RecoveryItem& item, const std::string& source_path,
                                                 const std::atomic<bool>* cancel);

// Makes the bytes of every staged copy durable: one syncfs of the
// destination's file system (followed by an fsync of the directory where
// syncfs leaves the disk's cache unflushed), or one fsync per temporary
// where the file system is FUSE. Returns, per copy in order, none or the
// error that fails it (a failed syncfs fails them all).
std::vector<std::optional<platform::IoError>> flush_staged(platform::Env& env, const PreparedDestination& destination,
                                                           const std::vector<StagedCopy>& copies);

// fdatasync of one staged copy through a descriptor of its own. The kernel
// reports a write-back error to a syncfs only once, so a copy written before
// a failed syncfs returned is known durable only once this succeeds.
Result<void, platform::IoError> flush_staged_alone(platform::Env& env, const PreparedDestination& destination,
                                                   const StagedCopy& copy);

// Gives a flushed copy its final name without replacing anything; a name
// taken meanwhile moves it on to the next collision name, and a name the
// drive will not hold (recovered_name.h: refuses_name) to the first free
// form of its portable_name, and one too long for it (ENAMETOOLONG) to the
// first free form of its shortened_name, each after `moving_on` (when given) has
// accepted the new name: a caller that recorded where the copy would be
// named records the new place before the copy can appear there. The
// directory is not flushed. On failure the temporary is removed.
struct PublishedCopy {
  RecoveredFile file;
  std::string name;  // its final name in the destination, native bytes
};
using MovingOn = std::function<Result<void, platform::IoError>(const StagedCopy& copy, const std::string& name)>;
Result<PublishedCopy, platform::IoError> publish_staged(platform::Env& env, PreparedDestination& destination,
                                                        StagedCopy copy, const MovingOn& moving_on = {});

// Asks the held destination's file system once which way a copy takes a
// free name there (naming::no_replace_way_at), and keeps the answer for
// name_without_replacing; called before any copy is named. Unsupported
// where the drive has no such way at all: a run refuses it before anything
// is copied. A question that fails for another reason (a full or read-only
// drive) leaves each naming to the no-replace move of every way
// (naming::rename_no_replace_unflushed_at), which fails as the drive makes it.
Result<void, platform::IoError> ask_no_replace_way(platform::Env& env, PreparedDestination& destination);

// Whether `dir`'s file system takes names that differ only by case as one
// (exFAT, FAT, NTFS as Windows keeps it): a private file `probe` made,
// looked up under its upper-case name, and removed. False where the probe
// cannot be made.
bool names_fold_case(platform::Env& env, const platform::Fd& dir, const std::string& probe);

// Asks the held destination's file system once whether it takes names that
// differ only by case as one (a probe temporary made, looked up under its
// upper-case name, removed); where it does, the run's names are reserved
// that way from then on (fold_names_by_case). Nothing changes where the
// probe cannot be made. Called before any name is reserved.
void ask_case_folding(platform::Env& env, PreparedDestination& destination);

// Names the temporary `partial` of the held destination `name` without
// replacing anything, the way its file system takes names (asked of it
// before, or at the first naming of the run): by the no-replace move
// (naming::rename_no_replace_unflushed_at), or, where the drive has neither
// the rename flag nor hard links (exFAT, FAT), by a reservation of `name`
// (naming::rename_over_new_reservation_unflushed_at) that the temporary is
// then moved over. AlreadyExists when `name` is taken. The
// directory is not flushed. Called by the one thread that names copies.
Result<void, platform::IoError> name_without_replacing(platform::Env& env, PreparedDestination& destination,
                                                       const std::string& partial, const std::string& name);

// A copy planned at `target` (native path) whose naming a killed run cut
// short between the reservation of its name and the move over it: `target`
// is an empty regular file and a temporary beside it (".*.holven-partial") is
// that copy's, proved by the planned `identity` on the file system
// `volume_uuid` that holds the folder now (by its bytes for an identity of
// that form, its file's facts otherwise). Only a naming makes an empty file
// under a planned name while its copy's temporary is still there, so that
// file is the reservation: the temporary is moved over it, and true
// returned. The folder is not flushed. An identity by bytes is given only on
// drives that take names by reservation, so an empty file at its target
// where no temporary proves to be its copy is a reservation whose copy is
// gone: it is removed, never left under the name (false). Anything else (no
// UUID to prove the temporary by, another volume there) is left as it is
// (false).
bool finish_interrupted_naming(platform::Env& env, const std::string& target, const std::string& identity,
                               std::string_view volume_uuid);

// The path the copy is named at when nothing takes its name first (native
// bytes).
std::string target_path(const PreparedDestination& destination, const StagedCopy& copy);

// Whether a copy planned at `target` (native path) by a run that ended before
// recording it was named there: the file at `target` (its link not followed)
// is regular, the file system that holds it now (`volume_uuid`, empty when it
// cannot be told) is the one `identity` names, and the file is the copy: it
// holds the bytes whose digest `identity` records, or, for an identity of the
// file form, its own facts are those `identity` names. A copy is named only
// once its bytes are durable, so such a file is whole; another run's file of
// that name, one put there since, or a file of another volume mounted in its
// place is not it. An identity of the earlier device form proves its copy
// only while the device number is still the one it names: on any other,
// nothing tells the copy from a stranger's file, and the result is copied
// again under a free name.
bool is_named_copy(platform::Env& env, const std::string& target, const std::string& identity,
                   std::string_view volume_uuid);

// Whether `identity` is of the bytes form.
bool is_identity_by_bytes(std::string_view identity);

// Whether the drive holding `folder` takes a free name only by reservation
// (identity_by_content), asked of it with two scratch temporaries; false
// where it cannot be asked.
bool takes_names_by_reservation(platform::Env& env, const std::string& folder);

// The identity of the bytes form that stands for `planned`, an identity of
// the file or device form written by an earlier build, on a drive that takes
// names by reservation, where the numbers and times that form records name
// whichever file the drive numbered so at this mount: the digest of the
// source's bytes as they are now (`source_path`, read whole), on
// `volume_uuid`. A copy that holds them is as good as the one planned. Where
// the source cannot be read, a digest no file has, of the planned size:
// nothing is proved by it, and an empty reservation at the target is
// removed. `planned` itself for the bytes form, and for a file form of
// another volume (which proves nothing here either).
std::string identity_by_source_bytes(platform::Env& env, std::string_view planned, std::string_view volume_uuid,
                                     const std::string& source_path);

// Removes the temporary of a copy that will not be published.
void discard_staged(platform::Env& env, const PreparedDestination& destination, StagedCopy copy);

// fsync of the held destination directory: the names given so far persist.
Result<void, platform::IoError> flush_destination(platform::Env& env, const PreparedDestination& destination);

// Removes a published file again (by its name in the destination), for a
// copy whose name could not be made durable.
void withdraw_published(platform::Env& env, const PreparedDestination& destination, const std::string& name);

}  // namespace holven::recover
