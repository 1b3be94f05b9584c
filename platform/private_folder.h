// Private folders: a real directory (not a link to one) owned by one uid that
// nobody else may enter. Whoever else can write in a folder we keep things in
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
  OtherParent,  // the folder above belongs to another uid (owner), who could swap ours for a link
  OpenParent,   // the folder above (above) may be written by others (mode) and is not sticky
  SetAside,     // an entry could not be moved aside (os_error)
  Copy,         // an entry could not be copied into a new private one (os_error)
};

struct PrivateFolderError {
  PrivateFolderFault fault;
  std::string path;  // the folder (or the level that failed)
  uid_t uid = 0;     // whose folder it should be
  uid_t owner = 0;   // OtherOwner, OtherParent: whose it is
  int os_error = 0;
  std::string above;  // OpenParent: the folder that holds `path`
  mode_t mode = 0;    // OpenParent: its mode
  std::string text() const;
};

// True when `folder` is a real directory of `uid` closed to group and others.
bool private_folder_of(const std::string& folder, uid_t uid);

// `folder`, and any missing level above it, made 0700; an existing folder of
// `uid` that others may enter is closed (chmod 0700); a link, a non-folder or
// a folder of anybody else is refused, never followed or changed.
Result<std::string, PrivateFolderError> make_private_folder(const std::string& folder, uid_t uid);

// True when nobody but `uid` and root may change what `st` describes: it
// belongs to one of them and neither group nor others may write it. The page
// folder's rule, and the rule for a folder that holds one of ours.
bool only_ours_or_roots(const struct stat& st, uid_t uid);

// Fails when the folder that holds `folder` (or, while that is missing, its
// nearest existing ancestor) belongs to neither `uid` nor root, or when
// others may write it and it is not sticky: whoever may write there could
// rename our folder away and plant a link or a folder of the person's
// (which they cannot delete themselves) in its place between our check and
// our use.
Result<void, PrivateFolderError> held_by_us_or_root(const std::string& folder, uid_t uid);

// Renames the entries `base` + each of `suffixes` present in the folder
// `folder` to `base` + ".set-aside-<n>" + the same suffix, with the first n
// that names none of them yet, so that a set (a database and its companions)
// stays a set. Nothing is followed or opened: a link is moved as a link, and
// whatever another user holds open keeps only its old name. Returns the new
// name of `base` (in `folder`).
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

// True when any process (this one included) holds or waits for a record
// lock on the file `path` names, as SQLite holds one on a database's shared-
// memory file while a connection is open; false when nothing is there. Read
// from /proc/locks, so the file is never opened (closing a descriptor would
// drop this process's own locks on it).
bool file_has_record_locks(const std::string& path);

// Removes `path` and everything below it without following any link (a link
// is removed as a link). Nothing there: success. Refuses to touch a top
// that is not a real folder or file of `uid`.
Result<void, PrivateFolderError> remove_tree_of(const std::string& path, uid_t uid);

}  // namespace holven::platform
