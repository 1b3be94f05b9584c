#include "platform/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fd.h"

namespace holven::platform {
namespace {

PrivateFolderError failure(PrivateFolderFault fault, std::string path, uid_t uid, int os_error = 0) {
  return PrivateFolderError{fault, std::move(path), uid, 0, os_error};
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Empties the folder open at `dir` (named `path` for errors), never leaving
// it through a link.
Result<void, PrivateFolderError> remove_below(int dir, const std::string& path, uid_t uid) {
  std::vector<std::string> names;
  {
    int listed = ::dup(dir);
    DIR* stream = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (stream == nullptr) {
      if (listed >= 0) ::close(listed);
      return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
    }
    while (dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(stream);
  }
  for (const auto& name : names) {
    const std::string below = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
      HOLVEN_TRY(remove_below(inner.get(), below, uid));
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return Err(failure(PrivateFolderFault::Remove, below, uid, errno));
    }
  }
  return {};
}

}  // namespace

std::string PrivateFolderError::text() const {
  const std::string whose = "a private folder of uid " + std::to_string(uid);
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
      return path + " is not " + whose + ": it belongs to uid " + std::to_string(owner);
    case PrivateFolderFault::Open:
      return path + " is not " + whose + ": it is open to others and could not be closed: " +
             std::strerror(os_error);
    case PrivateFolderFault::Remove:
      return "remove " + path + ": " + std::strerror(os_error);
    case PrivateFolderFault::OtherParent:
      return path + " is not " + whose + ": the folder that holds it belongs to uid " + std::to_string(owner);
  }
  return path;
}

bool private_folder_of(const std::string& folder, uid_t uid) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

Result<std::string, PrivateFolderError> make_private_folder(const std::string& given, uid_t uid) {
  std::string folder = given;
  // A trailing "/" would make lstat follow a link.
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.front() != '/') return Err(failure(PrivateFolderFault::NotAbsolute, given, uid));
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err(failure(PrivateFolderFault::Create, part, uid, errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Err(failure(PrivateFolderFault::Inspect, folder, uid, errno));
  if (S_ISLNK(st.st_mode)) return Err(failure(PrivateFolderFault::Link, folder, uid));
  if (!S_ISDIR(st.st_mode)) return Err(failure(PrivateFolderFault::NotFolder, folder, uid));
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, folder, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  if ((st.st_mode & 077) != 0) {
    // Closed through a descriptor of the very folder examined, not the name.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev ||
        ::fchmod(fd.get(), 0700) != 0) {
      return Err(failure(PrivateFolderFault::Open, folder + " (mode " + octal_mode(st.st_mode) + ")", uid,
                         errno != 0 ? errno : EPERM));
    }
  }
  return folder;
}

Result<void, PrivateFolderError> held_by_us_or_root(const std::string& folder, uid_t uid) {
  std::string parent = folder;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  parent = slash == 0 || slash == std::string::npos ? std::string("/") : parent.substr(0, slash);
  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || st.st_uid == uid || st.st_uid == 0) return {};
  auto error = failure(PrivateFolderFault::OtherParent, folder, uid);
  error.owner = st.st_uid;
  return Err(std::move(error));
}

Result<void, PrivateFolderError> remove_tree_of(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Err(failure(PrivateFolderFault::Inspect, path, uid, errno));
  }
  if (st.st_uid != uid) {
    auto error = failure(PrivateFolderFault::OtherOwner, path, uid);
    error.owner = st.st_uid;
    return Err(std::move(error));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
    HOLVEN_TRY(remove_below(dir.get(), path, uid));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(failure(PrivateFolderFault::Remove, path, uid, errno));
  return {};
}

}  // namespace holven::platform
