/*
 * Decides, ahead of a forwarded call, whether it fails with a chosen errno or goes on to the
 * wrapped Env. Counted operations pass through tick, which numbers calls per kind and compares the
 * number with the one rule armed for that kind; a failing call returns before base_ is asked to do
 * the work. Positioned reads then face a second test, judge_read, which matches files by identity
 * rather than by descriptor. Counters, rules, ranges and detached files share mutex_, which is not
 * held while base_ runs.
 */
#include "platform/fault_env.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace holven::platform {
namespace {
// The enumerator's value indexes calls_ and rules_, so kOps must grow with FaultOp or a new kind
// would index past both arrays.
std::size_t slot(FaultOp op) { return static_cast<std::size_t>(op); }
IoError injected(int code, const char* what) {
  return IoError::from_errno(code, std::string("injected fault on ") + what);
}
}  // namespace

void FaultEnv::fail_nth(FaultOp op, int nth, int code) {
  std::lock_guard lock(mutex_);
  // The rule stores an absolute call number: with 3 calls already counted, nth = 2 gives first =
  // 5, so call 4 passes and call 5 fails. A kind holds one rule, so arming it again replaces the
  // former one, sticky or not.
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
  // Only the rules go: the counters run on, and bad ranges and detached files stay in force.
  rules_ = {};
}

int FaultEnv::tick(FaultOp op) {
  std::lock_guard lock(mutex_);
  // Counts before judging, so calls() includes the calls that were made to fail.
  int n = ++calls_[slot(op)];
  const Rule& r = rules_[slot(op)];
  if (r.first == 0) return 0;
  // With first = 5 a plain rule matches call 5 alone, a sticky one 5, 6 and onwards. Callers take
  // 0 as leave to go on, so an armed code must be nonzero.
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
  // Reached only when no counted rule fired, so a read failed by tick adds nothing to a range's
  // failures.
  ReadVerdict verdict = judge_read(fd, len, offset);
  if (verdict.code != 0) return Err(injected(verdict.code, "read"));
  return base_.read_at(fd, buffer, verdict.length, offset);
}

void FaultEnv::fail_reads(const Fd& fd, std::uint64_t offset, std::uint64_t length, int code, int heal_after) {
  auto info = base_.stat(fd);
  std::lock_guard lock(mutex_);
  // If the file cannot be identified, no range is added and the caller is not told.
  if (!info.ok()) return;
  // A range does not record its file; all belong to faulty_file_, so the former file's ranges must
  // go before it changes.
  if (faulty_file_ != info->identity()) bad_ranges_.clear();
  faulty_file_ = info->identity();
  bad_ranges_.push_back(BadRange{offset, length, code, heal_after, 0});
}

void FaultEnv::detach(const Fd& fd) {
  auto info = base_.stat(fd);
  std::lock_guard lock(mutex_);
  // Stored by identity, so other descriptors open on the same file are affected too.
  if (info.ok()) detached_.push_back(info->identity());
}

int FaultEnv::read_failures(std::uint64_t offset) const {
  std::lock_guard lock(mutex_);
  for (const BadRange& r : bad_ranges_) {
    // Matches the exact start, not an offset within the range; of two ranges with the same start,
    // the one added first answers.
    if (r.offset == offset) return r.failures;
  }
  return 0;
}

FaultEnv::ReadVerdict FaultEnv::judge_read(const Fd& fd, std::size_t len, std::uint64_t offset) {
  {
    std::lock_guard lock(mutex_);
    // Spares each read_at a stat while no read fault is set. The lock is released before that stat
    // and taken anew for the checks.
    if (!faulty_file_ && detached_.empty()) return ReadVerdict{len, 0};
  }
  auto info = base_.stat(fd);
  if (!info.ok()) return ReadVerdict{len, 0};
  FileIdentity id = info->identity();
  std::lock_guard lock(mutex_);
  // Tested before the ranges, so a detached file gives EIO whatever code or healing its ranges
  // have.
  for (const FileIdentity& gone : detached_) {
    if (gone == id) return ReadVerdict{0, EIO};
  }
  if (faulty_file_ != id) return ReadVerdict{len, 0};
  std::uint64_t end = offset + len;
  ReadVerdict verdict{len, 0};
  for (BadRange& r : bad_ranges_) {
    // With heal_after = 2 two reads fail, then failures is 2 and the third passes over this range.
    bool healed = r.heal_after != 0 && r.failures >= r.heal_after;
    if (healed || r.length == 0 || end <= r.offset || offset >= r.offset + r.length) continue;
    if (offset >= r.offset) {
      // Only a read starting inside the range counts as a failure; one that is merely cut short
      // before it does not.
      ++r.failures;
      return ReadVerdict{0, r.code};
    }
    // For a range at 4096, a read of 1000 bytes at 4000 is cut to 96. Since offset is below
    // r.offset here, the cut never leaves 0 bytes, which would look like end of file. The loop
    // goes on because a later range may start nearer or hold offset itself.
    verdict.length = std::min<std::size_t>(verdict.length, static_cast<std::size_t>(r.offset - offset));
  }
  return verdict;
}

DevicePresence FaultEnv::device_presence(const Fd& fd) {
  auto info = base_.stat(fd);
  if (info.ok()) {
    std::lock_guard lock(mutex_);
    for (const FileIdentity& gone : detached_) {
      if (gone == info->identity()) return DevicePresence::Gone;
    }
  }
  // Also the answer when stat fails, as the file cannot then be matched with the detached ones.
  return base_.device_presence(fd);
}

Result<void, IoError> FaultEnv::start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) {
  if (int code = tick(FaultOp::Writeback)) return Err(injected(code, "write-back"));
  return base_.start_writeback(fd, offset, length);
}

Result<void, IoError> FaultEnv::finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) {
  if (int code = tick(FaultOp::Writeback)) return Err(injected(code, "write-back"));
  return base_.finish_writeback(fd, offset, length);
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

Result<void, IoError> FaultEnv::sync_directory(const std::string& path) {
  // Shares the Flush count with flush, flush_data and sync_filesystem, so an nth aimed at one must
  // allow for calls of the others.
  if (int code = tick(FaultOp::Flush)) return Err(injected(code, "flush"));
  return base_.sync_directory(path);
}

Result<void, IoError> FaultEnv::remove_file_at(const Fd& dir, const std::string& name) {
  // Draws on the same Remove count as remove_file and remove_directory.
  if (int code = tick(FaultOp::Remove)) return Err(injected(code, "remove"));
  return base_.remove_file_at(dir, name);
}

Result<void, IoError> FaultEnv::create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) {
  if (int code = tick(FaultOp::CreateDirectory)) return Err(injected(code, "mkdir"));
  return base_.create_directory_at(dir, name, mode);
}

Result<void, IoError> FaultEnv::rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) {
  if (int code = tick(FaultOp::Rename)) return Err(injected(code, "rename"));
  return base_.rename_replace_at(from_dir, from, to_dir, to);
}

Result<void, IoError> FaultEnv::rename_no_replace_flag_at(const Fd& from_dir, const std::string& from,
                                                          const Fd& to_dir, const std::string& to) {
  if (int code = tick(FaultOp::Rename)) return Err(injected(code, "rename"));
  return base_.rename_no_replace_flag_at(from_dir, from, to_dir, to);
}

Result<void, IoError> FaultEnv::rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) {
  if (int code = tick(FaultOp::Rename)) return Err(injected(code, "rename"));
  return base_.rename_at(from_dir, from, to_dir, to);
}

Result<void, IoError> FaultEnv::link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                        const std::string& to) {
  if (int code = tick(FaultOp::Link)) return Err(injected(code, "link"));
  return base_.link_at(from_dir, from, to_dir, to);
}

// A kernel copy writes: it fails where a write would.
Result<std::size_t, IoError> FaultEnv::copy_file_range(const Fd& in, const Fd& out, std::size_t len) {
  if (int code = tick(FaultOp::Write)) return Err(injected(code, "write"));
  return base_.copy_file_range(in, out, len);
}

Result<void, IoError> FaultEnv::sync_filesystem(const Fd& fd) {
  // When sync_filesystem_to_disk follows this with a flush of the directory, that flush is the
  // next Flush call: from a fresh count, nth = 2 fails it after this one succeeded.
  if (int code = tick(FaultOp::Flush)) return Err(injected(code, "flush"));
  return base_.sync_filesystem(fd);
}

}  // namespace holven::platform
