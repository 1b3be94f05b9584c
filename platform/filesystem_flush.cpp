#include "platform/filesystem_flush.h"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace holven::platform {
namespace {

OpenOptions folder_options() {
  OpenOptions options;
  options.directory = true;
  return options;
}

// One folder of the walk: its descriptor and the folders below it still to
// enter.
struct Level {
  Fd held;                         // empty for the root, which the caller holds
  std::vector<std::string> below;  // subfolder names not yet entered
};

// Opens `name` in `dir` as `want` on `device`; none when it is gone, is
// something else now, or lies on another device.
Result<std::optional<Fd>, IoError> open_entry(Env& env, const Fd& dir, const std::string& name, FileType want,
                                              std::uint64_t device) {
  OpenOptions options = want == FileType::Directory ? folder_options() : OpenOptions::inspect();
  auto opened = env.open_at(dir, name, options);
  if (!opened.ok()) {
    // Removed, or swapped for a link (O_NOFOLLOW) since it was listed.
    const IoError& e = opened.error();
    if (e.kind == IoErrorKind::NotFound || e.kind == IoErrorKind::NotADirectory || e.os_code == ELOOP) {
      return std::optional<Fd>();
    }
    return Err(std::move(opened).error());
  }
  HOLVEN_TRY_ASSIGN(FileInfo info, env.stat(*opened));
  if (info.type != want || info.device != device) return std::optional<Fd>();
  return std::optional<Fd>(std::move(opened).value());
}

// Flushes the files of `dir` and returns the names of its folders.
Result<std::vector<std::string>, IoError> flush_files_of(Env& env, const Fd& dir, std::uint64_t device) {
  HOLVEN_TRY_ASSIGN(std::vector<DirEntry> entries, env.list_open_directory(dir));
  std::vector<std::string> folders;
  for (DirEntry& entry : entries) {
    FileType type = entry.type;
    if (type == FileType::Other) {
      auto facts = env.entry_facts_at(dir, entry.name);
      if (!facts.ok()) {
        if (facts.error().kind == IoErrorKind::NotFound) continue;
        return Err(std::move(facts).error());
      }
      type = facts->type;
    }
    if (type == FileType::Directory) {
      folders.push_back(std::move(entry.name));
      continue;
    }
    if (type != FileType::Regular) continue;
    HOLVEN_TRY_ASSIGN(std::optional<Fd> file, open_entry(env, dir, entry.name, FileType::Regular, device));
    if (file) HOLVEN_TRY(env.flush(*file));
  }
  return folders;
}

}  // namespace

bool syncfs_leaves_disk_cache(std::uint64_t filesystem_type) {
  return filesystem_type == kMsdosFilesystemMagic || filesystem_type == kExfatFilesystemMagic;
}

bool syncfs_reaches_no_device(std::uint64_t filesystem_type) { return filesystem_type == kFuseFilesystemMagic; }

Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory, bool leaves_disk_cache) {
  HOLVEN_TRY(env.sync_filesystem(directory));
  if (leaves_disk_cache) return env.flush(directory);
  return {};
}

Result<void, IoError> sync_filesystem_to_disk(Env& env, const Fd& directory) {
  HOLVEN_TRY_ASSIGN(std::uint64_t type, env.filesystem_type(directory));
  return sync_filesystem_to_disk(env, directory, syncfs_leaves_disk_cache(type));
}

Result<void, IoError> flush_each_in_tree(Env& env, const Fd& root) {
  HOLVEN_TRY_ASSIGN(FileInfo top, env.stat(root));
  const std::uint64_t device = top.device;
  // Depth first without recursion: a level is flushed once every folder
  // below it has been.
  std::vector<Level> path;
  HOLVEN_TRY_ASSIGN(std::vector<std::string> first, flush_files_of(env, root, device));
  path.push_back(Level{Fd(), std::move(first)});
  while (!path.empty()) {
    Level& level = path.back();
    const Fd& dir = level.held.valid() ? level.held : root;
    if (level.below.empty()) {
      HOLVEN_TRY(env.flush(dir));
      path.pop_back();
      continue;
    }
    std::string name = std::move(level.below.back());
    level.below.pop_back();
    HOLVEN_TRY_ASSIGN(std::optional<Fd> folder, open_entry(env, dir, name, FileType::Directory, device));
    if (!folder) continue;
    HOLVEN_TRY_ASSIGN(std::vector<std::string> folders, flush_files_of(env, *folder, device));
    path.push_back(Level{std::move(*folder), std::move(folders)});
  }
  return {};
}

Result<void, IoError> flush_tree_to_disk(Env& env, const Fd& parent, const Fd& root) {
  HOLVEN_TRY_ASSIGN(std::uint64_t type, env.filesystem_type(root));
  if (!syncfs_reaches_no_device(type)) return sync_filesystem_to_disk(env, root, syncfs_leaves_disk_cache(type));
  HOLVEN_TRY(flush_each_in_tree(env, root));
  return env.flush(parent);
}

Result<void, IoError> flush_tree_to_disk(Env& env, const std::string& root_path) {
  HOLVEN_TRY_ASSIGN(Fd root, env.open(root_path, folder_options()));
  HOLVEN_TRY_ASSIGN(Fd parent, env.open(parent_directory(root_path), folder_options()));
  return flush_tree_to_disk(env, parent, root);
}

}  // namespace holven::platform
