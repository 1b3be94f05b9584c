/*
 * Builds the identity of an analysis source, either a disk-image file or a device, and later
 * decides whether the source is still the recorded one. Both kinds go through the same sampled
 * digest; an image adds its path and modification time, a device its kind, ids and media identity.
 * Verification chooses the kind by whether the recorded fingerprint has a volume_id, takes a fresh
 * fingerprint from the live source and compares the two. No state is kept between calls, and
 * failures come back as text for the user.
 */
#include "app/analysis/record/fingerprint.h"

#include <algorithm>
#include <vector>

#include "app/storage/source_facts.h"
#include "app/storage/storage_error.h"
#include "platform/read_only_mark.h"
#include "platform/sha256.h"

namespace holven::analysis {
namespace {

using platform::os_error_text;

constexpr std::string_view kSourceChanged = "The disk image changed while its identity was being checked";
constexpr std::string_view kNoLongerMatches =
    "The source no longer matches the completed filesystem analysis; reconnect or reselect it and run analysis again";

// Writes the lowest byte first whatever the host's byte order, because digests are stored and
// compared in a later run. For example, 258 (0x0102) is fed as 02 01 and six zero bytes.
void feed_u64(platform::Sha256& hash, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hash.update(bytes, sizeof bytes);
}

// Exactly `len` bytes at `offset`; the end of the source before that is an error.
Result<void, platform::IoError> read_exactly(platform::Env& env, const platform::Fd& source, std::uint8_t* buffer,
                                             std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    HOLVEN_TRY_ASSIGN(std::size_t got, env.read_at(source, buffer + done, len - done, offset + done));
    // A read may return less than asked, and the loop then continues from where it stopped. Zero
    // bytes means the source has ended, and without this test the loop would never finish.
    if (got == 0) return Err(platform::IoError::of(platform::IoErrorKind::UnexpectedEof, "unexpected end of file"));
    done += got;
  }
  return {};
}

// An inode number is unique only within its device, so both have to agree.
bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

// Hashes the label, a zero byte, the size, the head and, for a larger source, the tail offset and
// the tail. This layout is fixed by the stored digests: changing a part or the order makes earlier
// analyses fail to match. The size must be the real one, because a value that is too large ends in
// an unexpected end of file.
Result<std::string, std::string> compute_source_sample_sha256(platform::Env& env, const platform::Fd& source,
                                                              std::uint64_t size) {
  std::vector<std::uint8_t> sample(static_cast<std::size_t>(std::min<std::uint64_t>(size, kSampleBytes)));
  if (auto head = read_exactly(env, source, sample.data(), sample.size(), 0); !head.ok()) {
    return Err("Could not read the beginning of the disk image: " + os_error_text(head.error()));
  }
  platform::Sha256 hash;
  hash.update(kSampleLabel);
  const std::uint8_t zero = 0;
  hash.update(&zero, 1);
  feed_u64(hash, size);
  hash.update(sample.data(), sample.size());
  // At exactly kSampleBytes the head already covers the whole source. With 10 bytes more, the tail
  // starts at offset 10 and overlaps the head, which is harmless to the digest.
  if (size > kSampleBytes) {
    const std::uint64_t tail_offset = size - kSampleBytes;
    // Reuses the head's buffer, which has its full length in this branch. The head must already be
    // hashed, since this read overwrites it.
    if (auto tail = read_exactly(env, source, sample.data(), kSampleBytes, tail_offset); !tail.ok()) {
      return Err("Could not read the end of the disk image: " + os_error_text(tail.error()));
    }
    feed_u64(hash, tail_offset);
    hash.update(sample.data(), kSampleBytes);
  }
  return hash.finish_hex();
}

// Inspects the path, opens it, samples it and inspects it again, so that the returned facts
// describe one file that held still throughout. The device fields stay unset, and the missing
// volume_id marks the result as an image.
Result<AnalysisSourceFingerprint, std::string> fingerprint_disk_image(platform::Env& env, const std::string& path) {
  if (path.empty() || path.front() != '/') return Err(std::string("The disk image path must be absolute"));
  auto canonical = env.canonical_path(path);
  if (!canonical.ok()) return Err("Could not resolve the disk image: " + os_error_text(canonical.error()));
  // The path is already resolved, so a link found here was put in place afterwards, and the
  // regular-file test refuses it.
  auto info = env.stat_no_follow(*canonical);
  if (!info.ok()) return Err("Could not inspect the disk image: " + os_error_text(info.error()));
  if (!info->is_regular()) return Err(std::string("The filesystem source must be a regular disk-image file"));

  // The mark is read from the open file (on ntfs-3g it is an attribute of
  // the file, not of its mode), so the open comes before the mark test. The
  // open never follows a link and never blocks on a FIFO swapped in.
  auto file = env.open(*canonical, platform::OpenOptions::inspect());
  if (!file.ok()) return Err("Could not open the disk image read-only: " + os_error_text(file.error()));
  auto held = env.stat(*file);
  if (!held.ok()) return Err("Could not reinspect the disk image: " + os_error_text(held.error()));
  // The path may lead to another file between the inspection and the open; from here on the open
  // handle is what counts.
  if (!held->is_regular() || !same_file(*held, *info)) return Err(std::string(kSourceChanged));
  auto marked = platform::has_read_only_mark(env, *file, *held);
  if (!marked.ok()) return Err("Could not inspect the disk image: " + os_error_text(marked.error()));
  if (!*marked) return Err(std::string("Make the disk image read-only before filesystem analysis or recovery"));
  if (info->size == 0) return Err(std::string("The disk image is empty"));
  // The record keeps this time as decimal digits, which have no place for a sign.
  if (info->modified_ns < 0) return Err(std::string("The disk-image modification time predates the Unix epoch"));

  HOLVEN_TRY_ASSIGN(std::string digest, compute_source_sample_sha256(env, *file, info->size));

  // Looks again after the sample was read. The comparison is with the first inspection, before the
  // open, so a change of size or time at a moment between the two is covered as well. A mark that
  // can no longer be read counts as a change.
  auto again = env.stat(*file);
  if (!again.ok()) return Err("Could not reinspect the disk image: " + os_error_text(again.error()));
  auto still_marked = platform::has_read_only_mark(env, *file, *again);
  if (!again->is_regular() || !still_marked.ok() || !*still_marked || again->size != info->size ||
      again->modified_ns != info->modified_ns || !same_file(*again, *info)) {
    return Err(std::string(kSourceChanged));
  }

  AnalysisSourceFingerprint fingerprint;
  fingerprint.canonical_path = std::move(canonical).value();
  fingerprint.size = info->size;
  fingerprint.modified_unix_nanos = static_cast<UnixNanos>(info->modified_ns);
  fingerprint.sample_sha256 = std::move(digest);
  return fingerprint;
}

// A null volume means that the source is a whole disk, and the disk is dereferenced only in that
// case, so the source must hold one of the two. Access is checked before the open, to report its
// own reason first.
Result<AnalysisSourceFingerprint, std::string> fingerprint_physical_device(const storage::StorageAccess& access,
                                                                           const storage::ResolvedSource& source) {
  const storage::ListedVolume* volume = source.volume();
  const storage::ListedDisk* disk = source.disk();
  auto readable = volume != nullptr ? storage::check_volume_raw_read_access(access, *volume)
                                    : storage::check_device_raw_read_access(access, *disk);
  if (!readable.ok()) return Err(readable.error().text());

  const acquisition::AcquisitionSourceFacts facts = acquisition::source_facts_of(source);
  // An unknown size and a size of zero are separate failures; the sample needs a real size to
  // place its tail.
  if (!facts.capacity_bytes) {
    return Err(std::string("The physical disk size is unavailable, so its identity cannot be checked safely"));
  }
  if (*facts.capacity_bytes == 0) return Err(std::string("The physical disk reported an invalid zero-byte size"));

  auto device = access.env->open(facts.device_path, platform::OpenOptions::inspect());
  if (!device.ok()) {
    if (device.error().kind == platform::IoErrorKind::PermissionDenied) {
      return Err("Windows denied read-only access to the physical disk. Retry recovery and approve the UAC prompt (" +
                 os_error_text(device.error()) + ")");
    }
    return Err("Could not open the physical disk read-only: " + os_error_text(device.error()));
  }
  HOLVEN_TRY_ASSIGN(std::string digest, compute_source_sample_sha256(*access.env, *device, *facts.capacity_bytes));
  if (!facts.media_identity) {
    return Err(std::string(
        "The physical disk did not report a stable media identity; reconnect it and refresh the device list"));
  }

  // The modification time is left alone, as a device has none; validate_durable_analysis expects
  // zero there.
  AnalysisSourceFingerprint fingerprint;
  fingerprint.canonical_path = facts.device_path;
  fingerprint.size = *facts.capacity_bytes;
  fingerprint.sample_sha256 = std::move(digest);
  fingerprint.source_kind = volume != nullptr ? AnalysisSourceKind::LogicalVolume : AnalysisSourceKind::PhysicalDevice;
  fingerprint.volume_id = source.id();
  fingerprint.backing_device_id = volume != nullptr ? volume->backing_device_id : disk->backing_device_id;
  fingerprint.media_identity = facts.media_identity;
  return fingerprint;
}

// The recorded side chooses the rule, so the arguments are not interchangeable. For a device, the
// path and the ids are not compared, only that a volume_id exists, so the same medium still
// matches under another device path. For an image, the path and the modification time must agree
// too.
bool analysis_fingerprints_match(const AnalysisSourceFingerprint& recorded, const AnalysisSourceFingerprint& fresh) {
  // Two absent identities compare equal, which is the normal case for images.
  const bool same_media = recorded.media_identity == fresh.media_identity;
  if (recorded.volume_id) {
    return fresh.volume_id.has_value() && recorded.source_kind == fresh.source_kind && recorded.size == fresh.size &&
           recorded.sample_sha256 == fresh.sample_sha256 && same_media;
  }
  return recorded.size == fresh.size && recorded.modified_unix_nanos == fresh.modified_unix_nanos &&
         platform::path_components(recorded.canonical_path) == platform::path_components(fresh.canonical_path) &&
         recorded.sample_sha256 == fresh.sample_sha256 && recorded.source_kind == fresh.source_kind &&
         !fresh.volume_id && recorded.backing_device_id == fresh.backing_device_id && same_media;
}

// Searches by kind, media identity and size, not by the recorded path or volume_id. Both optionals
// are tested first because they are dereferenced in the call.
Result<storage::ResolvedSource, std::string> saved_device_identity(const storage::StorageAccess& access,
                                                                   const AnalysisSourceFingerprint& recorded) {
  if (!recorded.source_kind) return Err(std::string("The saved physical-device source kind is incomplete"));
  if (!recorded.media_identity) return Err(std::string("The saved physical-media identity is incomplete"));
  return storage::resolve_analysis_source(access, *recorded.source_kind, *recorded.media_identity, recorded.size);
}

// Success means that a fingerprint taken now matches the recorded one. A source that cannot be
// found or read returns its own error, and the general mismatch text is kept for one that was read
// but differs.
Result<void, std::string> verify_analysis_source_unchanged(const storage::StorageAccess& access,
                                                           const AnalysisSourceFingerprint& recorded) {
  AnalysisSourceFingerprint fresh;
  if (!recorded.volume_id) {
    HOLVEN_TRY_ASSIGN(fresh, fingerprint_disk_image(*access.env, recorded.canonical_path));
  } else {
    HOLVEN_TRY_ASSIGN(storage::ResolvedSource found, saved_device_identity(access, recorded));
    HOLVEN_TRY_ASSIGN(fresh, fingerprint_physical_device(access, found));
  }
  if (!analysis_fingerprints_match(recorded, fresh)) return Err(std::string(kNoLongerMatches));
  return {};
}

}  // namespace holven::analysis
