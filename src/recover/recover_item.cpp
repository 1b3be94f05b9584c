#include "src/recover/recover_item.h"

#include <limits>
#include <memory>
#include <utility>

#include "src/formats/candidate_file.h"
#include "src/json/utf8.h"
#include "src/recover/recovered_name.h"

namespace holven::recover {
namespace {

using platform::Env;
using platform::Fd;
using platform::FileInfo;
using platform::IoError;
using platform::IoErrorKind;
using platform::OpenedFile;

constexpr const char* kNotRegular = "recovery source must be a regular file, not a link";

IoError cancelled() { return IoError::of(IoErrorKind::Interrupted, "recovery cancelled"); }

Result<void, IoError> check_not_cancelled(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return Err(cancelled());
  return {};
}

// The source, opened read-only without following a final link or blocking on
// a FIFO or device, and checked to be a regular file both by name and by the
// opened descriptor.
Result<OpenedFile, IoError> open_source(Env& env, const std::string& path) {
  return formats::open_regular_candidate(env, path, {kNotRegular, kNotRegular});
}

Result<Fd, IoError> create_partial(Env& env, const std::string& path) {
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0666;  // an ordinary user file once published; the umask applies
  return env.open(path, options);
}

// Removes the temporary file this copy created unless the copy succeeded.
class PartialFileGuard {
 public:
  PartialFileGuard(Env& env, std::string path) : env_(env), path_(std::move(path)) {}
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  ~PartialFileGuard() {
    if (armed_) (void)env_.remove_file(path_);
  }
  void release() { armed_ = false; }

 private:
  Env& env_;
  std::string path_;
  bool armed_ = true;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::uint64_t, IoError> copy_chunks(Env& env, const Fd& source, const Fd& out,
                                           const std::atomic<bool>* cancel) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kRecoveryChunkBytes);
  std::uint64_t written = 0;
  for (;;) {
    HOLVEN_TRY(check_not_cancelled(cancel));
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read(source, buffer.get(), kRecoveryChunkBytes));
    if (n == 0) return written;
    HOLVEN_TRY(env.write_all(out, buffer.get(), n));
    written = saturating_add(written, n);
  }
}

// A copy is only worth keeping when the source held still while it was read:
// the same length and modification time as when it was opened, and exactly
// that many bytes copied.
Result<void, IoError> check_source_unchanged(Env& env, const OpenedFile& source, std::uint64_t copied) {
  HOLVEN_TRY_ASSIGN(FileInfo now, env.stat(source.fd));
  if (now.size != source.info.size || now.modified_ns != source.info.modified_ns || copied != source.info.size) {
    return Err(IoError::of(IoErrorKind::InvalidData, "recovery source changed while it was copied"));
  }
  return {};
}

// Creates the temporary file for `name`. A temporary of that name that this
// copy did not create (another run's, perhaps still being written) is left
// alone: the copy moves on to the next collision name instead. Updates `name`
// and returns the temporary's path with its descriptor.
struct Partial {
  std::string path;
  Fd fd;
};
Result<Partial, IoError> create_partial_for(Env& env, PreparedDestination& destination, const std::string& base_name,
                                            std::string& name) {
  for (;;) {
    std::string path = platform::join_path(destination.root, partial_name_for(name));
    auto created = create_partial(env, path);
    if (created.ok()) return Partial{std::move(path), std::move(created).value()};
    if (created.error().kind != IoErrorKind::AlreadyExists) return Err(std::move(created).error());
    HOLVEN_TRY_ASSIGN(name, reserve_collision_name(env, destination, base_name));
  }
}

// Gives the flushed temporary file its final name without replacing
// anything; when the chosen name was taken meanwhile, the next collision name
// is tried. Returns the final path.
Result<std::string, IoError> publish(Env& env, PreparedDestination& destination, const std::string& base_name,
                                     std::string name, const std::string& partial,
                                     const std::atomic<bool>* cancel) {
  for (;;) {
    HOLVEN_TRY(check_not_cancelled(cancel));
    std::string target = platform::join_path(destination.root, name);
    auto renamed = env.rename_no_replace(partial, target);
    if (renamed.ok()) return target;
    if (renamed.error().kind != IoErrorKind::AlreadyExists) {
      return Err(std::move(renamed).error());
    }
    HOLVEN_TRY_ASSIGN(name, reserve_collision_name(env, destination, base_name));
  }
}

}  // namespace

Result<RecoveredFile, IoError> recover_item(Env& env, PreparedDestination& destination, const RecoveryItem& item,
                                            const std::atomic<bool>* cancel) {
  std::string base_name = base_name_for(item.source_path);
  HOLVEN_TRY_ASSIGN(std::string name, reserve_recovery_name(env, destination, base_name));
  if (!item.recoverable) {
    return Err(IoError::of(IoErrorKind::PermissionDenied, "item is not marked recoverable"));
  }
  HOLVEN_TRY_ASSIGN(OpenedFile source, open_source(env, item.source_path));
  HOLVEN_TRY_ASSIGN(Partial created, create_partial_for(env, destination, base_name, name));
  std::string partial = std::move(created.path);
  Fd out = std::move(created.fd);
  PartialFileGuard guard(env, partial);

  HOLVEN_TRY_ASSIGN(std::uint64_t written, copy_chunks(env, source.fd, out, cancel));
  HOLVEN_TRY(env.flush(out));
  out.reset();
  HOLVEN_TRY(check_not_cancelled(cancel));
  HOLVEN_TRY(check_source_unchanged(env, source, written));
  HOLVEN_TRY_ASSIGN(std::string target, publish(env, destination, base_name, name, partial, cancel));
  guard.release();
  return RecoveredFile{item.id, json::to_valid_utf8(target), written};
}

}  // namespace holven::recover
