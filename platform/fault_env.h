// FaultEnv: an Env that forwards every call to another Env but fails chosen
// calls, so that tests can show what a module does when a write, a flush or a
// rename fails at a precise moment (disk full, I/O error, crash before the
// rename). Counting is per operation kind and starts at 1. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/forwarding_env.h"

namespace holven::platform {

// Writeback: start_writeback and finish_writeback, counted together.
// Rename: every rename, with the no-replace flag or without. Link: hard links.
enum class FaultOp { Write, Flush, Rename, Open, Read, CreateDirectory, Remove, Writeback, Link };

class FaultEnv final : public ForwardingEnv {
 public:
  explicit FaultEnv(Env& base) : ForwardingEnv(base) {}

  // The `nth` call of `op` from now on (1 = the next one) fails with errno `code`.
  void fail_nth(FaultOp op, int nth, int code);
  // Every call of `op` from the `nth` on fails with errno `code`.
  void fail_from(FaultOp op, int nth, int code);
  // How many calls of `op` were made.
  int calls(FaultOp op) const;
  void clear();

  // Reads of the file behind `fd` that reach [offset, offset + length) give
  // the bytes before the range, then fail with errno `code`; after
  // `heal_after` such failures the range reads normally (0: never heals).
  // Several ranges may be set on the file; a later call for another file
  // replaces them.
  void fail_reads(const Fd& fd, std::uint64_t offset, std::uint64_t length, int code, int heal_after);
  // The file behind `fd` (the one with read faults, or any other) is gone:
  // every later read fails with EIO and its presence reads Gone.
  void detach(const Fd& fd);
  // Failed reads so far inside the range that starts at `offset`.
  int read_failures(std::uint64_t offset) const;

  Result<Fd, IoError> open(const std::string& path, const OpenOptions& options) override;
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const OpenOptions& options) override;
  Result<std::size_t, IoError> read(const Fd& fd, void* buffer, std::size_t len) override;
  Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) override;
  Result<void, IoError> write_all(const Fd& fd, const void* data, std::size_t len) override;
  Result<void, IoError> write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) override;
  Result<void, IoError> flush(const Fd& fd) override;
  Result<void, IoError> flush_data(const Fd& fd) override;
  Result<void, IoError> create_directory(const std::string& path, std::uint32_t mode) override;
  Result<void, IoError> remove_file(const std::string& path) override;
  Result<void, IoError> remove_directory(const std::string& path) override;
  Result<void, IoError> rename_replace(const std::string& from, const std::string& to) override;
  Result<void, IoError> sync_directory(const std::string& path) override;
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override;
  Result<void, IoError> sync_filesystem(const Fd& fd) override;
  DevicePresence device_presence(const Fd& fd) override;
  Result<void, IoError> start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override;
  Result<void, IoError> finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override;
  Result<void, IoError> remove_file_at(const Fd& dir, const std::string& name) override;
  Result<void, IoError> create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) override;
  Result<void, IoError> rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) override;
  Result<void, IoError> rename_no_replace_flag_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override;
  Result<void, IoError> rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                  const std::string& to) override;
  Result<void, IoError> link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                const std::string& to) override;

 private:
  static constexpr std::size_t kOps = 9;
  struct Rule {
    int first = 0;  // 0: no fault armed
    bool sticky = false;
    int code = 0;
  };
  // Counts the call; returns the errno to fail with, or 0 to go through.
  int tick(FaultOp op);

  struct BadRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    int code = 0;
    int heal_after = 0;
    int failures = 0;
  };
  // The injected outcome of a positioned read: nothing (read normally), a
  // shorter length to read, or an errno.
  struct ReadVerdict {
    std::size_t length = 0;
    int code = 0;
  };
  ReadVerdict judge_read(const Fd& fd, std::size_t len, std::uint64_t offset);

  std::optional<FileIdentity> faulty_file_;
  std::vector<BadRange> bad_ranges_;
  std::vector<FileIdentity> detached_;

  mutable std::mutex mutex_;
  std::array<int, kOps> calls_{};
  std::array<Rule, kOps> rules_{};
};

}  // namespace holven::platform
