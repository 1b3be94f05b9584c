/*
 * Readies the destination directory of a run and clears temporaries left in it. Preparation works
 * out the final path, compares it with the source, creates the missing levels, then resolves and
 * compares once more, because a link put in place meanwhile could lead elsewhere. The descriptor
 * opened after that is the one lock_recovery_destination locks, lists and removes through, so
 * preparation has to come first. A step that fails ends the preparation, and levels already
 * created stay.
 */
#include "src/recover/prepared_destination.h"

#include <vector>

#include "platform/filesystem_flush.h"
#include "platform/planned_path.h"

namespace holven::recover {
namespace {

using platform::Env;
using platform::IoError;
using platform::IoErrorKind;

Result<std::string, IoError> make_absolute(Env& env, const std::string& destination) {
  if (!destination.empty() && destination.front() == '/') return destination;
  HOLVEN_TRY_ASSIGN(std::string cwd, env.canonical_path("."));
  return platform::join_path(cwd, destination);
}

// mkdir -p over a path free of "." and "..": every level that does not
// resolve yet is created; one that appears meanwhile is fine.
Result<void, IoError> create_missing_levels(Env& env, const std::string& path) {
  std::string prefix;
  for (const auto& part : platform::owned_components(path)) {
    prefix += "/" + part;
    // Whatever resolves passes here, even a regular file: as the last level it is refused by
    // canonical_directory, and as a middle one it makes creating the next level fail.
    if (env.canonical_path(prefix).ok()) continue;
    auto made = env.create_directory(prefix, 0777);
    if (!made.ok() && made.error().kind != IoErrorKind::AlreadyExists) return made;
  }
  return {};
}

Result<std::string, IoError> canonical_directory(Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(std::string canonical, env.canonical_path(path));
  HOLVEN_TRY_ASSIGN(platform::FileInfo info, env.stat_no_follow(canonical));
  if (!info.is_directory()) {
    return Err(IoError::of(IoErrorKind::InvalidInput, "recovery destination must be a directory"));
  }
  return canonical;
}

}  // namespace

Result<void, IoError> check_destination_outside_source(const std::optional<std::string>& canonical_source,
                                                       const std::string& destination) {
  if (!canonical_source.has_value()) return {};
  std::vector<std::string> source = platform::owned_components(*canonical_source);
  std::vector<std::string> target = platform::owned_components(destination);
  // The size test also keeps target[i] in range. For source "/data", the target "/data/out"
  // matches on its first component and is inside, while "/data2" differs there. A source without
  // components contains every target, as the loop finds no difference.
  bool inside = target.size() >= source.size();
  for (std::size_t i = 0; inside && i < source.size(); ++i) inside = source[i] == target[i];
  if (inside) {
    return Err(IoError::of(IoErrorKind::InvalidInput, "recovery destination cannot be inside the scanned source"));
  }
  return {};
}

Result<PreparedDestination, IoError> prepare_recovery_destination(Env& env, const std::string& destination,
                                                                  const std::optional<std::string>& scanned_source) {
  std::optional<std::string> source;
  if (scanned_source.has_value()) {
    // A source that cannot be resolved ends the preparation, since comparing an unresolved path
    // could miss a destination that reaches the same folder through a link.
    HOLVEN_TRY_ASSIGN(source, env.canonical_path(*scanned_source));
  }
  HOLVEN_TRY_ASSIGN(std::string absolute, make_absolute(env, destination));
  HOLVEN_TRY_ASSIGN(std::string planned, platform::planned_path(env, std::move(absolute)));
  HOLVEN_TRY(check_destination_outside_source(source, planned));
  HOLVEN_TRY(create_missing_levels(env, planned));
  HOLVEN_TRY_ASSIGN(std::string root, canonical_directory(env, planned));
  HOLVEN_TRY(check_destination_outside_source(source, root));
  platform::OpenOptions held;
  held.directory = true;
  HOLVEN_TRY_ASSIGN(platform::Fd directory, env.open(root, held));
  HOLVEN_TRY_ASSIGN(std::uint64_t fs_type, env.filesystem_type(directory));
  HOLVEN_TRY_ASSIGN(std::vector<platform::DirEntry> entries, env.list_open_directory(directory));
  std::unordered_set<std::string> present;
  present.reserve(entries.size());
  for (platform::DirEntry& entry : entries) present.insert(std::move(entry.name));
  // Filled by position, from `root` to `syncfs_leaves_disk_cache`: a field added among these
  // shifts the values after it. The fields that follow keep their defaults.
  return PreparedDestination{std::move(root),
                             {},
                             std::move(present),
                             std::move(directory),
                             fs_type == platform::kFuseFilesystemMagic,
                             platform::syncfs_leaves_disk_cache(fs_type)};
}

bool is_partial_name(const std::string& name) {
  // The extra 1 asks for at least one character between the leading dot and the 15-byte suffix:
  // ".a.holven-partial" (17 bytes) passes, "..holven-partial" (16) does not.
  static constexpr std::string_view kSuffix = ".holven-partial";
  return name.size() > kSuffix.size() + 1 && name.front() == '.' && name.ends_with(kSuffix);
}

Result<std::uint64_t, IoError> lock_recovery_destination(Env& env, PreparedDestination& destination) {
  HOLVEN_TRY_ASSIGN(bool alone, env.try_lock_exclusive(destination.directory));
  std::uint64_t removed = 0;
  if (alone) {
    HOLVEN_TRY_ASSIGN(std::vector<platform::DirEntry> entries, env.list_open_directory(destination.directory));
    for (const platform::DirEntry& entry : entries) {
      if (!is_partial_name(entry.name)) continue;
      auto info = env.stat_at(destination.directory, entry.name);
      // The sweep goes on past an entry it cannot examine or remove, and leaves it out of the
      // count.
      if (!info.ok() || !info.value().is_regular()) continue;
      if (env.remove_file_at(destination.directory, entry.name).ok()) ++removed;
    }
    if (removed > 0) HOLVEN_TRY(env.flush(destination.directory));
  }
  // Taken whether or not the exclusive try was granted. After a sweep it turns the exclusive lock
  // into a shared one, which lets other runs in.
  HOLVEN_TRY(env.lock_shared(destination.directory));
  return removed;
}

}  // namespace holven::recover
