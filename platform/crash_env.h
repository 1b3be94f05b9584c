// CrashEnv: an Env that remembers, per file, what the disk would hold if the
// machine died now, so that tests can stop a run at any mutating call and
// look at what a crash would leave.
//
// Model: a file's content and size are durable as of its last flush (fsync
// or fdatasync through any descriptor of it, or syncfs of its file system).
// A name given (a file or folder created, a hard link, a rename, a removal) is durable
// once the folder that holds the new name (for a removal, the folder that
// held it) is flushed (sync_directory or a flush of its descriptor) or its
// file system is synced; a flush of the file itself does not make its name
// durable. crash() brings every file back to its durable state or, with a
// seed, keeps a random subset of the unflushed writes, each torn at 512-byte
// sectors; then it undoes the names given since their folder's flush, newest
// first: a created name goes (a folder with all it holds), a renamed file
// gets its old name back and the file it replaced returns, a removed file or
// empty folder comes back.
//
// stop_after(n): the n-th mutating call from now (write, size change,
// allocation, flush, create, rename, remove, directory flush) and every later
// one fail with EIO without effect, as if the process had died there.
//
// A removed or replaced file is kept meanwhile by an open descriptor, and
// comes back as a new file with its durable bytes; with
// keep_removals_until_flushed(folder) it is kept by a hard link in `folder`
// instead (which must lie on the files' file system) and comes back as
// itself, the same inode.
//
// The renames that flush the folder of the new name as they end
// (rename_replace and rename_replace_at) count as two mutating calls, the
// rename and that flush, so a stop can fall between them. The no-replace
// moves of src/naming are made of single calls (a flagged rename, a link, a
// create, a rename, a removal, a flush), each counted and undone on its own.
//
// Thread-safe: every call is made under one lock, so the order of the
// recorded writes is the order in which they reached the files.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/forwarding_env.h"

namespace holven::platform {

class CrashEnv final : public ForwardingEnv {
 public:
  explicit CrashEnv(Env& base) : ForwardingEnv(base) {}
  ~CrashEnv() override;
  CrashEnv(const CrashEnv&) = delete;
  CrashEnv& operator=(const CrashEnv&) = delete;

  void keep_removals_until_flushed(std::string spare_folder);
  // A rename of `from` to `to` that another process of this machine made (a
  // run killed since) and nobody flushed: crash() undoes it like one made here.
  void renamed_elsewhere(const std::string& from, const std::string& to);
  // What lies below the folder `path` was made and written by another
  // process (an engine) and nobody flushed it: from now on crash() treats it
  // as written here. A file keeps its length with only zeros in it (its
  // blocks never reached the disk) unless it is flushed; a name, of a file or
  // a folder, goes unless its folder is flushed or its file system synced.
  // Each file and folder is taken in once: a later call passes over what an
  // earlier one took, and takes in only what is new.
  void written_elsewhere(const std::string& path);

  // 0: never stop (a stop made earlier ends, as when a killed application
  // starts again on a machine that kept running).
  void stop_after(std::uint64_t n);
  // Mutating calls made (attempted) since construction or the last crash.
  std::uint64_t mutating_calls() const;
  // Whether a call was refused by stop_after.
  bool stopped() const;
  // Files back to their durable state (see above); then every file counts as
  // flushed, the count starts again and stop_after is cleared.
  Result<void, IoError> crash(std::optional<std::uint64_t> seed = std::nullopt);

  Result<Fd, IoError> open(const std::string& path, const OpenOptions& options) override;
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const OpenOptions& options) override;
  Result<void, IoError> write_all(const Fd& fd, const void* data, std::size_t len) override;
  Result<void, IoError> write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) override;
  Result<void, IoError> flush(const Fd& fd) override;
  Result<void, IoError> flush_data(const Fd& fd) override;
  Result<void, IoError> set_size(const Fd& fd, std::uint64_t size) override;
  Result<void, IoError> allocate(const Fd& fd, std::uint64_t size) override;
  Result<void, IoError> make_read_only(const Fd& fd) override;
  Result<void, IoError> create_directory(const std::string& path, std::uint32_t mode) override;
  Result<void, IoError> remove_file(const std::string& path) override;
  Result<void, IoError> remove_directory(const std::string& path) override;
  Result<void, IoError> rename_replace(const std::string& from, const std::string& to) override;
  Result<void, IoError> sync_directory(const std::string& path) override;
  Result<void, IoError> remove_file_at(const Fd& dir, const std::string& name) override;
  Result<void, IoError> create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) override;
  Result<void, IoError> rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) override;
  Result<void, IoError> rename_no_replace_flag_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override;
  Result<void, IoError> rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                  const std::string& to) override;
  // Recorded as a name created: a crash before its folder's flush removes it.
  Result<void, IoError> link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                const std::string& to) override;
  // Recorded as a write of the bytes read from `in`.
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override;
  // Every tracked file of that file system counts as flushed.
  Result<void, IoError> sync_filesystem(const Fd& fd) override;

 private:
  // One unflushed change: a write (with the bytes it replaced) or a size
  // change (with the bytes a shrink cut off).
  struct Change {
    bool is_write = false;
    std::uint64_t offset = 0;
    std::string written;
    std::string replaced;  // old bytes of [offset, min(end, old_size)), or cut-off tail
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
  };
  struct Tracked {
    Fd handle;  // a duplicate, so the file can be restored after its name went
    std::vector<Change> changes;
  };

  using Key = std::pair<std::uint64_t, std::uint64_t>;  // (st_dev, st_ino)

  // A file kept while the name that left it is not durable: by a hard link
  // (`spare`) or by a descriptor (`held`).
  struct Kept {
    std::string spare;
    Fd held;
    std::uint32_t mode = 0;
    bool kept() const { return !spare.empty() || held.valid(); }
  };

  // One name given since its folder was last flushed.
  struct NameChange {
    enum class Kind { Created, Renamed, Removed } kind = Kind::Created;
    std::string path;   // the name created, renamed to, or removed
    std::string from;   // Renamed: the old name
    Key folder{};       // the folder whose flush makes it durable
    Key object{};       // Created, Renamed: what the name points at
    bool directory = false;
    Kept kept;          // Removed: the file; Renamed: the file it replaced
    std::uint32_t mode = 0;  // Removed folder: its mode
  };

  // Counts a mutating call; false when it must fail.
  bool admit();
  // Removes `path` (a file, or a folder with `folder`) through `remove`,
  // remembering it.
  template <class Remove>
  Result<void, IoError> remove_kept(const std::string& path, bool folder, Remove remove);
  // Gives `path` through `create` (which makes a file or folder there),
  // remembering it when it was not there before.
  template <class Create>
  auto create_named(const std::string& path, Create create) -> decltype(create());
  // Renames `from` to `to` through `rename`, remembering it and what it replaced.
  template <class Rename>
  Result<void, IoError> rename_named(const std::string& from, const std::string& to, Rename rename);
  // The same for `from` in `from_dir` and `to` in `to_dir`, counted as one
  // mutating call; with `flushes`, the folder of `to` is flushed after it
  // as a second.
  template <class Rename>
  Result<void, IoError> rename_named_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                        const std::string& to, Rename rename, bool flushes);
  // A hard link or descriptor that keeps the file at `path`.
  Result<Kept, IoError> keep(const std::string& path);
  void release(Kept& kept);
  Result<void, IoError> bring_back(const std::string& path, Kept& kept);
  Result<void, IoError> undo_names();
  // Names given in `folder` (or, with no inode, on the whole device) are
  // durable: their undo records are dropped.
  void make_names_durable(std::uint64_t device, std::optional<std::uint64_t> inode);
  Result<void, IoError> flushed_folder_of(const std::string& path);
  // The path of `name` in `dir` (the working directory included).
  Result<std::string, IoError> path_at(const Fd& dir, const std::string& name);
  Tracked* track(const Fd& fd);
  Result<void, IoError> record_write(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset);
  Result<void, IoError> record_size(const Fd& fd, std::uint64_t size, bool allocate);
  void mark_flushed(const Fd& fd);

  mutable std::recursive_mutex mutex_;
  std::uint64_t calls_ = 0;
  std::uint64_t stop_at_ = 0;
  bool stopped_ = false;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Tracked> files_;  // by (st_dev, st_ino)
  std::optional<std::string> spare_folder_;
  std::vector<NameChange> names_;  // oldest first
  std::uint64_t spares_made_ = 0;
  std::set<Key> taken_from_elsewhere_;
};

}  // namespace holven::platform
