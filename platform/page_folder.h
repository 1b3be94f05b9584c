// PageFolder: the files of the window's page folder, read for its own URI
// scheme. Only regular files at or below the folder are answered: a request
// path is percent-decoded and walked one component at a time from the held
// folder descriptor with O_NOFOLLOW, so no link (a file's or a folder's)
// leads out of it, and ".", ".." and a decoded "/" or NUL inside a component
// refuse the request. A path ending in "/" names that folder's index.html.
//
// Only a folder and files that no other user may change are the page: the
// folder, every folder walked and the file must belong to the application's
// uid or to root and be writable by neither group nor others, or code placed
// there by someone else would get every command. Such a folder or file is
// refused (NotOurs), naming it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace holven::platform {

enum class PageFault {
  BadPath,  // a request path that leaves the folder or is malformed
  Missing,  // nothing readable there (or a link, a folder, a FIFO, too large)
  NotOurs,  // a folder or file another user may change
};

struct PageError {
  PageFault fault;
  std::string path;     // NotOurs and Missing: the folder or file on disk
  uid_t owner = 0;      // NotOurs
  mode_t mode = 0;      // NotOurs
  std::string text() const;
};

class PageFolder {
 public:
  // Opens `folder` (a link to a folder is followed here, at the root only),
  // to be served as the page of `uid`.
  static Result<PageFolder, std::string> open(const std::string& folder, uid_t uid);

  // The bytes of the file a request path ("/", "/app/main.js", still
  // percent-encoded, no query) names.
  Result<std::string, PageError> read(std::string_view request_path) const;

 private:
  PageFolder(Fd root, std::string folder, uid_t uid) : root_(std::move(root)), folder_(std::move(folder)), uid_(uid) {}
  Fd root_;
  std::string folder_;
  uid_t uid_;
};

// The components of a request path, percent-decoded, with "index.html" for a
// trailing "/"; none when any component is ".", "..", or holds "/" or NUL
// once decoded, or an escape is malformed.
std::optional<std::vector<std::string>> page_path_components(std::string_view request_path);

// The media type a page file is answered with, by its name's extension
// ("text/javascript" for modules); "application/octet-stream" when unknown.
std::string_view page_media_type(std::string_view name);

}  // namespace holven::platform
