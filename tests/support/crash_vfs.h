// CrashVfs: a SQLite file layer, the default one for as long as it lives,
// that remembers what each database, rollback journal and write-ahead log
// held at its last sync, so that a test can cut the power to the catalog's
// disk apart from the disks that platform::CrashEnv models.
//
//   cut()      every later write, sync, truncation and deletion of a
//              remembered file fails without effect (the application may
//              go on and close its connection; its checkpoint fails)
//   restore()  after the connection is closed: each file back as of its
//              last sync (`lose_unsynced`), or as written (a disk that got
//              everything before the cut); the shared-memory index is
//              dropped, as SQLite rebuilds it from the log; writes work again
//
// One at a time per process.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct sqlite3_vfs;
struct sqlite3_file;

namespace holven::testing {

class CrashVfs {
 public:
  CrashVfs();
  ~CrashVfs();
  CrashVfs(const CrashVfs&) = delete;
  CrashVfs& operator=(const CrashVfs&) = delete;

  void cut();
  void restore(bool lose_unsynced);

  // The layer's own calls (public for its C callbacks).
  struct Shadow {
    bool exists = false;  // as of the last sync
    std::string durable;
  };
  bool is_cut() const;
  void opened(const std::string& path);
  void synced(const std::string& path, sqlite3_file* real);
  void deleted(const std::string& path);
  sqlite3_vfs* base() const { return base_; }

 private:
  mutable std::mutex mutex_;
  bool cut_ = false;
  std::map<std::string, Shadow> files_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs* own_ = nullptr;
};

}  // namespace holven::testing
