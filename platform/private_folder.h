// Private folders: a real directory (not a link to one) owned by one uid that
// nobody else may enter. On a FUSE mount the owner a file shows is whatever
// the mount's daemon claims: there it counts only when the mount (the
// "user_id=" of its line in /proc/self/mountinfo) is that uid's or root's;
// everything on a FUSE mount of another uid is judged to be that uid's. Whoever else can write in a folder we keep things in
// can take what is there, answer in our place, or plant a link that makes us
// write where it points; whoever can read it reads what we keep. The data
// folder (catalog, the page's stored reports) and the single-instance folder
// follow this rule.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace holven::platform {

enum class PrivateFolderFault {
  NotAbsolute,  // the path is not absolute
  Create,       // a missing level could not be made (os_error)
  Inspect,      // the folder could not be examined (os_error)
  Link,         // a link stands where the folder goes
  NotFolder,    // something else than a folder stands there
  OtherOwner,   // a folder of another uid (owner)
  Open,         // a folder of ours others may enter that could not be closed (os_error)
  Remove,       // a leftover could not be removed (os_error)
  OtherParent,  // a folder above (above) belongs to another uid (owner), who could swap ours for a link
  OpenParent,   // a folder above (above) may be written by others (mode) and is not sticky
  OtherLink,    // a link on the way (above) belongs to another uid (owner), who chose where it leads
  Writable,     // a folder others may write (mode)
  SetAside,     // an entry could not be moved aside (os_error)
  Copy,         // an entry could not be copied into a new private one (os_error)
};

struct PrivateFolderError {
  PrivateFolderFault fault;
  std::string path;  // the folder (or the level that failed)
  uid_t uid = 0;     // whose folder it should be
  uid_t owner = 0;   // OtherOwner, OtherParent, OpenParent, OtherLink: whose it is
  int os_error = 0;
  std::string above;    // OtherParent, OpenParent, OtherLink: the level at fault
  bool holder = false;  // ... and it is the folder that holds `path` itself
  mode_t mode = 0;      // OpenParent, Writable: its mode
  std::string text() const;
};

// True when `folder` is a real directory of `uid` closed to group and others.
bool private_folder_of(const std::string& folder, uid_t uid);

// `folder`, and any missing level above it, made 0700, every level above it
// judged (judge_levels); an existing folder of `uid` that others may enter is
// closed (chmod 0700); a link, a non-folder or a folder of anybody else is
// refused, never followed or changed. Returns the folder's path with links
// and dot levels above it resolved.
Result<std::string, PrivateFolderError> make_private_folder(const std::string& folder, uid_t uid);

// A home folder that a program of `uid` keeps files in and reads them back
// from (the cache home of the window's libraries): every level above it
// judged (judge_levels, any missing one made 0700), itself a real folder of
// `uid` or root that neither group nor others may write (only_ours_or_roots),
// made 0700 when missing. An existing folder is never changed. Returns its
// path with the levels above resolved.
Result<std::string, PrivateFolderError> judge_home(const std::string& folder, uid_t uid);

// fstat of the open `fd` into `st`, its owner as we judge it for `uid`: on a
// FUSE mount of another uid (or one that is not listed in
// /proc/self/mountinfo), that uid (or uid -1), whatever the daemon claims.
// False when fstat fails (errno set).
bool judged_stat(int fd, uid_t uid, struct stat& st);

// True when nobody but `uid` and root may change what `st` describes: it
// belongs to one of them and neither group nor others may write it. The page
// folder's rule, and the rule for a folder that holds one of ours.
bool only_ours_or_roots(const struct stat& st, uid_t uid);

// The levels above the last one of an absolute path, judged from "/" down:
// each folder on the way belongs to `uid` or root and is closed to other
// writers unless sticky (whoever else may rename a level could put a folder
// or link of their choice there), and a link on the way is followed only
// when it belongs to `uid` or root (the folder that holds it judged first).
// Each level is opened without following a link and judged as opened. With
// `make_missing`, a missing level is made (0700) with mkdirat in the level
// above and judged like any other, so that one another user made first in a
// sticky folder is refused, never used; without it, a missing level fails
// with Inspect and ENOENT. "." and ".." are resolved as the OS would (a ".."
// after missing levels by name). The last level itself is left to the caller.
struct JudgedLevels {
  Fd above;                // the folder that holds the last level (O_PATH)
  std::string above_path;  // its path, links and dot levels resolved
  std::string name;        // the last level's name there
  std::string path() const { return above_path == "/" ? "/" + name : above_path + "/" + name; }
};
Result<JudgedLevels, PrivateFolderError> judge_levels(const std::string& path, uid_t uid, bool make_missing);

// Renames the entries `base` + each of `suffixes` present in the private
// folder `folder` to `base` + ".set-aside-<n>" + the same suffix, with the
// first n (up to 1000) that names none of them yet, so that a set (a database
// and its companions) stays a set. When every such name is taken (left while
// the folder was open to others), the set goes under its own names into a
// new folder `base` + ".set-aside-XXXXXX" whose name mkdtemp makes sure is
// free: a set-aside never fails for want of a name. Nothing is followed or
// opened: a link is moved as a link, and whatever another user holds open
// keeps only its old name. Returns the new path of `base`.
Result<std::string, PrivateFolderError> move_aside(const std::string& folder, const std::string& base,
                                                   const std::vector<std::string>& suffixes = {""});

// Copies the folder `from` (a real folder of `uid`) into `to`, which must not
// exist, as new folders (0700) and new files (0600), each flushed: a
// descriptor someone held on the old ones reaches nothing written later, and
// no mode lets it open the new ones. Links, other kinds of file and anything
// of another uid are left out. On failure whatever was made of `to` stays
// for the caller to remove.
Result<void, PrivateFolderError> copy_tree_private(const std::string& from, const std::string& to, uid_t uid);

// Replaces the regular file `path` of `uid` by a private copy of itself (a
// new file, 0600, flushed, renamed over it): a descriptor someone opened on
// it while others could reach it reads nothing written after.
Result<void, PrivateFolderError> renew_private_file(const std::string& path, uid_t uid);

// True when a process of `uid` (this one included) holds or waits for a
// record lock on the file `path` names, as SQLite holds one on a database's
// shared-memory file while a connection is open; false when nothing is
// there. A lock of a process whose real or effective uid is another (or of
// an open file description, which names no process) is not counted: another
// user holding a descriptor may lock it too. Read from /proc/locks, so the
// file is never opened (closing a descriptor would drop this process's own
// locks on it).
bool file_has_record_locks_of(const std::string& path, uid_t uid);

// Removes `path` and everything below it without following any link (a link
// is removed as a link). Nothing there: success. Refuses to touch a top
// that is not a real folder or file of `uid`.
Result<void, PrivateFolderError> remove_tree_of(const std::string& path, uid_t uid);

}  // namespace holven::platform
