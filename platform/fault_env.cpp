#include "platform/fault_env.h"

#include <string>

namespace holven::platform {
namespace {
std::size_t slot(FaultOp op) { return static_cast<std::size_t>(op); }
IoError injected(int code, const char* what) {
  return IoError::from_errno(code, std::string("injected fault on ") + what);
}
}  // namespace

void FaultEnv::fail_nth(FaultOp op, int nth, int code) {
  std::lock_guard lock(mutex_);
  rules_[slot(op)] = Rule{calls_[slot(op)] + nth, false, code};
}

void FaultEnv::fail_from(FaultOp op, int nth, int code) {
  std::lock_guard lock(mutex_);
  rules_[slot(op)] = Rule{calls_[slot(op)] + nth, true, code};
}

int FaultEnv::calls(FaultOp op) const {
  std::lock_guard lock(mutex_);
  return calls_[slot(op)];
}

void FaultEnv::clear() {
  std::lock_guard lock(mutex_);
  rules_ = {};
}

int FaultEnv::tick(FaultOp op) {
  std::lock_guard lock(mutex_);
  int n = ++calls_[slot(op)];
  const Rule& r = rules_[slot(op)];
  if (r.first == 0) return 0;
  if (n == r.first || (r.sticky && n > r.first)) return r.code;
  return 0;
}

Result<Fd, IoError> FaultEnv::open(const std::string& path, const OpenOptions& options) {
  if (int code = tick(FaultOp::Open)) return Err(injected(code, "open"));
  return base_.open(path, options);
}

Result<Fd, IoError> FaultEnv::open_at(const Fd& dir, const std::string& name, const OpenOptions& options) {
  if (int code = tick(FaultOp::Open)) return Err(injected(code, "open"));
  return base_.open_at(dir, name, options);
}

Result<std::size_t, IoError> FaultEnv::read(const Fd& fd, void* buffer, std::size_t len) {
  if (int code = tick(FaultOp::Read)) return Err(injected(code, "read"));
  return base_.read(fd, buffer, len);
}

Result<std::size_t, IoError> FaultEnv::read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) {
  if (int code = tick(FaultOp::Read)) return Err(injected(code, "read"));
  return base_.read_at(fd, buffer, len, offset);
}

Result<void, IoError> FaultEnv::write_all(const Fd& fd, const void* data, std::size_t len) {
  if (int code = tick(FaultOp::Write)) return Err(injected(code, "write"));
  return base_.write_all(fd, data, len);
}

Result<void, IoError> FaultEnv::write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) {
  if (int code = tick(FaultOp::Write)) return Err(injected(code, "write"));
  return base_.write_all_at(fd, data, len, offset);
}

Result<void, IoError> FaultEnv::flush(const Fd& fd) {
  if (int code = tick(FaultOp::Flush)) return Err(injected(code, "flush"));
  return base_.flush(fd);
}

Result<void, IoError> FaultEnv::flush_data(const Fd& fd) {
  if (int code = tick(FaultOp::Flush)) return Err(injected(code, "flush"));
  return base_.flush_data(fd);
}

Result<void, IoError> FaultEnv::create_directory(const std::string& path, std::uint32_t mode) {
  if (int code = tick(FaultOp::CreateDirectory)) return Err(injected(code, "mkdir"));
  return base_.create_directory(path, mode);
}

Result<void, IoError> FaultEnv::remove_file(const std::string& path) {
  if (int code = tick(FaultOp::Remove)) return Err(injected(code, "remove"));
  return base_.remove_file(path);
}

Result<void, IoError> FaultEnv::remove_directory(const std::string& path) {
  if (int code = tick(FaultOp::Remove)) return Err(injected(code, "remove"));
  return base_.remove_directory(path);
}

Result<void, IoError> FaultEnv::rename_replace(const std::string& from, const std::string& to) {
  if (int code = tick(FaultOp::Rename)) return Err(injected(code, "rename"));
  return base_.rename_replace(from, to);
}

Result<void, IoError> FaultEnv::rename_no_replace(const std::string& from, const std::string& to) {
  if (int code = tick(FaultOp::Rename)) return Err(injected(code, "rename"));
  return base_.rename_no_replace(from, to);
}

Result<void, IoError> FaultEnv::sync_directory(const std::string& path) {
  if (int code = tick(FaultOp::Flush)) return Err(injected(code, "flush"));
  return base_.sync_directory(path);
}

}  // namespace holven::platform
