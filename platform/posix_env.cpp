// The POSIX implementation of Env.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/env.h"
#include "platform/sysfs.h"

namespace holven::platform {
namespace {

// Looks only at the file type bits, so it takes a full st_mode, a statx mode or a converted
// directory entry type alike.
FileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  if (S_ISSOCK(mode)) return FileType::Socket;
  if (S_ISCHR(mode)) return FileType::CharDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  return FileType::Other;
}

// Shared by the stat methods, so a path, a name in a folder and an open descriptor are described
// in the same way.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.type = type_of_mode(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Both times come from the same stamp: 2 s and 5,000,000 ns give 2,005,000,000 ns and 2005 ms.
  info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.modified_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  info.mode = st.st_mode & 07777;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.link_count = st.st_nlink;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

// sync_file_range over one range of an open file. A file it cannot write
// back this way (a pipe: ESPIPE; a file system without the call: EINVAL,
// ENOSYS) reads Unsupported; anything else is the file's write-back error.
Result<void, IoError> write_back_range(const Fd& fd, std::uint64_t offset, std::uint64_t length, unsigned flags,
                                       const char* what) {
  int rc;
  do {
    // A length of 0 means through to the end of the file.
    rc = ::sync_file_range(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length), flags);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  // Kept at once, since building the message may change errno.
  const int code = errno;
  if (code == ESPIPE || code == EINVAL || code == ENOSYS) {
    // Only the kind is replaced; the message and the code stay those of the failed call.
    return Err(IoError{IoErrorKind::Unsupported, IoError::from_errno(code, what).message, code});
  }
  return Err(IoError::from_errno(code, what));
}

// O_NOFOLLOW is in every result, so an ordinary open fails when the last level is a link. Links
// higher up the path are still followed.
int flags_of(const OpenOptions& o) {
  int flags = O_CLOEXEC | O_NOFOLLOW;
  switch (o.access) {
    case Access::ReadOnly: flags |= O_RDONLY; break;
    case Access::WriteOnly: flags |= O_WRONLY; break;
    case Access::ReadWrite: flags |= O_RDWR; break;
  }
  // O_EXCL makes an existing name an error, even when `create` is set as well.
  if (o.create_new) flags |= O_CREAT | O_EXCL;
  if (o.create) flags |= O_CREAT;
  if (o.truncate) flags |= O_TRUNC;
  if (o.append) flags |= O_APPEND;
  if (o.non_blocking) flags |= O_NONBLOCK;
  if (o.directory) flags |= O_DIRECTORY;
  // Assigned, not added: every option above is dropped. Such a descriptor names the file without
  // allowing reads or writes, and a link as the last level is opened itself.
  if (o.path_only) flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  return flags;
}

// Holds no data of its own, so one instance can serve the whole process. Methods turn a failed
// system call into an IoError naming the call, and those that loop on EINTR hide interruptions by
// signals from their callers.
class PosixEnv final : public Env {
 public:
  // options.mode matters only when the file is created, and the process umask takes bits away from
  // it.
  Result<Fd, IoError> open(const std::string& path, const OpenOptions& options) override {
    int fd;
    do {
      fd = ::open(path.c_str(), flags_of(options), options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::from_errno(errno, "open " + path));
    return Fd(fd);
  }

  // A relative `name` is looked up from the held folder, whatever has become of that folder's
  // path. An absolute `name` would ignore `dir`.
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const OpenOptions& options) override {
    int fd;
    do {
      fd = ::openat(dir.get(), name.c_str(), flags_of(options), options.mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(IoError::from_errno(errno, "open " + name));
    return Fd(fd);
  }

  // Describes the opened object itself, so a later rename of its path does not change what is
  // described.
  Result<FileInfo, IoError> stat(const Fd& fd) override {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err(IoError::from_errno(errno, "fstat"));
    return info_of(st);
  }

  // For a link this describes the link, not its target.
  Result<FileInfo, IoError> stat_no_follow(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Err(IoError::from_errno(errno, "lstat " + path));
    return info_of(st);
  }

  // Asks the kernel for the path the descriptor has now. Once the file is unlinked, the kernel
  // adds " (deleted)" to the text.
  Result<std::string, IoError> final_path(const Fd& fd) override {
    std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    std::string out(PATH_MAX, '\0');
    ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
    if (n < 0) return Err(IoError::from_errno(errno, "readlink " + link));
    // readlink writes no terminator, so the returned count sets the length.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // May return fewer bytes than asked for; 0 means the end of the file when `len` is not 0.
  // read_fully() loops over this.
  Result<std::size_t, IoError> read(const Fd& fd, void* buffer, std::size_t len) override {
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err(IoError::from_errno(errno, "read"));
    }
  }

  // Leaves the descriptor's own offset alone, so it can be mixed with read() on the same
  // descriptor.
  Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) override {
    for (;;) {
      ssize_t n = ::pread(fd.get(), buffer, len, static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err(IoError::from_errno(errno, "read"));
    }
  }

  // One write may take only part of the data, so the loop goes on from where it stopped. After an
  // error some bytes may already be in the file, and how many is not reported.
  Result<void, IoError> write_all(const Fd& fd, const void* data, std::size_t len) override {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::write(fd.get(), p, len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::from_errno(errno, "write"));
      }
      // Without this, a call that makes no progress would loop forever.
      if (n == 0) return Err(IoError::of(IoErrorKind::Other, "write returned zero bytes"));
      p += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  Result<void, IoError> write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) override {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      ssize_t n = ::pwrite(fd.get(), p, len, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::from_errno(errno, "write"));
      }
      if (n == 0) return Err(IoError::of(IoErrorKind::Other, "write returned zero bytes"));
      p += n;
      // The offset moves with the data: if 4 of 10 bytes at offset 100 are written, the next call
      // writes 6 at 104.
      offset += static_cast<std::uint64_t>(n);
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  // Flushes data and metadata of this file. The entry in its folder is separate and needs
  // sync_directory() or a flush of the folder's descriptor.
  Result<void, IoError> flush(const Fd& fd) override {
    if (::fsync(fd.get()) != 0) return Err(IoError::from_errno(errno, "fsync"));
    return {};
  }

  // Leaves out metadata that is not needed to read the data back, such as the modification time; a
  // changed size is still flushed.
  Result<void, IoError> flush_data(const Fd& fd) override {
    if (::fdatasync(fd.get()) != 0) return Err(IoError::from_errno(errno, "fdatasync"));
    return {};
  }

  // Shrinking drops the tail; growing adds bytes that read as zero and reserves no space for them.
  Result<void, IoError> set_size(const Fd& fd, std::uint64_t size) override {
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return Err(IoError::from_errno(errno, "ftruncate"));
    return {};
  }

  Result<void, IoError> make_read_only(const Fd& fd) override {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err(IoError::from_errno(errno, "fstat"));
    // 07555 clears the three write bits and keeps the others: 0644 becomes 0444. Descriptors
    // already open for writing can still write.
    if (::fchmod(fd.get(), st.st_mode & 07555) != 0) return Err(IoError::from_errno(errno, "fchmod"));
    return {};
  }

  // The umask also applies to `mode`. A name that exists already is an error, even when it is a
  // directory.
  Result<void, IoError> create_directory(const std::string& path, std::uint32_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return Err(IoError::from_errno(errno, "mkdir " + path));
    return {};
  }

  Result<std::vector<DirEntry>, IoError> list_directory(const std::string& path) override {
    // O_NOFOLLOW refuses a link in the last level instead of listing the folder it points to.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Err(IoError::from_errno(errno, "open directory " + path));
    return read_directory(fd, path);
  }

  Result<std::vector<DirEntry>, IoError> list_open_directory(const Fd& dir) override {
    // fdopendir takes over the descriptor it is given: hand it a duplicate so
    // the caller's stays open, and rewind since the duplicate shares the offset.
    int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Err(IoError::from_errno(errno, "duplicate directory descriptor"));
    // The offset is shared both ways: the listing also moves the offset of the caller's
    // descriptor.
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      // Saved before close(), which may change errno.
      int code = errno;
      ::close(fd);
      return Err(IoError::from_errno(code, "rewind directory"));
    }
    return read_directory(fd, "directory");
  }

  // Asks for the type only, and AT_NO_AUTOMOUNT keeps the question from mounting anything.
  Result<EntryFacts, IoError> entry_facts_at(const Fd& dir, const std::string& name) override {
    struct statx stx {};
    if (::statx(dir.get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) {
      return Err(IoError::from_errno(errno, "statx " + name));
    }
    EntryFacts facts;
    facts.type = type_of_mode(stx.stx_mode);
    // The mask says whether the attribute is reported at all. False can therefore also mean that
    // the kernel or file system does not tell.
    facts.mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return facts;
  }

  // Reads every entry of the directory behind `fd`, which it takes over.
  static Result<std::vector<DirEntry>, IoError> read_directory(int fd, const std::string& path) {
    DIR* dir = ::fdopendir(fd);
    // A failed fdopendir has not taken the descriptor over, so it is closed by hand here; after
    // success closedir does that.
    if (dir == nullptr) {
      int code = errno;
      ::close(fd);
      return Err(IoError::from_errno(code, "open directory " + path));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<DirEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // must be cleared before each call, or an older value would look like a read error.
      errno = 0;
      struct dirent* e = ::readdir(dir);
      if (e == nullptr) {
        if (errno != 0) return Err(IoError::from_errno(errno, "read directory " + path));
        break;
      }
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // DT_UNKNOWN maps to mode 0, which is Other.
      entries.push_back(DirEntry{std::move(name), type_of_mode(DTTOIF(e->d_type))});
    }
    return entries;
  }

  // Removes the name only: a link goes, not its target, and a file still open elsewhere keeps its
  // data until it is closed.
  Result<void, IoError> remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Err(IoError::from_errno(errno, "remove " + path));
    return {};
  }

  // Succeeds only for an empty directory.
  Result<void, IoError> remove_directory(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return Err(IoError::from_errno(errno, "remove directory " + path));
    return {};
  }

  // Puts `from` in place of an existing `to` in one step.
  Result<void, IoError> rename_replace(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::from_errno(errno, "rename " + from));
    // Syncing the folder lets the new name survive a crash. An error from here arrives after the
    // rename has already taken effect.
    return sync_directory(parent_directory(to));
  }

  Result<void, IoError> sync_directory(const std::string& path) override {
    // Unlike list_directory(), a link to a folder is followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err(IoError::from_errno(errno, "open directory " + path));
    Fd guard(fd);
    if (::fsync(fd) != 0) return Err(IoError::from_errno(errno, "fsync directory " + path));
    return {};
  }

  // Every level must exist. planned_path() counts on the failure for a missing path and then tries
  // the parent.
  Result<std::string, IoError> canonical_path(const std::string& path) override {
    // Given a null buffer, realpath allocates the result, which must be released with free().
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Err(IoError::from_errno(errno, "resolve " + path));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  Result<SpaceInfo, IoError> free_space(const std::string& path) override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return Err(IoError::from_errno(errno, "statvfs " + path));
    // f_bavail leaves out blocks reserved for root, so free space may be less than total minus
    // used. Counts are in f_frsize units: 1000 blocks of 4096 give 4,096,000 bytes. The cast makes
    // the product 64 bits wide.
    return SpaceInfo{static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                     static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
  }

  // Wall clock time, which may jump when the clock is set; use steady_ms() to measure intervals.
  std::uint64_t now_unix_ms() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  }

  std::chrono::system_clock::time_point system_time() override { return std::chrono::system_clock::now(); }

  // Never runs backwards, but its zero point is arbitrary, so values mean something only as
  // differences.
  std::uint64_t steady_ms() override {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
  }

  Result<void, IoError> random_bytes(void* buffer, std::size_t len) override {
    auto* p = static_cast<unsigned char*>(buffer);
    while (len > 0) {
      // Large requests may be filled in part, hence the loop. With flags 0 the call waits until
      // the kernel's generator has been seeded.
      ssize_t n = ::getrandom(p, len, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Err(IoError::from_errno(errno, "getrandom"));
      }
      p += n;
      len -= static_cast<std::size_t>(n);
    }
    return {};
  }

  std::optional<std::string> environment_variable(const std::string& name) override {
    const char* value = ::getenv(name.c_str());
    // An unset variable gives none, while one set to nothing gives an empty text.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  Result<std::string, IoError> executable_path() override {
    std::string buffer(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return Err(IoError::from_errno(errno, "readlink /proc/self/exe"));
    // readlink cuts a long target without saying so, so a completely full buffer is taken as too
    // long.
    if (static_cast<std::size_t>(n) >= buffer.size()) {
      return Err(IoError::of(IoErrorKind::InvalidInput, "executable path is too long"));
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  Result<void, IoError> allocate(const Fd& fd, std::uint64_t size) override {
    // fallocate refuses a length of 0.
    if (size == 0) return set_size(fd, 0);
    int rc;
    do {
      // Mode 0 reserves the blocks and extends the size if needed, so a full disk shows up here
      // and not at a later write.
      rc = ::fallocate(fd.get(), 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOSYS) return Err(IoError::from_errno(errno, "fallocate"));
    // Fallback for file systems that cannot reserve: the size is right, but later writes may still
    // run out of space.
    return set_size(fd, size);
  }

  DevicePresence device_presence(const Fd& fd) override {
    struct stat st {};
    // Only a block device can be looked up, so regular files, and descriptors that cannot be
    // examined, count as present.
    if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return DevicePresence::Present;
    // st_rdev is the device this node stands for; st_dev would be the file system that holds the
    // node.
    return block_device_presence(::major(st.st_rdev), ::minor(st.st_rdev));
  }

  std::uint64_t process_id() override { return static_cast<std::uint64_t>(::getpid()); }

  // Starts writing the dirty pages of the range without waiting for them; finish_writeback() does
  // the waiting.
  Result<void, IoError> start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    return write_back_range(fd, offset, length, SYNC_FILE_RANGE_WRITE, "write-back");
  }

  Result<void, IoError> finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    // The flags wait for writes already under way, start the rest, then wait for those. Neither
    // metadata nor the disk's own cache is flushed, so this does not replace flush_data().
    return write_back_range(fd, offset, length,
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER,
                            "write-back");
  }

  // Only a hint, so its result is ignored. Pages still dirty are not dropped, which is why
  // finish_writeback() belongs before it.
  void release_cached(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    (void)::posix_fadvise(fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
  }

  bool process_is_elevated() override { return ::geteuid() == 0; }
  std::string elevation_launcher_path() override { return std::string(kElevationLauncherPath); }
  // AT_EACCESS tests the effective user, whereas the plain call would test the real one. Any
  // failure, including a missing file, reads as false.
  bool may_read(const std::string& path) override { return ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0; }

  // Sets exactly these bits; the umask plays no part in fchmod.
  Result<void, IoError> set_permissions(const Fd& fd, std::uint32_t mode) override {
    if (::fchmod(fd.get(), static_cast<mode_t>(mode & 07777)) != 0) return Err(IoError::from_errno(errno, "fchmod"));
    return {};
  }

  Result<std::optional<std::uint32_t>, IoError> ntfs_attributes(const Fd& fd) override {
    unsigned char word[4] = {};
    ssize_t n = ::fgetxattr(fd.get(), kNtfsAttributeName, word, sizeof word);
    if (n < 0) {
      // No such attribute, or a file system without it, is an empty answer and not an error.
      if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::optional<std::uint32_t>();
      return Err(IoError::from_errno(errno, "read NTFS attributes"));
    }
    if (n != 4) return std::optional<std::uint32_t>();
    // The first byte is the highest: 00 00 00 20 in hex reads as 0x20.
    return std::optional<std::uint32_t>((std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                                        (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]});
  }

  Result<void, IoError> set_ntfs_attributes(const Fd& fd, std::uint32_t attributes) override {
    // The same byte order as ntfs_attributes() reads, so a value written here reads back
    // unchanged.
    unsigned char word[4] = {static_cast<unsigned char>(attributes >> 24), static_cast<unsigned char>(attributes >> 16),
                             static_cast<unsigned char>(attributes >> 8), static_cast<unsigned char>(attributes)};
    // Flags 0 creates the attribute or replaces it.
    if (::fsetxattr(fd.get(), kNtfsAttributeName, word, sizeof word, 0) != 0) {
      return Err(IoError::from_errno(errno, "set NTFS attributes"));
    }
    return {};
  }

  Result<void, IoError> set_owner_like(const Fd& fd, const std::string& reference) override {
    struct stat st {};
    // When `reference` is a link, the owner and group of the link itself are copied.
    if (::lstat(reference.c_str(), &st) != 0) return Err(IoError::from_errno(errno, "lstat " + reference));
    if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0) return Err(IoError::from_errno(errno, "fchown"));
    return {};
  }

  // False means that another holder has the lock, which is an answer and not an error. The lock
  // belongs to the open file, so duplicated descriptors share it, and it ends when the last of
  // them is closed.
  Result<bool, IoError> try_lock_exclusive(const Fd& fd) override {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      return Err(IoError::from_errno(errno, "flock"));
    }
    return true;
  }

  // None means that direct reading is not available here, whatever the reason; the caller's
  // descriptor stays usable.
  std::optional<DirectReader> open_direct_reader(const Fd& fd) override {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
    // The descriptor's own link reopens the very device it holds, never a
    // path that may name something else by now.
    const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
    // A fresh open has its own flags and offset, so O_DIRECT does not affect reads through `fd`.
    Fd direct(::open(link.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (!direct.valid()) return std::nullopt;
    struct stat again {};
    int sector = 0;
    // The device number must match the first one, and the sector size must be a power of two: 512
    // & 511 is 0, while 520 & 519 is 512 and is refused.
    if (::fstat(direct.get(), &again) != 0 || !S_ISBLK(again.st_mode) || again.st_rdev != st.st_rdev ||
        ::ioctl(direct.get(), BLKSSZGET, &sector) != 0 || sector <= 0 || (sector & (sector - 1)) != 0) {
      return std::nullopt;
    }
    // Direct reads generally need offset, length and buffer aligned to the sector size, which is
    // why it travels with the descriptor.
    return DirectReader{std::move(direct), static_cast<std::uint32_t>(sector)};
  }

  std::uint32_t effective_user_id() override { return static_cast<std::uint32_t>(::geteuid()); }
  // A change of owner can clear the set-user-ID and set-group-ID bits, so set permissions
  // afterwards when those matter.
  Result<void, IoError> set_owner(const Fd& fd, std::uint32_t owner, std::uint32_t group) override {
    if (::fchown(fd.get(), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
      return Err(IoError::from_errno(errno, "fchown"));
    }
    return {};
  }

  // Waits for as long as another open file holds the exclusive lock; several shared holders may
  // coexist.
  Result<void, IoError> lock_shared(const Fd& fd) override {
    while (::flock(fd.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return Err(IoError::from_errno(errno, "flock"));
    }
    return {};
  }

  Result<FileInfo, IoError> stat_at(const Fd& dir, const std::string& name) override {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Err(IoError::from_errno(errno, "lstat " + name));
    }
    return info_of(st);
  }

  // Without AT_REMOVEDIR a directory is refused, so this cannot remove one by mistake.
  Result<void, IoError> remove_file_at(const Fd& dir, const std::string& name) override {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Err(IoError::from_errno(errno, "remove " + name));
    return {};
  }

  Result<void, IoError> remove_directory_at(const Fd& dir, const std::string& name) override {
    if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0) return Err(IoError::from_errno(errno, "rmdir " + name));
    return {};
  }

  Result<void, IoError> create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) override {
    if (::mkdirat(dir.get(), name.c_str(), static_cast<mode_t>(mode)) != 0) {
      return Err(IoError::from_errno(errno, "mkdir " + name));
    }
    return {};
  }

  // `to_dir` must be open for reading, since it is flushed at the end and a path-only descriptor
  // cannot be. As in rename_replace(), an error from the flush comes after the rename is done.
  Result<void, IoError> rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) override {
    if (::renameat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str()) != 0) {
      return Err(IoError::from_errno(errno, "rename " + from));
    }
    return flush(to_dir);
  }

  // Fails when `to` exists, with the test and the rename as one step in the kernel. Nothing is
  // flushed here.
  Result<void, IoError> rename_no_replace_flag_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override {
    if (::syscall(SYS_renameat2, from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), RENAME_NOREPLACE) != 0) {
      return Err(IoError::from_errno(errno, "rename " + from));
    }
    return {};
  }

  // Replaces an existing `to` but does not flush, so a caller can do several renames and flush the
  // folder once.
  Result<void, IoError> rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                  const std::string& to) override {
    if (::renameat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str()) != 0) {
      return Err(IoError::from_errno(errno, "rename " + from));
    }
    return {};
  }

  // Fails when `to` exists, and works only within one file system. With flags 0 a link is itself
  // linked, not its target.
  Result<void, IoError> link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                const std::string& to) override {
    if (::linkat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), 0) != 0) {
      return Err(IoError::from_errno(errno, "link " + from));
    }
    return {};
  }

  Result<MountPlacement, IoError> mount_placement(const Fd& fd) override {
    struct statx stx {};
    // The empty name with AT_EMPTY_PATH asks about the descriptor itself.
    if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
      return Err(IoError::from_errno(errno, "statx"));
    }
    // Fields the kernel did not fill in stay zero and would look like real answers, so both facts
    // must be marked as given.
    if ((stx.stx_mask & STATX_MNT_ID) == 0 || (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
      return Err(IoError::of(IoErrorKind::Unsupported, "statx gives no mount facts here"));
    }
    return MountPlacement{stx.stx_mnt_id, (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0};
  }

  Result<void, IoError> unmount_at(const Fd& dir, const std::string& name) override {
    // The magic link reaches the held directory itself; umount2 then
    // refuses anything there that is not a mount's root (EINVAL).
    constexpr int kNoFollow = 0x8;  // UMOUNT_NOFOLLOW
    // With descriptor 7 and name "data" this is "/proc/self/fd/7/data". `name` must be a single
    // component to stay directly below the held folder.
    std::string path = "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
    if (::syscall(SYS_umount2, path.c_str(), kNoFollow) != 0) return Err(IoError::from_errno(errno, "umount " + name));
    return {};
  }

  // Both files' own offsets are used and advanced. The count may be less than `len`, so callers
  // repeat until it is 0, the end of the input.
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override {
    for (;;) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, len, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      // The two files lie on different file systems, so the kernel's other copying call takes over
      // with the same offsets and the same kind of result.
      if (errno == EXDEV) return send_file(in, out, len);
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // Unsupported tells the caller to copy by reading and writing instead.
        return Err(IoError{IoErrorKind::Unsupported, "copy_file_range: not between these files", errno});
      }
      return Err(IoError::from_errno(errno, "copy_file_range"));
    }
  }

  static Result<std::size_t, IoError> send_file(const Fd& in, const Fd& out, std::size_t len) {
    for (;;) {
      // sendfile takes the output first. The null offset makes it read from the current offset of
      // `in` and advance it.
      ssize_t n = ::sendfile(out.get(), in.get(), nullptr, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        return Err(IoError{IoErrorKind::Unsupported, "sendfile: not between these files", errno});
      }
      return Err(IoError::from_errno(errno, "sendfile"));
    }
  }

  // The value is the file system's magic number as the kernel reports it.
  Result<std::uint64_t, IoError> filesystem_type(const Fd& fd) override {
    struct statfs fs {};
    if (::fstatfs(fd.get(), &fs) != 0) return Err(IoError::from_errno(errno, "fstatfs"));
    return static_cast<std::uint64_t>(fs.f_type);
  }

  // Writes back the whole file system that holds `fd`, so it may wait for data of other programs
  // too.
  Result<void, IoError> sync_filesystem(const Fd& fd) override {
    if (::syncfs(fd.get()) != 0) return Err(IoError::from_errno(errno, "syncfs"));
    return {};
  }

  Result<std::optional<std::uint64_t>, IoError> seek_file(const Fd& fd, std::uint64_t from,
                                                          SeekTarget target) override {
    // This also moves the descriptor's offset, so a later read() would start there; read_at() is
    // not affected.
    const off_t at = ::lseek(fd.get(), static_cast<off_t>(from), target == SeekTarget::Data ? SEEK_DATA : SEEK_HOLE);
    if (at >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(at));
    // ENXIO: no data from `from` on (or `from` lies past the end).
    if (errno == ENXIO) return std::optional<std::uint64_t>();
    const int code = errno;
    // Unsupported lets callers such as bytes_in_holes() go on without knowing about holes.
    if (code == EINVAL || code == EOPNOTSUPP) {
      return Err(IoError{IoErrorKind::Unsupported, IoError::from_errno(code, "lseek").message, code});
    }
    return Err(IoError::from_errno(code, "lseek"));
  }

  // The longest single name, counted in bytes and not in characters.
  Result<std::uint64_t, IoError> name_max(const Fd& fd) override {
    struct statvfs vfs {};
    if (::fstatvfs(fd.get(), &vfs) != 0) return Err(IoError::from_errno(errno, "fstatvfs"));
    return static_cast<std::uint64_t>(vfs.f_namemax);
  }

 private:
  static constexpr const char* kNtfsAttributeName = "system.ntfs_attrib_be";
};

}  // namespace

// May be called twice, as the first call leaves -1 behind. Negative values are not closed, which
// is also what lets working_directory() hold AT_FDCWD.
void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::uint32_t fold_device_serial(std::uint64_t st_dev) {
  unsigned major_number = ::major(st_dev);
  unsigned minor_number = ::minor(st_dev);
  // The low 8 bits of the minor number come first, then the major from bit 8, then the rest of the
  // minor from bit 20. Major 8 and minor 1 give 0x801; minor 0x123 gives 0x100823.
  return (minor_number & 0xffu) | (major_number << 8) | ((minor_number & ~0xffu) << 12);
}

// Inode numbers are unique only within one file system, so the device goes with them.
FileIdentity FileInfo::identity() const { return FileIdentity{fold_device_serial(device), inode}; }

Env& Env::real() {
  // Never destroyed: detached threads (a broker's reaper) may still call it
  // while the process runs its exit-time destructors.
  static PosixEnv* const env = new PosixEnv;
  return *env;
}

const Fd& working_directory() {
  // AT_FDCWD makes the *_at methods resolve relative names from the current folder. It is a
  // negative constant and not an open descriptor, so nothing is closed at exit.
  static const Fd here(AT_FDCWD);
  return here;
}

// For callers to whom early write-back is only a help. Success may then mean that nothing was
// written back, so a flush is still needed for durability.
Result<void, IoError> unless_unsupported(Result<void, IoError> written_back) {
  if (!written_back.ok() && written_back.error().kind == IoErrorKind::Unsupported) return {};
  return written_back;
}

// Alternates between the next data and the next hole. With size 100 and data at 20 to 50 and 80 to
// 100, it adds 20, goes on from 50, adds 30 and returns 50.
Result<std::uint64_t, IoError> bytes_in_holes(Env& env, const Fd& fd, std::uint64_t size) {
  std::uint64_t holes = 0;
  for (std::uint64_t at = 0; at < size;) {
    auto data = env.seek_file(fd, at, SeekTarget::Data);
    if (!data.ok()) {
      // A file system that cannot tell counts as having no holes.
      if (data.error().kind == IoErrorKind::Unsupported) return std::uint64_t{0};
      return Err(std::move(data).error());
    }
    // No more data before `size`: the rest is one hole. With data only at 20 to 50 of 100, this
    // returns 20 + 50 = 70.
    if (!data->has_value() || **data >= size) return holes + (size - at);
    holes += **data - at;
    auto hole = env.seek_file(fd, **data, SeekTarget::Hole);
    if (!hole.ok()) return Err(std::move(hole).error());
    // A hole is always found (the end of the file is one); past it, nothing.
    if (!hole->has_value() || **hole <= **data) return holes;
    at = **hole;
  }
  return holes;
}

// A result below `len` means that the end of the file was reached, not an error. After an error
// the buffer may be partly filled.
Result<std::size_t, IoError> read_fully(Env& env, const Fd& fd, void* buffer, std::size_t len) {
  std::size_t done = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (done < len) {
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read(fd, p + done, len - done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

Result<OpenedFile, IoError> open_and_stat(Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(Fd fd, env.open(path, OpenOptions::inspect()));
  // Taken from the opened descriptor, so the facts and the file belong together even if the path
  // changes. If this fails, `fd` closes itself on return.
  HOLVEN_TRY_ASSIGN(FileInfo info, env.stat(fd));
  return OpenedFile{std::move(fd), info};
}

// Like open_and_stat(), with the name looked up in a held folder.
Result<OpenedFile, IoError> open_and_stat_at(Env& env, const Fd& dir, const std::string& name) {
  HOLVEN_TRY_ASSIGN(Fd fd, env.open_at(dir, name, OpenOptions::inspect()));
  HOLVEN_TRY_ASSIGN(FileInfo info, env.stat(fd));
  return OpenedFile{std::move(fd), info};
}

// Works on the text alone: "/a/b/" gives "/a", "/a" gives "/", and "a" gives ".". The root is its
// own parent, so code that climbs must stop there.
std::string parent_directory(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips repeated slashes, so "/a//b" gives "/a" and not "/a/".
  auto parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

// Ignores trailing slashes: "/a/b/" gives "b". The root has no name and gives an empty text, which
// ends the climb in planned_path().
std::string file_name(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The views point into the text behind `path`, which must outlive them; owned_components() makes
// copies. ".." is kept: "/a/./b//../c" gives "a", "b", "..", "c".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    // After the last component this is one past the size, which ends the loop.
    start = slash + 1;
  }
  return parts;
}

// Avoids a doubled slash after "/" and a leading one when `dir` is empty, which would turn a
// relative name into an absolute one.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace holven::platform
