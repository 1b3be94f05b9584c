/*
 * Prepares, checks and removes the files that hold an acquisition's image and checkpoint, and
 * derives the digests and identities that tie them to one source and one job. A new workspace is
 * built in a fixed order: source facts and free space are checked, both names must be free, the
 * files are created, the journal is initialised, and a binding naming them is returned to the
 * caller. Later checks compare such a recorded identity, and the saved map, with what an open
 * descriptor reports now. Both removal routines judge the names they find before they delete, and
 * share one deletion helper. No state is kept between calls, so each check reads the file system
 * afresh.
 */
#include "app/acquisition/workspace.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "app/storage/storage_error.h"
#include "platform/sha256.h"
#include "src/acquisition/map_files.h"
#include "src/json/utf8.h"

namespace holven::acquisition {
namespace {

using platform::IoError;
using platform::IoErrorKind;

// Longest fingerprint sample in bytes, and also the size up to which a source gets a single sample
// at offset 0. Sample offsets and lengths are hashed, so another value here would change the
// fingerprint of every source larger than the smaller of the two values.
constexpr std::uint64_t kSampleLength = 65'536;

// Names depend on the job id alone, so the removal functions can find a job's files when no
// binding was recorded. Job "7" with ".img" gives ".Holvenmarsh Acquisition 7.img".
std::string named(std::string_view job_id, std::string_view suffix, std::string_view prefix = ".Holvenmarsh Acquisition ") {
  std::string out(prefix);
  out += job_id;
  out += suffix;
  return out;
}


// Feeds the value as eight bytes, lowest first, so that a digest does not depend on the machine's
// byte order: 0x0102 goes in as 02 01 and six zero bytes.
void put_u64(platform::Sha256& hash, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  hash.update(bytes, sizeof bytes);
}

// The length goes in before the text so that neighbouring fields cannot run together: "ab" then
// "c" and "a" then "bc" would otherwise feed the same bytes.
void put_text(platform::Sha256& hash, std::string_view text) {
  put_u64(hash, text.size());
  hash.update(text);
}

// Whether `path` lies directly in `directory` (canonical paths, by component).
bool directly_in(const std::string& path, const std::string& directory) {
  auto parts = platform::path_components(path);
  if (parts.empty()) return false;
  return storage::same_path(platform::parent_directory(path), directory);
}


// The pattern must contain "{}"; just the first one is replaced. Without it, `at` is npos and at +
// 2 wraps round to 1, so the text would be appended a second time from its second character.
std::string fill(std::string_view pattern, std::string_view label) {
  std::string out;
  auto at = pattern.find("{}");
  out.append(pattern.substr(0, at));
  out.append(label);
  out.append(pattern.substr(at + 2));
  return out;
}

// Removes the stale siblings of the map at `map_path` first, then `maps`,
// then the image where there is one (while a map or the image is there, a
// later delete looks again), and flushes `directory`, since the caller drops
// the row that names it next.
Result<void, std::string> remove_job_files(platform::Env& env, const std::string& directory,
                                           const std::vector<std::string>& maps, const std::string& map_path,
                                           const std::optional<std::string>& image_path) {
  // The stale siblings are looked up by the plain map's path, also when `maps` holds just a
  // journal or nothing at all. A failure here returns before anything in `maps` or the image has
  // been touched.
  if (auto swept = remove_stale_map_siblings(env, map_path); !swept.ok()) {
    return Err("Could not remove the acquisition checkpoint: " + platform::os_error_text(swept.error()));
  }
  // The first failed removal ends the call, so the image stays whenever one of its maps could not
  // be removed.
  for (const std::string& path : maps) {
    if (auto removed = env.remove_file(path); !removed.ok()) {
      return Err("Could not remove the acquisition checkpoint: " + platform::os_error_text(removed.error()));
    }
  }
  if (image_path) {
    if (auto removed = env.remove_file(*image_path); !removed.ok()) {
      return Err("Could not remove the acquisition image: " + platform::os_error_text(removed.error()));
    }
  }
  if (auto synced = env.sync_directory(directory); !synced.ok()) {
    return Err("Could not remove the acquisition image: " + platform::os_error_text(synced.error()));
  }
  return {};
}

}  // namespace

std::string image_file_name(std::string_view job_id) { return named(job_id, ".img"); }
std::string journal_file_name(std::string_view job_id) { return named(job_id, ".map.bin"); }
std::string plain_map_file_name(std::string_view job_id) { return named(job_id, ".map.json"); }
std::string restore_record_file_name(std::string_view job_id) { return named(job_id, ".json", ".Holvenmarsh Restore "); }

// Asks the open descriptor and not a path, so the answer stays that of the opened file even if
// another file takes its name meanwhile.
Result<std::string, std::string> image_handle_identity(platform::Env& env, const platform::Fd& fd) {
  auto info = env.stat(fd);
  if (!info.ok()) return Err("Could not inspect the acquisition image handle: " + platform::os_error_text(info.error()));
  if (!info.value().is_regular()) return Err(std::string("The acquisition image handle is not a regular non-reparse file"));
  return text_form(DirectoryIdentity{info.value().identity().device, info.value().identity().file_index});
}

namespace {

// Whether the open image lies on the volume of the folder its name is in:
// the caller asked that folder's volume (`volume_now`), and a file of
// another volume mounted over the image's name (a bind mount) shows the
// folder's volume nowhere but in its path.
bool on_folder_volume(platform::Env& env, const platform::Fd& image) {
  // The folder is derived from where the descriptor's file is now. An answer that is not an
  // absolute path names no folder to compare with, and counts as a mismatch.
  auto path = env.final_path(image);
  if (!path.ok() || !path.value().starts_with('/')) return false;
  platform::OpenOptions folder_options;
  folder_options.directory = true;
  auto folder = env.open(platform::parent_directory(path.value()), folder_options);
  if (!folder.ok()) return false;
  auto folder_info = env.stat(folder.value());
  auto image_info = env.stat(image);
  // Both sides are read from open descriptors. A failed query on either one gives false, which
  // makes is_bound_image refuse the image.
  return folder_info.ok() && image_info.ok() && folder_info.value().device == image_info.value().device;
}

}  // namespace

// Narrows in steps: the volume of the folder, then the recorded identity, then, when the identity
// text differs, the file's owner and size. An error comes back just when the descriptor's identity
// cannot be read; a later query that fails counts as "not the image".
Result<bool, std::string> is_bound_image(platform::Env& env, const platform::Fd& image, std::string_view recorded,
                                         const AcquisitionMap* map, std::string_view volume_now,
                                         std::uint32_t owner) {
  HOLVEN_TRY_ASSIGN(const std::string now, image_handle_identity(env, image));
  if (!on_folder_volume(env, image)) return false;
  // Gives the reference below an object to bind to when `map` is null, so a missing map and a map
  // without a volume UUID follow the same path.
  const std::optional<std::string> no_volume;
  const std::optional<std::string>& recorded_volume = map ? map->destination.volume_uuid : no_volume;
  const bool exact = now == recorded;
  // The && belongs to the second branch. With a recorded volume, is_bound_identity decides, even
  // when both texts are equal. Without one, an equal text or an equal file index passes: recorded
  // device 5, index 40 against device 9, index 40 gets through here with `exact` false and must
  // still pass the owner and size tests below.
  if (recorded_volume ? !is_bound_identity(now, recorded, volume_now, recorded_volume)
                      : !exact && !same_file_index(now, recorded)) {
    return false;
  }
  if (exact) return true;
  // Under another device number: the file's own facts must agree too.
  auto info = env.stat(image);
  // A file index is unique within one file system only, so a match under another device number is
  // weak evidence until the type and owner agree as well.
  if (!info.ok() || !info->is_regular() || info->owner != owner) return false;
  // A map is saved first; the image takes the source's length before
  // anything is copied into it.
  if (recorded_volume && info->size == map->destination.expected_size_bytes) return true;
  // Starts true so that a missing map counts as nothing imaged. Unreadable bytes are tested beside
  // recovered ones because they too show that a copy has already worked on the source.
  bool nothing_imaged = true;
  if (map) {
    const AcquisitionSnapshot sums = map->count_bytes();
    nothing_imaged = sums.recovered_bytes == 0 && sums.unreadable_bytes == 0;
  }
  // Nothing recorded of its volume: only an image still empty, which loses
  // nothing either way (a start whose broker never saved a checkpoint).
  return info->size == 0 && nothing_imaged;
}

Result<bool, std::string> is_bound_image(platform::Env& env, const platform::Fd& image, std::string_view recorded,
                                         const AcquisitionMap* map, std::string_view volume_now) {
  return is_bound_image(env, image, recorded, map, volume_now, env.effective_user_id());
}

// Picks the start, middle and end of the source. For 1,048,576 bytes the offsets are 0, 491520 and
// 983040, each with 65536 bytes. A capacity of 0 gives one sample of length 0.
std::vector<FingerprintSample> fingerprint_samples(std::uint64_t capacity) {
  std::uint64_t s = std::min(capacity, kSampleLength);
  // `s` is at most the capacity, so neither subtraction can wrap below zero.
  std::uint64_t middle = capacity / 2 >= s / 2 ? capacity / 2 - s / 2 : 0;
  std::uint64_t last = capacity >= s ? capacity - s : 0;
  // Rounding down puts each sample on a sector boundary, since raw devices may refuse reads at
  // other offsets.
  middle -= middle % kAcquisitionSectorSize;
  last -= last % kAcquisitionSectorSize;
  std::vector<std::uint64_t> offsets{0};
  if (capacity > kSampleLength) offsets = {0, middle, last};
  // Sorting comes first because unique drops neighbouring duplicates only. For 66048 bytes the
  // middle is 256, which rounds down to 0, and the last is 512, so {0, 0, 512} becomes {0, 512}
  // and no sample is hashed twice.
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  std::vector<FingerprintSample> out;
  for (std::uint64_t offset : offsets) out.push_back({offset, std::min(capacity - offset, s)});
  return out;
}

// The returned byte goes into the fingerprint, so a changed mapping changes the fingerprint of any
// source with a failing sample. The system code decides first, and a nonzero code that is not
// listed, such as EIO, gives 0xFF without a look at the kind. The kind counts just when the system
// code is 0.
std::uint8_t fingerprint_error_code(const IoError& error) {
  switch (error.os_code) {
    case 0: break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM: return 1;
    case EACCES:
    case EPERM: return 2;
    case ENOTCONN:
    case ESHUTDOWN: return 3;
    case ETIMEDOUT: return 5;
    default: return 0xFF;
  }
  switch (error.kind) {
    case IoErrorKind::NotFound: return 1;
    case IoErrorKind::PermissionDenied: return 2;
    case IoErrorKind::UnexpectedEof: return 4;
    default: return 0xFF;
  }
}

// Hashes the facts first, then for each sample its offset, its length, a status byte and either
// the data or an error code. Unreadable places therefore do not stop the fingerprint; the same
// failure at the same sample yields the same digest again.
std::string compute_source_fingerprint(platform::Env& env, const platform::Fd& source, std::string_view scope,
                                       std::string_view media_identity, std::uint64_t capacity) {
  platform::Sha256 hash;
  hash.update(std::string_view("Holvenmarsh acquisition source v1"));
  // The explicit length is needed: a view built from the literal alone would stop at the zero byte
  // and be empty. The zero byte ends the label, which differs from the one in the binding digest.
  hash.update(std::string_view("\0", 1));
  put_text(hash, scope);
  put_text(hash, media_identity);
  put_u64(hash, capacity);
  std::vector<unsigned char> buffer;
  for (const FingerprintSample& sample : fingerprint_samples(capacity)) {
    put_u64(hash, sample.offset);
    put_u64(hash, sample.length);
    // Resized for each sample, so that hashing the whole buffer below covers exactly sample.length
    // bytes and nothing from the sample before.
    buffer.assign(sample.length, 0);
    std::optional<std::uint8_t> failure;
    std::uint64_t good = 0;
    // A read may return fewer bytes than asked, so the loop goes on from where it stopped until
    // the sample is full.
    while (good < sample.length) {
      auto n = env.read_at(source, buffer.data() + good, sample.length - good, sample.offset + good);
      if (!n.ok()) {
        failure = fingerprint_error_code(n.error());
        break;
      }
      if (n.value() == 0) {
        // No progress before the sample is full means the source ended early. It gets the same
        // code as an UnexpectedEof error, and leaving the loop here keeps it from spinning.
        failure = 4;
        break;
      }
      good += n.value();
    }
    // Bytes read before the failure are left out: 4096 good bytes followed by EIO add just 00 FF.
    // The digest then does not depend on how far a failing read happened to get. The leading 00 or
    // 01 tells a failed sample from a good one.
    if (failure) {
      const unsigned char record[2] = {0x00, *failure};
      hash.update(record, sizeof record);
    } else {
      const unsigned char ok = 0x01;
      hash.update(&ok, 1);
      hash.update(buffer.data(), buffer.size());
    }
  }
  return hash.finish_hex();
}

// Needs no descriptor and reads nothing from the source, so it works where the source cannot be
// opened. The order of the fields is part of the digest. A missing volume UUID is hashed as an
// empty text, so the two give the same result.
std::string compute_privileged_binding_digest(std::string_view scope, std::string_view media_identity,
                                              std::uint64_t capacity, const std::optional<std::string>& volume_uuid) {
  platform::Sha256 hash;
  hash.update(std::string_view("Holvenmarsh privileged acquisition binding v1"));
  hash.update(std::string_view("\0", 1));
  put_text(hash, scope);
  put_text(hash, media_identity);
  put_text(hash, volume_uuid ? std::string_view(*volume_uuid) : std::string_view());
  put_u64(hash, capacity);
  return hash.finish_hex();
}

Result<void, std::string> check_new_artifact_path(const storage::DestinationAccess& access,
                                                  const RecoveryDestinationIdentity& workspace,
                                                  const std::string& path) {
  // The workspace is verified again at each path check, because it may have changed since the
  // caller last looked at it.
  HOLVEN_TRY(storage::verify_recovery_destination(access, workspace, std::nullopt));
  if (platform::path_components(path).empty() || !directly_in(path, workspace.canonical_path)) {
    return Err(std::string("The acquisition artifact is outside its verified destination"));
  }
  // Success of this query is the refusal: something holds the name. The query does not follow
  // links, so a link whose target is gone still counts as taken.
  auto info = access.env->stat_no_follow(path);
  if (info.ok()) return Err(std::string("The acquisition artifact path already exists"));
  // NotFound alone proves that the name is free. Any other error, such as a denied lookup, leaves
  // that open and is reported.
  if (info.error().kind == IoErrorKind::NotFound) return {};
  return Err("Could not inspect the acquisition artifact path: " + platform::os_error_text(info.error()));
}

Result<void, std::string> check_bound_artifact_path(const storage::DestinationAccess& access,
                                                    const RecoveryDestinationIdentity& workspace,
                                                    const std::string& path, std::string_view label) {
  HOLVEN_TRY(storage::verify_recovery_destination(access, workspace, std::nullopt));
  if (platform::path_components(path).empty() || !directly_in(path, workspace.canonical_path)) {
    return Err(fill("The {} is outside its verified destination", label));
  }
  auto info = access.env->stat_no_follow(path);
  if (!info.ok()) return Err(fill("Could not inspect the {}: ", label) + platform::os_error_text(info.error()));
  // The query above looked at the name itself, so a link is refused here even when it points to a
  // regular file.
  if (!info.value().is_regular()) return Err(fill("The {} is not a safe regular file", label));
  // Not following the last name says nothing of links in the folders above it. Resolving the whole
  // path does, and the result must equal the path that was asked for.
  auto canonical = access.env->canonical_path(path);
  if (!canonical.ok()) return Err(fill("Could not resolve the {}: ", label) + platform::os_error_text(canonical.error()));
  if (!storage::same_path(canonical.value(), path) || !directly_in(canonical.value(), workspace.canonical_path)) {
    return Err(fill("The {} changed location", label));
  }
  return {};
}

// Keeps "absent" apart from "could not tell": an error other than NotFound goes to the caller
// instead of being taken for a missing file.
Result<bool, std::string> artifact_exists(platform::Env& env, const std::string& path, std::string_view label) {
  auto info = env.stat_no_follow(path);
  if (info.ok()) return true;
  if (info.error().kind == IoErrorKind::NotFound) return false;
  return Err(fill("Could not inspect the {}: ", label) + platform::os_error_text(info.error()));
}

Result<platform::Fd, std::string> create_artifact_file(platform::Env& env, const std::string& path) {
  auto fd = env.open(path, platform::OpenOptions::new_private_file());
  if (!fd.ok()) return Err(platform::os_error_text(fd.error()));
  // A binding must never name a file that a power loss takes away.
  if (auto synced = env.sync_directory(platform::parent_directory(path)); !synced.ok()) {
    // The file is closed and then removed, so a failed flush does not leave the name taken for the
    // next try. The removal's own result is dropped in favour of the flush error, which is the
    // cause.
    fd.value().reset();
    (void)env.remove_file(path);
    return Err(platform::os_error_text(synced.error()));
  }
  return std::move(fd).value();
}

Result<void, std::string> remove_unbound_leftovers(platform::Env& env, const std::string& directory,
                                                   std::string_view job_id, std::string_view volume_now) {
  const std::string image_path = platform::join_path(directory, image_file_name(job_id));
  const std::string map_path = platform::join_path(directory, plain_map_file_name(job_id));
  auto info = env.stat_no_follow(image_path);
  // Doubt leads to a plain success with nothing removed, here and at the checks below, so success
  // does not tell the caller that the names are free. Without an image at its name, a map left
  // there stays too.
  if (!info.ok() || !info->is_regular() || info->size != 0 || info->owner != env.effective_user_id()) return {};
  auto image = env.open(image_path, platform::OpenOptions::inspect());
  if (!image.ok()) return {};
  auto opened = env.stat(image.value());
  // The name was inspected before the file was opened. Comparing identities shows that the
  // descriptor holds that same file, and the size is tested again in case something was written in
  // between.
  if (!opened.ok() || opened->size != 0 || !(opened->identity() == info->identity())) return {};

  // The plain map of a desktop run, or the checkpoint journal of a broker
  // run (created whole, 128 MiB): either only as it was first made.
  const std::string journal_path = platform::join_path(directory, journal_file_name(job_id));
  std::vector<std::string> to_remove;
  // Both names are judged before anything is removed, since one return in this loop must leave all
  // the files in place. A missing file is skipped.
  for (const std::string& path : {map_path, journal_path}) {
    auto map_info = env.stat_no_follow(path);
    if (!map_info.ok()) {
      if (map_info.error().kind != IoErrorKind::NotFound) return {};
      continue;
    }
    if (!map_info->is_regular() || map_info->owner != env.effective_user_id()) return {};
    // A start stopped between creating the journal and allocating it.
    if (path == journal_path && map_info->size == 0) {
      to_remove.push_back(path);
      continue;
    }
    // Loading has three outcomes: an error leaves everything alone, a map is judged below, and no
    // map is accepted for the journal alone, where it means that no checkpoint was saved yet.
    auto loaded = load_acquisition_map(env, path);
    if (!loaded.ok()) return {};
    if (loaded.value()) {
      const AcquisitionMap& map = *loaded.value();
      // A later generation, a finished retry pass, a second extent or a state other than pending
      // records work done, and such a map is kept.
      const bool first_map = map.generation == 0 && map.completed_retry_passes == 0 && map.extents.size() == 1 &&
                             map.extents[0].state.kind == ExtentStateKind::Pending;
      if (!first_map) return {};
      // No catalog binding exists at this stage, so the identity to compare with comes from the
      // map itself. This keeps a map that belongs to some other image from being deleted with this
      // one.
      auto bound = is_bound_image(env, image.value(), map.destination.artifact_id, &map, volume_now);
      if (!bound.ok() || !bound.value()) return {};
    } else if (path == map_path) {
      return {};
    }
    to_remove.push_back(path);
  }
  image.value().reset();
  return remove_job_files(env, directory, to_remove, map_path, image_path);
}

// Unlike remove_unbound_leftovers, this does not look into the files: size and map content do not
// matter, just type and owner. The checks run in order from the live broker to the names to
// `before_removal`, and deletion starts after all of them.
Result<void, std::string> remove_unbound_job_files(platform::Env& env, const std::string& directory,
                                                   std::string_view job_id,
                                                   const std::function<Result<void, std::string>()>& before_removal) {
  const std::string image_path = platform::join_path(directory, image_file_name(job_id));
  const std::string journal_path = platform::join_path(directory, journal_file_name(job_id));
  const std::string map_path = platform::join_path(directory, plain_map_file_name(job_id));
  // A broker that outlived its session writes into these files for as long
  // as it holds the journal.
  if (acquisition_broker_alive(env, journal_path)) return Err(std::string(kDeleteWhileImaging));
  // Every name is judged first, so that nothing goes unless everything can.
  std::vector<std::string> maps;
  bool image_there = false;
  for (const std::string& path : {journal_path, map_path, image_path}) {
    auto info = env.stat_no_follow(path);
    if (!info.ok()) {
      // A missing name is no obstacle. With all three missing, the call still sweeps the map's
      // stale siblings and flushes the folder.
      if (info.error().kind == IoErrorKind::NotFound) continue;
      return Err("Could not inspect this job's working files: " + platform::os_error_text(info.error()));
    }
    if (!info->is_regular() || info->owner != env.effective_user_id()) return Err(std::string(kUnboundFileNotOurs));
    if (path == image_path) {
      image_there = true;
    } else {
      maps.push_back(path);
    }
  }
  if (before_removal) HOLVEN_TRY(before_removal());
  // The image is passed on just when it was found, so a job whose image is already gone can still
  // have its maps removed.
  return remove_job_files(env, directory, maps, map_path, image_there ? std::optional<std::string>(image_path) : std::nullopt);
}

Result<std::uint64_t, std::string> acquisition_workspace_bytes(std::uint64_t capacity) {
  // Compares against the maximum minus the journal instead of adding first, since an unsigned sum
  // would wrap to a small number and pass a space check. With a 128 MiB journal, a source of
  // 1,073,741,824 bytes needs 1,207,959,552.
  if (capacity > std::numeric_limits<std::uint64_t>::max() - kJournalLength) {
    return Err(std::string("The source is too large to calculate a safe acquisition workspace"));
  }
  return capacity + kJournalLength;
}

Result<void, std::string> ensure_acquisition_workspace_space(platform::Env& env,
                                                            const RecoveryDestinationIdentity& workspace,
                                                            std::uint64_t capacity) {
  HOLVEN_TRY_ASSIGN(std::uint64_t required, acquisition_workspace_bytes(capacity));
  HOLVEN_TRY(storage::ensure_destination_free_space(env, workspace.canonical_path, required,
                                                    storage::SpaceHolder::kImageWorkspace));
  return {};
}

// Returns with both files closed and a binding that the caller has yet to record. Each failure
// after the first file is created tries to remove what was made.
Result<catalog::AcquisitionBinding, std::string> create_acquisition_workspace(
    const storage::DestinationAccess& access, std::string_view job_id, const AcquisitionSourceFacts& source,
    const RecoveryDestinationIdentity& workspace) {
  platform::Env& env = *access.env;
  // A missing, zero or uneven capacity is refused before anything touches the disk: 1000 fails,
  // 1024 passes.
  if (!source.capacity_bytes || *source.capacity_bytes == 0 || *source.capacity_bytes % kAcquisitionSectorSize != 0) {
    return Err(std::string("The source has no sector-aligned acquisition capacity"));
  }
  const std::uint64_t capacity = *source.capacity_bytes;
  if (!source.media_identity) return Err(std::string("The source has no stable physical-media identity for acquisition"));
  // This check also passes the source's media binding, which the path checks below do not, so the
  // workspace is judged against this source here.
  HOLVEN_TRY(storage::verify_recovery_destination(access, workspace, source.media_binding()));
  HOLVEN_TRY(ensure_acquisition_workspace_space(env, workspace, capacity));

  const std::string image_path = platform::join_path(workspace.canonical_path, image_file_name(job_id));
  const std::string journal_path = platform::join_path(workspace.canonical_path, journal_file_name(job_id));
  // Both names are checked before either file is created, so a journal already in place does not
  // cost an image that must be taken back.
  HOLVEN_TRY(check_new_artifact_path(access, workspace, image_path));
  HOLVEN_TRY(check_new_artifact_path(access, workspace, journal_path));

  constexpr std::string_view kCreateFailed = "Could not create the private acquisition image: ";
  auto image = create_artifact_file(env, image_path);
  if (!image.ok()) return Err(std::string(kCreateFailed) + image.error());
  auto journal_fd = create_artifact_file(env, journal_path);
  // Only the image needs removing here, as create_artifact_file leaves no file of its own behind
  // when its flush fails.
  if (!journal_fd.ok()) {
    image.value().reset();
    (void)env.remove_file(image_path);
    return Err(std::string(kCreateFailed) + journal_fd.error());
  }
  {
    // The checkpoint takes over the descriptor. The enclosing block ends its life before the
    // binding is returned, so this function does not keep the journal open.
    auto journal = AcquisitionCheckpoint::create_new(env, std::move(journal_fd).value());
    if (!journal.ok()) {
      image.value().reset();
      (void)env.remove_file(journal_path);
      (void)env.remove_file(image_path);
      return Err("Could not initialize the private acquisition checkpoint: " + journal.error().text());
    }
  }

  // Past this point a failure takes back both files: nothing binds them yet,
  // and every retry would otherwise leave another 128 MiB behind.
  auto abandon = [&](std::string message) -> Result<catalog::AcquisitionBinding, std::string> {
    // Closes the image before removing the files, and drops the results of both removals so that
    // the caller gets the message of the original failure.
    image.value().reset();
    (void)env.remove_file(journal_path);
    (void)env.remove_file(image_path);
    return Err(std::move(message));
  };
  auto image_canonical = env.canonical_path(image_path);
  if (!image_canonical.ok()) return abandon("Could not resolve the acquisition image: " + platform::os_error_text(image_canonical.error()));
  auto journal_canonical = env.canonical_path(journal_path);
  if (!journal_canonical.ok()) {
    return abandon("Could not resolve the acquisition checkpoint: " + platform::os_error_text(journal_canonical.error()));
  }
  // The paths were checked before creation. Resolving them again shows whether a folder on the way
  // was swapped or turned into a link while the files were being made.
  if (!storage::same_path(image_canonical.value(), image_path) ||
      !storage::same_path(journal_canonical.value(), journal_path) ||
      !directly_in(image_canonical.value(), workspace.canonical_path) ||
      !directly_in(journal_canonical.value(), workspace.canonical_path)) {
    return abandon("The acquisition image or checkpoint changed location during creation");
  }
  // Taken from the descriptor that created the image, before it is closed below, so the binding
  // names this very file and not whatever holds the name later.
  auto identity_of = image_handle_identity(env, image.value());
  if (!identity_of.ok()) return abandon(std::move(identity_of).error());
  std::string identity = std::move(identity_of).value();
  // The digest of the facts is used because this function has no descriptor of the source to take
  // samples from.
  std::string fingerprint =
      compute_privileged_binding_digest(source.scope(), *source.media_identity, capacity, source.volume_uuid);
  image.value().reset();

  catalog::AcquisitionBinding binding;
  binding.scope = std::string(source.scope());
  binding.image_path = json::to_valid_utf8(image_canonical.value());
  binding.map_path = json::to_valid_utf8(journal_canonical.value());
  binding.artifact_identity = std::move(identity);
  binding.source_fingerprint = std::move(fingerprint);
  binding.source_capacity_bytes = capacity;
  // For a source that is not a logical volume the field stays empty.
  if (source.logical_volume) binding.source_volume_uuid = source.volume_uuid;
  return binding;
}

// Turns the source facts into the identity an administrator request carries, and refuses
// incomplete ones before such a request is built. It takes media_capacity_bytes, whereas the image
// is sized by capacity_bytes.
Result<protocol::PrivilegedSourceIdentity, std::string> build_privileged_source_identity(
    const AcquisitionSourceFacts& source) {
  if (!source.media_capacity_bytes) {
    return Err(std::string(
        "The selected source did not report a stable capacity. Refresh the device list and reselect it before "
        "requesting administrator access"));
  }
  // Zero is kept apart from a missing capacity so that the user learns which of the two the device
  // reported.
  if (*source.media_capacity_bytes == 0) {
    return Err(std::string("The selected source reported an invalid zero-byte capacity. Refresh the device list and reselect it"));
  }
  if (!source.media_identity) {
    return Err(std::string(
        "The selected source did not report a stable media identity. Holvenmarsh cannot safely request administrator "
        "access for this device"));
  }
  return protocol::PrivilegedSourceIdentity{source.backing_device_id, *source.media_capacity_bytes,
                                            *source.media_identity,
                                            source.logical_volume ? source.volume_uuid : std::nullopt};
}

bool acquisition_broker_alive(platform::Env& env, const std::string& journal_path) {
  // Never blocking: a FIFO at the journal's name would stop this open (and
  // the thread asking, often the window's) until something wrote to it. A
  // broker's journal is a regular file.
  auto journal = env.open(journal_path, platform::OpenOptions::inspect());
  // A journal that is missing or cannot be opened counts as no broker, so callers see false and
  // not an error.
  if (!journal.ok()) return false;
  auto info = env.stat(journal.value());
  if (!info.ok() || !info->is_regular()) return false;
  // Tries the lock without waiting and reads the answer in reverse: getting it means that no one
  // held it, and a refusal means that a broker is running. An error from the lock call itself
  // gives false.
  auto locked = env.try_lock_exclusive(journal.value());
  // Closing the descriptor gives a lock taken here straight back.
  return locked.ok() && !locked.value();
}

}  // namespace holven::acquisition
