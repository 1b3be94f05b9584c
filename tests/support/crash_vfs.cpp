/*
 * Puts a layer between SQLite and its default file layer that keeps, for databases, journals and
 * logs, a copy of their content at the last successful sync. Calls pass through to the layer
 * below; once cut() is called, changes to those files are refused with I/O errors. restore() then
 * writes the copies back or takes the files as they are. The copies and the cut flag are shared by
 * all connections and guarded by one mutex.
 */
#include "tests/support/crash_vfs.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace holven::testing {
namespace {

// What SQLite allocates for one open file: this layer's part, then the file
// of the layer below.
struct CrashFile {
  // Must stay the first member: SQLite only knows the sqlite3_file pointer, and of() casts it back
  // to the whole struct.
  sqlite3_file base;
  CrashVfs* owner;
  const char* name;  // a remembered file's path (valid until xClose); null otherwise
  // The lower layer's file starts right behind this struct, in the room that szOsFile reserves.
  // With 64-bit pointers the struct takes 24 bytes, so real() is 24 bytes past the start.
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CrashFile* of(sqlite3_file* f) { return reinterpret_cast<CrashFile*>(f); }
// Files without a remembered name, such as temporary ones, go on being written after the cut.
// Reads and locks are not refused for any file, so the application can still wind down.
bool refused(sqlite3_file* f) { return of(f)->name != nullptr && of(f)->owner->is_cut(); }
const sqlite3_io_methods& below(sqlite3_file* f) { return *of(f)->real()->pMethods; }

int crash_close(sqlite3_file* f) { return below(f).xClose(of(f)->real()); }
int crash_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return below(f).xRead(of(f)->real(), buffer, amount, offset);
}
int crash_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (refused(f)) return SQLITE_IOERR_WRITE;
  return below(f).xWrite(of(f)->real(), data, amount, offset);
}
int crash_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (refused(f)) return SQLITE_IOERR_TRUNCATE;
  return below(f).xTruncate(of(f)->real(), size);
}
int crash_sync(sqlite3_file* f, int flags) {
  if (refused(f)) return SQLITE_IOERR_FSYNC;
  int rc = below(f).xSync(of(f)->real(), flags);
  // The copy is taken only after the lower layer has reported success; a failed sync leaves the
  // previous copy as the durable state.
  if (rc == SQLITE_OK && of(f)->name != nullptr) of(f)->owner->synced(of(f)->name, of(f)->real());
  return rc;
}
int crash_file_size(sqlite3_file* f, sqlite3_int64* size) { return below(f).xFileSize(of(f)->real(), size); }
int crash_lock(sqlite3_file* f, int level) { return below(f).xLock(of(f)->real(), level); }
int crash_unlock(sqlite3_file* f, int level) { return below(f).xUnlock(of(f)->real(), level); }
int crash_check_reserved(sqlite3_file* f, int* out) { return below(f).xCheckReservedLock(of(f)->real(), out); }
int crash_file_control(sqlite3_file* f, int op, void* arg) { return below(f).xFileControl(of(f)->real(), op, arg); }
int crash_sector_size(sqlite3_file* f) { return below(f).xSectorSize(of(f)->real()); }
int crash_device(sqlite3_file* f) { return below(f).xDeviceCharacteristics(of(f)->real()); }
int crash_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return below(f).xShmMap(of(f)->real(), region, size, extend, out);
}
int crash_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return below(f).xShmLock(of(f)->real(), offset, n, flags);
}
void crash_shm_barrier(sqlite3_file* f) { below(f).xShmBarrier(of(f)->real()); }
int crash_shm_unmap(sqlite3_file* f, int remove) { return below(f).xShmUnmap(of(f)->real(), remove); }
// No memory-mapped reads: every page comes through xRead.
int crash_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int crash_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Version 3 announces the shared-memory calls, which write-ahead logging uses, and the two fetch
// calls. The entries must follow the member order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,           crash_close,       crash_read,       crash_write,          crash_truncate,      crash_sync,
    crash_file_size, crash_lock,    crash_unlock,     crash_check_reserved, crash_file_control,  crash_sector_size,
    crash_device,    crash_shm_map, crash_shm_lock,   crash_shm_barrier,    crash_shm_unmap,     crash_fetch,
    crash_unfetch,
};

CrashVfs* owner_of(sqlite3_vfs* vfs) { return static_cast<CrashVfs*>(vfs->pAppData); }

int crash_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  CrashFile* f = of(file);
  // SQLite calls xClose after a failed open if pMethods is set, so it stays null until the lower
  // open has succeeded.
  f->base.pMethods = nullptr;
  f->owner = owner_of(vfs);
  const bool remembered =
      name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  f->name = remembered ? name : nullptr;
  // Must come before the lower open, which may create the file: a new database has to be recorded
  // as missing, not as existing and empty.
  if (remembered) f->owner->opened(name);
  sqlite3_vfs* base = f->owner->base();
  int rc = base->xOpen(base, name, f->real(), flags, out_flags);
  if (rc == SQLITE_OK) f->base.pMethods = &kMethods;
  return rc;
}

int crash_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  // After the cut no deletion goes through, whatever the name, so a journal stays on disk and the
  // transaction it guards can be rolled back later.
  if (owner_of(vfs)->is_cut()) return SQLITE_IOERR_DELETE;
  sqlite3_vfs* base = owner_of(vfs)->base();
  int rc = base->xDelete(base, name, sync_dir);
  if (rc == SQLITE_OK) owner_of(vfs)->deleted(name);
  return rc;
}

int crash_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  sqlite3_vfs* base = owner_of(vfs)->base();
  return base->xAccess(base, name, flags, out);
}

int crash_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  sqlite3_vfs* base = owner_of(vfs)->base();
  return base->xFullPathname(base, name, size, out);
}

}  // namespace

CrashVfs::CrashVfs() {
  // Looked up before the new layer is registered; afterwards the default would be this layer
  // itself.
  base_ = sqlite3_vfs_find(nullptr);
  // A copy, so the calls not replaced below keep the lower layer's functions.
  own_ = new sqlite3_vfs(*base_);
  // SQLite allocates this many bytes per open file; without the first term the lower layer's part
  // would run past the end.
  own_->szOsFile = static_cast<int>(sizeof(CrashFile)) + base_->szOsFile;
  own_->zName = "holven-crash";
  // Replaces the lower layer's own pAppData in the copy, which is why the callbacks pass base()
  // and not their own vfs when they forward a call.
  own_->pAppData = this;
  own_->xOpen = crash_open;
  own_->xDelete = crash_delete;
  own_->xAccess = crash_access;
  own_->xFullPathname = crash_full_pathname;
  sqlite3_vfs_register(own_, 1);
}

CrashVfs::~CrashVfs() {
  // Connections opened through this layer must be closed by now: their files point to this object
  // and their vfs is deleted below.
  sqlite3_vfs_unregister(own_);
  sqlite3_vfs_register(base_, 1);
  delete own_;
}

bool CrashVfs::is_cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

void CrashVfs::cut() {
  std::lock_guard lock(mutex_);
  cut_ = true;
}

void CrashVfs::opened(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A reopened file keeps its copy; reading it again would take bytes written but not synced for
  // durable ones.
  if (files_.contains(path)) return;
  Shadow shadow;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    shadow.exists = true;
    shadow.durable.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  files_.emplace(path, std::move(shadow));
}

void CrashVfs::synced(const std::string& path, sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  // Read in full through the lower file and before the lock is taken. If the size or the content
  // cannot be read, the earlier copy stays.
  std::string content(static_cast<std::size_t>(size), '\0');
  if (size > 0 && real->pMethods->xRead(real, content.data(), static_cast<int>(size), 0) != SQLITE_OK) return;
  std::lock_guard lock(mutex_);
  files_[path] = Shadow{true, std::move(content)};
}

void CrashVfs::deleted(const std::string& path) {
  std::lock_guard lock(mutex_);
  // The entry is kept and marked as missing, so that a file created again under this name but
  // never synced is removed by restore(true).
  if (auto it = files_.find(path); it != files_.end()) it->second = Shadow{};
}

// If "A" was synced and "B" written over it without a sync, restore(true) puts "A" back, while
// restore(false) leaves "B" and makes it the new durable state.
void CrashVfs::restore(bool lose_unsynced) {
  std::lock_guard lock(mutex_);
  std::error_code ignored;
  for (const auto& [path, shadow] : files_) {
    if (lose_unsynced) {
      if (shadow.exists) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << shadow.durable;
      } else {
        std::filesystem::remove(path, ignored);
      }
    } else if (std::filesystem::exists(path, ignored)) {
      std::ifstream in(path, std::ios::binary);
      // The copy has to be renewed here because opened() skips paths it already knows. Assigning
      // through at() adds no entry, so the loop over the map stays valid.
      files_.at(path) = Shadow{true, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    }
    std::filesystem::remove(path + "-shm", ignored);
  }
  // Cleared last and under the lock, so a write that asks is_cut() meanwhile waits until the files
  // are back.
  cut_ = false;
}

}  // namespace holven::testing
