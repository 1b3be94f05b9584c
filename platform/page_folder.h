// PageFolder: the files of the window's page folder, read for its own URI
// scheme. Only regular files at or below the folder are answered: a request
// path is percent-decoded and walked one component at a time from the held
// folder descriptor with O_NOFOLLOW, so no link (a file's or a folder's)
// leads out of it, and ".", ".." and a decoded "/" or NUL inside a component
// refuse the request. A path ending in "/" names that folder's index.html.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"

namespace holven::platform {

class PageFolder {
 public:
  // Opens `folder` (a link to a folder is followed here, at the root only).
  static Result<PageFolder, std::string> open(const std::string& folder);

  // The bytes of the file a request path ("/", "/app/main.js", still
  // percent-encoded, no query) names; none when refused or missing.
  std::optional<std::string> read(std::string_view request_path) const;

 private:
  explicit PageFolder(Fd root) : root_(std::move(root)) {}
  Fd root_;
};

// The components of a request path, percent-decoded, with "index.html" for a
// trailing "/"; none when any component is ".", "..", or holds "/" or NUL
// once decoded, or an escape is malformed.
std::optional<std::vector<std::string>> page_path_components(std::string_view request_path);

// The media type a page file is answered with, by its name's extension
// ("text/javascript" for modules); "application/octet-stream" when unknown.
std::string_view page_media_type(std::string_view name);

}  // namespace holven::platform
