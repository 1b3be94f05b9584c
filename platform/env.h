// Env: the one seam through which this program reaches the operating system
// (files, directories, clock, randomness). Everything outside platform/ calls
// the OS only through an Env, so tests can wrap it (see FaultEnv) to fail
// chosen calls.
//
// Env::real() is the process-wide POSIX implementation; it holds no mutable
// state and may be used from any thread.
//
// Every path open refuses to follow a final symbolic link (O_NOFOLLOW) and is
// close-on-exec. Paths are native Linux byte strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fd.h"
#include "platform/file_info.h"
#include "platform/io_error.h"

namespace holven::platform {

enum class Access { ReadOnly, WriteOnly, ReadWrite };

struct OpenOptions {
  Access access = Access::ReadOnly;
  bool create_new = false;     // O_CREAT | O_EXCL: fail if the name exists
  bool create = false;         // O_CREAT without O_EXCL
  bool truncate = false;
  bool append = false;
  bool non_blocking = false;   // O_NONBLOCK: a FIFO or device must not hang the open
  bool directory = false;      // O_DIRECTORY
  bool path_only = false;      // O_PATH: inspect a link or special file as itself
  std::uint32_t mode = 0600;   // for created files

  static OpenOptions read_only() { return {}; }
  // Read-only, never blocking on FIFOs or devices: how every candidate file is opened.
  static OpenOptions inspect() { OpenOptions o; o.non_blocking = true; return o; }
  static OpenOptions new_private_file() {
    OpenOptions o;
    o.access = Access::ReadWrite;
    o.create_new = true;
    o.mode = 0600;
    return o;
  }
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // from d_type; Other when the FS does not say
};

// One entry read relative to an open directory: its own type (a link is a
// link) and whether it is the root of another mount.
struct EntryFacts {
  FileType type = FileType::Other;
  bool mount_root = false;
};

enum class DevicePresence { Present, Gone };

// A descriptor that reads a block device around the page cache, and the
// alignment (the device's logical sector size) that the offset, length and
// buffer address of each of its reads need.
struct DirectReader {
  Fd fd;
  std::uint32_t alignment = 0;
};

// Where an open file sits among the mounts: the id mountinfo gives its mount,
// and whether it is that mount's root.
struct MountPlacement {
  std::uint64_t mount_id = 0;
  bool mount_root = false;
};

enum class SeekTarget { Data, Hole };

struct SpaceInfo {
  std::uint64_t free_bytes = 0;   // available to this user
  std::uint64_t total_bytes = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // The real POSIX implementation.
  static Env& real();

  // --- Files ---
  virtual Result<Fd, IoError> open(const std::string& path, const OpenOptions& options) = 0;
  // Opens `name` relative to the directory `dir` (openat).
  virtual Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const OpenOptions& options) = 0;
  virtual Result<FileInfo, IoError> stat(const Fd& fd) = 0;
  // Metadata of the path itself, never following a final link (lstat).
  virtual Result<FileInfo, IoError> stat_no_follow(const std::string& path) = 0;
  // The path the descriptor refers to now (readlink of /proc/self/fd/N).
  virtual Result<std::string, IoError> final_path(const Fd& fd) = 0;
  // One read of at most `len` bytes at the current offset; retries EINTR.
  // Returns 0 at end of file.
  virtual Result<std::size_t, IoError> read(const Fd& fd, void* buffer, std::size_t len) = 0;
  // One positioned read; retries EINTR. Returns 0 at end of file.
  virtual Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) = 0;
  // Writes all `len` bytes at the current offset (or fails).
  virtual Result<void, IoError> write_all(const Fd& fd, const void* data, std::size_t len) = 0;
  // Writes all `len` bytes at `offset` (or fails).
  virtual Result<void, IoError> write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) = 0;
  // fsync: data and metadata reach the disk.
  virtual Result<void, IoError> flush(const Fd& fd) = 0;
  // fdatasync: data reaches the disk (image data).
  virtual Result<void, IoError> flush_data(const Fd& fd) = 0;
  virtual Result<void, IoError> set_size(const Fd& fd, std::uint64_t size) = 0;
  // Clears the write bits (the stand-in for the read-only attribute).
  virtual Result<void, IoError> make_read_only(const Fd& fd) = 0;

  // --- Names ---
  virtual Result<void, IoError> create_directory(const std::string& path, std::uint32_t mode) = 0;
  virtual Result<std::vector<DirEntry>, IoError> list_directory(const std::string& path) = 0;
  // The entries of a directory opened with open_at (directory, no link
  // followed), read from a duplicate of its descriptor; "." and ".." left out.
  virtual Result<std::vector<DirEntry>, IoError> list_open_directory(const Fd& dir) = 0;
  // statx of `name` inside `dir` without following a link or triggering an
  // automount: its type and the mount-root attribute.
  virtual Result<EntryFacts, IoError> entry_facts_at(const Fd& dir, const std::string& name) = 0;
  virtual Result<void, IoError> remove_file(const std::string& path) = 0;
  virtual Result<void, IoError> remove_directory(const std::string& path) = 0;
  // Moves `from` over `to` (replacing it), then flushes the parent directory of `to`.
  virtual Result<void, IoError> rename_replace(const std::string& from, const std::string& to) = 0;
  // fsync of a directory, so that entries created or renamed in it persist.
  virtual Result<void, IoError> sync_directory(const std::string& path) = 0;
  // Absolute path with every link and "." / ".." resolved (realpath).
  virtual Result<std::string, IoError> canonical_path(const std::string& path) = 0;
  virtual Result<SpaceInfo, IoError> free_space(const std::string& path) = 0;

  // --- Clock and randomness ---
  virtual std::uint64_t now_unix_ms() = 0;
  // The wall clock as it stands, also before 1970 (a negative time since the epoch).
  virtual std::chrono::system_clock::time_point system_time() = 0;
  virtual std::uint64_t steady_ms() = 0;
  virtual Result<void, IoError> random_bytes(void* buffer, std::size_t len) = 0;

  // --- Process ---
  // The value of an environment variable, or none when it is unset.
  virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
  // The running program's own file (/proc/self/exe), read anew on every call.
  virtual Result<std::string, IoError> executable_path() = 0;
  // --- Space and devices ---
  // Gives the file `size` bytes of reserved space (fallocate), so that later
  // writes below that size never need new space; the new bytes read as zeros.
  // Where the file system refuses to reserve, the size is set (sparse) instead.
  virtual Result<void, IoError> allocate(const Fd& fd, std::uint64_t size) = 0;
  // Whether the device behind a descriptor is still there. A block device
  // whose medium is gone can answer every read with EIO; this tells such a
  // device from one with bad sectors. Regular files and anything that cannot
  // be checked count as present.
  virtual DevicePresence device_presence(const Fd& fd) = 0;
  // This process's id (unique names of pending files).
  virtual std::uint64_t process_id() = 0;
  // Starts writing [offset, offset + length) of the file to disk without
  // waiting (sync_file_range): a later flush then finds little left to do,
  // and a long copy keeps the disk busy instead of stalling at each flush.
  // It makes nothing durable. An error is what the kernel met starting the
  // writes (EIO, ENOSPC): the range may never reach the disk. Unsupported
  // where the file cannot be written back this way (ESPIPE, EINVAL).
  virtual Result<void, IoError> start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Writes what is still dirty of [offset, offset + length) and waits until
  // the whole range has reached the disk (sync_file_range, waiting before
  // and after): a writer keeps how much of a file is on its way to the disk
  // bounded. Not a flush (no metadata, no disk cache), but the wait is where
  // the kernel reports a write-back error of the file to this descriptor,
  // once: a later fsync through it no longer sees that error, and the pages
  // that failed may hold nothing of what was written. A caller that ignores
  // the error may keep a file with the disk's old blocks in it.
  virtual Result<void, IoError> finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Lets the page cache give up the clean pages of [offset, offset + length)
  // (posix_fadvise, POSIX_FADV_DONTNEED): a long copy that is read no more
  // does not crowd the memory with what is already on the disk, and its next
  // pages reuse the ones just given up. Dirty pages stay. A hint only.
  virtual void release_cached(const Fd& fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Whether this process may open raw devices without asking (effective uid 0).
  virtual bool process_is_elevated() = 0;
  // The program that runs another as root once the person approves
  // (kElevationLauncherPath; never looked up along PATH).
  virtual std::string elevation_launcher_path() = 0;
  // Whether this process's effective ids may open `path` for reading, judged
  // from its permissions without opening it: the open of a block device can
  // wait on the device for as long as its reads hang.
  virtual bool may_read(const std::string& path) = 0;
  // --- Read-only marks ---
  // Sets the permission bits of an open file (fchmod).
  virtual Result<void, IoError> set_permissions(const Fd& fd, std::uint32_t mode) = 0;
  // The NTFS attribute word of a file on ntfs-3g (extended attribute
  // "system.ntfs_attrib_be", big-endian); none where the file system has no
  // such word. ntfs-3g mounted without "permissions" ignores fchmod, but
  // keeps the read-only bit (0x1) of this word.
  virtual Result<std::optional<std::uint32_t>, IoError> ntfs_attributes(const Fd& fd) = 0;
  virtual Result<void, IoError> set_ntfs_attributes(const Fd& fd, std::uint32_t attributes) = 0;
  // --- Ownership and advisory locks ---
  // Gives the open file the owner and group of `reference` (read without
  // following a link): what a root process creates in a user's folder stays
  // readable by that user.
  virtual Result<void, IoError> set_owner_like(const Fd& fd, const std::string& reference) = 0;
  // A non-blocking exclusive flock on the open file; false when another
  // open file description holds it. Released when the descriptor closes.
  virtual Result<bool, IoError> try_lock_exclusive(const Fd& fd) = 0;
  // --- Reads around the page cache ---
  // A second descriptor of the block device behind `fd`, opened O_DIRECT.
  // Linux fails a buffered read over a bad sector, and then the good sectors
  // that shared its cached folio, for as long as the device stays open; a
  // direct read sees each sector as it is. None for anything but a block
  // device, or where direct reads are refused: such sources stay buffered.
  virtual std::optional<DirectReader> open_direct_reader(const Fd& fd) = 0;
  // The effective user id of this process (whose files a leftover check accepts).
  virtual std::uint32_t effective_user_id() = 0;
  // Gives the open file this owner and group (fchown).
  virtual Result<void, IoError> set_owner(const Fd& fd, std::uint32_t owner, std::uint32_t group) = 0;

  // --- Names relative to an open directory ---
  // A directory held by descriptor (opened with OpenOptions::directory, not
  // path_only) stays the same directory when its path is swapped for a link:
  // these calls never resolve anything but `name` inside it, and never follow
  // a final link. `name` is one component. Use them for every file a
  // privileged process makes in a folder another user can change.
  // Metadata of `name` itself (fstatat, AT_SYMLINK_NOFOLLOW).
  virtual Result<FileInfo, IoError> stat_at(const Fd& dir, const std::string& name) = 0;
  virtual Result<void, IoError> remove_file_at(const Fd& dir, const std::string& name) = 0;
  // Removes the empty directory `name`.
  virtual Result<void, IoError> remove_directory_at(const Fd& dir, const std::string& name) = 0;
  virtual Result<void, IoError> create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) = 0;
  // Moves `from` in `from_dir` over `to` in `to_dir` (replacing it), then
  // flushes `to_dir`.
  virtual Result<void, IoError> rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) = 0;
  // The single calls that src/naming builds its no-replace moves from; none
  // flushes a folder, and each fails with its own errno.
  // Moves `from` in `from_dir` to `to` in `to_dir` only while `to` is free
  // (renameat2 with RENAME_NOREPLACE): EEXIST when it is taken; EINVAL,
  // ENOSYS or EOPNOTSUPP where the file system does not take the flag.
  virtual Result<void, IoError> rename_no_replace_flag_at(const Fd& from_dir, const std::string& from,
                                                          const Fd& to_dir, const std::string& to) = 0;
  // Moves `from` in `from_dir` over `to` in `to_dir`, replacing what is
  // there (renameat).
  virtual Result<void, IoError> rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) = 0;
  // Gives the file `from` in `from_dir` the second name `to` in `to_dir`
  // (linkat, a final link not followed): EEXIST when `to` is taken; EPERM
  // (or EOPNOTSUPP, ENOSYS, EINVAL) where the file system has no hard links.
  virtual Result<void, IoError> link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                        const std::string& to) = 0;

  // --- Mounts ---
  // The mount the open file lives on (statx), for a check that a held folder
  // is the root of the mount meant.
  virtual Result<MountPlacement, IoError> mount_placement(const Fd& fd) = 0;
  // Unmounts what is mounted on `name` inside the held directory (umount2
  // through /proc/self/fd/N/name, never following a final link): a path
  // swapped after the check cannot lead elsewhere. The mount's own root is
  // not held for this, since any descriptor in it keeps it busy (EBUSY).
  virtual Result<void, IoError> unmount_at(const Fd& dir, const std::string& name) = 0;
  // A shared flock on the open file, waiting while another open file
  // description holds it exclusively. Released when the descriptor closes
  // (an exclusive lock of the same description is converted).
  virtual Result<void, IoError> lock_shared(const Fd& fd) = 0;
  // --- Kernel copies and whole file systems ---
  // Copies up to `len` bytes from `in` to `out`, each at its own file
  // offset (which advances), inside the kernel: copy_file_range, or between
  // two file systems, which it refuses (EXDEV), sendfile, which moves the
  // bytes from page to page without a copy through the process. Returns 0
  // at the end of `in`. Unsupported where the kernel will copy between these
  // two files neither way (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP): read and
  // write then.
  virtual Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) = 0;
  // The type magic of the file system that holds the open file (statfs f_type).
  virtual Result<std::uint64_t, IoError> filesystem_type(const Fd& fd) = 0;
  // Writes every file of the file system that holds `fd` to disk (syncfs),
  // reporting a write-back error of any of them.
  virtual Result<void, IoError> sync_filesystem(const Fd& fd) = 0;
  // --- What a file itself says ---
  // The first offset at or after `from` that holds data (SeekTarget::Data),
  // or that starts a hole (SeekTarget::Hole), as lseek's SEEK_DATA and
  // SEEK_HOLE give it: none for data when only holes follow `from`. A file
  // system that knows no holes reports the whole file as data and its end as
  // the one hole.
  virtual Result<std::optional<std::uint64_t>, IoError> seek_file(const Fd& fd, std::uint64_t from,
                                                                  SeekTarget target) = 0;
  // The longest name, in bytes, that the file system holding `fd` takes
  // (fstatvfs f_namemax).
  virtual Result<std::uint64_t, IoError> name_max(const Fd& fd) = 0;
};

inline constexpr std::string_view kElevationLauncherPath = "/usr/bin/pkexec";

// statfs magic of FUSE file systems (ntfs-3g among them), whose syncfs
// reaches no file: there each file is flushed on its own.
inline constexpr std::uint64_t kFuseFilesystemMagic = 0x65735546;

// A write-back call's result with Unsupported read as done: a file that
// cannot be written back early is left whole to its flush. Every other
// error stands.
Result<void, IoError> unless_unsupported(Result<void, IoError> written_back);

// The bytes of the first `size` bytes of the open file that lie in holes:
// never written, read back as zeros (seek_file). 0 where the file system
// cannot say.
Result<std::uint64_t, IoError> bytes_in_holes(Env& env, const Fd& fd, std::uint64_t size);

// The process's working directory as the folder of the _at calls (AT_FDCWD):
// a name given with it is resolved as a path is. Never closed.
const Fd& working_directory();

// Reads until `len` bytes are in `buffer` or the file ends; returns the count.
Result<std::size_t, IoError> read_fully(Env& env, const Fd& fd, void* buffer, std::size_t len);

// Opens `path` read-only without following links and without blocking, and
// returns it with its metadata. The caller decides what file types it accepts.
struct OpenedFile {
  Fd fd;
  FileInfo info;
};
Result<OpenedFile, IoError> open_and_stat(Env& env, const std::string& path);
// The same for `name` in the held directory `dir`.
Result<OpenedFile, IoError> open_and_stat_at(Env& env, const Fd& dir, const std::string& name);

// The parent directory of a path ("/a/b" -> "/a", "b" -> ".", "/" -> "/").
std::string parent_directory(const std::string& path);
// The last component of a path ("/a/b.txt" -> "b.txt").
std::string file_name(const std::string& path);
// The non-empty components of a path, "." dropped ("/a//./b" -> {"a", "b"}).
// Splits at "/" only: a backslash is an ordinary name character here.
std::vector<std::string_view> path_components(std::string_view path);
// Joins two path pieces with one "/".
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace holven::platform
