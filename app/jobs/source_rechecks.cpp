/*
 * Compares what a scan job recorded about its source and output with what the storage layer
 * reports now, and refuses at the first difference. The media and volume checks share one
 * comparison and differ in their messages; check_scanned_source runs both on the volume its folder
 * resolves to. For a deep job, verify_deep_scan_output captures the output folder again, and
 * resolve_carved_file takes such an identity to place a carved path inside that folder. The two
 * bound_source functions just unpack stored pairs and touch no storage.
 */
#include "app/jobs/source_rechecks.h"

#include "app/storage/directory_identity.h"
#include "app/storage/source_resolution.h"
#include "app/storage/storage_error.h"

namespace holven::jobs {
namespace {

// Folds A to Z and nothing else, whatever the locale: "4A3F" equals "4a3f", while bytes outside
// ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The identity first, then the capacity, then both compared byte for byte.
Result<void, std::string> compare_bound_identity(std::string_view bound, std::uint64_t bound_capacity,
                                                 const std::optional<std::string>& current,
                                                 std::optional<std::uint64_t> current_capacity,
                                                 std::string_view identity_unverified,
                                                 std::string_view capacity_unverified, std::string_view changed) {
  // A value that cannot be read now is reported as unverified, not as changed, so the person is
  // told to refresh rather than to look for another drive. Both tests must also come before the
  // dereferences below.
  if (!current) return Err(std::string(identity_unverified));
  if (!current_capacity) return Err(std::string(capacity_unverified));
  // No case folding here, unlike the output check further down: a bound "AB12" against a current
  // "ab12" counts as a change.
  if (*current != bound || *current_capacity != bound_capacity) return Err(std::string(changed));
  return {};
}

}  // namespace

Result<void, std::string> check_media_identity_match(std::string_view bound_identity, std::uint64_t bound_capacity,
                                                     const std::optional<std::string>& current_identity,
                                                     std::optional<std::uint64_t> current_capacity) {
  return compare_bound_identity(
      bound_identity, bound_capacity, current_identity, current_capacity,
      "The scanned source is unavailable because its physical-media identity could not be verified. Refresh the "
      "source list and try again",
      "The scanned source is unavailable because its physical-media capacity could not be verified. Refresh the "
      "source list and try again",
      "The source changed identity or contains replacement media since this scan. Reconnect the original source or "
      "start a new scan");
}

Result<void, std::string> check_volume_identity_match(std::string_view bound_uuid, std::uint64_t bound_capacity,
                                                      const std::optional<std::string>& current_uuid,
                                                      std::optional<std::uint64_t> current_capacity) {
  return compare_bound_identity(
      bound_uuid, bound_capacity, current_uuid, current_capacity,
      "The scanned source is unavailable because its logical-volume identity could not be verified. Refresh the "
      "source list and try again",
      "The scanned source is unavailable because its logical-volume capacity could not be verified. Refresh the "
      "source list and try again",
      "The source changed identity or the selected logical volume was replaced since this scan. Reconnect the "
      "original volume or start a new scan");
}

Result<void, std::string> check_scanned_source(const storage::StorageAccess& access, const ScannedSourceCheck& check) {
  // The path is resolved to its volume again, so what gets compared is whatever lies under it now,
  // for example another drive mounted at the same place.
  auto folder = storage::resolve_folder_volume(access, check.source_path);
  if (!folder.ok()) return Err("The scanned source is unavailable: " + folder.error().text());
  const storage::ListedVolume& volume = folder.value().volume;
  HOLVEN_TRY(check_media_identity_match(check.media_identity, check.media_capacity_bytes, volume.media_identity,
                                        volume.media_capacity_bytes));
  HOLVEN_TRY(check_volume_identity_match(check.volume_uuid, check.volume_capacity_bytes, volume.volume_uuid,
                                         volume.page.capacity_bytes));
  // Health is looked at after both identities, so a replaced medium is reported as replaced even
  // when it is failing too.
  if (volume.page.failing_media) return Err(std::string(kSourceFailingMedia));
  return {};
}

Result<RecoveryDestinationIdentity, std::string> verify_deep_scan_output(const storage::DestinationAccess& access,
                                                                         const catalog::ScanJob& job) {
  if (!job.working_output_path) {
    return Err(std::string(
        "This deep scan has no durable output binding. Start a new scan before reading recovered files"));
  }
  // The comparison below dereferences all five fields, so a row with any of them missing has to
  // stop here. A row with no output path at all got its own message above.
  if (!job.output_directory_identity || !job.output_media_identity || !job.output_media_capacity_bytes ||
      !job.output_volume_uuid || !job.output_volume_capacity_bytes) {
    return Err(std::string(
        "This deep scan has an incomplete output binding. Start a new scan before reading recovered files"));
  }
  // A folder that cannot be captured returns the capture's own text; the mismatch message is kept
  // for one that was captured and differs.
  HOLVEN_TRY_ASSIGN(RecoveryDestinationIdentity captured,
                    storage::capture_destination_identity(access, *job.working_output_path));
  // The folder is the one bound when it is the same folder (its index) of
  // the same volume (its UUID), whatever device number that volume has now:
  // a replug, or any FUSE mount (every ntfs-3g mount), numbers it anew.
  bool same = (captured.canonical_path == *job.working_output_path ||
               storage::same_path(captured.canonical_path, *job.working_output_path)) &&
              same_file_index(text_form(captured.directory), *job.output_directory_identity) &&
              equal_ignoring_ascii_case(captured.media_identity, *job.output_media_identity) &&
              captured.media_capacity_bytes == *job.output_media_capacity_bytes &&
              equal_ignoring_ascii_case(captured.volume_uuid, *job.output_volume_uuid) &&
              captured.volume_capacity_bytes == *job.output_volume_capacity_bytes;
  if (!same) return Err(std::string(kOutputNoLongerMatches));
  return captured;
}

// Media identity and capacity are useful only as a pair, so half a pair is refused. The two
// messages tell a scan that recorded no identity from one that recorded it without its capacity.
Result<std::pair<std::string, std::uint64_t>, std::string> bound_source_media_identity(const catalog::ScanJob& job) {
  if (!job.source_media_identity) {
    return Err(std::string(
        "The scanned source is unavailable because this scan has no durable source identity. Start a new scan "
        "before copying files"));
  }
  if (!job.source_media_capacity_bytes) {
    return Err(std::string(
        "The scanned source is unavailable because this scan has an incomplete source identity. Start a new scan "
        "before copying files"));
  }
  return std::pair{*job.source_media_identity, *job.source_media_capacity_bytes};
}

Result<std::pair<std::string, std::uint64_t>, std::string> bound_source_volume_identity(const catalog::ScanJob& job) {
  if (!job.source_volume_uuid) {
    return Err(std::string(
        "The scanned source is unavailable because this scan has no durable logical-volume identity. Start a new "
        "scan before reading files"));
  }
  if (!job.source_volume_capacity_bytes) {
    return Err(std::string(
        "The scanned source is unavailable because this scan has an incomplete logical-volume identity. Start a "
        "new scan before reading files"));
  }
  return std::pair{*job.source_volume_uuid, *job.source_volume_capacity_bytes};
}

// Compares text and does not resolve "..", so callers pass canonical paths. With root "/out",
// "/out/f" is inside; "/outer/f" is not, since the byte after the prefix is "e"; "/out//" is not,
// since nothing but slashes follows.
bool path_strictly_inside(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // The length test also keeps the index path[root.size()] below within the path.
  if (path.size() <= root.size() || path.substr(0, root.size()) != root) return false;
  // The root "/" is its own separator: in "/a" the byte after the prefix is "a", which the general
  // test below would refuse.
  if (root == "/") return path.size() > 1;
  return path[root.size()] == '/' && path.find_first_not_of('/', root.size()) != std::string_view::npos;
}

// The output directory is checked before the carved path is looked up and again after it is
// resolved, so a folder replaced in between does not pass on the strength of the first check.
Result<std::string, std::string> resolve_carved_file(platform::Env& env, const RecoveryDestinationIdentity& output,
                                                     const std::string& carved_path) {
  HOLVEN_TRY_ASSIGN(DirectoryIdentity directory, storage::read_directory_identity(env, output.canonical_path));
  if (directory != output.directory) return Err(std::string(storage::kDestinationDirectoryChanged));
  // Links are not followed, so a carved path that is itself a link is refused as not regular, even
  // when it points to a file within the output.
  auto info = env.stat_no_follow(carved_path);
  if (!info.ok()) return Err("The recovered file is unavailable: " + platform::os_error_text(info.error()));
  if (!info.value().is_regular()) return Err(std::string(kCarvedFileNotRegular));
  auto canonical = env.canonical_path(carved_path);
  if (!canonical.ok()) {
    return Err("The recovered file could not be resolved: " + platform::os_error_text(canonical.error()));
  }
  // A link higher up in the path passes the check above, but the canonical path has it resolved,
  // so a file reached through a linked folder is judged by where it really lies.
  if (!path_strictly_inside(output.canonical_path, canonical.value())) return Err(std::string(kCarvedFileOutside));
  HOLVEN_TRY(storage::verify_destination_directory(env, output));
  return std::move(canonical).value();
}

}  // namespace holven::jobs
