#include "src/recover/staged_copy.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#include "platform/filesystem_flush.h"
#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/core/saturating.h"
#include "src/formats/candidate_file.h"
#include "src/json/utf8.h"
#include "src/naming/no_replace.h"
#include "src/recover/carved_head.h"
#include "src/recover/failure_words.h"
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

Result<void, IoError> check_not_cancelled(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
    return Err(IoError::of(IoErrorKind::Interrupted, "recovery cancelled"));
  }
  return {};
}

// The source, opened read-only without following a final link or blocking on
// a FIFO or device, and checked to be a regular file both by name and by the
// opened descriptor.
Result<OpenedFile, IoError> open_source(Env& env, const std::string& path) {
  return formats::open_regular_candidate(env, path, {kNotRegular, kNotRegular});
}

// Removes the temporary file this copy created unless the copy succeeded.
class PartialFileGuard {
 public:
  PartialFileGuard(Env& env, const Fd& directory, std::string name)
      : env_(env), directory_(directory), name_(std::move(name)) {}
  PartialFileGuard(const PartialFileGuard&) = delete;
  PartialFileGuard& operator=(const PartialFileGuard&) = delete;
  ~PartialFileGuard() {
    if (armed_) (void)env_.remove_file_at(directory_, name_);
  }
  void release() { armed_ = false; }

 private:
  Env& env_;
  const Fd& directory_;
  std::string name_;
  bool armed_ = true;
};

// Starts writeback of what was written since `started` once a window is full,
// then waits for the windows before it: no more than the window being filled
// and the one just started are ever on their way to the disk. A syncfs of
// another group meanwhile (it writes and waits for every file of the file
// system) so waits for two windows of a large copy at most, not for all of it
// written so far, and the large copy's own flush finds little left. The disk
// stays busy: one window is queued while the copier waits for the other.
// What has reached the disk leaves the page cache: nothing reads a copy
// again, so a large file keeps no more than its two windows in memory, and
// each new window reuses the pages of an old one instead of taking memory
// the machine has not handed out yet.
//
// The wait is where the kernel tells this copy that a window failed to reach
// the disk (once; a later flush through any descriptor no longer reports
// it), and the pages that failed count as clean: once they leave the page
// cache the file holds the disk's old blocks there. Such a copy fails with
// that error, its temporary removed.
Result<void, IoError> write_back_behind(Env& env, const Fd& out, std::uint64_t written, std::uint64_t& started) {
  if (written - started < kWritebackWindowBytes) return {};
  HOLVEN_TRY(platform::unless_unsupported(env.start_writeback(out, started, written - started)));
  if (started > 0) {
    HOLVEN_TRY(platform::unless_unsupported(env.finish_writeback(out, 0, started)));
    env.release_cached(out, 0, started);
  }
  started = written;
  return {};
}

// Chunks of at most 1 MiB, by kernel copy (also between two file systems)
// until the kernel refuses this pair of files, then by read and write from
// where it stopped: both offsets have moved by what was copied. A refusal
// holds for every later file from the same source device into this
// destination. The copy ends at the end of the file or once the length the
// source had when it was opened is copied (no call more to find the end): a
// source that grew meanwhile fails check_source_unchanged either way. The
// copy goes on from `written` bytes already copied (a carved file's head).
// With a `digest`, every byte passes through this process (read and write)
// and is added to it (the head's bytes are added by the caller).
Result<std::uint64_t, IoError> copy_chunks(Env& env, PreparedDestination& destination, const OpenedFile& source,
                                           const Fd& out, const std::atomic<bool>* cancel, std::uint64_t written,
                                           platform::Sha256* digest) {
  std::uint64_t written_back = 0;
  ChunkCopyOptions how;
  how.kernel_copy = !destination.refuses_kernel_copy_from(source.info.device);
  how.cancel = cancel;
  how.digest = digest;
  how.kernel_copy_refused = [&] { destination.refuse_kernel_copy_from(source.info.device); };
  how.after_chunk = [&](std::uint64_t now) { return write_back_behind(env, out, now, written_back); };
  return copy_file_chunks(env, source.fd, out, source.info.size, written, how);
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

// A file FAT cannot hold (it keeps a file's length in 32 bits) fails before
// anything of it is written; other drives hold files far larger than any
// source, and one that still refuses a length says so while it is copied.
Result<void, IoError> check_fits_in_one_file(Env& env, const PreparedDestination& destination, std::uint64_t size) {
  constexpr std::uint64_t kLargestFatFile = 0xFFFF'FFFFull;
  if (size <= kLargestFatFile) return {};
  auto type = env.filesystem_type(destination.directory);
  if (!type.ok() || type.value() != platform::kMsdosFilesystemMagic) return {};
  return Err(failure_in_words(IoError::from_errno(EFBIG, "file larger than the drive holds"), CopySide::Destination));
}

Result<Fd, IoError> create_partial(Env& env, const PreparedDestination& destination, const std::string& name) {
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0666;  // an ordinary user file once published; the umask applies
  return env.open_at(destination.directory, name, options);
}

// The name a copy starts from anew where the drive found its last try too
// long: `base_name` cut to the folder's longest name (f_namemax, at most
// kMaxFileNameBytes), or by a quarter where it is that short already (a
// drive that counts a name in other units than bytes, or a collision name
// that outgrew it); none once nothing is left to cut. The limit is not asked
// before the first try: exFAT and NTFS count it in UTF-16 units, and hold
// names of many more bytes than their f_namemax says.
std::optional<std::string> shorter_base_name(Env& env, const PreparedDestination& destination,
                                             const std::string& base_name) {
  constexpr std::size_t kShortestCut = 8;
  auto name_max = env.name_max(destination.directory);
  std::size_t limit = kMaxFileNameBytes;
  if (name_max.ok() && name_max.value() > 0) limit = std::min<std::size_t>(limit, name_max.value());
  if (base_name.size() <= limit) limit = base_name.size() * 3 / 4;
  if (limit < kShortestCut) return std::nullopt;
  std::string shorter = shortened_name(base_name, limit);
  if (shorter.empty() || shorter == base_name) return std::nullopt;
  return shorter;
}

// The name a copy moves on to when the destination refused `error` its
// name: the next collision name of `base_name` when the name is taken; the
// first free form of the name with what the drive cannot hold replaced
// (portable_name, which becomes `base_name`) when the drive will not hold
// it; the first free form of a shortened name (which becomes `base_name`)
// when the name is too long for it. Otherwise the error itself.
Result<std::string, IoError> name_after_refusal(Env& env, PreparedDestination& destination, std::string& base_name,
                                                IoError error) {
  if (error.kind == IoErrorKind::AlreadyExists) return reserve_collision_name(destination, base_name);
  if (error.os_code == ENAMETOOLONG) {
    std::optional<std::string> shorter = shorter_base_name(env, destination, base_name);
    if (!shorter) return Err(std::move(error));
    base_name = std::move(*shorter);
    return reserve_recovery_name(destination, base_name);
  }
  if (!refuses_name(error)) return Err(std::move(error));
  std::string portable = portable_name(base_name);
  if (portable == base_name) return Err(std::move(error));
  base_name = std::move(portable);
  return reserve_recovery_name(destination, base_name);
}

// Creates the temporary file for `name`. A temporary of that name that this
// copy did not create (another run's, perhaps still being written) is left
// alone: the copy moves on to the next collision name instead, and a name
// the drive will not hold to its portable form (name_after_refusal). Updates
// `base_name` and `name` and returns the temporary's name with its
// descriptor.
struct Partial {
  std::string name;
  Fd fd;
};
Result<Partial, IoError> create_partial_for(Env& env, PreparedDestination& destination, std::string& base_name,
                                            std::string& name) {
  for (;;) {
    std::string partial = partial_name_for(name);
    auto created = create_partial(env, destination, partial);
    if (created.ok()) return Partial{std::move(partial), std::move(created).value()};
    HOLVEN_TRY_ASSIGN(name, name_after_refusal(env, destination, base_name, std::move(created).error()));
  }
}

// The scratch names of the question of how the destination takes names:
// temporaries by their form, so that a run killed while asking leaves
// nothing the next run's sweep does not remove.
std::string way_scratch_name(Env& env, std::string_view end) {
  return ".holven-naming-" + std::to_string(env.process_id()) + std::string(end) + ".holven-partial";
}

// How the destination's file system takes a free name, asked once
// (ask_no_replace_way).
naming::NoReplaceWay no_replace_way(Env& env, PreparedDestination& destination) {
  if (!destination.no_replace_way) (void)ask_no_replace_way(env, destination);
  return *destination.no_replace_way;
}

// An identity of the bytes form, taken apart.
constexpr std::string_view kContentMark = ":sha256:";
struct ContentIdentity {
  std::string_view volume_uuid;
  std::uint64_t size = 0;
  std::string_view sha256_hex;
};
std::optional<ContentIdentity> parse_content_identity(std::string_view identity) {
  const std::size_t mark = identity.find(kContentMark);
  // A UUID holds no colon: the mark follows it at once.
  if (mark == std::string_view::npos || identity.substr(0, mark).find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = identity.substr(mark + kContentMark.size());
  const std::size_t colon = rest.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : rest.substr(0, colon)) {
    if (c < '0' || c > '9' || size > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ContentIdentity{identity.substr(0, mark), size, rest.substr(colon + 1)};
}

// What an opened file holds, read whole from where it stands, chunk by
// chunk: its length and digest. None when a read fails or it holds more
// than `most` bytes.
struct HeldBytes {
  std::uint64_t size = 0;
  std::string sha256_hex;
};
std::optional<HeldBytes> read_held_bytes(Env& env, const Fd& file, std::uint64_t most) {
  platform::Sha256 digest;
  auto buffer = std::make_unique_for_overwrite<char[]>(kRecoveryChunkBytes);
  std::uint64_t read = 0;
  for (;;) {
    auto n = env.read(file, buffer.get(), kRecoveryChunkBytes);
    if (!n.ok()) return std::nullopt;
    if (n.value() == 0) return HeldBytes{read, digest.finish_hex()};
    digest.update(buffer.get(), n.value());
    read = saturating_add(read, n.value());
    if (read > most) return std::nullopt;
  }
}

// Whether the opened file holds exactly the bytes `content` records.
bool holds_bytes(Env& env, const OpenedFile& file, const ContentIdentity& content) {
  std::optional<HeldBytes> held = read_held_bytes(env, file.fd, content.size);
  return held && held->size == content.size && held->sha256_hex == content.sha256_hex;
}

bool holds_bytes_at(Env& env, const Fd& folder, const std::string& name, const ContentIdentity& content) {
  auto opened = formats::open_regular_candidate_at(env, folder, name, {kNotRegular, kNotRegular});
  return opened.ok() && holds_bytes(env, opened.value(), content);
}

}  // namespace

Result<void, IoError> ask_no_replace_way(Env& env, PreparedDestination& destination) {
  auto way =
      naming::no_replace_way_at(env, destination.directory, way_scratch_name(env, ""), way_scratch_name(env, "-to"));
  destination.no_replace_way = way.ok() ? way.value() : naming::NoReplaceWay::RenameFlag;
  if (!way.ok() && way.error().kind == IoErrorKind::Unsupported) return Err(std::move(way).error());
  return {};
}

bool names_fold_case(Env& env, const Fd& dir, const std::string& probe) {
  auto made = env.open_at(dir, probe, platform::OpenOptions::new_private_file());
  if (!made.ok()) return false;
  made.value().reset();
  const bool folds = env.stat_at(dir, ascii_upper(probe)).ok();
  (void)env.remove_file_at(dir, probe);
  return folds;
}

void ask_case_folding(Env& env, PreparedDestination& destination) {
  if (names_fold_case(env, destination.directory, way_scratch_name(env, "-case"))) fold_names_by_case(destination);
}

Result<void, IoError> name_without_replacing(Env& env, PreparedDestination& destination, const std::string& partial,
                                             const std::string& name) {
  if (no_replace_way(env, destination) != naming::NoReplaceWay::Reservation) {
    return naming::rename_no_replace_unflushed_at(env, destination.directory, partial, name);
  }
  return naming::rename_over_new_reservation_unflushed_at(env, destination.directory, partial, name);
}

bool finish_interrupted_naming(Env& env, const std::string& target, const std::string& identity,
                               std::string_view volume_uuid) {
  if (volume_uuid.empty()) return false;
  auto there = env.stat_no_follow(target);
  if (!there.ok() || !there.value().is_regular() || there.value().size != 0) return false;
  const std::optional<ContentIdentity> content = parse_content_identity(identity);
  if (content) {
    // An empty file recovered is its own copy; another volume's file is not
    // this plan's to finish or remove.
    if (content->size == 0 || content->volume_uuid != volume_uuid) return false;
  } else if (copy_identity(volume_uuid, there.value()) == identity) {
    return false;  // an empty file recovered and named is its own copy: nothing to finish
  }
  platform::OpenOptions held;
  held.directory = true;
  auto folder = env.open(platform::parent_directory(target), held);
  if (!folder.ok()) return false;
  auto entries = env.list_open_directory(folder.value());
  if (!entries.ok()) return false;
  const std::string name = platform::file_name(target);
  for (const platform::DirEntry& entry : entries.value()) {
    if (!is_partial_name(entry.name)) continue;
    auto partial = env.stat_at(folder.value(), entry.name);
    if (!partial.ok() || !partial.value().is_regular()) continue;
    const bool proved = content ? partial.value().size == content->size &&
                                      holds_bytes_at(env, folder.value(), entry.name, *content)
                                : copy_identity(volume_uuid, partial.value()) == identity;
    if (!proved) continue;
    return naming::rename_over_reservation_unflushed_at(env, folder.value(), entry.name, name, there.value()).ok();
  }
  if (content) (void)env.remove_file_at(folder.value(), name);
  return false;
}

Result<ReservedName, IoError> reserve_copy_name(PreparedDestination& destination, const std::string& source_path) {
  std::string base_name = base_name_for(source_path);
  HOLVEN_TRY_ASSIGN(std::string name, reserve_recovery_name(destination, base_name));
  return ReservedName{std::move(base_name), std::move(name)};
}

Result<StagedCopy, IoError> stage_copy(Env& env, PreparedDestination& destination, const RecoveryItem& item,
                                       const std::string& source_path, ReservedName reserved,
                                       const std::atomic<bool>* cancel) {
  if (!item.recoverable) {
    return Err(IoError::of(IoErrorKind::PermissionDenied, "item is not marked recoverable"));
  }
  auto opened = open_source(env, source_path);
  if (!opened.ok()) return Err(failure_in_words(std::move(opened).error(), CopySide::Source));
  OpenedFile source = std::move(opened).value();
  HOLVEN_TRY(check_fits_in_one_file(env, destination, source.info.size));
  auto head = read_carved_head(env, item, source);
  if (!head.ok()) return Err(failure_in_words(std::move(head).error(), CopySide::Source));
  std::string& name = reserved.name;
  auto partial = create_partial_for(env, destination, reserved.base_name, name);
  if (!partial.ok()) return Err(failure_in_words(std::move(partial).error(), CopySide::Destination));
  Partial created = std::move(partial).value();
  PartialFileGuard guard(env, destination.directory, created.name);
  std::optional<platform::Sha256> digest;
  if (identity_by_content(destination)) digest.emplace();
  auto copied_bytes = [&]() -> Result<std::uint64_t, IoError> {
    HOLVEN_TRY(env.write_all(created.fd, head.value().data(), head.value().size()));
    if (digest) digest->update(head.value().data(), head.value().size());
    return copy_chunks(env, destination, source, created.fd, cancel, head.value().size(), digest ? &*digest : nullptr);
  }();
  if (!copied_bytes.ok()) {
    CopySide side = side_of_copy_failure(env, source.fd, created.fd, copied_bytes.error());
    return Err(failure_in_words(std::move(copied_bytes).error(), side));
  }
  const std::uint64_t written = copied_bytes.value();
  HOLVEN_TRY(check_source_unchanged(env, source, written));
  std::string identity;
  if (digest) {
    identity = content_identity(destination.volume_uuid, written, digest->finish_hex());
  } else {
    HOLVEN_TRY_ASSIGN(FileInfo copied, env.stat(created.fd));
    identity = copy_identity(destination.volume_uuid, copied);
  }
  guard.release();
  return StagedCopy{item.id,        std::move(reserved.base_name), std::move(name), std::move(created.name),
                    std::move(created.fd), written,                std::move(identity)};
}

Result<std::uint64_t, IoError> copy_file_chunks(Env& env, const Fd& in, const Fd& out, std::uint64_t size,
                                                std::uint64_t written, const ChunkCopyOptions& options) {
  bool kernel_copy = options.kernel_copy && options.digest == nullptr;
  const std::uint64_t first = written;
  std::unique_ptr<char[]> buffer;
  if (!kernel_copy) buffer = std::make_unique_for_overwrite<char[]>(kRecoveryChunkBytes);
  for (;;) {
    HOLVEN_TRY(check_not_cancelled(options.cancel));
    if (written == size) return written;
    if (kernel_copy) {
      auto copied = env.copy_file_range(in, out, kRecoveryChunkBytes);
      if (copied.ok()) {
        if (copied.value() == 0) return written;
        written = saturating_add(written, copied.value());
        if (options.after_chunk) HOLVEN_TRY(options.after_chunk(written));
        continue;
      }
      if (copied.error().kind != IoErrorKind::Unsupported) return Err(std::move(copied).error());
      if (written == first && options.kernel_copy_refused) options.kernel_copy_refused();
      kernel_copy = false;
      buffer = std::make_unique_for_overwrite<char[]>(kRecoveryChunkBytes);
    }
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read(in, buffer.get(), kRecoveryChunkBytes));
    if (n == 0) return written;
    HOLVEN_TRY(env.write_all(out, buffer.get(), n));
    if (options.digest != nullptr) options.digest->update(buffer.get(), n);
    written = saturating_add(written, n);
    if (options.after_chunk) HOLVEN_TRY(options.after_chunk(written));
  }
}

Result<StagedCopy, IoError> stage_copy(Env& env, PreparedDestination& destination, const RecoveryItem& item,
                                       const std::string& source_path, const std::atomic<bool>* cancel) {
  HOLVEN_TRY_ASSIGN(ReservedName name, reserve_copy_name(destination, source_path));
  return stage_copy(env, destination, item, source_path, std::move(name), cancel);
}

std::vector<std::optional<IoError>> flush_staged(Env& env, const PreparedDestination& destination,
                                                 const std::vector<StagedCopy>& copies) {
  std::vector<std::optional<IoError>> outcome(copies.size());
  if (copies.empty()) return outcome;
  if (destination.flush_each_file) {
    for (std::size_t i = 0; i < copies.size(); ++i) {
      auto flushed = env.flush(copies[i].file);
      if (!flushed.ok()) outcome[i] = failure_in_words(std::move(flushed).error(), CopySide::Destination);
    }
    return outcome;
  }
  auto synced = platform::sync_filesystem_to_disk(env, destination.directory, destination.syncfs_leaves_disk_cache);
  if (!synced.ok()) {
    for (auto& slot : outcome) slot = failure_in_words(synced.error(), CopySide::Destination);
  }
  return outcome;
}

Result<void, IoError> flush_staged_alone(Env& env, const PreparedDestination& destination, const StagedCopy& copy) {
  if (copy.file.valid()) return env.flush_data(copy.file);
  // Opened again, the temporary still reports a write-back error no flush
  // through a descriptor of it has reported yet.
  HOLVEN_TRY_ASSIGN(platform::Fd file, env.open_at(destination.directory, copy.partial, platform::OpenOptions::read_only()));
  return env.flush_data(file);
}

Result<PublishedCopy, IoError> publish_staged(Env& env, PreparedDestination& destination, StagedCopy copy,
                                              const MovingOn& moving_on) {
  PartialFileGuard guard(env, destination.directory, copy.partial);
  copy.file.reset();
  for (;;) {
    auto renamed = name_without_replacing(env, destination, copy.partial, copy.name);
    if (renamed.ok()) break;
    auto after = name_after_refusal(env, destination, copy.base_name, std::move(renamed).error());
    if (!after.ok()) return Err(failure_in_words(std::move(after).error(), CopySide::Destination));
    std::string next = std::move(after).value();
    if (moving_on) HOLVEN_TRY(moving_on(copy, next));
    copy.name = std::move(next);
  }
  guard.release();
  std::string target = target_path(destination, copy);
  return PublishedCopy{RecoveredFile{std::move(copy.item_id), json::to_valid_utf8(target), copy.bytes_written},
                       std::move(copy.name)};
}

std::string target_path(const PreparedDestination& destination, const StagedCopy& copy) {
  return platform::join_path(destination.root, copy.name);
}

namespace {

// The facts of the file itself, which both forms end with.
std::string file_facts(const FileInfo& written) {
  return std::to_string(written.inode) + ":" + std::to_string(written.modified_ns) + ":" + std::to_string(written.size);
}

// The earlier form begins with the device number in decimal; a UUID never
// consists of digits alone.
bool device_form(std::string_view identity) {
  const std::size_t colon = identity.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  return identity.substr(0, colon).find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string copy_identity(std::string_view volume_uuid, const FileInfo& written) {
  return std::string(volume_uuid) + ":" + file_facts(written);
}

std::string content_identity(std::string_view volume_uuid, std::uint64_t size, std::string_view sha256_hex) {
  return std::string(volume_uuid) + std::string(kContentMark) + std::to_string(size) + ":" + std::string(sha256_hex);
}

bool identity_by_content(const PreparedDestination& destination) {
  return destination.no_replace_way == naming::NoReplaceWay::Reservation;
}

bool is_named_copy(Env& env, const std::string& target, const std::string& identity, std::string_view volume_uuid) {
  if (std::optional<ContentIdentity> content = parse_content_identity(identity)) {
    if (volume_uuid.empty() || content->volume_uuid != volume_uuid) return false;
    auto opened = open_source(env, target);
    return opened.ok() && opened.value().info.size == content->size && holds_bytes(env, opened.value(), *content);
  }
  auto named = env.stat_no_follow(target);
  if (!named.ok() || !named.value().is_regular()) return false;
  if (device_form(identity)) return identity == std::to_string(named.value().device) + ":" + file_facts(named.value());
  return !volume_uuid.empty() && identity == copy_identity(volume_uuid, named.value());
}

bool is_identity_by_bytes(std::string_view identity) { return parse_content_identity(identity).has_value(); }

bool takes_names_by_reservation(Env& env, const std::string& folder) {
  platform::OpenOptions held;
  held.directory = true;
  auto opened = env.open(folder, held);
  if (!opened.ok()) return false;
  auto way = naming::no_replace_way_at(env, opened.value(), way_scratch_name(env, ""), way_scratch_name(env, "-to"));
  return way.ok() && way.value() == naming::NoReplaceWay::Reservation;
}

std::string identity_by_source_bytes(Env& env, std::string_view planned, std::string_view volume_uuid,
                                     const std::string& source_path) {
  if (parse_content_identity(planned)) return std::string(planned);
  if (!device_form(planned) && planned.substr(0, planned.find(':')) != volume_uuid) return std::string(planned);
  std::string_view size = planned.substr(planned.rfind(':') + 1);
  if (auto source = open_source(env, source_path); source.ok()) {
    const std::optional<HeldBytes> held =
        read_held_bytes(env, source.value().fd, std::numeric_limits<std::uint64_t>::max());
    if (held) return content_identity(volume_uuid, held->size, held->sha256_hex);
  }
  return std::string(volume_uuid) + std::string(kContentMark) + std::string(size) + ":";
}

void discard_staged(Env& env, const PreparedDestination& destination, StagedCopy copy) {
  copy.file.reset();
  (void)env.remove_file_at(destination.directory, copy.partial);
}

Result<void, IoError> flush_destination(Env& env, const PreparedDestination& destination) {
  return env.flush(destination.directory);
}

void withdraw_published(Env& env, const PreparedDestination& destination, const std::string& name) {
  (void)env.remove_file_at(destination.directory, name);
}

}  // namespace holven::recover
