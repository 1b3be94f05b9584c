/*
 * Serves one page request at a time: the request path is split and decoded into components, each
 * level is opened relative to the descriptor above it, and the final file is read whole into
 * memory. Every descriptor is judged after it is opened, so the object checked is the object used.
 * The root descriptor is opened once and kept, while the judgement is repeated on each read.
 * Errors carry the disk path built up to the level that failed.
 */
#include "platform/page_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/private_folder.h"

namespace holven::platform {
namespace {

// Larger than any page file; a bigger "file" is not part of the page.
constexpr off_t kMaxPageFile = 64 * 1024 * 1024;

// Gives 0 to 15, with -1 for anything else so that a bad digit is not mistaken for zero.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// O_NOFOLLOW guards only the last level of a path, so `name` must be a single component. Callers
// add O_DIRECTORY or O_NONBLOCK; a failure returns a negative descriptor.
int open_beneath(int dir, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// None when the open `fd` (named `path`) may be part of the page of `uid`:
// owned by that uid or by root, writable by neither group nor others.
std::optional<PageError> not_ours(int fd, const std::string& path, uid_t uid) {
  struct stat st {};
  // A descriptor that cannot be judged is refused too, as Missing.
  if (!judged_stat(fd, uid, st)) return PageError{PageFault::Missing, path};
  if (only_ours_or_roots(st, uid)) return std::nullopt;
  return PageError{PageFault::NotOurs, path, st.st_uid, st.st_mode & 07777};
}

}  // namespace

std::string PageError::text() const {
  switch (fault) {
    case PageFault::BadPath:
      return "request path refused";
    case PageFault::Missing:
      return path + " is not a page file";
    case PageFault::NotOurs: {
      // not_ours masks the mode with 07777, so four octal digits and the terminator fit.
      char mode_text[8];
      std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
      return path + " may be changed by another user (owner uid " + std::to_string(owner) + ", mode " + mode_text +
             "): not served as the page";
    }
  }
  return path;
}

// Examples: "/app//a%20b.js" gives "app" and "a b.js"; "/app/" gives "app" and "index.html".
std::optional<std::vector<std::string>> page_path_components(std::string_view request_path) {
  std::vector<std::string> parts;
  std::string part;
  // Starts true so that an empty path also names index.html.
  bool trailing_slash = true;
  auto close_part = [&]() -> bool {
    // Tested after decoding, so "%2e%2e" is refused just as ".." is.
    if (part == "." || part == "..") return false;
    if (!part.empty()) parts.push_back(std::move(part));
    part.clear();
    return true;
  };
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    if (c == '/') {
      if (!close_part()) return std::nullopt;
      trailing_slash = true;
      continue;
    }
    trailing_slash = false;
    if (c == '%') {
      // Two digits must follow: "%4" has size 2 and fails at i = 0, "%41" has size 3 and passes.
      if (i + 2 >= request_path.size()) return std::nullopt;
      const int high = hex_digit(request_path[i + 1]);
      const int low = hex_digit(request_path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%41" becomes 4 * 16 + 1 = 65, the letter A.
      const char decoded = static_cast<char>(high * 16 + low);
      // An encoded separator or NUL would name something else than it shows.
      if (decoded == '/' || decoded == '\0') return std::nullopt;
      part += decoded;
      i += 2;
      continue;
    }
    // Only the raw characters are refused; "%3F" was decoded above and stays part of a name.
    if (c == '\0' || c == '?' || c == '#') return std::nullopt;
    part += c;
  }
  if (!close_part()) return std::nullopt;
  if (trailing_slash) parts.emplace_back("index.html");
  return parts;
}

// Ownership and mode are not judged here, so a folder that others may write still opens; read()
// refuses it.
Result<PageFolder, std::string> PageFolder::open(const std::string& folder, uid_t uid) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err("open " + folder + ": " + std::strerror(errno));
  return PageFolder(Fd(fd), folder, uid);
}

Result<std::string, PageError> PageFolder::read(std::string_view request_path) const {
  auto parts = page_path_components(request_path);
  if (!parts || !root_.valid()) return Err(PageError{PageFault::BadPath, {}});
  // Checked at every request: the folder may be changed while the window runs.
  std::string named = folder_;
  if (auto refused = not_ours(root_.get(), named, uid_)) return Err(std::move(*refused));
  Fd dir;
  int at = root_.get();
  // Walks the folders only; the last component is the file and is opened after the loop.
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    named += "/" + (*parts)[i];
    Fd next(open_beneath(at, (*parts)[i], O_DIRECTORY));
    if (!next.valid()) return Err(PageError{PageFault::Missing, named});
    if (auto refused = not_ours(next.get(), named, uid_)) return Err(std::move(*refused));
    // `dir` keeps the level behind `at` open. It is replaced only once the next level has been
    // opened and judged.
    dir = std::move(next);
    at = dir.get();
  }
  // back() is valid: a path that does not end in a slash leaves a non-empty part, and one that
  // does gets index.html.
  named += "/" + parts->back();
  // Non-blocking: a FIFO planted in the folder must not hang the window.
  Fd file(open_beneath(at, parts->back(), O_NONBLOCK));
  if (!file.valid()) return Err(PageError{PageFault::Missing, named});
  struct stat st {};
  // The size limit is tested before the buffer is allocated; exactly 64 MiB is still accepted.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPageFile) {
    return Err(PageError{PageFault::Missing, named});
  }
  if (auto refused = not_ours(file.get(), named, uid_)) return Err(std::move(*refused));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // The buffer has the size seen by fstat: a file that grows meanwhile is cut there, one that
  // shrinks ends the loop early and is trimmed below.
  while (done < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(PageError{PageFault::Missing, named});
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::string_view page_media_type(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  const auto slash = name.rfind('/');
  // Only the last component counts, so the dot in "lib.js/readme" gives no extension.
  const auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const auto extension = base.substr(dot);
    for (const auto& [ext, type] : kTypes) {
      // Sizes are compared first because std::equal reads as many characters from `extension` as
      // `ext` has. Upper case is folded, so ".JS" matches ".js".
      if (extension.size() == ext.size() &&
          std::equal(ext.begin(), ext.end(), extension.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b); })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace holven::platform
