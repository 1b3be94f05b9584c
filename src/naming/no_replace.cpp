#include "src/naming/no_replace.h"

#include <cerrno>
#include <optional>
#include <utility>

namespace holven::naming {
namespace {

using platform::Env;
using platform::Fd;
using platform::FileInfo;
using platform::IoError;

// Errors of the rename with the no-replace flag where the file system does
// not take it (NFS and FUSE file systems, ntfs-3g and exfat-fuse among them).
bool refuses_rename_flag(const IoError& e) {
  return e.os_code == EINVAL || e.os_code == ENOSYS || e.os_code == EOPNOTSUPP;
}

// Errors of a hard link where the file system has no hard links (exFAT and
// FAT through FUSE: EPERM).
bool refuses_hard_link(const IoError& e) {
  return e.os_code == EPERM || e.os_code == EOPNOTSUPP || e.os_code == ENOSYS || e.os_code == EINVAL;
}

// Errors of the move over a reservation where the file system will not
// rename onto a taken name at all.
bool refuses_rename_over(const IoError& e) {
  return e.os_code == EPERM || e.os_code == EOPNOTSUPP || e.os_code == ENOSYS || e.os_code == EINVAL;
}

IoError taken(const std::string& from) { return IoError::from_errno(EEXIST, "rename " + from); }

// A step's failure as the naming's own: its errno under "rename <from>". An
// error that carries no errno stands as it is.
IoError as_rename_error(const IoError& e, const std::string& from) {
  if (e.os_code == 0) return e;
  return IoError::from_errno(e.os_code, "rename " + from);
}

// Whether `to` in `dir` is still the reservation `reserved`: the same
// regular file, still empty.
bool still_reserved(Env& env, const Fd& dir, const std::string& to, const FileInfo& reserved) {
  auto now = env.stat_at(dir, to);
  return now.ok() && now->device == reserved.device && now->inode == reserved.inode && now->is_regular() &&
         now->size == 0;
}

// Moves the file `from` over the reservation `reserved` at `to`, checked to
// be still that empty file just before the plain rename replaces it
// (EEXIST when anything else holds the name now). Where the rename fails,
// the reservation, when still there, is removed again.
Result<void, IoError> rename_over_reserved(Env& env, const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                           const std::string& to, const FileInfo& reserved) {
  if (!still_reserved(env, to_dir, to, reserved)) return Err(taken(from));
  auto renamed = env.rename_at(from_dir, from, to_dir, to);
  if (renamed.ok()) return {};
  if (still_reserved(env, to_dir, to, reserved)) (void)env.remove_file_at(to_dir, to);
  return renamed;
}

// Reserves `to` with an exclusive create (a file of size 0), then moves the
// file `from` over it (rename_over_reserved). A crash between the two steps
// leaves an empty file at `to` and the file still at `from`.
Result<void, IoError> rename_file_over_reservation(Env& env, const Fd& from_dir, const std::string& from,
                                                   const Fd& to_dir, const std::string& to) {
  platform::OpenOptions reserve;
  reserve.access = platform::Access::WriteOnly;
  reserve.create_new = true;
  reserve.mode = 0600;
  HOLVEN_TRY_ASSIGN(Fd reservation, env.open_at(to_dir, to, reserve));
  auto reserved = env.stat(reservation);
  reservation.reset();
  if (!reserved.ok()) {
    (void)env.remove_file_at(to_dir, to);
    return Err(std::move(reserved).error());
  }
  return rename_over_reserved(env, from_dir, from, to_dir, to, reserved.value());
}

// A folder is renamed with a plain rename once `to` is seen free.
Result<void, IoError> rename_folder_to_free_name(Env& env, const Fd& from_dir, const std::string& from,
                                                 const Fd& to_dir, const std::string& to) {
  auto there = env.stat_at(to_dir, to);
  if (there.ok()) return Err(taken(from));
  if (there.error().os_code != ENOENT) return Err(as_rename_error(there.error(), from));
  auto renamed = env.rename_at(from_dir, from, to_dir, to);
  if (renamed.ok()) return {};
  // Taken since it was seen free: by a folder with entries (ENOTEMPTY, or
  // EEXIST on some file systems) or by a file (ENOTDIR).
  const int code = renamed.error().os_code;
  if (code == ENOTEMPTY || code == EEXIST || code == ENOTDIR) return Err(taken(from));
  return Err(as_rename_error(renamed.error(), from));
}

// A file takes its new name by a hard link and the removal of its old name,
// or, where the file system has no hard links, by a reservation.
Result<void, IoError> rename_file_by_link_or_reservation(Env& env, const Fd& from_dir, const std::string& from,
                                                         const Fd& to_dir, const std::string& to) {
  auto linked = env.link_at(from_dir, from, to_dir, to);
  if (linked.ok()) {
    if (auto removed = env.remove_file_at(from_dir, from); !removed.ok()) {
      return Err(as_rename_error(removed.error(), from));
    }
    return {};
  }
  if (!refuses_hard_link(linked.error())) return Err(as_rename_error(linked.error(), from));
  if (auto moved = rename_file_over_reservation(env, from_dir, from, to_dir, to); !moved.ok()) {
    return Err(as_rename_error(moved.error(), from));
  }
  return {};
}

// The ways of rename_no_replace_at, in their order, without the flush.
Result<void, IoError> rename_without_replacing(Env& env, const Fd& from_dir, const std::string& from,
                                               const Fd& to_dir, const std::string& to) {
  auto flagged = env.rename_no_replace_flag_at(from_dir, from, to_dir, to);
  if (flagged.ok()) return {};
  if (!refuses_rename_flag(flagged.error())) return Err(as_rename_error(flagged.error(), from));
  auto what = env.stat_at(from_dir, from);
  if (!what.ok()) return Err(as_rename_error(what.error(), from));
  if (what->is_directory()) return rename_folder_to_free_name(env, from_dir, from, to_dir, to);
  return rename_file_by_link_or_reservation(env, from_dir, from, to_dir, to);
}

// The way found by the probe, or the error of the step that failed; `none`
// where the file system has no way at all.
struct WayOrError {
  NoReplaceWay way = NoReplaceWay::RenameFlag;
  std::optional<IoError> error;
  bool none = false;
};

WayOrError probe_no_replace_way(Env& env, const Fd& dir, const std::string& scratch, const std::string& scratch_to) {
  platform::OpenOptions scratch_file;
  scratch_file.access = platform::Access::WriteOnly;
  scratch_file.create_new = true;
  scratch_file.mode = 0600;
  auto made = env.open_at(dir, scratch, scratch_file);
  if (!made.ok()) return {NoReplaceWay::RenameFlag, std::move(made).error(), false};
  made.value().reset();
  WayOrError found;
  auto flagged = env.rename_no_replace_flag_at(dir, scratch, dir, scratch_to);
  if (flagged.ok()) {
    (void)env.remove_file_at(dir, scratch_to);
    return found;
  }
  if (!refuses_rename_flag(flagged.error())) {
    found.error = flagged.error();
  } else if (auto linked = env.link_at(dir, scratch, dir, scratch_to); linked.ok()) {
    found.way = NoReplaceWay::HardLink;
    (void)env.remove_file_at(dir, scratch_to);
  } else if (refuses_hard_link(linked.error())) {
    found.way = NoReplaceWay::Reservation;
    if (auto moved = rename_file_over_reservation(env, dir, scratch, dir, scratch_to); !moved.ok()) {
      found.none = refuses_rename_over(moved.error());
      found.error = moved.error();
    }
    (void)env.remove_file_at(dir, scratch_to);
  } else {
    found.error = linked.error();
  }
  (void)env.remove_file_at(dir, scratch);
  return found;
}

}  // namespace

Result<void, IoError> rename_no_replace_at(Env& env, const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                           const std::string& to) {
  HOLVEN_TRY(rename_without_replacing(env, from_dir, from, to_dir, to));
  return env.flush(to_dir);
}

Result<void, IoError> rename_no_replace_unflushed_at(Env& env, const Fd& dir, const std::string& from,
                                                     const std::string& to) {
  return rename_without_replacing(env, dir, from, dir, to);
}

Result<void, IoError> rename_no_replace(Env& env, const std::string& from, const std::string& to) {
  const Fd& here = platform::working_directory();
  HOLVEN_TRY(rename_without_replacing(env, here, from, here, to));
  return env.sync_directory(platform::parent_directory(to));
}

Result<NoReplaceWay, IoError> no_replace_way_at(Env& env, const Fd& dir, const std::string& scratch,
                                                const std::string& scratch_to) {
  WayOrError found = probe_no_replace_way(env, dir, scratch, scratch_to);
  if (!found.error) return found.way;
  IoError error = as_rename_error(*found.error, scratch);
  if (found.none) error.kind = platform::IoErrorKind::Unsupported;
  return Err(std::move(error));
}

Result<void, IoError> rename_over_reservation_unflushed_at(Env& env, const Fd& dir, const std::string& from,
                                                           const std::string& to, const FileInfo& reserved) {
  return rename_over_reserved(env, dir, from, dir, to, reserved);
}

Result<void, IoError> rename_over_new_reservation_unflushed_at(Env& env, const Fd& dir, const std::string& from,
                                                               const std::string& to) {
  return rename_file_over_reservation(env, dir, from, dir, to);
}

}  // namespace holven::naming
