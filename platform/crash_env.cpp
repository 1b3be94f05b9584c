/*
 * Passes file operations to a base Env and records how to undo those not yet flushed, so that a
 * power loss can be simulated. A mutating call takes the mutex, is counted and perhaps refused by
 * admit(), then leaves old bytes in files_ or a name change in names_. Flushing a file drops its
 * byte records; flushing a folder drops the name records filed under it. crash() rolls back what
 * is left, contents before names, and restarts the count. Helpers such as admit(), track() and
 * undo_names() do not lock and expect the mutex to be held.
 */
#include "platform/crash_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <random>

namespace holven::platform {
namespace {

IoError died(const char* what) { return IoError::from_errno(EIO, std::string("simulated crash before ") + what); }

// Decides whether an open counts as a mutating call. Truncating an existing file counts too; a
// path-only open does not, whatever its other flags.
bool creates(const OpenOptions& o) { return !o.path_only && (o.create || o.create_new || o.truncate); }

// Repeats short reads until `len` bytes are in. At end of file the result is cut to what was read,
// so a caller can get fewer bytes than it asked for.
Result<std::string, IoError> read_range(Env& env, const Fd& fd, std::uint64_t offset, std::uint64_t len) {
  std::string out(len, '\0');
  std::uint64_t done = 0;
  while (done < len) {
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read_at(fd, out.data() + done, len - done, offset + done));
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

}  // namespace

// Removes the spare links of changes that were neither flushed nor undone.
CrashEnv::~CrashEnv() {
  for (NameChange& n : names_) release(n.kept);
}

// From here on keep() preserves a file by a hard link in this folder instead of an open
// descriptor, so an undone removal returns the same inode. The folder must be on the files'
// filesystem, since link() does not cross filesystems.
void CrashEnv::keep_removals_until_flushed(std::string spare_folder) {
  std::lock_guard lock(mutex_);
  spare_folder_ = std::move(spare_folder);
}

namespace {

// Device and inode identify an object whatever its name. lstat makes a symbolic link stand for
// itself, and a failed lookup reads as nothing there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> key_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

// Records hold paths because crash() runs later, when the caller's descriptor may be closed or the
// working directory changed.
Result<std::string, IoError> CrashEnv::path_at(const Fd& dir, const std::string& name) {
  if (dir.get() == AT_FDCWD) {
    if (name.starts_with('/')) return name;
    std::error_code failed;
    const std::string here = std::filesystem::current_path(failed).string();
    if (failed) return Err(IoError::from_errno(failed.value(), "crash model getcwd"));
    return join_path(here, name);
  }
  HOLVEN_TRY_ASSIGN(std::string folder, base_.final_path(dir));
  return join_path(folder, name);
}

// Must run before the removal or replacement, while the path still leads to the file.
Result<CrashEnv::Kept, IoError> CrashEnv::keep(const std::string& path) {
  Kept k;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Err(IoError::from_errno(errno, "crash model lstat"));
  k.mode = st.st_mode & 07777;
  if (!S_ISREG(st.st_mode)) return k;  // only regular files are brought back
  if (spare_folder_) {
    k.spare = join_path(*spare_folder_, "removed-" + std::to_string(++spares_made_));
    if (::link(path.c_str(), k.spare.c_str()) != 0) return Err(IoError::from_errno(errno, "crash model link"));
    return k;
  }
  // An open descriptor keeps the data reachable after the last name is gone.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(IoError::from_errno(errno, "crash model open"));
  k.held = Fd(fd);
  return k;
}

void CrashEnv::release(Kept& kept) {
  if (!kept.spare.empty()) ::unlink(kept.spare.c_str());
  kept = Kept{};
}

// Restores a kept file at `path`, which the caller has found free. A spare is renamed into place
// and keeps its inode; a held descriptor is copied into a new file with a new inode. With neither
// there is nothing to do.
Result<void, IoError> CrashEnv::bring_back(const std::string& path, Kept& kept) {
  if (!kept.spare.empty()) {
    if (::rename(kept.spare.c_str(), path.c_str()) != 0) return Err(IoError::from_errno(errno, "crash model rename"));
    kept.spare.clear();
    return {};
  }
  if (!kept.held.valid()) return {};
  // O_EXCL turns a name taken in the meantime into an error instead of overwriting it.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kept.mode);
  if (out < 0) return Err(IoError::from_errno(errno, "crash model create"));
  Fd made(out);
  std::string buffer(1 << 16, '\0');
  for (std::uint64_t at = 0;;) {
    ssize_t n = ::pread(kept.held.get(), buffer.data(), buffer.size(), static_cast<off_t>(at));
    if (n < 0) return Err(IoError::from_errno(errno, "crash model read"));
    if (n == 0) break;
    HOLVEN_TRY(base_.write_all_at(made, buffer.data(), static_cast<std::size_t>(n), at));
    at += static_cast<std::uint64_t>(n);
  }
  kept = Kept{};
  return {};
}

// The parent's identity and the kept copy are taken before `remove` runs, since the path leads
// nowhere afterwards. The record is added only after a successful removal; on failure the kept
// copy is dropped, so no undo exists for something that did not happen.
template <class Remove>
Result<void, IoError> CrashEnv::remove_kept(const std::string& path, bool folder, Remove remove) {
  HOLVEN_TRY_ASSIGN(FileInfo parent, base_.stat_no_follow(parent_directory(path)));
  NameChange n;
  n.kind = NameChange::Kind::Removed;
  n.path = path;
  n.folder = {parent.device, parent.inode};
  n.directory = folder;
  // For a folder the mode is enough: files removed from it earlier have records of their own.
  if (folder) {
    HOLVEN_TRY_ASSIGN(FileInfo info, base_.stat_no_follow(path));
    n.mode = info.mode & 07777;
  } else {
    HOLVEN_TRY_ASSIGN(n.kept, keep(path));
  }
  auto removed = remove();
  if (!removed.ok()) {
    release(n.kept);
    return removed;
  }
  names_.push_back(std::move(n));
  return {};
}

// Runs `create` and records the name if it did not exist before. Opening an existing file with
// create set leaves no name record, so crash() does not delete a file that was already there. The
// result passes through unchanged, with or without a descriptor in it.
template <class Create>
auto CrashEnv::create_named(const std::string& path, Create create) -> decltype(create()) {
  const bool existed = key_of(path).has_value();
  auto made = create();
  if (!made.ok() || existed) return made;
  auto object = key_of(path);
  auto folder = key_of(parent_directory(path));
  if (!object || !folder) return made;
  struct stat st {};
  NameChange n;
  n.kind = NameChange::Kind::Created;
  n.path = path;
  n.folder = *folder;
  n.object = *object;
  n.directory = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  names_.push_back(std::move(n));
  return made;
}

// The moved object is identified under its old name, and a file about to be replaced at `to` is
// kept, before the rename takes both names away. The record is filed under the destination's
// folder, so flushing that folder makes it durable.
template <class Rename>
Result<void, IoError> CrashEnv::rename_named(const std::string& from, const std::string& to, Rename rename) {
  auto object = key_of(from);
  NameChange n;
  n.kind = NameChange::Kind::Renamed;
  n.path = to;
  n.from = from;
  // A target that cannot be kept does not stop the rename; the record then has nothing to bring
  // back.
  if (object && key_of(to)) {
    auto kept = keep(to);
    if (kept.ok()) n.kept = std::move(kept).value();
  }
  auto renamed = rename();
  auto folder = key_of(parent_directory(to));
  if (!renamed.ok() || !object || !folder) {
    release(n.kept);
    return renamed;
  }
  n.folder = *folder;
  n.object = *object;
  struct stat st {};
  n.directory = ::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  names_.push_back(std::move(n));
  return renamed;
}

// The flush of the folder a flushing rename ends with: a crash point of its own.
Result<void, IoError> CrashEnv::flushed_folder_of(const std::string& path) {
  // With stop_after(1) a flushing rename does not happen at all. With stop_after(2) the rename is
  // carried out, this step is refused, and crash() takes the new name back.
  if (!admit()) return Err(died("flush"));
  if (auto folder = key_of(parent_directory(path))) make_names_durable(folder->first, folder->second);
  return {};
}

// Records a rename already done without this Env, so it is not counted and no replaced target is
// kept. The object is looked up under its new name, as the old one no longer leads to it.
void CrashEnv::renamed_elsewhere(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  auto object = key_of(to);
  auto folder = key_of(parent_directory(to));
  if (!object || !folder) return;
  NameChange n;
  n.kind = NameChange::Kind::Renamed;
  n.path = to;
  n.from = from;
  n.folder = *folder;
  n.object = *object;
  names_.push_back(std::move(n));
}

// Takes over a tree written without this Env, as if nothing in it had been flushed. The folder at
// `path` gets no record itself, just the entries below it.
void CrashEnv::written_elsewhere(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(path, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string at = it->path().string();
    auto object = key_of(at);
    auto folder = key_of(parent_directory(at));
    // An object already taken over is passed by, so a repeated call on the same tree records new
    // entries alone. A second hard link to the same file is skipped too.
    if (!object || !folder || !taken_from_elsewhere_.insert(*object).second) continue;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) continue;
    NameChange n;
    n.kind = NameChange::Kind::Created;
    n.path = at;
    n.folder = *folder;
    n.object = *object;
    n.directory = S_ISDIR(st.st_mode);
    names_.push_back(std::move(n));
    if (!S_ISREG(st.st_mode)) continue;
    // Reading and writing are both needed: track() duplicates this descriptor, and crash() writes
    // through the duplicate.
    int fd = ::open(at.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    Fd file(fd);
    Tracked* t = track(file);
    if (t == nullptr) continue;
    auto bytes = read_range(base_, file, 0, static_cast<std::uint64_t>(st.st_size));
    if (!bytes.ok()) continue;
    Change c;
    // The earlier contents are unknown, so zeros at full length stand for them. If the folder is
    // flushed but a 1000-byte file is not, crash() without a seed leaves its name and size and
    // 1000 zero bytes.
    c.is_write = true;
    c.written = std::move(bytes).value();
    c.replaced.assign(c.written.size(), '\0');
    c.old_size = c.written.size();
    c.new_size = c.written.size();
    t->changes.push_back(std::move(c));
  }
}

// Drops the records of one folder, or of the whole device when `inode` is empty. Their kept files
// go too, as these changes can no longer be undone. The remaining records keep their order, which
// undo_names() relies on.
void CrashEnv::make_names_durable(std::uint64_t device, std::optional<std::uint64_t> inode) {
  std::erase_if(names_, [&](NameChange& n) {
    if (n.folder.first != device || (inode && n.folder.second != *inode)) return false;
    release(n.kept);
    return true;
  });
}

// Newest first, so a folder comes back before the files that were in it and
// a name taken again is freed before the one it replaced returns. A name
// whose folder is gone stays gone.
Result<void, IoError> CrashEnv::undo_names() {
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    NameChange& n = *it;
    const std::optional<Key> now = key_of(n.path);
    switch (n.kind) {
      case NameChange::Kind::Created: {
        // The name is gone or belongs to another object by now, so nothing of this record is left
        // to delete.
        if (now != n.object) break;
        std::error_code ignored;
        if (n.directory) {
          // What is still inside goes too, flushed or not: without a durable name for the folder
          // it could not be reached.
          std::filesystem::remove_all(n.path, ignored);
        } else if (::unlink(n.path.c_str()) != 0) {
          return Err(IoError::from_errno(errno, "crash model unlink"));
        }
        break;
      }
      case NameChange::Kind::Renamed: {
        // A rename of tmp over data is undone by moving data back to tmp and then restoring the
        // old data below. If tmp is taken or its folder is gone, a moved file is deleted instead,
        // which frees the name for the old one.
        if (now == n.object) {
          if (!key_of(n.from) && key_of(parent_directory(n.from))) {
            if (::rename(n.path.c_str(), n.from.c_str()) != 0) return Err(IoError::from_errno(errno, "crash model rename"));
          } else if (!n.directory) {
            ::unlink(n.path.c_str());
          }
        }
        if (n.kept.kept() && !key_of(n.path) && key_of(parent_directory(n.path))) HOLVEN_TRY(bring_back(n.path, n.kept));
        break;
      }
      case NameChange::Kind::Removed: {
        if (now || !key_of(parent_directory(n.path))) break;
        if (n.directory) {
          if (::mkdir(n.path.c_str(), n.mode) != 0) return Err(IoError::from_errno(errno, "crash model mkdir"));
        } else {
          HOLVEN_TRY(bring_back(n.path, n.kept));
        }
        break;
      }
    }
    // Drops kept files that were not needed; after a successful bring_back() there is nothing left
    // to drop.
    release(n.kept);
  }
  names_.clear();
  return {};
}

// The n-th mutating call from now is the first refused: with 5 calls counted, stop_after(3) lets 6
// and 7 through and refuses 8. Zero removes the stop point and lets calls through again.
void CrashEnv::stop_after(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  stop_at_ = n == 0 ? 0 : calls_ + n;
  if (n == 0) stopped_ = false;
}

// Refused calls are included, and crash() sets the count back to zero.
std::uint64_t CrashEnv::mutating_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool CrashEnv::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// Must come before the disk is touched. stopped_ stays set, so mutating calls after the stop point
// fail as well, until stop_after(0) or crash() clears it.
bool CrashEnv::admit() {
  ++calls_;
  if (stop_at_ != 0 && calls_ >= stop_at_) stopped_ = true;
  return !stopped_;
}

// Finds or starts the change history of a file. Descriptors of the same file share one history
// through the device and inode key. The duplicate keeps the file reachable after the caller closes
// its own, and while it is open the inode number cannot pass to another file.
CrashEnv::Tracked* CrashEnv::track(const Fd& fd) {
  auto info = base_.stat(fd);
  if (!info.ok()) return nullptr;
  auto key = std::make_pair(info->device, info->inode);
  auto it = files_.find(key);
  if (it == files_.end()) {
    int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    it = files_.emplace(key, Tracked{Fd(copy), {}}).first;
  }
  return &it->second;
}

// Saves the old bytes before the write destroys them, where the write overlaps the file. Writing
// 300 bytes at 900 into a 1000-byte file saves bytes 900-999 and records sizes 1000 and 1200. A
// write starting at or past the end saves none, as cutting the file back undoes it.
Result<void, IoError> CrashEnv::record_write(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) {
  Tracked* t = track(fd);
  if (t == nullptr) return Err(IoError::of(IoErrorKind::Other, "crash model cannot follow this file"));
  HOLVEN_TRY_ASSIGN(FileInfo info, base_.stat(fd));
  Change c;
  c.is_write = true;
  c.offset = offset;
  c.written.assign(static_cast<const char*>(data), len);
  c.old_size = info.size;
  if (offset < info.size) {
    auto old = read_range(base_, t->handle, offset, std::min<std::uint64_t>(len, info.size - offset));
    if (!old.ok()) return Err(std::move(old).error());
    c.replaced = std::move(old).value();
  }
  c.new_size = std::max<std::uint64_t>(info.size, offset + len);
  HOLVEN_TRY(base_.write_all_at(fd, data, len, offset));
  t->changes.push_back(std::move(c));
  return {};
}

// Shrinking from 1000 to 600 saves the 400 bytes cut off; growing saves none. An allocation does
// not shrink the file, so its new size is the larger of the two.
Result<void, IoError> CrashEnv::record_size(const Fd& fd, std::uint64_t size, bool allocate) {
  Tracked* t = track(fd);
  if (t == nullptr) return Err(IoError::of(IoErrorKind::Other, "crash model cannot follow this file"));
  HOLVEN_TRY_ASSIGN(FileInfo info, base_.stat(fd));
  Change c;
  c.old_size = info.size;
  c.new_size = allocate ? std::max(size, info.size) : size;
  if (c.new_size < info.size) {
    auto cut = read_range(base_, t->handle, c.new_size, info.size - c.new_size);
    if (!cut.ok()) return Err(std::move(cut).error());
    c.replaced = std::move(cut).value();
  }
  HOLVEN_TRY(allocate ? base_.allocate(fd, size) : base_.set_size(fd, size));
  t->changes.push_back(std::move(c));
  return {};
}

// Makes the bytes durable, not the name, which needs a flush of its folder.
void CrashEnv::mark_flushed(const Fd& fd) {
  if (Tracked* t = track(fd)) t->changes.clear();
}

// Without a seed every unflushed change recorded here is lost. With one, random choices let part
// of the unflushed writes and size changes back in; name changes are undone either way.
Result<void, IoError> CrashEnv::crash(std::optional<std::uint64_t> seed) {
  std::lock_guard lock(mutex_);
  std::mt19937_64 rng(seed.value_or(0));
  for (auto& [key, t] : files_) {
    // Undo every unflushed change, newest first: the durable state.
    for (auto it = t.changes.rbegin(); it != t.changes.rend(); ++it) {
      // Where changes overlap, the oldest saved bytes must be written last to win.
      const Change& c = *it;
      if (c.is_write) {
        if (!c.replaced.empty()) HOLVEN_TRY(base_.write_all_at(t.handle, c.replaced.data(), c.replaced.size(), c.offset));
        if (c.new_size != c.old_size) HOLVEN_TRY(base_.set_size(t.handle, c.old_size));
      } else {
        // The size is restored first to make room, then the saved tail goes in at new_size, the
        // point of the cut.
        HOLVEN_TRY(base_.set_size(t.handle, c.old_size));
        if (!c.replaced.empty()) HOLVEN_TRY(base_.write_all_at(t.handle, c.replaced.data(), c.replaced.size(), c.new_size));
      }
    }
    if (seed) {
      // Some of what was in flight reached the disk, sector by sector.
      for (const Change& c : t.changes) {
        if (!c.is_write) {
          if (rng() % 2 == 0) HOLVEN_TRY(base_.set_size(t.handle, c.new_size));
          continue;
        }
        std::uint64_t pos = c.offset;
        const std::uint64_t end = c.offset + c.written.size();
        while (pos < end) {
          // Pieces end at multiples of 512, so a torn write breaks at sector borders. Writing 1000
          // bytes at 700 gives 700-1023, 1024-1535 and 1536-1699, each kept or lost on its own.
          std::uint64_t sector_end = std::min(end, (pos / 512 + 1) * 512);
          if (rng() % 2 == 0) {
            HOLVEN_TRY(base_.write_all_at(t.handle, c.written.data() + (pos - c.offset), sector_end - pos, pos));
          }
          pos = sector_end;
        }
      }
    }
    t.changes.clear();
  }
  // Contents come first because a removed file held by descriptor is copied back from its old
  // inode, which must already have been rolled back.
  HOLVEN_TRY(undo_names());
  calls_ = 0;
  stop_at_ = 0;
  stopped_ = false;
  return {};
}

Result<Fd, IoError> CrashEnv::open(const std::string& path, const OpenOptions& options) {
  std::lock_guard lock(mutex_);
  if (!creates(options)) return base_.open(path, options);
  if (!admit()) return Err(died("open"));
  return create_named(path, [&] { return base_.open(path, options); });
}

Result<Fd, IoError> CrashEnv::open_at(const Fd& dir, const std::string& name, const OpenOptions& options) {
  std::lock_guard lock(mutex_);
  if (!creates(options)) return base_.open_at(dir, name, options);
  if (!admit()) return Err(died("open"));
  auto path = path_at(dir, name);
  // If no path can be worked out, the open still goes ahead, without a name record.
  if (!path.ok()) return base_.open_at(dir, name, options);
  return create_named(path.value(), [&] { return base_.open_at(dir, name, options); });
}

Result<void, IoError> CrashEnv::write_all(const Fd& fd, const void* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("write"));
  // record_write() takes an explicit offset, so the position is read here and moved past the
  // written bytes afterwards, as a plain write would do.
  off_t at = ::lseek(fd.get(), 0, SEEK_CUR);
  if (at < 0) return Err(IoError::from_errno(errno, "lseek"));
  HOLVEN_TRY(record_write(fd, data, len, static_cast<std::uint64_t>(at)));
  if (::lseek(fd.get(), at + static_cast<off_t>(len), SEEK_SET) < 0) return Err(IoError::from_errno(errno, "lseek"));
  return {};
}

Result<void, IoError> CrashEnv::write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("write"));
  return record_write(fd, data, len, offset);
}

Result<void, IoError> CrashEnv::flush(const Fd& fd) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("flush"));
  HOLVEN_TRY(base_.flush(fd));
  // A folder's flush covers the names in it, a file's flush its bytes; a new file needs both to
  // survive crash() intact.
  if (auto info = base_.stat(fd); info.ok() && info->is_directory()) {
    make_names_durable(info->device, info->inode);
    return {};
  }
  mark_flushed(fd);
  return {};
}

Result<void, IoError> CrashEnv::flush_data(const Fd& fd) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("flush"));
  HOLVEN_TRY(base_.flush_data(fd));
  mark_flushed(fd);
  return {};
}

Result<void, IoError> CrashEnv::set_size(const Fd& fd, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("set size"));
  return record_size(fd, size, false);
}

Result<void, IoError> CrashEnv::allocate(const Fd& fd, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("allocate"));
  return record_size(fd, size, true);
}

Result<void, IoError> CrashEnv::make_read_only(const Fd& fd) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("chmod"));
  // The mode change is not recorded, so crash() leaves it in place.
  return base_.make_read_only(fd);
}

Result<void, IoError> CrashEnv::create_directory(const std::string& path, std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("mkdir"));
  return create_named(path, [&] { return base_.create_directory(path, mode); });
}

Result<void, IoError> CrashEnv::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("remove"));
  return remove_kept(path, false, [&] { return base_.remove_file(path); });
}

Result<void, IoError> CrashEnv::remove_directory(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("remove"));
  return remove_kept(path, true, [&] { return base_.remove_directory(path); });
}

Result<void, IoError> CrashEnv::rename_replace(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("rename"));
  HOLVEN_TRY(rename_named(from, to, [&] { return base_.rename_replace(from, to); }));
  return flushed_folder_of(to);
}

Result<void, IoError> CrashEnv::sync_directory(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("flush"));
  HOLVEN_TRY(base_.sync_directory(path));
  if (auto info = base_.stat_no_follow(path); info.ok()) make_names_durable(info->device, info->inode);
  return {};
}

Result<void, IoError> CrashEnv::remove_file_at(const Fd& dir, const std::string& name) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("remove"));
  // Without a path the removal could not be recorded, so the call fails before anything is
  // removed.
  HOLVEN_TRY_ASSIGN(std::string path, path_at(dir, name));
  return remove_kept(path, false, [&] { return base_.remove_file_at(dir, name); });
}

Result<void, IoError> CrashEnv::create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("mkdir"));
  HOLVEN_TRY_ASSIGN(std::string path, path_at(dir, name));
  return create_named(path, [&] { return base_.create_directory_at(dir, name, mode); });
}

// Shared by the three renames that take folder descriptors. `flushes` adds the folder flush as a
// second counted step under the same lock; when it is false, crash() can undo the new name until
// the target's folder is flushed.
template <class Rename>
Result<void, IoError> CrashEnv::rename_named_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                const std::string& to, Rename rename, bool flushes) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("rename"));
  HOLVEN_TRY_ASSIGN(std::string old_path, path_at(from_dir, from));
  HOLVEN_TRY_ASSIGN(std::string new_path, path_at(to_dir, to));
  HOLVEN_TRY(rename_named(old_path, new_path, rename));
  if (!flushes) return {};
  return flushed_folder_of(new_path);
}

Result<void, IoError> CrashEnv::rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) {
  return rename_named_at(
      from_dir, from, to_dir, to, [&] { return base_.rename_replace_at(from_dir, from, to_dir, to); }, true);
}

Result<void, IoError> CrashEnv::rename_no_replace_flag_at(const Fd& from_dir, const std::string& from,
                                                          const Fd& to_dir, const std::string& to) {
  return rename_named_at(
      from_dir, from, to_dir, to, [&] { return base_.rename_no_replace_flag_at(from_dir, from, to_dir, to); }, false);
}

Result<void, IoError> CrashEnv::rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) {
  return rename_named_at(
      from_dir, from, to_dir, to, [&] { return base_.rename_at(from_dir, from, to_dir, to); }, false);
}

Result<void, IoError> CrashEnv::link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                        const std::string& to) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("link"));
  HOLVEN_TRY_ASSIGN(std::string new_path, path_at(to_dir, to));
  // The new name shares its inode with the old one, so undoing it removes a name and leaves the
  // file.
  return create_named(new_path, [&] { return base_.link_at(from_dir, from, to_dir, to); });
}

Result<std::size_t, IoError> CrashEnv::copy_file_range(const Fd& in, const Fd& out, std::size_t len) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("write"));
  // The copy goes through memory so that record_write() sees the bytes. One call moves at most 1
  // MiB (1,048,576 bytes), so a longer copy takes repeated calls until 0 comes back.
  std::string bytes(std::min<std::size_t>(len, 1 << 20), '\0');
  HOLVEN_TRY_ASSIGN(std::size_t n, base_.read(in, bytes.data(), bytes.size()));
  if (n == 0) return std::size_t{0};
  off_t at = ::lseek(out.get(), 0, SEEK_CUR);
  if (at < 0) return Err(IoError::from_errno(errno, "lseek"));
  HOLVEN_TRY(record_write(out, bytes.data(), n, static_cast<std::uint64_t>(at)));
  if (::lseek(out.get(), at + static_cast<off_t>(n), SEEK_SET) < 0) return Err(IoError::from_errno(errno, "lseek"));
  return n;
}

Result<void, IoError> CrashEnv::sync_filesystem(const Fd& fd) {
  std::lock_guard lock(mutex_);
  if (!admit()) return Err(died("flush"));
  HOLVEN_TRY_ASSIGN(FileInfo info, base_.stat(fd));
  HOLVEN_TRY(base_.sync_filesystem(fd));
  // The flush reaches files beyond `fd`, so the histories of all tracked files on its device are
  // cleared; those on other devices stay.
  for (auto& [key, t] : files_) {
    if (key.first == info.device) t.changes.clear();
  }
  make_names_durable(info.device, std::nullopt);
  return {};
}

}  // namespace holven::platform
