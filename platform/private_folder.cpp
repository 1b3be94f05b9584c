/*
 * Creates, judges, copies, sets aside and removes folders and files that must belong to one uid.
 * judge_levels walks an absolute path down from "/" and yields a descriptor of the holding folder,
 * its path and the last name; make_private_folder and judge_home start there and then work on that
 * name relative to the descriptor, so a later change further up the path cannot redirect them.
 * They take owners from judged_stat, which corrects what a FUSE daemon claims. The copying, moving
 * and removing functions do not judge the levels above the paths they are given. Failures come
 * back as PrivateFolderError values holding the errno of the failing call, which text() puts into
 * words.
 */
#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/fd.h"
#include "platform/mountinfo.h"

namespace holven::platform {
namespace {

// Owner is 0 here, and the level, mode and holder are not set; a caller that refuses for one of
// these fills it in on the returned value before passing it on.
PrivateFolderError failure(PrivateFolderFault fault, std::string path, uid_t uid, int os_error = 0) {
  return PrivateFolderError{fault, std::move(path), uid, 0, os_error};
}

// The mask drops the file type and keeps the permission, sticky and set-id bits: st_mode 041777 of
// a sticky folder gives "1777".
std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The id mountinfo gives the mount that holds `fd`; 0 when unknown.
std::uint64_t mount_id_of(int fd) {
  struct statx stx {};
  // The empty path with AT_EMPTY_PATH asks about the descriptor itself. A kernel that does not
  // know STATX_MNT_ID may still succeed, so the returned mask decides whether the field was
  // filled.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0) {
    return stx.stx_mnt_id;
  }
  // Second source for the same id. When this cannot be read either, the loop finds nothing and the
  // 0 makes judged_owner treat a FUSE mount as foreign.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    unsigned long long id = 0;
    if (std::sscanf(line.c_str(), "mnt_id: %llu", &id) == 1) return id;
  }
  return 0;
}

// The uid that mounted the FUSE file system the mount `id` shows: its
// "user_id=" in /proc/self/mountinfo; none when that mount is not FUSE. A
// mount that is not listed there names nobody we trust (uid -1): a daemon
// may detach its own mount (fusermount3 -u -z) the moment it is asked about
// it, and the descriptor held on it keeps working with whatever owners the
// daemon claims.
std::optional<uid_t> fuse_mount_user(std::uint64_t id) {
  std::ifstream file("/proc/self/mountinfo");
  std::stringstream text;
  text << file.rdbuf();
  for (const MountEntry& mount : parse_mountinfo(text.str())) {
    // Matched by id and not by mount point, because several mounts may be stacked on one path.
    if (mount.mount_id != id) continue;
    const std::string& type = mount.fs_type;
    // The dot in the prefixes admits subtypes such as "fuse.sshfs" but keeps out "fusectl", which
    // is another file system.
    if (type != "fuse" && type != "fuseblk" && !type.starts_with("fuse.") && !type.starts_with("fuseblk.")) {
      return std::nullopt;
    }
    const std::string& options = mount.super_options;
    // Walks the comma-separated options: in "rw,user_id=1000" the first pass sees "rw" and moves
    // to 3, the second sees "user_id=1000" and returns 1000. An empty text gets one pass and ends
    // at the break.
    for (std::size_t at = 0; at <= options.size();) {
      const auto comma = options.find(',', at);
      const std::string option = options.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      unsigned long user = 0;
      char end = 0;
      // The trailing %c must find nothing: "user_id=1000" converts one value and counts,
      // "user_id=1000x" converts two and is passed over.
      if (std::sscanf(option.c_str(), "user_id=%lu%c", &user, &end) == 1) return static_cast<uid_t>(user);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    return static_cast<uid_t>(-1);  // a FUSE mount that names nobody: nobody we trust
  }
  return static_cast<uid_t>(-1);
}

// The owner of what `fd` holds (as `st` describes it) as we judge it. On a
// FUSE mount its daemon answers for owners and modes, so there the owner
// shown counts only when the mount is ours or root's; on a mount of another
// uid everything is that uid's, whatever it claims.
uid_t judged_owner(int fd, const struct stat& st, uid_t uid) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != FUSE_SUPER_MAGIC) return st.st_uid;
  const std::uint64_t id = mount_id_of(fd);
  // An unknown mount id becomes uid -1, the same answer as for a mount that is not listed, so not
  // knowing leads to refusal.
  const std::optional<uid_t> user = id != 0 ? fuse_mount_user(id) : std::optional<uid_t>(static_cast<uid_t>(-1));
  // With uid 1000, a file shown as owned by 1000 on a mount made by 1001 is judged to belong to
  // 1001, and the callers' comparison then fails. No value means the mount found is not FUSE, so
  // the owner shown stands.
  if (!user || *user == uid || *user == 0) return st.st_uid;
  return *user;
}

// The names in the folder open at `dir` (whose own descriptor is left as it
// is); 0, or the errno of the listing that failed.
int names_below(int dir, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller keeps its
  // own. The two share one read position, which stands at the end after this listing.
  int listed = ::dup(dir);
  DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (stream == nullptr) {
    // Saved before close can overwrite it. A failed fdopendir does not take over the duplicate, so
    // it is closed here.
    const int error = errno;
    if (listed >= 0) ::close(listed);
    return error;
  }
  while (dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return 0;
}

// Empties the folder open at `dir` (named `path` for errors), never leaving
// it through a link.
Result<void, PrivateFolderError> remove_below(int dir, const std::string& path, uid_t uid) {
  // The names are gathered before the first removal, so the folder is not changed while it is
  // being read.
  std::vector<std::string> names;
  if (const int error = names_below(dir, names); error != 0)
    return Err(failure(PrivateFolderFault::Remove, path, uid, error));
  for (const auto& name : names) {
    const std::string below = path + "/" + name;
    struct stat st {};
    // A link is described as itself and so takes the unlink path below, which leaves its target
    // alone. A name that has vanished already is what removal wants.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // If the name was swapped for a link after the check above, this open fails instead of
      // leading the removal out of the tree.
      Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
      // Depth first, since a folder has to be empty before AT_REMOVEDIR accepts it. A failure
      // further down stops the whole removal; what was removed before it stays removed.
      HOLVEN_TRY(remove_below(inner.get(), below, uid));
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
    }
  }
  return {};
}

// "/a/b/" gives "/a" and "/a" gives "/". A name without a slash also gives "/", not the working
// folder.
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Trailing slashes do not count: "/a/b//" gives "b". For "/" the result is empty.
std::string base_name(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The components of `path` ("" dropped; "." and ".." kept).
std::deque<std::string> components_of(const std::string& path) {
  std::deque<std::string> parts;
  // An empty stretch between slashes adds nothing, so "/a//b/" yields "a" and "b".
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// A judged level on the way down, held open (O_PATH).
struct Level {
  // Empty for "/", the first level.
  std::string name;
  // Opening the next name relative to this descriptor, and returning to it on "..", reaches the
  // folder that was judged even if its name has since been given to something else.
  Fd fd;
};

// The path of `levels` ("/" first), followed by `name` when given.
std::string path_of(const std::vector<Level>& levels, const std::string& name) {
  std::string out;
  // Starts at 1 because level 0 is "/" itself. Levels "/" and "home" with the name "u" give
  // "/home/u"; "/" alone with no name gives "/".
  for (std::size_t i = 1; i < levels.size(); ++i) out += "/" + levels[i].name;
  if (!name.empty()) out += "/" + name;
  return out.empty() ? "/" : out;
}

// Why the folder `level` (as `st` describes it) may not lie above `folder`:
// another uid's, or open to other writers without the sticky bit.
std::optional<PrivateFolderError> untrusted_level(const struct stat& st, const std::string& level,
                                                  const std::string& folder, uid_t uid, bool holder) {
  // `holder` tells whether this level directly holds the folder asked about; it changes the
  // wording of the error, not the verdict.
  PrivateFolderError error = failure(PrivateFolderFault::OtherParent, folder, uid);
  error.above = level;
  error.holder = holder;
  if (st.st_uid != uid && st.st_uid != 0) {
    error.owner = st.st_uid;
    return error;
  }
  // Sticky: others may write there but not rename or remove what is ours.
  if (!only_ours_or_roots(st, uid) && (st.st_mode & S_ISVTX) == 0) {
    // The owner has already passed, so a group or other write bit led here: root's folder with
    // mode 0775 is refused, while 1777 is accepted for its sticky bit.
    error.fault = PrivateFolderFault::OpenParent;
    error.owner = st.st_uid;
    error.mode = st.st_mode;
    return error;
  }
  return std::nullopt;
}

// Renames `base` + each suffix present in `dir` to `to` + the same suffix
// in `to_dir`, replacing nothing; 0, or the errno of the rename that failed,
// with those already renamed put back.
int rename_set(int dir, const std::string& base, int to_dir, const std::string& to,
               const std::vector<std::string>& suffixes) {
  // The suffixes renamed so far, kept so that a later failure can undo them.
  std::vector<std::string> done;
  for (const auto& suffix : suffixes) {
    if (::renameat2(dir, (base + suffix).c_str(), to_dir, (to + suffix).c_str(), RENAME_NOREPLACE) == 0) {
      done.push_back(suffix);
      continue;
    }
    // A member of the set that does not exist is skipped, so a set with no members present also
    // returns 0.
    if (errno == ENOENT) continue;
    // Kept before the renames that put things back, which may change errno. EEXIST in particular
    // must reach move_aside, which answers it with a different destination.
    const int error = errno;
    for (const auto& back : done) {
      (void)::renameat2(to_dir, (to + back).c_str(), dir, (base + back).c_str(), RENAME_NOREPLACE);
    }
    return error;
  }
  return 0;
}

// True when the process `pid` (decimal text) runs with `uid` as its real
// and effective uid.
bool process_of_uid(const std::string& pid, uid_t uid) {
  // Accepts digits alone, so the text cannot name another path under /proc, and the "-1" that
  // stands in place of a pid in /proc/locks is turned down.
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == "0") return false;
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned long real = 0, effective = 0;
    // The line lists real, effective, saved and file system uid; the first two must both match.
    // For a process that has ended the file does not open and the answer is false.
    if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return real == uid && effective == uid;
  }
  return false;
}

int open_dir(const std::string& path) {
  // O_NOFOLLOW covers the last component; links further up are still followed. Opened for reading
  // rather than with O_PATH because the callers list or fsync the folder through it.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Copies what `from` holds into the new file `to_name` in `to_dir` (0600,
// flushed); `path` names the copy for errors.
Result<void, PrivateFolderError> copy_into_new_file(int from, int to_dir, const std::string& to_name,
                                                    const std::string& path, uid_t uid) {
  // O_EXCL makes an existing name, even a dangling link, an error, so the contents go into a file
  // made here. The mode is given at creation, leaving no moment when the copy is open to others.
  Fd to(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to.valid()) return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
    if (n == 0) break;
    // A write may take less than offered: of 100 bytes with 60 written, the next round offers the
    // remaining 40 from offset 60.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so it is reported as a full disk instead of being
      // retried without end.
      if (w <= 0) return Err(failure(PrivateFolderFault::Copy, path, uid, w < 0 ? errno : ENOSPC));
      done += w;
    }
  }
  // The contents must be on disk before success is reported, because renew_private_file then
  // renames this copy over the original.
  if (::fsync(to.get()) != 0) return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  return {};
}

// Copies the entries of the folder open at `from` into the new folder open
// at `to`; only real folders and regular files of `uid`.
Result<void, PrivateFolderError> copy_below(int from, int to, const std::string& to_path, uid_t uid, int depth) {
  std::vector<std::string> names;
  if (const int error = names_below(from, names); error != 0)
    return Err(failure(PrivateFolderFault::Copy, to_path, uid, error));
  for (const auto& name : names) {
    const std::string below = to_path + "/" + name;
    // Non-blocking: a FIFO planted there must not hang the start.
    Fd item(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!item.valid()) {
      if (errno == ELOOP || errno == ENOENT || errno == ENXIO) continue;  // a link, gone, a socket
      return Err(failure(PrivateFolderFault::Copy, below, uid, errno));
    }
    if (::fstat(item.get(), &st) != 0) return Err(failure(PrivateFolderFault::Copy, below, uid, errno));
    // Entries of another uid are left out without an error, like the links and sockets above; a
    // successful copy may therefore hold less than its source.
    if (st.st_uid != uid) continue;
    // What matches neither branch, such as a FIFO, a device or a folder met at depth 64, is left
    // out too.
    if (S_ISREG(st.st_mode)) {
      HOLVEN_TRY(copy_into_new_file(item.get(), to, name, below, uid));
    } else if (S_ISDIR(st.st_mode) && depth < 64) {
      // The target tree is new, so an existing name is an error here. The copy gets 0700 whatever
      // mode the source folder has.
      if (::mkdirat(to, name.c_str(), 0700) != 0) return Err(failure(PrivateFolderFault::Copy, below, uid, errno));
      Fd inner(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) return Err(failure(PrivateFolderFault::Copy, below, uid, errno));
      HOLVEN_TRY(copy_below(item.get(), inner.get(), below, uid, depth + 1));
      // Flushed after its entries were made, so their names are on disk as well; copy_tree_private
      // does the same for the top folder.
      if (::fsync(inner.get()) != 0) return Err(failure(PrivateFolderFault::Copy, below, uid, errno));
    }
  }
  return {};
}

// Who `owner` is, in words: a uid, or nobody we can name (a FUSE mount that
// is not in the mount table, or names no user).
std::string owner_words(uid_t owner) {
  // The uid -1 comes from judged_owner; printed as a number it would look like a real user.
  if (owner == static_cast<uid_t>(-1)) return "no user that can be told (a FUSE mount that is not listed as mounted)";
  return "uid " + std::to_string(owner);
}

}  // namespace

std::string PrivateFolderError::text() const {
  const std::string whose = "a private folder of uid " + std::to_string(uid);
  // os_error is used for the faults where a system call failed. The others describe what was
  // found, from the owner, level and mode set by the code that refused.
  switch (fault) {
    case PrivateFolderFault::NotAbsolute:
      return path + " is not an absolute path";
    case PrivateFolderFault::Create:
      return "create " + path + ": " + std::strerror(os_error);
    case PrivateFolderFault::Inspect:
      return "inspect " + path + ": " + std::strerror(os_error);
    case PrivateFolderFault::Link:
      return path + " is not " + whose + ": it is a link";
    case PrivateFolderFault::NotFolder:
      return path + " is not " + whose + ": it is not a folder";
    case PrivateFolderFault::OtherOwner:
      return path + " is not " + whose + ": it belongs to " + owner_words(owner);
    case PrivateFolderFault::Open:
      return path + " is not " + whose + ": it is open to others and could not be closed: " +
             std::strerror(os_error);
    case PrivateFolderFault::Remove:
      return "remove " + path + ": " + std::strerror(os_error);
    case PrivateFolderFault::OtherParent:
      if (holder) return path + " is not " + whose + ": the folder that holds it belongs to " + owner_words(owner);
      return path + " is not " + whose + ": a folder above it, " + above + ", belongs to " + owner_words(owner);
    case PrivateFolderFault::OpenParent:
      return path + " is not " + whose + (holder ? ": the folder that holds it, " : ": a folder above it, ") + above +
             " (mode " + octal_mode(mode) + "), may be written by others and is not sticky";
    case PrivateFolderFault::OtherLink:
      return path + " is not " + whose + ": it is reached through " + above + ", a link of uid " +
             std::to_string(owner);
    case PrivateFolderFault::Writable:
      return path + " is not " + whose + ": others may write it (mode " + octal_mode(mode) + ")";
    case PrivateFolderFault::SetAside:
      return "set aside " + path + ": " + std::strerror(os_error);
    case PrivateFolderFault::Copy:
      return "copy " + path + ": " + std::strerror(os_error);
  }
  return path;
}

// Checks without creating or changing anything, and without looking at the levels above. O_PATH
// with O_NOFOLLOW opens a link itself, which then fails the folder test. Mode 0700 passes; 0710
// does not, as 0710 & 077 is 010.
bool private_folder_of(const std::string& folder, uid_t uid) {
  Fd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return fd.valid() && judged_stat(fd.get(), uid, st) && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 077) == 0;
}

Result<std::string, PrivateFolderError> make_private_folder(const std::string& given, uid_t uid) {
  HOLVEN_TRY_ASSIGN(JudgedLevels at, judge_levels(given, uid, true));
  const std::string folder = at.path();
  // Points into `at`, which has to stay alive and unchanged while the name is used.
  const char* name = at.name.c_str();
  // EEXIST is no failure: whatever already stands there goes through the same checks as a folder
  // just made.
  if (::mkdirat(at.above.get(), name, 0700) != 0 && errno != EEXIST) {
    return Err(failure(PrivateFolderFault::Create, folder, uid, errno));
  }
  // The folder that holds it is judged: nobody else may swap the name now.
  struct stat st {};
  // O_NOFOLLOW together with O_PATH opens a link instead of failing on it, so it can be reported
  // as a link.
  Fd examined(::openat(at.above.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!examined.valid() || !judged_stat(examined.get(), uid, st)) {
    return Err(failure(PrivateFolderFault::Inspect, folder, uid, errno));
  }
  if (S_ISLNK(st.st_mode)) return Err(failure(PrivateFolderFault::Link, folder, uid));
  if (!S_ISDIR(st.st_mode)) return Err(failure(PrivateFolderFault::NotFolder, folder, uid));
  // Root's folder is refused here too, unlike in judge_home: a private folder must be the uid's
  // own.
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, folder, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  // Any group or other bit counts: 0755 & 077 is 055, so the folder is narrowed to 0700.
  if ((st.st_mode & 077) != 0) {
    // Closed through a descriptor of the very folder examined, not the name.
    Fd fd(::openat(at.above.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // fchmod does not work on an O_PATH descriptor, hence the second open. Inode and device must
    // equal those examined, or the mode of a different folder would be changed.
    struct stat held {};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev ||
        ::fchmod(fd.get(), 0700) != 0) {
      // The mode goes into the path because text() prints none for this fault. A mismatch of inode
      // or device sets no errno, hence the fallback to EPERM.
      return Err(failure(PrivateFolderFault::Open, folder + " (mode " + octal_mode(st.st_mode) + ")", uid,
                         errno != 0 ? errno : EPERM));
    }
  }
  return folder;
}

// Milder than make_private_folder: the folder may be root's and may be readable by others, and the
// mode of an existing one is left as it is. 0755 passes, 0775 is refused. A missing folder is
// created with 0700.
Result<std::string, PrivateFolderError> judge_home(const std::string& given, uid_t uid) {
  HOLVEN_TRY_ASSIGN(JudgedLevels at, judge_levels(given, uid, true));
  const std::string folder = at.path();
  const char* name = at.name.c_str();
  Fd examined(::openat(at.above.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!examined.valid() && errno == ENOENT) {
    if (::mkdirat(at.above.get(), name, 0700) != 0 && errno != EEXIST) {
      return Err(failure(PrivateFolderFault::Create, folder, uid, errno));
    }
    // Opened afresh whether it was made here or by someone else in between, so both cases meet the
    // checks below.
    examined = Fd(::openat(at.above.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  if (!examined.valid() || !judged_stat(examined.get(), uid, st)) {
    return Err(failure(PrivateFolderFault::Inspect, folder, uid, errno));
  }
  if (S_ISLNK(st.st_mode)) return Err(failure(PrivateFolderFault::Link, folder, uid));
  if (!S_ISDIR(st.st_mode)) return Err(failure(PrivateFolderFault::NotFolder, folder, uid));
  if (st.st_uid != uid && st.st_uid != 0) {
    auto error = failure(PrivateFolderFault::OtherOwner, folder, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  // The owner is known to be ours or root's by now, so a refusal here is about the write bits
  // reported in the error.
  if (!only_ours_or_roots(st, uid)) {
    auto error = failure(PrivateFolderFault::Writable, folder, uid);
    error.mode = st.st_mode;
    return Err(std::move(error));
  }
  return folder;
}

// Replaces st_uid in `st` with the judged owner, so later comparisons need no thought for FUSE;
// the mode stays as the file system shows it. On false, errno is that of fstat.
bool judged_stat(int fd, uid_t uid, struct stat& st) {
  if (::fstat(fd, &st) != 0) return false;
  st.st_uid = judged_owner(fd, st, uid);
  return true;
}

// Tests the write bits 022 and nothing else of the mode: 0755 passes and 0775 fails. The sticky
// bit is left to untrusted_level.
bool only_ours_or_roots(const struct stat& st, uid_t uid) {
  return (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `pending` holds the components still to walk and `levels` the folders opened and accepted so
// far. For "/home/u/x" it judges "/", "/home" and "/home/u", then returns the descriptor and path
// of "/home/u" with the name "x". That last name is not opened, so it may be missing or be a link,
// and the caller has to judge it.
Result<JudgedLevels, PrivateFolderError> judge_levels(const std::string& given, uid_t uid, bool make_missing) {
  if (given.empty() || given.front() != '/') return Err(failure(PrivateFolderFault::NotAbsolute, given, uid));
  std::string named = given;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  // Trailing "." components are dropped next, so "/a/b/." ends in the name "b". A path of just "/"
  // leaves nothing pending and is refused at the end, since no folder holds it.
  std::deque<std::string> pending = components_of(named);
  while (!pending.empty() && pending.back() == ".") pending.pop_back();

  std::vector<Level> levels;
  levels.push_back({"", Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))});
  struct stat st {};
  if (!levels.back().fd.valid() || !judged_stat(levels.back().fd.get(), uid, st)) {
    return Err(failure(PrivateFolderFault::Inspect, "/", uid, errno));
  }
  if (auto refused = untrusted_level(st, "/", named, uid, pending.size() == 1)) return Err(std::move(*refused));

  std::string last;
  int links = 0;
  int made = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Goes back to the parent already judged instead of opening "..". At "/" it stays there, as
      // the kernel does.
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    if (pending.empty()) {
      last = std::move(name);
      break;
    }
    const std::string level = path_of(levels, name);
    Fd fd(::openat(levels.back().fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      // Other errors, such as a missing search permission, are not cured by creating the level.
      if (errno != ENOENT || !make_missing) return Err(failure(PrivateFolderFault::Inspect, level, uid, errno));
      // Below a missing level "." and ".." go by name, as the levels will be made.
      if (std::find(pending.begin(), pending.end(), "..") != pending.end() ||
          std::find(pending.begin(), pending.end(), ".") != pending.end()) {
        // Settles the rest of the path by name before anything is made. With "new" missing in
        // "/a/new/../b", the parts new, .., b shrink to b, and "new" is not created. A ".." with
        // nothing left to cancel drops a judged level instead.
        std::deque<std::string> by_name;
        pending.push_front(std::move(name));
        for (auto& part : pending) {
          if (part == ".") continue;
          if (part != "..") {
            by_name.push_back(std::move(part));
          } else if (!by_name.empty()) {
            by_name.pop_back();
          } else if (levels.size() > 1) {
            levels.pop_back();
          }
        }
        pending = std::move(by_name);
        continue;
      }
      // Bounds the levels made in one call, and ends the loop if a level keeps vanishing between
      // its creation and the next open.
      if (++made > 64) return Err(failure(PrivateFolderFault::Create, level, uid, EAGAIN));
      if (::mkdirat(levels.back().fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Err(failure(PrivateFolderFault::Create, level, uid, errno));
      }
      pending.push_front(std::move(name));  // judged as opened, whoever made it
      continue;
    }
    if (!judged_stat(fd.get(), uid, st)) return Err(failure(PrivateFolderFault::Inspect, level, uid, errno));
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link decides where it leads, so it must be ours or root's even when the
      // folder it lies in was accepted.
      if (st.st_uid != uid && st.st_uid != 0) {
        auto error = failure(PrivateFolderFault::OtherLink, named, uid);
        error.owner = st.st_uid;
        error.above = level;
        return Err(std::move(error));
      }
      std::string target(PATH_MAX, '\0');
      // The empty name reads the link held by `fd`, the same one whose owner was just judged.
      const ssize_t length = ::readlinkat(fd.get(), "", target.data(), target.size());
      // readlinkat does not report truncation, so a result that fills the buffer is treated as too
      // long.
      if (length <= 0 || static_cast<std::size_t>(length) == target.size()) {
        return Err(failure(PrivateFolderFault::Inspect, level, uid, length < 0 ? errno : ENAMETOOLONG));
      }
      // A link that leads back to itself would otherwise be expanded without end; the 41st link is
      // refused.
      if (++links > 40) return Err(failure(PrivateFolderFault::Inspect, level, uid, ELOOP));
      target.resize(static_cast<std::size_t>(length));
      // An absolute target starts again from "/", which is still open and judged. A relative one
      // goes on from the folder that holds the link.
      if (target.front() == '/') levels.resize(1);
      auto parts = components_of(target);
      // The target's parts go ahead of the rest and are judged like any others: "/l/x" with l
      // leading to "m/n" continues with m, n, x.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Err(failure(PrivateFolderFault::NotFolder, level, uid));
    // This level's name is already off `pending`, so one remaining part means this level directly
    // holds the folder.
    if (auto refused = untrusted_level(st, level, named, uid, pending.size() == 1)) return Err(std::move(*refused));
    levels.push_back({std::move(name), std::move(fd)});
  }
  if (last.empty()) {
    // The path ended with "..": its last level is the one that left on the way.
    if (levels.size() < 2) return Err(failure(PrivateFolderFault::NotFolder, "/", uid));
    // For "/a/b/.." the levels end as "/" and "a", so "a" becomes the name and "/" the holding
    // folder.
    last = std::move(levels.back().name);
    levels.pop_back();
  }
  // path_of reads names alone, so moving the descriptor out before it is harmless.
  JudgedLevels judged{std::move(levels.back().fd), path_of(levels, {}), std::move(last)};
  return judged;
}

Result<std::string, PrivateFolderError> move_aside(const std::string& folder, const std::string& base,
                                                   const std::vector<std::string>& suffixes) {
  Fd dir(open_dir(folder));
  // The uid 0 in these failures is a filler; text() does not print it for SetAside.
  if (!dir.valid()) return Err(failure(PrivateFolderFault::SetAside, folder, 0, errno));
  // Both ways of success end here: the renames are flushed before the new path is reported.
  auto moved = [&](const std::string& where) -> Result<std::string, PrivateFolderError> {
    if (::fsync(dir.get()) != 0) return Err(failure(PrivateFolderFault::SetAside, folder, 0, errno));
    return where;
  };
  for (unsigned n = 1; n <= 1000; ++n) {
    const std::string aside = base + ".set-aside-" + std::to_string(n);
    bool taken = false;
    for (const auto& suffix : suffixes) {
      struct stat st {};
      // One number serves the whole set, so the members stay recognisable by their suffixes. A
      // name that cannot be checked counts as taken.
      if (::fstatat(dir.get(), (aside + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    const int error = rename_set(dir.get(), base, dir.get(), aside, suffixes);
    if (error == 0) return moved(folder + "/" + aside);
    // On EEXIST rename_set has already put back what it moved, so the whole set is still in place
    // for the second way below.
    if (error != EEXIST) return Err(failure(PrivateFolderFault::SetAside, folder + "/" + base, 0, error));
    break;  // taken meanwhile: a folder of its own
  }
  // Every numbered name is taken: a new folder, its name made free by
  // mkdtemp, takes the whole set under its own names.
  std::string into = folder + "/" + base + ".set-aside-XXXXXX";
  // mkdtemp writes the chosen name into `into` and creates the folder with mode 0700.
  if (::mkdtemp(into.data()) == nullptr) return Err(failure(PrivateFolderFault::SetAside, into, 0, errno));
  Fd inside(open_dir(into));
  if (!inside.valid()) return Err(failure(PrivateFolderFault::SetAside, into, 0, errno));
  if (const int error = rename_set(dir.get(), base, inside.get(), base, suffixes); error != 0) {
    return Err(failure(PrivateFolderFault::SetAside, folder + "/" + base, 0, error));
  }
  // The new folder is flushed before `folder`, so the moved names are on disk before the loss of
  // the old ones is flushed.
  if (::fsync(inside.get()) != 0) return Err(failure(PrivateFolderFault::SetAside, into, 0, errno));
  return moved(into + "/" + base);
}

Result<void, PrivateFolderError> copy_tree_private(const std::string& from, const std::string& to, uid_t uid) {
  Fd source(open_dir(from));
  struct stat st {};
  if (!source.valid() || ::fstat(source.get(), &st) != 0) {
    return Err(failure(PrivateFolderFault::Copy, from, uid, errno));
  }
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, from, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  Fd above(open_dir(parent_of(to)));
  if (!above.valid()) return Err(failure(PrivateFolderFault::Copy, to, uid, errno));
  const std::string name = base_name(to);
  // An existing `to` is an error, so the copy cannot mix with older contents.
  if (::mkdirat(above.get(), name.c_str(), 0700) != 0) return Err(failure(PrivateFolderFault::Copy, to, uid, errno));
  Fd target(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.valid()) return Err(failure(PrivateFolderFault::Copy, to, uid, errno));
  // A failure leaves the part copied so far at `to`.
  HOLVEN_TRY(copy_below(source.get(), target.get(), to, uid, 0));
  // The holding folder is flushed as well, or the name of the new folder could be lost in a crash.
  if (::fsync(target.get()) != 0 || ::fsync(above.get()) != 0) {
    return Err(failure(PrivateFolderFault::Copy, to, uid, errno));
  }
  return {};
}

// Puts a fresh copy with mode 0600 in the place of the file. The path then names a new inode, so
// descriptors opened on the old file no longer reach what is written to the path later.
Result<void, PrivateFolderError> renew_private_file(const std::string& path, uid_t uid) {
  Fd dir(open_dir(parent_of(path)));
  if (!dir.valid()) return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  const std::string name = base_name(path);
  Fd source(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!source.valid() || ::fstat(source.get(), &st) != 0) {
    return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  }
  if (!S_ISREG(st.st_mode)) return Err(failure(PrivateFolderFault::NotFolder, path, uid));
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, path, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  // A copy a crash left behind is ours (the folder is private): made anew.
  const std::string copy = name + ".private-copy";
  // Needed because copy_into_new_file refuses an existing name.
  if (::unlinkat(dir.get(), copy.c_str(), 0) != 0 && errno != ENOENT) {
    return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  }
  auto copied = copy_into_new_file(source.get(), dir.get(), copy, path, uid);
  struct stat named {};
  // The name must still mean the file that was read; otherwise the rename would throw away a newer
  // file in favour of older contents.
  if (copied.ok() && (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                      named.st_ino != st.st_ino || named.st_dev != st.st_dev)) {
    copied = Err(failure(PrivateFolderFault::Copy, path, uid, ESTALE));  // replaced while copied
  }
  // The rename replaces the name in one step, so a reader finds either the old file or the
  // finished copy.
  if (copied.ok() && ::renameat(dir.get(), copy.c_str(), dir.get(), name.c_str()) != 0) {
    copied = Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  }
  if (!copied.ok()) {
    ::unlinkat(dir.get(), copy.c_str(), 0);
    return copied;
  }
  if (::fsync(dir.get()) != 0) return Err(failure(PrivateFolderFault::Copy, path, uid, errno));
  return {};
}

bool file_has_record_locks_of(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: POSIX  ADVISORY  READ 1234 08:01:5678 128 128": the holder's pid
    // (-1 for an open file description's lock), then the file as
    // major:minor (hex) and inode (decimal).
    std::istringstream words(line);
    // `before` trails one word behind, so when the file word is recognised it holds the pid: for
    // the line above, "1234" when `word` is "08:01:5678".
    std::string word, before;
    while (words >> word) {
      unsigned major_number = 0, minor_number = 0;
      unsigned long long inode = 0;
      char end = 0;
      // Exactly three conversions means the word is device and inode with nothing after them; "1:"
      // stops after one.
      if (std::sscanf(word.c_str(), "%x:%x:%llu%c", &major_number, &minor_number, &inode, &end) == 3) {
        if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino &&
            process_of_uid(before, uid)) {
          return true;
        }
        // What follows on the line is the locked range, so the next line is taken.
        break;
      }
      before = std::move(word);
    }
  }
  return false;
}

Result<void, PrivateFolderError> remove_tree_of(const std::string& path, uid_t uid) {
  struct stat st {};
  // lstat describes a link itself, so its own owner is checked and the link is unlinked below, not
  // its target. A path that does not exist counts as removed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(failure(PrivateFolderFault::Inspect, path, uid, errno));
  }
  // The owner is checked for the top alone; remove_below takes out the entries underneath whoever
  // owns them.
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, path, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
    HOLVEN_TRY(remove_below(dir.get(), path, uid));
    // Fails if something was added to the folder after it was emptied.
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
  return {};
}

}  // namespace holven::platform
