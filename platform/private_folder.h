// Private folders: a real directory (not a link to one) owned by one uid that
// nobody else may enter. Whoever else can write in a folder we keep things in
// can take what is there, answer in our place, or plant a link that makes us
// write where it points; whoever can read it reads what we keep. The data
// folder (catalog, the page's stored reports) and the single-instance folder
// follow this rule.
#pragma once

#include <sys/types.h>

#include <string>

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
};

struct PrivateFolderError {
  PrivateFolderFault fault;
  std::string path;  // the folder (or the level that failed)
  uid_t uid = 0;     // whose folder it should be
  uid_t owner = 0;   // OtherOwner: whose it is
  int os_error = 0;
  std::string text() const;
};

// True when `folder` is a real directory of `uid` closed to group and others.
bool private_folder_of(const std::string& folder, uid_t uid);

// `folder`, and any missing level above it, made 0700; an existing folder of
// `uid` that others may enter is closed (chmod 0700); a link, a non-folder or
// a folder of anybody else is refused, never followed or changed.
Result<std::string, PrivateFolderError> make_private_folder(const std::string& folder, uid_t uid);

// Fails when the folder that holds `folder` exists and belongs to neither
// `uid` nor root: its owner could rename our folder away and plant a link
// in its place between our check and our use.
Result<void, PrivateFolderError> held_by_us_or_root(const std::string& folder, uid_t uid);

// Removes `path` and everything below it without following any link (a link
// is removed as a link). Nothing there: success. Refuses to touch a top
// that is not a real folder or file of `uid`.
Result<void, PrivateFolderError> remove_tree_of(const std::string& path, uid_t uid);

}  // namespace holven::platform
