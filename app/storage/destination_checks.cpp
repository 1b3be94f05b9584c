#include "app/storage/destination_checks.h"

#include <algorithm>

#include "app/storage/mountinfo.h"
#include "app/storage/source_resolution.h"
#include "app/storage/source_volumes.h"
#include "src/json/utf8.h"

namespace holven::storage {
namespace {

using platform::IoError;

std::string with_cause(std::string_view text, const IoError& error) {
  return std::string(text) + platform::os_error_text(error);
}

Result<std::string, std::string> canonicalise(platform::Env& env, const std::string& path, std::string_view prefix) {
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) return Err(with_cause(prefix, canonical.error()));
  return std::move(canonical).value();
}

constexpr std::string_view kCouldNotVerifyPrefix = "The recovery destination could not be verified: ";

// What is said when one of three volume facts is missing. A volume without
// a file-system UUID has no identity to keep, wherever its facts come from:
// volume_without_uuid says so for both.
struct VolumeFactTexts {
  std::string_view media_identity;
  std::string_view media_capacity;
  std::string_view volume_capacity;
};
constexpr VolumeFactTexts kCapturedFactTexts{
    "The recovery destination's physical-media identity could not be verified",
    "The recovery destination's physical-media capacity could not be verified",
    "The recovery destination's logical-volume capacity could not be verified",
};
constexpr VolumeFactTexts kPreselectedFactTexts{
    "The preselected recovery destination has no physical-media identity",
    "The preselected recovery destination has no physical-media capacity",
    "The preselected recovery destination has no logical-volume capacity",
};

// A media capacity of 0 is a disk of unknown size; a volume must have one.
Result<RecoveryDestinationIdentity, std::string> bind_volume_facts(std::string canonical, DirectoryIdentity directory,
                                                                   const HoldingVolumeFacts& facts,
                                                                   const VolumeFactTexts& texts, SpaceHolder holder) {
  if (!facts.media_identity) return Err(std::string(texts.media_identity));
  if (!facts.media_capacity_bytes) return Err(std::string(texts.media_capacity));
  if (!facts.volume_uuid) return Err(std::string(volume_without_uuid(holder)));
  if (!facts.capacity_bytes || *facts.capacity_bytes == 0) return Err(std::string(texts.volume_capacity));
  return RecoveryDestinationIdentity{std::move(canonical),        directory,          *facts.media_identity,
                                     *facts.media_capacity_bytes, *facts.volume_uuid, *facts.capacity_bytes};
}

// Why a folder lies on no listed volume, said from the mount that holds it
// (the deepest; of two at one path the later, which is on top): a file
// system kept on no local disk, a part of a volume mounted on its own (a
// bind mount, a btrfs subvolume), or a device the storage list does not
// show as a volume of one disk. The lookup's own text where the mount table
// cannot be read.
std::string unlisted_folder_reason(const StorageAccess& storage, const std::string& canonical,
                                   const std::string& lookup_text) {
  auto table = read_small_file(*storage.env, storage.mountinfo_path);
  if (!table.ok()) return lookup_text;
  std::vector<MountEntry> mounts = parse_mountinfo(table.value());
  const MountEntry* holding = nullptr;
  for (const MountEntry& m : mounts) {
    if (!mount_path_holds(m.mount_point, canonical)) continue;
    if (holding == nullptr || m.mount_point.size() >= holding->mount_point.size()) holding = &m;
  }
  if (holding == nullptr) return lookup_text;
  const std::string at = json::to_valid_utf8(holding->mount_point);
  const std::string source = json::to_valid_utf8(holding->source);
  const std::string type = json::to_valid_utf8(holding->fs_type);
  if (!holding->source.starts_with("/dev/")) {
    return "the folder is on a " + type + " file system mounted at " + at + ", which is kept on no local disk";
  }
  if (holding->root != "/") {
    return "the folder is on a part (" + json::to_valid_utf8(holding->root) + ") of the " + type + " volume " + source +
           " mounted on its own at " + at + "; choose a folder on a volume that is mounted whole";
  }
  return "the folder is on " + source + " (" + type + ", mounted at " + at +
         "), which the storage list does not show as a volume of one local disk";
}

}  // namespace

HoldingVolumeFacts holding_volume_facts(const ListedVolume& volume) {
  return HoldingVolumeFacts{volume.backing_device_id, volume.media_identity, volume.media_capacity_bytes,
                            volume.volume_uuid, volume.page.capacity_bytes};
}

DestinationAccess destination_access(const StorageAccess& storage) {
  return DestinationAccess{storage.env, [storage](const std::string& canonical)
                                            -> Result<HoldingVolumeFacts, StorageError> {
                             auto found = find_folder_volume(storage, canonical);
                             if (!found.ok() && found.error().kind == StorageErrorKind::UnsupportedVolume) {
                               return Err(StorageError{
                                   unlisted_folder_reason(storage, canonical, found.error().message),
                                   StorageErrorKind::UnsupportedVolume});
                             }
                             if (!found.ok()) return Err(std::move(found).error());
                             return holding_volume_facts(found.value().volume);
                           }};
}

bool same_path(std::string_view a, std::string_view b) {
  return platform::path_components(a) == platform::path_components(b) && (a.starts_with('/') == b.starts_with('/'));
}

namespace {

// The directory itself, held without access rights, and its identity.
struct HeldDirectory {
  platform::Fd fd;
  DirectoryIdentity identity;
};

Result<HeldDirectory, std::string> hold_directory(platform::Env& env, const std::string& path) {
  // A NUL would cut the name short at the system call and check another path.
  if (path.find('\0') != std::string::npos) return Err(std::string("The recovery destination directory path is invalid"));
  auto info = env.stat_no_follow(path);
  if (!info.ok()) return Err(with_cause("The recovery destination directory could not be verified: ", info.error()));
  if (!info.value().is_directory()) return Err(std::string(kNotARealDirectory));

  platform::OpenOptions options;
  options.path_only = true;  // no access rights, never follows a final link
  auto fd = env.open(path, options);
  if (!fd.ok()) {
    return Err(with_cause("The recovery destination directory identity could not be opened: ", fd.error()));
  }
  auto held = env.stat(fd.value());
  if (!held.ok()) {
    return Err(with_cause("The recovery destination directory identity could not be verified: ", held.error()));
  }
  // The name may have been swapped for a link between lstat and open.
  if (!held.value().is_directory()) return Err(std::string(kNotARealDirectory));
  platform::FileIdentity id = held.value().identity();
  return HeldDirectory{std::move(fd).value(), DirectoryIdentity{id.device, id.file_index}};
}

// check_drive_keeps_data on the held folder `folder` at `canonical`.
Result<void, std::string> check_held_drive_keeps_data(platform::Env& env, const platform::Fd& folder,
                                                      const std::string& canonical, SpaceHolder holder) {
  // Only a FUSE daemon decides on its own what a flush does.
  auto type = env.filesystem_type(folder);
  if (!type.ok() || type.value() != platform::kFuseFilesystemMagic) return {};
  auto table = read_mountinfo(env);
  if (!table.ok()) return {};
  const MountEntry* holding = nullptr;
  if (auto placed = env.mount_placement(folder); placed.ok()) {
    for (const MountEntry& m : table.value()) {
      if (m.mount_id == placed.value().mount_id) holding = &m;
    }
  } else {
    // No mount id from this kernel: the deepest mount over the path (of
    // two at one path the later, which is on top).
    for (const MountEntry& m : table.value()) {
      if (!mount_path_holds(m.mount_point, canonical)) continue;
      if (holding == nullptr || m.mount_point.size() >= holding->mount_point.size()) holding = &m;
    }
  }
  if (holding == nullptr) return {};
  if (auto driver = undurable_mount_driver(*holding)) return Err(undurable_drive_refusal(holder, *driver));
  return {};
}

}  // namespace

Result<DirectoryIdentity, std::string> read_directory_identity(platform::Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(HeldDirectory held, hold_directory(env, path));
  return held.identity;
}

Result<void, std::string> require_absolute_folder(std::string_view path, SpaceHolder holder) {
  if (path.starts_with('/')) return {};
  return Err(std::string(holder == SpaceHolder::kImageWorkspace ? kWorkspaceNotAbsolute : kDestinationNotAbsolute));
}

std::string_view volume_without_uuid(SpaceHolder holder) {
  return holder == SpaceHolder::kImageWorkspace ? kWorkspaceWithoutUuid : kDestinationWithoutUuid;
}

std::optional<UndurableDriver> undurable_mount_driver(const MountEntry& mount) {
  for (const UndurableDriver& driver : kUndurableDrivers) {
    const std::string subtype = "." + std::string(driver.name);
    bool typed = mount.fs_type == "fuse" + subtype || mount.fs_type == "fuseblk" + subtype;
    bool named = (mount.fs_type == "fuse" || mount.fs_type == "fuseblk") && mount.source == driver.name;
    if (typed || named) return driver;
  }
  return std::nullopt;
}

std::string undurable_drive_refusal(SpaceHolder holder, const UndurableDriver& driver) {
  std::string_view holder_name =
      holder == SpaceHolder::kImageWorkspace ? "The image workspace" : "The recovery destination";
  return std::string(holder_name) + "'s drive is mounted through " + std::string(driver.name) +
         ", which does not write its data to the disk when asked, so nothing saved there would survive the drive "
         "being pulled or a power cut. Mount it with the kernel's " + std::string(driver.kernel_driver) +
         " driver, or choose another drive";
}

Result<void, std::string> check_drive_keeps_data(platform::Env& env, const std::string& canonical,
                                                 SpaceHolder holder) {
  platform::OpenOptions options;
  options.path_only = true;
  auto folder = env.open(canonical, options);
  if (!folder.ok()) return {};
  return check_held_drive_keeps_data(env, folder.value(), canonical, holder);
}

Result<RecoveryDestinationIdentity, std::string> capture_destination_identity(const DestinationAccess& access,
                                                                              const std::string& path,
                                                                              SpaceHolder holder) {
  HOLVEN_TRY(require_absolute_folder(path, holder));
  HOLVEN_TRY_ASSIGN(std::string canonical, canonicalise(*access.env, path, kCouldNotVerifyPrefix));
  HOLVEN_TRY_ASSIGN(HeldDirectory held, hold_directory(*access.env, canonical));
  HOLVEN_TRY(check_held_drive_keeps_data(*access.env, held.fd, canonical, holder));
  const DirectoryIdentity directory = held.identity;
  held.fd.reset();
  auto volume = access.find_volume(canonical);
  if (!volume.ok()) {
    return Err("The recovery destination's local volume identity could not be verified: " + volume.error().message);
  }
  return bind_volume_facts(std::move(canonical), directory, volume.value(), kCapturedFactTexts, holder);
}

Result<void, std::string> verify_recovery_destination(const DestinationAccess& access,
                                                      const RecoveryDestinationIdentity& bound,
                                                      const std::optional<SourceMediaBinding>& source) {
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity fresh, capture_destination_identity(access, bound.canonical_path));
  bool same = fresh.media_capacity_bytes == bound.media_capacity_bytes &&
              fresh.volume_capacity_bytes == bound.volume_capacity_bytes &&
              same_path(fresh.canonical_path, bound.canonical_path) && fresh.directory == bound.directory &&
              fresh.media_identity == bound.media_identity && fresh.volume_uuid == bound.volume_uuid;
  if (!same) return Err(std::string(kDestinationChanged));
  // Equal identity on a disk of another size is another disk.
  if (source && fresh.media_identity == source->media_identity &&
      fresh.media_capacity_bytes == source->media_capacity_bytes) {
    return Err(std::string(kDestinationOnSourceDrive));
  }
  return {};
}

Result<void, std::string> verify_destination_volume(platform::Env& env, const RecoveryDestinationIdentity& bound) {
  HOLVEN_TRY_ASSIGN(std::string canonical, canonicalise(env, bound.canonical_path, kCouldNotVerifyPrefix));
  if (!same_path(canonical, bound.canonical_path)) return Err(std::string(kDestinationNoLongerMatches));
  HOLVEN_TRY_ASSIGN(DirectoryIdentity directory, read_directory_identity(env, canonical));
  if (directory != bound.directory) return Err(std::string(kDestinationNoLongerMatches));
  auto space = env.free_space(canonical);
  if (!space.ok()) return Err(std::string("The recovery destination's logical-volume size could not be verified"));
  if (space.value().total_bytes != bound.volume_capacity_bytes) return Err(std::string(kDestinationOtherVolume));
  return {};
}

Result<void, std::string> verify_destination_directory(platform::Env& env, const RecoveryDestinationIdentity& bound) {
  HOLVEN_TRY_ASSIGN(DirectoryIdentity directory, read_directory_identity(env, bound.canonical_path));
  if (directory != bound.directory) return Err(std::string(kDestinationDirectoryChanged));
  return {};
}

Result<std::uint64_t, std::string> ensure_destination_free_space(platform::Env& env, const std::string& path,
                                                                 std::uint64_t required, SpaceHolder holder) {
  auto space = env.free_space(path);
  if (!space.ok()) return Err(std::string(kFreeSpaceUnverified));
  if (required > kMaxRequiredDestinationBytes) return Err(std::string(kRecoveryFileSizeInvalid));
  std::uint64_t free = space.value().free_bytes;
  if (free < required + kDestinationSafetyReserve) {
    std::string_view name =
        holder == SpaceHolder::kImageWorkspace ? "The image workspace" : "The recovery destination";
    return Err(std::string(name) + " is low on space (" + std::to_string(free) + " bytes available; " +
               std::to_string(required) + " bytes plus a " + std::to_string(kDestinationSafetyReserve) +
               " byte safety reserve required)");
  }
  return free;
}

namespace {

// Writes `bytes` after `so_far` (what `file` holds) in one write, then
// reads the whole file back through the same descriptor: whether it holds
// `so_far` followed by `bytes` (a failed read counts as not); none where
// the write fails (a full or read-only drive cannot be asked).
std::optional<bool> reads_back(platform::Env& env, const platform::Fd& file, std::string& so_far,
                               const std::string& bytes) {
  if (!env.write_all_at(file, bytes.data(), bytes.size(), so_far.size()).ok()) return std::nullopt;
  so_far += bytes;
  std::string read(so_far.size(), '\0');
  std::size_t got = 0;
  while (got < read.size()) {
    auto n = env.read_at(file, read.data() + got, read.size() - got, got);
    if (!n.ok() || n.value() == 0) return false;
    got += n.value();
  }
  return read == so_far;
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xff);
  return out;
}

}  // namespace

Result<void, std::string> check_engine_output_drive(platform::Env& env, const std::string& canonical) {
  platform::OpenOptions held;
  held.directory = true;
  auto folder = env.open(canonical, held);
  if (!folder.ok()) return {};
  // The kernel's own file systems read back through one page cache; only a
  // FUSE daemon answers reads of a file it is still writing on its own.
  auto type = env.filesystem_type(folder.value());
  if (!type.ok() || type.value() != platform::kFuseFilesystemMagic) return {};
  const std::string scratch = ".holven-readback-" + std::to_string(env.process_id()) + ".holven-partial";
  auto file = env.open_at(folder.value(), scratch, platform::OpenOptions::new_private_file());
  if (!file.ok()) return {};
  // A small file, then one past a few clusters, each read back whole through
  // the descriptor that wrote it, as the engine checks a file it carves:
  // fusefat gives other bytes back for both.
  std::string so_far;
  std::optional<bool> same = reads_back(env, file.value(), so_far, pattern(1'000, 1));
  if (same.value_or(false)) same = reads_back(env, file.value(), so_far, pattern(69'000, 2));
  file.value().reset();
  (void)env.remove_file_at(folder.value(), scratch);
  if (same.has_value() && !*same) return Err(std::string(kEngineOutputUnreliable));
  return {};
}

Result<std::optional<RecoveryDestinationIdentity>, std::string> verify_preselected_destination(
    platform::Env& env, PoisonableMutex<SourceCache>& cache, const std::string& path) {
  using Found = std::optional<RecoveryDestinationIdentity>;
  HOLVEN_TRY(require_absolute_folder(path, SpaceHolder::kRecoveryDestination));
  HOLVEN_TRY_ASSIGN(std::string canonical, canonicalise(env, path, kCouldNotVerifyPrefix));
  std::optional<ListedVolume> match;
  {
    auto locked = cache.lock();
    if (!locked.ok()) return Found();
    for (const auto& [id, source] : locked.value()->entries) {
      const ListedVolume* volume = source.volume();
      if (volume == nullptr || !volume->page.mount_point || volume->platform.mount_path.empty()) continue;
      if (!canonical.starts_with('/') || !mount_path_holds(volume->platform.mount_path, canonical)) continue;
      if (!match || volume->platform.mount_path.size() > match->platform.mount_path.size()) match = *volume;
    }
  }
  if (!match) return Found();
  // Another file system mounted between the volume's root and the folder
  // holds the folder instead.
  auto table = read_mountinfo(env);
  if (!table.ok()) return Found();
  const std::string& root = match->platform.mount_path;
  for (const MountEntry& m : table.value()) {
    if (mount_path_holds(root, m.mount_point) && !same_path(root, m.mount_point) &&
        mount_path_holds(m.mount_point, canonical)) {
      return Found();
    }
  }
  HoldingVolumeFacts facts = holding_volume_facts(*match);
  // A drive that keeps nothing it is given is said as such, before its
  // facts (fusefat reports no capacity on a small volume).
  HOLVEN_TRY(check_drive_keeps_data(env, canonical, SpaceHolder::kRecoveryDestination));
  // The facts are judged before the directory is read.
  constexpr SpaceHolder kHolder = SpaceHolder::kRecoveryDestination;
  HOLVEN_TRY(bind_volume_facts(canonical, DirectoryIdentity{}, facts, kPreselectedFactTexts, kHolder));
  HOLVEN_TRY_ASSIGN(DirectoryIdentity directory, read_directory_identity(env, canonical));
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity bound,
                    bind_volume_facts(std::move(canonical), directory, facts, kPreselectedFactTexts, kHolder));
  return Found(std::move(bound));
}

Result<bool, StorageError> destination_on_source_device(const DestinationAccess& access, const std::string& path,
                                                        std::string_view source_backing_device_id) {
  auto canonical = access.env->canonical_path(path);
  if (!canonical.ok()) {
    return Err(StorageError::general("The recovery destination is unavailable: " + platform::os_error_text(canonical.error())));
  }
  auto volume = access.find_volume(canonical.value());
  if (!volume.ok()) {
    if (volume.error().kind == StorageErrorKind::UnsupportedVolume) return false;
    return Err(std::move(volume).error());
  }
  return volume.value().backing_device_id == source_backing_device_id;
}

Result<bool, StorageError> destination_on_device_source(const DestinationAccess& access, const std::string& path,
                                                        const ListedDisk& device) {
  return destination_on_source_device(access, path, device.backing_device_id);
}

Result<bool, StorageError> destination_on_volume_source(const DestinationAccess& access, const std::string& path,
                                                        const ListedVolume& volume) {
  return destination_on_source_device(access, path, volume.backing_device_id);
}

}  // namespace holven::storage
