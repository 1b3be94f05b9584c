// FaultEnv: an Env that forwards every call to another Env but fails chosen
// calls, so that tests can show what a module does when a write, a flush or a
// rename fails at a precise moment (disk full, I/O error, crash before the
// rename). Counting is per operation kind and starts at 1. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "platform/forwarding_env.h"

namespace holven::platform {

enum class FaultOp { Write, Flush, Rename, Open, Read, CreateDirectory, Remove };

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
  Result<void, IoError> rename_no_replace(const std::string& from, const std::string& to) override;
  Result<void, IoError> sync_directory(const std::string& path) override;

 private:
  static constexpr std::size_t kOps = 7;
  struct Rule {
    int first = 0;  // 0: no fault armed
    bool sticky = false;
    int code = 0;
  };
  // Counts the call; returns the errno to fail with, or 0 to go through.
  int tick(FaultOp op);

  mutable std::mutex mutex_;
  std::array<int, kOps> calls_{};
  std::array<Rule, kOps> rules_{};
};

}  // namespace holven::platform
