// Shared pieces of the recovery tests: an Env whose monotonic clock, free
// space and file events a test controls, a real catalog with one job whose
// results are real files, and the worker context that binds a real
// destination folder (on a made-up listed volume).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/catalog/catalog_open.h"
#include "app/catalog/jobs.h"
#include "app/catalog/recovery_queue.h"
#include "app/catalog/results.h"
#include "app/jobs/recovery_worker.h"
#include "platform/forwarding_env.h"
#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/naming/no_replace.h"
#include "src/recover/prepared_destination.h"
#include "tests/support/destination_fixture.h"
#include "tests/support/result_items.h"
#include "tests/support/temp_dir.h"

namespace holven::jobs::testing {

namespace fs = std::filesystem;
using holven::testing::item_named;
using holven::testing::read_file;
using holven::testing::TempDir;

// The real Env with a settable clock and free space, and hooks at the opens of
// chosen files and at every chunk a copy moves.
class RecoveryEnv : public platform::ForwardingEnv {
 public:
  RecoveryEnv() : ForwardingEnv(platform::Env::real()) {}
  explicit RecoveryEnv(platform::Env& base) : ForwardingEnv(base) {}

  std::atomic<std::uint64_t> clock_ms{1'000'000};
  std::uint64_t clock_step_per_open = 0;  // added at each open of a file below `watched`
  std::string watched;
  std::optional<std::uint64_t> free_bytes;
  std::function<void(const std::string& path)> on_open;  // before the open of a file below `watched`
  std::function<void(int chunk)> on_chunk;               // after each chunk copied, counted from 1
  bool throw_on_read = false;  // reads of files below `watched` throw
  // Added to every device number read: the same file systems mounted again
  // under other numbers (a replug, every ntfs-3g mount).
  std::uint64_t device_shift = 0;
  // A drive through FUSE that keeps no file numbers (exFAT, FAT): every file
  // system reported as FUSE, each file numbered by the node handed out at
  // its first lookup since the last remount(), from 2 up, and its times in
  // whole seconds.
  bool fuse_numbering = false;
  void remount() {
    std::lock_guard lock(nodes_mutex_);
    nodes_.clear();
  }
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    if (fuse_numbering) return platform::kFuseFilesystemMagic;
    return base_.filesystem_type(fd);
  }
  Result<platform::FileInfo, platform::IoError> stat(const platform::Fd& fd) override {
    return shifted(base_.stat(fd));
  }
  Result<platform::FileInfo, platform::IoError> stat_no_follow(const std::string& path) override {
    return shifted(base_.stat_no_follow(path));
  }
  Result<platform::FileInfo, platform::IoError> stat_at(const platform::Fd& dir, const std::string& name) override {
    auto info = base_.stat_at(dir, name);
    if (!info.ok() && folds_case) {
      if (std::optional<std::string> other = same_but_case(dir, name)) info = base_.stat_at(dir, *other);
    }
    return shifted(std::move(info));
  }
  // A drive written through the kernel's page cache that takes names which
  // differ only by the case of ASCII letters as one (exFAT or FAT through a
  // kernel driver): such a name is found by a lookup, and a create or a
  // move to it finds it taken.
  bool folds_case = false;

  // When not 0, every read of the last file opened below `watched` fails
  // with this errno (a source with a bad sector), and every write into any
  // other file (the copies) with `write_errno`.
  std::atomic<int> read_errno{0};
  std::atomic<int> write_errno{0};
  // The first way of taking a free name the destination allows: below
  // HardLink it refuses the rename flag (EINVAL), below Reservation hard
  // links too (EPERM), as exFAT and FAT through FUSE do.
  std::optional<naming::NoReplaceWay> way;
  // Runs before a copy is given the final name `name` (its no-replace move,
  // or the reservation that starts it): another program may take it there.
  std::function<void(const std::string& name)> before_naming;

  std::uint64_t steady_ms() override { return clock_ms.load(); }
  Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
    auto real = base_.free_space(path);
    if (real.ok() && free_bytes) real.value().free_bytes = *free_bytes;
    return real;
  }
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    if (!watched.empty() && path.starts_with(watched + "/")) {
      clock_ms += clock_step_per_open;
      if (on_open) on_open(path);
      auto opened = base_.open(path, options);
      if (opened.ok()) watched_fd_ = opened.value().get();
      return opened;
    }
    return base_.open(path, options);
  }
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    if (way && *way != naming::NoReplaceWay::RenameFlag) return Err(platform::IoError::from_errno(EINVAL, "rename"));
    if (before_naming && !recover::is_partial_name(to)) before_naming(to);
    if (folds_case && same_but_case(to_dir, to)) return Err(platform::IoError::from_errno(EEXIST, "rename"));
    return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
  }
  Result<void, platform::IoError> link_at(const platform::Fd& dir, const std::string& from, const platform::Fd& to_dir,
                                          const std::string& to) override {
    if (way == naming::NoReplaceWay::Reservation) return Err(platform::IoError::from_errno(EPERM, "link"));
    return base_.link_at(dir, from, to_dir, to);
  }
  Result<platform::Fd, platform::IoError> open_at(const platform::Fd& dir, const std::string& name,
                                                  const platform::OpenOptions& options) override {
    if (before_naming && options.create_new && !recover::is_partial_name(name)) before_naming(name);
    if (folds_case && options.create_new && same_but_case(dir, name)) {
      return Err(platform::IoError::from_errno(EEXIST, "open"));
    }
    return base_.open_at(dir, name, options);
  }
  Result<std::size_t, platform::IoError> read(const platform::Fd& fd, void* buffer, std::size_t len) override {
    if (throw_on_read && fd.get() == watched_fd_) throw std::runtime_error("the disk went away");
    if (read_errno != 0 && fd.get() == watched_fd_) return Err(platform::IoError::from_errno(read_errno, "read"));
    auto n = base_.read(fd, buffer, len);
    if (n.ok() && n.value() > 0 && on_chunk) on_chunk(++chunks_);
    return n;
  }
  Result<std::size_t, platform::IoError> read_at(const platform::Fd& fd, void* buffer, std::size_t len,
                                                 std::uint64_t offset) override {
    if (read_errno != 0 && fd.get() == watched_fd_) return Err(platform::IoError::from_errno(read_errno, "read"));
    return base_.read_at(fd, buffer, len, offset);
  }
  Result<void, platform::IoError> write_all(const platform::Fd& fd, const void* data, std::size_t len) override {
    if (write_errno != 0 && fd.get() != watched_fd_) return Err(platform::IoError::from_errno(write_errno, "write"));
    return base_.write_all(fd, data, len);
  }
  Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                         std::size_t len) override {
    if (throw_on_read && in.get() == watched_fd_) throw std::runtime_error("the disk went away");
    if (read_errno != 0 && in.get() == watched_fd_) return Err(platform::IoError::from_errno(read_errno, "copy"));
    if (write_errno != 0) return Err(platform::IoError::from_errno(write_errno, "copy"));
    auto n = base_.copy_file_range(in, out, len);
    if (n.ok() && n.value() > 0 && on_chunk) on_chunk(++chunks_);
    return n;
  }

 private:
  // The name in `dir` other than `name` that differs from it only by case.
  std::optional<std::string> same_but_case(const platform::Fd& dir, const std::string& name) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(dir.get()), error)) {
      const std::string there = entry.path().filename().string();
      if (there != name && ascii_lower(there) == ascii_lower(name)) return there;
    }
    return std::nullopt;
  }
  Result<platform::FileInfo, platform::IoError> shifted(Result<platform::FileInfo, platform::IoError> info) {
    if (!info.ok()) return info;
    platform::FileInfo& file = info.value();
    if (fuse_numbering) {
      std::lock_guard lock(nodes_mutex_);
      auto [at, fresh] = nodes_.try_emplace({file.device, file.inode}, 0);
      if (fresh) at->second = nodes_.size() + 1;
      file.inode = at->second;
      file.modified_ns -= file.modified_ns % 1'000'000'000;
      file.modified_unix_ms -= file.modified_unix_ms % 1'000;
    }
    file.device += device_shift;
    return info;
  }
  std::mutex nodes_mutex_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> nodes_;  // (device, inode) to node
  std::atomic<int> chunks_{0};
  std::atomic<int> watched_fd_{-1};  // the last file opened below `watched`
};

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

inline std::string sha256_of(const std::string& path) { return platform::sha256_hex(read_file(path)); }

// Names in a folder, sorted, hidden ones included.
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every file below a folder with its SHA-256: what must not change in a source.
inline std::vector<std::pair<std::string, std::string>> listing_of(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string digest = e.is_regular_file() && !e.is_symlink() ? sha256_of(e.path().string()) : "";
    out.emplace_back(e.path().string(), digest);
  }
  std::sort(out.begin(), out.end());
  return out;
}

template <class R>
auto must(R&& result, const char* what = "operation") {
  if (!result.ok()) {
    if constexpr (requires { result.error().text(); }) {
      throw std::runtime_error(std::string(what) + " failed: " + result.error().text());
    } else {
      throw std::runtime_error(std::string(what) + " failed");
    }
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(result).value();
}

// A catalog with one job over a source folder of real files, and a bound
// destination folder beside it.
class WorkerTest : public ::testing::Test {
 protected:
  template <class F>
  auto with_catalog(F f) {
    auto guard = catalog->lock();
    if (!guard.ok()) throw std::runtime_error("catalog poisoned");
    return f(**guard);
  }

  WorkerTest() {
    auto conn = must(catalog::open_catalog(dir.file("recovery-catalog.sqlite3")), "open_catalog");
    catalog = std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn));
    with_catalog([&](catalog::Connection& c) { must(catalog::create_job(c, kJob, source, "folder"), "create_job"); });
    env.watched = source;
  }

  static constexpr const char* kJob = "scan-0000000000001-0000001a-00000001";

  // Writes source/<name> and adds it as a result; returns its item id.
  std::string add_file(const std::string& name, const std::string& bytes, std::optional<std::uint64_t> size = {}) {
    std::string path = dir.write("source/" + name, bytes);
    std::string id = "item-" + std::to_string(++items_);
    RecoveryItem item = item_named(id, path, size.value_or(bytes.size()));
    with_catalog([&](catalog::Connection& c) { must(catalog::insert_results(c, kJob, {item}), "insert"); });
    return id;
  }

  void queue_all() {
    with_catalog([&](catalog::Connection& c) {
      while (must(catalog::queue_all_recoverable(c, kJob, 1000), "queue") > 0) {
      }
    });
  }

  catalog::RecoverySummary summary() {
    return with_catalog([&](catalog::Connection& c) { return must(catalog::summarize_recovery(c, kJob), "summary"); });
  }

  catalog::ResultPageEntry entry(const std::string& item_id) {
    return with_catalog([&](catalog::Connection& c) {
      return must(catalog::get_result_by_item_id(c, kJob, item_id), "get").value();
    });
  }

  RecoveryWorkerContext context() {
    RecoveryWorkerContext c;
    c.emit = [this](const records::RecoveryProgressEvent& e) { events.push_back(e); };
    c.destination = bound;
    c.destination_path = bound.canonical_path;
    c.job_id = kJob;
    c.scanned_source_root = source;
    c.cancel = cancel;
    c.catalog = catalog;
    c.total = summary().pending;
    c.total_bytes = with_catalog([&](catalog::Connection& conn) { return must(catalog::get_job(conn, kJob))->total_bytes; });
    c.access = access;
    c.copiers = copiers;
    return c;
  }

  Result<records::RecoveryRunResult, std::string> run() { return run_recovery_worker(context()); }

  TempDir dir;
  std::string source = fs::canonical(dir.mkdir("source")).string();
  std::string destination = fs::canonical(dir.mkdir("dest")).string();
  RecoveryEnv env;
  storage::testing::FakeVolumes volumes;
  storage::DestinationAccess access = volumes.access(env);
  RecoveryDestinationIdentity bound = must(storage::capture_destination_identity(access, destination));
  shell::CatalogHandle catalog;
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<records::RecoveryProgressEvent> events;
  // A test that follows one copy after another in claim order sets 1.
  std::size_t copiers = kRecoveryCopiers;

 private:
  int items_ = 0;
};

}  // namespace holven::jobs::testing
