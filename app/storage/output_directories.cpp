/*
 * Creates output folders beneath a checked destination and later confirms that a path still leads
 * to the same folder. A binding pairs a canonical path with a directory identity; resolving takes
 * one, and verifying takes a fresh one and compares. The create functions check the destination,
 * make the child, check again, and return the child's binding for the caller to keep. The combined
 * verify functions take that binding and differ in how much of the destination they look at. The
 * first failed check ends a call with its text, and a child already made by then stays on disk.
 */
#include "app/storage/output_directories.h"

namespace holven::storage {
namespace {

using platform::IoErrorKind;

// The default mode: the umask and the parent's rules decide, as for any folder.
constexpr std::uint32_t kDirectoryMode = 0777;
// remove_empty_private_directory compares a folder's mode with this value, so changing it also
// changes which folders that function recognizes.
constexpr std::uint32_t kPrivateDirectoryMode = 0700;

// The texts that differ between a private directory and a nested one.
struct CreateTexts {
  std::string_view outside;
  std::string_view exists;
  // This text and `create` are prefixes that get the system's error text appended; the other three
  // are complete messages.
  std::string_view inspect;
  std::string_view create;
  std::string_view moved;
};

// Filled by position: the five texts share one type, so a swapped pair would compile and report
// the wrong failure.
constexpr CreateTexts kPrivate{
    "The private output directory is outside its verified parent",
    "The private output directory already exists",
    "The private output directory could not be inspected: ",
    "Could not create the private output directory: ",
    "The private output directory changed location after creation",
};
constexpr CreateTexts kNested{
    "The nested output directory is outside its verified parent",
    "The nested output directory already exists",
    "The nested output directory could not be inspected: ",
    "Could not create the nested output directory: ",
    "The nested output directory changed location after creation",
};

// The child must sit directly in `parent` (by path, so a parent reached
// through a link is refused), nothing may exist under its name, not even a
// dangling link, and one mkdir creates it.
Result<void, std::string> create_child(platform::Env& env, const std::string& parent, const std::string& child,
                                       const CreateTexts& texts, std::uint32_t mode = kDirectoryMode) {
  // A system call ends a path at its first NUL, so a name holding one could be checked as one path
  // and created as another. With parent /out, the child /out/a passes, while /out/a/b is refused
  // because its parent is /out/a.
  if (child.find('\0') != std::string::npos || platform::path_components(child).empty() ||
      !same_path(platform::parent_directory(child), parent)) {
    return Err(std::string(texts.outside));
  }
  auto existing = env.stat_no_follow(child);
  if (existing.ok()) return Err(std::string(texts.exists));
  // Only these two errors mean that nothing stands under the name. Any other, such as a denied
  // permission, leaves the question open, so creation stops here.
  IoErrorKind kind = existing.error().kind;
  if (kind != IoErrorKind::NotFound && kind != IoErrorKind::NotADirectory) {
    return Err(std::string(texts.inspect) + platform::os_error_text(existing.error()));
  }
  // mkdir itself fails on a name that appeared after the look above, so the earlier check serves
  // the clearer message and this call settles the matter.
  auto made = env.create_directory(child, mode);
  if (!made.ok()) return Err(std::string(texts.create) + platform::os_error_text(made.error()));
  return {};
}

}  // namespace

Result<OutputDirectoryBinding, std::string> resolve_output_directory(platform::Env& env, const std::string& path) {
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) {
    return Err("The output directory could not be resolved: " + platform::os_error_text(canonical.error()));
  }
  // A link anywhere in the path makes the two differ: if /out links to /data/out, the canonical
  // path is /data/out and the folder is refused.
  if (!same_path(canonical.value(), path)) return Err(std::string("The output directory changed identity"));
  HOLVEN_TRY_ASSIGN(DirectoryIdentity directory, read_directory_identity(env, canonical.value()));
  return OutputDirectoryBinding{std::move(canonical).value(), directory};
}

Result<void, std::string> verify_output_directory(platform::Env& env, const OutputDirectoryBinding& binding) {
  HOLVEN_TRY_ASSIGN(OutputDirectoryBinding fresh, resolve_output_directory(env, binding.canonical_path));
  // Resolving has already held the path against itself, so the identity carries the weight here: a
  // folder removed and remade under the same name has an equal path but can be told apart by its
  // device and file index.
  if (!same_path(fresh.canonical_path, binding.canonical_path) || fresh.directory != binding.directory) {
    return Err(std::string("The output directory no longer matches the originally created directory"));
  }
  return {};
}

// Opens first and checks the open descriptor afterwards, so the folder that was compared is the
// one the caller receives, even if the path is renamed or replaced in between.
Result<platform::Fd, std::string> hold_directory(platform::Env& env, const std::string& path,
                                                 const DirectoryIdentity& identity) {
  platform::OpenOptions options;
  options.directory = true;
  auto held = env.open(path, options);
  if (!held.ok()) return Err("The output directory could not be opened: " + platform::os_error_text(held.error()));
  HOLVEN_TRY(verify_held_directory(env, held.value(), identity));
  return std::move(held).value();
}

Result<void, std::string> verify_held_directory(platform::Env& env, const platform::Fd& held,
                                                const DirectoryIdentity& identity) {
  auto info = env.stat(held);
  if (!info.ok()) return Err("The output directory could not be inspected: " + platform::os_error_text(info.error()));
  platform::FileIdentity id = info.value().identity();
  // Both numbers are needed, as a file index is unique only within its device.
  if (!info.value().is_directory() || DirectoryIdentity{id.device, id.file_index} != identity) {
    return Err(std::string("The output directory no longer matches the originally created directory"));
  }
  return {};
}

// Needs a non-null `access.env`. The destination is checked before the mkdir, after it, and again
// once the child is bound, so a destination exchanged between two steps is noticed at the next
// check. A failure after the mkdir leaves the new folder behind; remove_empty_private_directory
// can take it away.
Result<OutputDirectoryBinding, std::string> create_private_output_directory(
    const DestinationAccess& access, const RecoveryDestinationIdentity& destination, const std::string& child,
    const std::optional<SourceMediaBinding>& source) {
  platform::Env& env = *access.env;
  HOLVEN_TRY(verify_recovery_destination(access, destination, source));
  HOLVEN_TRY(create_child(env, destination.canonical_path, child, kPrivate, kPrivateDirectoryMode));
  HOLVEN_TRY(verify_recovery_destination(access, destination, source));
  HOLVEN_TRY_ASSIGN(OutputDirectoryBinding binding, resolve_output_directory(env, child));
  if (!same_path(platform::parent_directory(binding.canonical_path), destination.canonical_path)) {
    return Err(std::string(kPrivate.moved));
  }
  HOLVEN_TRY(verify_recovery_destination(access, destination, source));
  HOLVEN_TRY(verify_output_directory(env, binding));
  return binding;
}

// Best effort: whatever does not match is left alone, and no outcome is reported to the caller.
void remove_empty_private_directory(platform::Env& env, const std::string& parent, const std::string& child) {
  if (child.find('\0') != std::string::npos || platform::path_components(child).empty() ||
      !same_path(platform::parent_directory(child), parent)) {
    return;
  }
  // The look does not follow links, so a link to a folder is not taken for one. The mask drops the
  // file type bits: 040700 becomes 0700 and matches, while 040755 becomes 0755 and the folder
  // stays.
  auto info = env.stat_no_follow(child);
  if (!info.ok() || !info->is_directory() || info->owner != env.effective_user_id() ||
      (info->mode & 07777) != kPrivateDirectoryMode) {
    return;
  }
  // rmdir refuses a folder that holds anything.
  (void)env.remove_directory(child);
}

// Shares the private texts but passes no mode, so the child gets 0777 less the umask: 0755 under
// umask 022, which remove_empty_private_directory will not remove. It takes only an Env, and so
// checks the destination's directory rather than running verify_recovery_destination.
Result<OutputDirectoryBinding, std::string> create_private_subdirectory(platform::Env& env,
                                                                        const RecoveryDestinationIdentity& destination,
                                                                        const std::string& child) {
  HOLVEN_TRY(verify_destination_directory(env, destination));
  HOLVEN_TRY(create_child(env, destination.canonical_path, child, kPrivate));
  HOLVEN_TRY_ASSIGN(OutputDirectoryBinding binding, resolve_output_directory(env, child));
  HOLVEN_TRY(verify_destination_directory_and_output(env, destination, binding));
  return binding;
}

Result<OutputDirectoryBinding, std::string> create_nested_output_directory(
    const DestinationAccess& access, const RecoveryDestinationIdentity& destination,
    const OutputDirectoryBinding& parent, const std::string& child, const std::optional<SourceMediaBinding>& source) {
  platform::Env& env = *access.env;
  // Run before the mkdir, after it, and after the child is bound. The parent's binding is part of
  // it, since the child is created by path and would otherwise land in whatever folder now bears
  // the parent's name.
  auto check_all = [&]() -> Result<void, std::string> {
    HOLVEN_TRY(verify_recovery_destination(access, destination, source));
    HOLVEN_TRY(verify_output_directory(env, parent));
    return verify_destination_directory(env, destination);
  };
  HOLVEN_TRY(check_all());
  HOLVEN_TRY(create_child(env, parent.canonical_path, child, kNested));
  HOLVEN_TRY(check_all());
  HOLVEN_TRY_ASSIGN(OutputDirectoryBinding binding, resolve_output_directory(env, child));
  // Resolving shows only that the child's path leads to itself; this ties the resolved folder to
  // the parent it was meant for.
  if (!same_path(platform::parent_directory(binding.canonical_path), parent.canonical_path)) {
    return Err(std::string(kNested.moved));
  }
  HOLVEN_TRY(check_all());
  HOLVEN_TRY(verify_output_directory(env, binding));
  return binding;
}

// The output's check sits between two looks at the destination, so a destination directory
// replaced while the output was being checked still fails the call.
Result<void, std::string> verify_destination_and_output(const DestinationAccess& access,
                                                        const RecoveryDestinationIdentity& destination,
                                                        const OutputDirectoryBinding& output,
                                                        const std::optional<SourceMediaBinding>& source) {
  HOLVEN_TRY(verify_recovery_destination(access, destination, source));
  HOLVEN_TRY(verify_output_directory(*access.env, output));
  return verify_destination_directory(*access.env, destination);
}

// The same bracket as above for callers without a DestinationAccess: the directory check stands at
// both ends.
Result<void, std::string> verify_destination_directory_and_output(platform::Env& env,
                                                                  const RecoveryDestinationIdentity& destination,
                                                                  const OutputDirectoryBinding& output) {
  HOLVEN_TRY(verify_destination_directory(env, destination));
  HOLVEN_TRY(verify_output_directory(env, output));
  return verify_destination_directory(env, destination);
}

Result<void, std::string> verify_destination_and_outputs(const DestinationAccess& access,
                                                         const RecoveryDestinationIdentity& destination,
                                                         const OutputDirectoryBinding& outer,
                                                         const OutputDirectoryBinding& inner,
                                                         const std::optional<SourceMediaBinding>& source) {
  HOLVEN_TRY(verify_recovery_destination(access, destination, source));
  HOLVEN_TRY(verify_output_directory(*access.env, outer));
  HOLVEN_TRY(verify_output_directory(*access.env, inner));
  // The outer folder is looked at again because the inner one is reached through it: a change to
  // the outer during the inner's check would otherwise go unnoticed.
  HOLVEN_TRY(verify_output_directory(*access.env, outer));
  return verify_destination_directory(*access.env, destination);
}

// Opens with the volume check and closes with the directory check, needing only an Env.
Result<void, std::string> verify_destination_volume_and_output(platform::Env& env,
                                                               const RecoveryDestinationIdentity& destination,
                                                               const OutputDirectoryBinding& output) {
  HOLVEN_TRY(verify_destination_volume(env, destination));
  HOLVEN_TRY(verify_output_directory(env, output));
  return verify_destination_directory(env, destination);
}

// Nested from the outside in and back out: volume, outer, inner, outer, destination directory.
// Keep that order when adding a check, so that each container is seen again after what it holds.
Result<void, std::string> verify_destination_volume_and_outputs(platform::Env& env,
                                                                const RecoveryDestinationIdentity& destination,
                                                                const OutputDirectoryBinding& outer,
                                                                const OutputDirectoryBinding& inner) {
  HOLVEN_TRY(verify_destination_volume(env, destination));
  HOLVEN_TRY(verify_output_directory(env, outer));
  HOLVEN_TRY(verify_output_directory(env, inner));
  HOLVEN_TRY(verify_output_directory(env, outer));
  return verify_destination_directory(env, destination);
}

// One pass from workspace to control folder, without the closing look at the workspace that the
// functions above make.
Result<void, std::string> verify_destination_directory_then_output(platform::Env& env,
                                                                   const RecoveryDestinationIdentity& workspace,
                                                                   const OutputDirectoryBinding& control_folder) {
  HOLVEN_TRY(verify_destination_directory(env, workspace));
  return verify_output_directory(env, control_folder);
}

}  // namespace holven::storage
