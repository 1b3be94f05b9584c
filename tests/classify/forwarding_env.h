// ForwardingEnv: an Env that passes every call to another Env. Tests derive
// from it and override the one call at which they want something to happen
// (the cancel flag set after some reads, a file appearing at a rename target,
// the source growing while it is copied).
#pragma once

#include "platform/env.h"

namespace holven::testing {

// Overriding one method changes only direct calls to that method. The others go straight to the
// base, and calls that the base makes on itself do not come back to the derived class.
class ForwardingEnv : public platform::Env {
 public:
  // Keeps a reference and takes no ownership, so the base has to outlive this object. It may
  // itself be a wrapper, which allows several to be stacked.
  explicit ForwardingEnv(platform::Env& base) : base_(base) {}

  using Fd = platform::Fd;
  using IoError = platform::IoError;
  // Opening by path and opening relative to a directory descriptor are forwarded separately, so a
  // test that watches every open has to override open_at as well.
  Result<Fd, IoError> open(const std::string& p, const platform::OpenOptions& o) override { return base_.open(p, o); }
  Result<Fd, IoError> open_at(const Fd& d, const std::string& n, const platform::OpenOptions& o) override {
    return base_.open_at(d, n, o);
  }
  // Inspects an open descriptor, while stat_no_follow takes a path; an override of one does not
  // see the other.
  Result<platform::FileInfo, IoError> stat(const Fd& fd) override { return base_.stat(fd); }
  Result<platform::FileInfo, IoError> stat_no_follow(const std::string& p) override { return base_.stat_no_follow(p); }
  Result<std::string, IoError> final_path(const Fd& fd) override { return base_.final_path(fd); }
  Result<std::size_t, IoError> read(const Fd& fd, void* b, std::size_t n) override { return base_.read(fd, b, n); }
  // Separate from read: a test that acts after a number of reads must override whichever of the
  // two the tested code uses, or both.
  Result<std::size_t, IoError> read_at(const Fd& fd, void* b, std::size_t n, std::uint64_t off) override {
    return base_.read_at(fd, b, n, off);
  }
  Result<void, IoError> write_all(const Fd& fd, const void* d, std::size_t n) override {
    return base_.write_all(fd, d, n);
  }
  // Independent of write_all in the same way.
  Result<void, IoError> write_all_at(const Fd& fd, const void* d, std::size_t n, std::uint64_t off) override {
    return base_.write_all_at(fd, d, n, off);
  }
  Result<void, IoError> flush(const Fd& fd) override { return base_.flush(fd); }
  Result<void, IoError> flush_data(const Fd& fd) override { return base_.flush_data(fd); }
  Result<void, IoError> set_size(const Fd& fd, std::uint64_t s) override { return base_.set_size(fd, s); }
  Result<void, IoError> make_read_only(const Fd& fd) override { return base_.make_read_only(fd); }
  Result<void, IoError> create_directory(const std::string& p, std::uint32_t m) override {
    return base_.create_directory(p, m);
  }
  Result<std::vector<platform::DirEntry>, IoError> list_directory(const std::string& p) override {
    return base_.list_directory(p);
  }
  Result<void, IoError> remove_file(const std::string& p) override { return base_.remove_file(p); }
  Result<void, IoError> remove_directory(const std::string& p) override { return base_.remove_directory(p); }
  Result<void, IoError> rename_replace(const std::string& f, const std::string& t) override {
    return base_.rename_replace(f, t);
  }
  // The variant that must not replace an existing target. An override can create the target first
  // and then forward the call.
  Result<void, IoError> rename_no_replace(const std::string& f, const std::string& t) override {
    return base_.rename_no_replace(f, t);
  }
  Result<void, IoError> sync_directory(const std::string& p) override { return base_.sync_directory(p); }
  Result<std::string, IoError> canonical_path(const std::string& p) override { return base_.canonical_path(p); }
  Result<platform::SpaceInfo, IoError> free_space(const std::string& p) override { return base_.free_space(p); }
  // The three clock calls are forwarded one by one, so a test that replaces the time has to keep
  // those it overrides consistent with each other.
  std::uint64_t now_unix_ms() override { return base_.now_unix_ms(); }
  std::chrono::system_clock::time_point system_time() override { return base_.system_time(); }
  std::uint64_t steady_ms() override { return base_.steady_ms(); }
  Result<void, IoError> random_bytes(void* b, std::size_t n) override { return base_.random_bytes(b, n); }

 protected:
  // Protected so that an override can call the real operation before or after its own action, or
  // leave it out.
  platform::Env& base_;
};

}  // namespace holven::testing
