/*
 * Keeps what was mounted from a source medium as small JSON records, and reads them back under the
 * rule they were written under. A write checks and encodes the record, fills a private sibling
 * file, flushes it and renames it into place without replacing anything; a read checks the file,
 * reads a bounded amount, parses strictly and applies the rule again. RestoreFactStore walks to a
 * root-owned folder, holds its descriptor and hands out RecordFiles that share it. The same folder
 * holds one lock file per medium and a mark for each used broker request, and sweep clears old
 * marks and leftover siblings.
 */
#include "app/storage/restore_record.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sha256.h"
#include "src/core/ascii.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/text_deserializer.h"
#include "src/json/text_reader.h"
#include "src/json/writer.h"
#include "src/naming/no_replace.h"

namespace holven::storage {
namespace {

using json::Deserializer;
using json::FieldSpec;
using json::JsonError;
using json::Presence;

StorageError general(std::string message) { return StorageError::general(std::move(message)); }

bool lower_hex_64(std::string_view text) { return is_lower_hex(text, 64); }

// Only volumeUuid may be absent, because the encoder leaves it out when it is empty; the reader
// then falls back to the default.
constexpr FieldSpec<MountedVolume> kMountedVolumeFields[] = {
    {"devicePath", json::field<&MountedVolume::device_path, json::read_text>, Presence::Required},
    {"mountPoint", json::field<&MountedVolume::mount_point, json::read_text>, Presence::Required},
    {"fileSystem", json::field<&MountedVolume::file_system, json::read_text>, Presence::Required},
    {"options", json::field<&MountedVolume::options, json::read_text>, Presence::Required},
    {"volumeUuid", json::field<&MountedVolume::volume_uuid, json::read_text>, Presence::Defaulted},
};
// An unknown key fails the read instead of being dropped, so a key added to the encoder must be
// added to this table as well.
constexpr json::RecordSpec<MountedVolume> kMountedVolumeSpec{"struct MountedVolume", kMountedVolumeFields,
                                                             json::UnknownKeys::Refuse};

// Appends to the caller's vector through a reference, so that vector must outlive the visitor.
class MountedVolumesVisitor final : public json::SeqVisitor {
 public:
  explicit MountedVolumesVisitor(std::vector<MountedVolume>& out) : out_(out) {}
  // The end of the list is tested before the count, so exactly kRestoreRecordMaxEntries volumes
  // pass, and one more is refused before it is parsed.
  Result<void, JsonError> visit_seq(json::SeqAccess& seq) override {
    for (;;) {
      HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
      if (element == nullptr) return {};
      // Bounded while reading, so a hostile record cannot grow without end.
      if (out_.size() >= kRestoreRecordMaxEntries) return Err(json::make_error("too many mounted volumes"));
      HOLVEN_TRY_ASSIGN(MountedVolume volume, json::read_record(*element, kMountedVolumeSpec));
      out_.push_back(std::move(volume));
    }
  }

 private:
  std::vector<MountedVolume>& out_;
};

Result<std::vector<MountedVolume>, JsonError> read_mounted_volumes(Deserializer& d) {
  std::vector<MountedVolume> out;
  MountedVolumesVisitor visitor(out);
  HOLVEN_TRY(d.read_seq(visitor, "a sequence"));
  return out;
}

// The encoder writes all of these keys even when a list is empty, so a missing one means the text
// is not a whole record.
constexpr FieldSpec<DurableRestoreRecord> kRecordFields[] = {
    {"version", json::field<&DurableRestoreRecord::version, json::read_u32>, Presence::Required},
    {"platform", json::field<&DurableRestoreRecord::platform, json::read_text>, Presence::Required},
    {"backingDeviceId", json::field<&DurableRestoreRecord::backing_device_id, json::read_text>, Presence::Required},
    {"mediaIdentity", json::field<&DurableRestoreRecord::media_identity, json::read_text>, Presence::Required},
    {"mediaCapacityBytes", json::field<&DurableRestoreRecord::media_capacity_bytes, json::read_u64>,
     Presence::Required},
    {"mountedVolumes", json::field<&DurableRestoreRecord::mounted_volumes, read_mounted_volumes>, Presence::Required},
    {"reconnectRoots", json::field<&DurableRestoreRecord::reconnect_roots, json::read_text_list>, Presence::Required},
};
constexpr json::RecordSpec<DurableRestoreRecord> kRecordSpec{"struct DurableRestoreRecord", kRecordFields,
                                                             json::UnknownKeys::Refuse};

// A private sibling name in the record's directory, never a guessable one.
Result<std::string, StorageError> sibling_name(platform::Env& env, const std::string& name) {
  // Eight random bytes become 16 hex digits, high half first: 0xA7 gives "a7".
  unsigned char bytes[8];
  auto drawn = env.random_bytes(bytes, sizeof bytes);
  if (!drawn.ok()) {
    return Err(general("Could not create the durable mount cleanup record: " + platform::os_error_text(drawn.error())));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : bytes) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  // The leading dot and the ".tmp" ending keep a half-written file out of files_of_medium and let
  // sweep recognise it.
  return "." + name + "." + suffix + ".tmp";
}

}  // namespace

// Called when a record is built, before it is encoded and after it is read, so both directions
// share the same limits. The id length and the list sizes may equal their limits, and empty lists
// pass.
Result<void, StorageError> check_restore_record_rule(const DurableRestoreRecord& r) {
  bool ok = r.version == 1 && r.media_capacity_bytes != 0 && !r.backing_device_id.empty() &&
            r.backing_device_id.size() <= kRestoreRecordMaxDeviceIdBytes && lower_hex_64(r.media_identity) &&
            r.mounted_volumes.size() <= kRestoreRecordMaxEntries && r.reconnect_roots.size() <= kRestoreRecordMaxEntries;
  if (!ok) return Err(general(std::string(kRestoreRecordRuleBroken)));
  return {};
}

// A capacity of zero is treated like a missing one. Version and platform are not set here and keep
// the struct's initial values; the rule then insists on version 1.
Result<DurableRestoreRecord, StorageError> build_durable_restore_record(
    std::string_view backing_device_id, const std::optional<std::string>& media_identity,
    std::optional<std::uint64_t> media_capacity_bytes, std::vector<std::string> reconnect_roots,
    std::vector<MountedVolume> mounted_volumes) {
  if (!media_identity) return Err(general("The source media identity is unavailable"));
  if (!media_capacity_bytes || *media_capacity_bytes == 0) {
    return Err(general("The source media capacity is unavailable"));
  }
  DurableRestoreRecord record;
  record.backing_device_id = std::string(backing_device_id);
  record.media_identity = *media_identity;
  record.media_capacity_bytes = *media_capacity_bytes;
  record.mounted_volumes = std::move(mounted_volumes);
  record.reconnect_roots = std::move(reconnect_roots);
  HOLVEN_TRY(check_restore_record_rule(record));
  return record;
}

// Does no checking of its own; the writing path goes through encoded_record, which applies the
// rule first and the size limit afterwards.
std::string encode_durable_restore_record(const DurableRestoreRecord& record) {
  json::Writer w;
  w.begin_object();
  w.member("version", std::uint64_t{record.version});
  w.member("platform", record.platform);
  w.member("backingDeviceId", record.backing_device_id);
  w.member("mediaIdentity", record.media_identity);
  w.member("mediaCapacityBytes", record.media_capacity_bytes);
  w.key("mountedVolumes").begin_array();
  for (const MountedVolume& v : record.mounted_volumes) {
    w.begin_object();
    w.member("devicePath", v.device_path);
    w.member("mountPoint", v.mount_point);
    w.member("fileSystem", v.file_system);
    w.member("options", v.options);
    if (!v.volume_uuid.empty()) w.member("volumeUuid", v.volume_uuid);
    w.end_object();
  }
  w.end_array();
  w.member("reconnectRoots", record.reconnect_roots);
  w.end_object();
  return w.take();
}

namespace {

// The byte limit is separate from the entry limits, since a few entries with very long texts could
// pass the rule and still be too big. The reader uses the same limit, so a record it would refuse
// for its size is not written.
Result<std::string, StorageError> encoded_record(const DurableRestoreRecord& record) {
  HOLVEN_TRY(check_restore_record_rule(record));
  std::string bytes = encode_durable_restore_record(record);
  if (bytes.empty() || bytes.size() > kRestoreRecordMaxBytes) {
    return Err(general("The mount cleanup state exceeds its safety limit"));
  }
  return bytes;
}

}  // namespace

// Resolves the parent once and holds it open. Later steps use the descriptor and the bare name, so
// renaming or replacing the parent's path does not lead them to another folder.
Result<RecordFile, StorageError> hold_record_file(platform::Env& env, const std::string& path) {
  if (platform::path_components(path).empty()) return Err(general("The mount cleanup record has no parent directory"));
  auto parent = env.canonical_path(platform::parent_directory(path));
  if (!parent.ok()) return Err(general("The mount cleanup record parent is unavailable"));
  platform::OpenOptions options;
  options.directory = true;
  auto held = env.open(parent.value(), options);
  if (!held.ok()) return Err(general("The mount cleanup record parent is unavailable"));
  // Shared ownership keeps the directory open for as long as any copy of the RecordFile exists.
  return record_file_in(std::make_shared<const platform::Fd>(std::move(held).value()), parent.value(),
                        platform::file_name(path));
}

// The joined path only tells where the file is; reading, writing and removing go through the
// directory and the name.
RecordFile record_file_in(std::shared_ptr<const platform::Fd> directory, const std::string& directory_path,
                          const std::string& name) {
  return RecordFile{std::move(directory), name, platform::join_path(directory_path, name)};
}

Result<void, StorageError> persist_durable_restore_record(platform::Env& env, const std::string& path,
                                                          const DurableRestoreRecord& record) {
  // The bytes are dropped here. This call only refuses a bad record before the file system is
  // touched, and the overload below encodes it again.
  HOLVEN_TRY(encoded_record(record));
  HOLVEN_TRY_ASSIGN(RecordFile file, hold_record_file(env, path));
  // Puts back the caller's spelling, because hold_record_file filled in the canonical path.
  file.path = path;
  return persist_durable_restore_record(env, file, record);
}

// Once the sibling exists, each failure goes through the fail helper, so an error return also
// tries to remove the unfinished file.
Result<void, StorageError> persist_durable_restore_record(platform::Env& env, const RecordFile& file,
                                                          const DurableRestoreRecord& record) {
  HOLVEN_TRY_ASSIGN(std::string bytes, encoded_record(record));
  if (!file.directory) return Err(general("The mount cleanup record parent is unavailable"));
  const platform::Fd& dir = *file.directory;
  const std::string create_prefix = "Could not create the durable mount cleanup record: ";
  const std::string persist_prefix = "Could not persist the durable mount cleanup record: ";
  // An existing record (or anything else at the name) is never replaced.
  if (auto existing = env.stat_at(dir, file.name); existing.ok()) {
    return Err(general(create_prefix + platform::os_error_text(EEXIST)));
  } else if (existing.error().kind != platform::IoErrorKind::NotFound) {
    // Any error other than "not found" leaves it open whether a record exists, so nothing is
    // written.
    return Err(general(create_prefix + platform::os_error_text(existing.error())));
  }
  // The look above only gives an early answer. A file that takes the name after it is still
  // refused by the no-replace rename at the end.
  HOLVEN_TRY_ASSIGN(std::string sibling, sibling_name(env, file.name));
  // Made in the same directory as the record, so publishing is a plain rename within one folder.
  auto created = env.open_at(dir, sibling, platform::OpenOptions::new_private_file());
  if (!created.ok()) return Err(general(create_prefix + platform::os_error_text(created.error())));

  auto fail = [&](const std::string& prefix, const platform::IoError& error) -> Result<void, StorageError> {
    created.value().reset();
    (void)env.remove_file_at(dir, sibling);  // best effort; the failure is what matters
    return Err(general(prefix + platform::os_error_text(error)));
  };
  if (auto written = env.write_all(created.value(), bytes.data(), bytes.size()); !written.ok()) {
    return fail(persist_prefix, written.error());
  }
  // Flushed before the rename, so the final name is never given to bytes that have not been
  // flushed.
  if (auto flushed = env.flush(created.value()); !flushed.ok()) return fail(persist_prefix, flushed.error());
  created.value().reset();
  if (auto published = naming::rename_no_replace_at(env, dir, sibling, dir, file.name); !published.ok()) {
    // Losing the race for the name gets the same message prefix as finding a record at the start.
    bool exists = published.error().kind == platform::IoErrorKind::AlreadyExists;
    return fail(exists ? create_prefix : persist_prefix, published.error());
  }
  return {};
}

Result<std::optional<DurableRestoreRecord>, StorageError> read_durable_restore_record(platform::Env& env,
                                                                                      const std::string& path) {
  // Looked at before the parent is held, so a missing parent folder, which also answers "not
  // found", means "no record" rather than an error.
  auto info = env.stat_no_follow(path);
  if (!info.ok()) {
    if (info.error().kind == platform::IoErrorKind::NotFound) return std::optional<DurableRestoreRecord>();
    return Err(general("Could not inspect the durable mount cleanup record: " + platform::os_error_text(info.error())));
  }
  auto file = hold_record_file(env, path);
  if (!file.ok()) return Err(general("Could not inspect the durable mount cleanup record: " + file.error().message));
  file.value().path = path;
  return read_durable_restore_record(env, file.value());
}

// An empty optional means there is no record; a file that exists but is unfit is an error, so a
// caller can tell the two apart.
Result<std::optional<DurableRestoreRecord>, StorageError> read_durable_restore_record(platform::Env& env,
                                                                                      const RecordFile& file) {
  const std::string not_safe = "The durable mount cleanup record is not a safe bounded regular file";
  if (!file.directory) return Err(general("Could not inspect the durable mount cleanup record: no directory"));
  auto info = env.stat_at(*file.directory, file.name);
  if (!info.ok()) {
    if (info.error().kind == platform::IoErrorKind::NotFound) return std::optional<DurableRestoreRecord>();
    return Err(general("Could not inspect the durable mount cleanup record: " + platform::os_error_text(info.error())));
  }
  // An empty file, one over the limit or anything but a regular file is refused before it is
  // opened.
  if (!info.value().is_regular() || info.value().size == 0 || info.value().size > kRestoreRecordMaxBytes) {
    return Err(general(not_safe));
  }
  auto opened = env.open_at(*file.directory, file.name, platform::OpenOptions::inspect());
  if (!opened.ok()) return Err(general("Could not open the mount cleanup record: " + platform::os_error_text(opened.error())));
  // The name may have been swapped between the look and the open.
  auto held = env.stat(opened.value());
  if (!held.ok()) return Err(general("Could not open the mount cleanup record: " + platform::os_error_text(held.error())));
  // Comparing identities ties the opened file to the one whose type and size were checked above.
  if (!held.value().is_regular() || held.value().identity() != info.value().identity()) return Err(general(not_safe));

  // The one extra byte shows whether the file grew after its size was checked: a full buffer means
  // limit + 1 bytes, which the test below refuses. A shorter read is the normal case.
  std::string bytes(kRestoreRecordMaxBytes + 1, '\0');
  auto got = platform::read_fully(env, opened.value(), bytes.data(), bytes.size());
  if (!got.ok()) return Err(general("Could not read the mount cleanup record: " + platform::os_error_text(got.error())));
  bytes.resize(got.value());
  if (bytes.empty() || bytes.size() > kRestoreRecordMaxBytes) return Err(general(not_safe));

  json::TextReader reader(bytes);
  json::TextDeserializer d(reader);
  auto record = json::read_record(d, kRecordSpec);
  if (record.ok()) {
    // Parsing ends with the record itself, so text after it is caught here. This runs only after a
    // good parse, which keeps the first error.
    if (auto end = reader.end(); !end.ok()) record = Err(std::move(end).error());
  }
  if (!record.ok()) return Err(general("The mount cleanup record is invalid: " + record.error().text()));
  // The field tables check shape and types only; the version, the identity's form and the list
  // limits are checked here.
  HOLVEN_TRY(check_restore_record_rule(record.value()));
  return std::optional<DurableRestoreRecord>(std::move(record).value());
}

// A record that is already gone counts as removed, so the call can be repeated. Anything but a
// regular file at the name is left alone and reported.
Result<void, std::string> remove_durable_restore_record(platform::Env& env, const RecordFile& file) {
  if (!file.directory) return Err(std::string("no directory"));
  auto info = env.stat_at(*file.directory, file.name);
  if (!info.ok()) {
    if (info.error().kind == platform::IoErrorKind::NotFound) return {};
    return Err(platform::os_error_text(info.error()));
  }
  if (!info.value().is_regular()) return Err(std::string("mount cleanup record was replaced by a non-regular file"));
  auto removed = env.remove_file_at(*file.directory, file.name);
  if (!removed.ok()) return Err(platform::os_error_text(removed.error()));
  return {};
}

namespace {

// A folder root may trust: root's, and no one else can change what its names
// lead to. A root-owned sticky folder (/tmp) passes: others can add names
// there but never replace root's, and the next component is checked itself.
bool trusted_folder(const platform::FileInfo& info) {
  if (!info.is_directory() || info.owner != 0) return false;
  // 022 covers the write bits of group and others. Mode 0755 passes here; 0775 leaves 020 and has
  // no sticky bit, so it is refused; 01777 passes through the sticky test below.
  if ((info.mode & 022) == 0) return true;
  return (info.mode & 01000) != 0;
}

}  // namespace

Result<RestoreFactStore, StorageError> RestoreFactStore::open(platform::Env& env, const std::string& path) {
  const std::string unsafe = "The root-held mount restore store is unsafe";
  const std::vector<std::string_view> components = platform::path_components(path);
  // The walk starts at "/", so a relative path has no meaning here.
  if (components.empty() || path.front() != '/') return Err(general(unsafe));
  auto opened = [&](const platform::IoError& e) {
    return general("The root-held mount restore store could not be opened: " + platform::os_error_text(e));
  };
  platform::OpenOptions options;
  options.directory = true;
  // From "/" one component at a time, never through a link: a folder above
  // the store that someone else can change could swap in their own facts.
  auto held = env.open("/", options);
  if (!held.ok()) return Err(opened(held.error()));
  for (std::size_t i = 0; i < components.size(); ++i) {
    // Each folder is checked through its descriptor before the next name is looked up in it, so no
    // step relies on a folder that has not been judged.
    auto info = env.stat(held.value());
    if (!info.ok() || !trusted_folder(info.value())) return Err(general(unsafe));
    const std::string name(components[i]);
    // These names would make the walk stay in place or step back up instead of going down one
    // level.
    if (name == "." || name == "..") return Err(general(unsafe));
    // For a path of four components the index runs from 0 to 3, and i + 2 >= 4 lets only indexes 2
    // and 3 be created.
    auto next = env.open_at(held.value(), name, options);
    // Only the last two components are made here; everything above must exist.
    if (!next.ok() && next.error().kind == platform::IoErrorKind::NotFound && i + 2 >= components.size()) {
      (void)env.create_directory_at(held.value(), name, 0700);
      // The result of the creation is ignored because this open decides. If another process made
      // the folder first, its folder is opened and has to pass the same checks.
      next = env.open_at(held.value(), name, options);
    }
    if (!next.ok()) {
      // Only a missing folder is reported with its system error. Other failures, such as a link or
      // a file in the way, count as unsafe.
      if (next.error().kind == platform::IoErrorKind::NotFound) return Err(opened(next.error()));
      return Err(general(unsafe));
    }
    held = std::move(next);
  }
  auto info = env.stat(held.value());
  // The loop checks a folder only before going below it, so the store itself is checked here, and
  // more strictly: no group or other bits at all and no sticky exception. 0700 passes, while 0750
  // leaves 050 and is refused.
  if (!info.ok() || !info.value().is_directory() || info.value().owner != 0 || (info.value().mode & 077) != 0) {
    return Err(general(unsafe));
  }
  RestoreFactStore store;
  store.directory_ = std::make_shared<const platform::Fd>(std::move(held).value());
  store.path_ = path;
  return store;
}

namespace {

// One try at a medium's lock: none when another open file holds it.
Result<std::optional<platform::Fd>, StorageError> try_lock_medium(platform::Env& env, const platform::Fd& directory,
                                                                  const std::string& name) {
  auto failed = [](const platform::IoError& e) {
    return general("The disk's lock in the root-held mount restore store could not be taken: " +
                   platform::os_error_text(e));
  };
  platform::OpenOptions options;
  options.access = platform::Access::ReadWrite;
  options.create = true;
  auto fd = env.open_at(directory, name, options);
  if (!fd.ok()) return Err(failed(fd.error()));
  auto locked = env.try_lock_exclusive(fd.value());
  if (!locked.ok()) return Err(failed(locked.error()));
  // An empty optional means "busy", which lock_medium may retry; an error is not retried.
  if (!locked.value()) return std::optional<platform::Fd>();
  // A holder that just finished removed the name: a lock on the old file
  // guards nothing, so it counts as taken (and the next try takes the new one).
  auto held = env.stat(fd.value());
  auto named = env.stat_at(directory, name);
  if (!held.ok() || !named.ok() || !held.value().is_regular() || held.value().identity() != named.value().identity()) {
    return std::optional<platform::Fd>();
  }
  // The descriptor is the lock: the caller holds the medium for as long as it stays open.
  return std::optional<platform::Fd>(std::move(fd).value());
}

}  // namespace

// Tries at least once, even with a wait of zero. With wait_ms 50 the tries come at about 0, 20, 40
// and 60 ms, so the last one can fall slightly past the deadline.
Result<std::optional<platform::Fd>, StorageError> RestoreFactStore::lock_medium(platform::Env& env,
                                                                                std::string_view media_identity,
                                                                                std::uint64_t wait_ms) const {
  const std::string name = "." + std::string(media_identity) + ".lock";
  const std::uint64_t give_up = env.steady_ms() + wait_ms;
  for (;;) {
    auto once = try_lock_medium(env, *directory_, name);
    if (!once.ok() || once.value() || env.steady_ms() >= give_up) return once;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RestoreFactStore::unlock_medium(platform::Env& env, std::string_view media_identity,
                                     std::optional<platform::Fd>& lock) const {
  if (!lock) return;
  // Removed while still held, so no one locks a name about to vanish.
  (void)env.remove_file_at(*directory_, "." + std::string(media_identity) + ".lock");
  // Closing the descriptor releases the lock. A waiter that had already opened the removed file
  // can now lock it, but fails the identity check in try_lock_medium and goes on to the new file.
  lock.reset();
}

// Returns true for the first use of a token and false for any later one. Creating the mark is
// itself the test, so of two callers racing with one token only one gets true.
Result<bool, StorageError> RestoreFactStore::consume_request(platform::Env& env, std::string_view token) const {
  // Named by what the approval covers, never by anything the request file
  // says: the desktop's user can rewrite that file at will.
  const std::string name = kConsumedRequestPrefix + platform::sha256_hex(ascii_lower(token));
  // The token is lowercased before hashing, so two spellings that differ only in case share one
  // mark. The hash also gives a file name of fixed length without path separators.
  auto made = env.open_at(*directory_, name, platform::OpenOptions::new_private_file());
  if (made.ok()) {
    if (auto flushed = env.flush(made.value()); !flushed.ok()) {
      return Err(general("The broker request could not be recorded as used: " + platform::os_error_text(flushed.error())));
    }
    // The folder is flushed too, because the mark's name is an entry in it. If either flush fails
    // the mark stays, so a retry with the same token gets false and the approval is not used
    // twice.
    if (auto synced = env.flush(*directory_); !synced.ok()) {
      return Err(general("The broker request could not be recorded as used: " + platform::os_error_text(synced.error())));
    }
    return true;
  }
  if (made.error().kind == platform::IoErrorKind::AlreadyExists) return false;
  return Err(general("The broker request could not be recorded as used: " + platform::os_error_text(made.error())));
}

// Best effort: an entry that can't be inspected, locked or removed is passed over and can be
// picked up by a later sweep.
void RestoreFactStore::sweep(platform::Env& env, std::uint64_t now_unix_ms) const {
  auto entries = env.list_open_directory(*directory_);
  if (!entries.ok()) return;
  for (const platform::DirEntry& e : entries.value()) {
    if (e.name.starts_with(kConsumedRequestPrefix)) {
      // Aged by the time root made the mark (its modification time in this
      // closed folder), never by the expiry the request claimed.
      auto info = env.stat_at(*directory_, e.name);
      // A negative time would turn into a huge unsigned number in the cast below, so such a mark
      // is left in place.
      if (!info.ok() || !info.value().is_regular() || info.value().modified_unix_ms < 0) continue;
      const auto made = static_cast<std::uint64_t>(info.value().modified_unix_ms);
      // The first comparison guards the unsigned subtraction: with made 1000 and now 400 the
      // difference would wrap around to a huge age. A mark exactly at the retention age is kept.
      if (now_unix_ms > made && now_unix_ms - made > kConsumedRequestRetentionMs) {
        (void)env.remove_file_at(*directory_, e.name);
      }
      continue;
    }
    // ".<media>-<job>.json.<random>.tmp": a publish killed before its rename.
    // Only a medium whose lock is free (no run of it is alive) is touched.
    if (!e.name.starts_with(".") || !e.name.ends_with(".tmp") || e.name.size() < 66) continue;
    // Position 0 is the dot, 1 to 64 the medium and 65 the dash, which is why names shorter than
    // 66 are skipped above.
    const std::string media = e.name.substr(1, 64);
    // Only 64 lowercase hex digits may go on to become part of a lock file's name.
    if (!std::all_of(media.begin(), media.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) ||
        e.name[65] != '-') {
      continue;
    }
    auto lock = lock_medium(env, media);
    // A run that is still writing holds its medium's lock, so its sibling is left alone.
    if (!lock.ok() || !lock.value()) continue;
    (void)env.remove_file_at(*directory_, e.name);
    unlock_medium(env, media, lock.value());
  }
}

// files_of_medium depends on this name form, so the two must change together. The returned file
// shares the directory descriptor and stays usable after the store object is gone.
RecordFile RestoreFactStore::file_for(std::string_view media_identity, std::string_view job_id) const {
  return record_file_in(directory_, path_, std::string(media_identity) + "-" + std::string(job_id) + ".json");
}

Result<std::vector<RecordFile>, StorageError> RestoreFactStore::files_of_medium(platform::Env& env,
                                                                              std::string_view media_identity) const {
  auto entries = env.list_open_directory(*directory_);
  if (!entries.ok()) {
    return Err(general("The root-held mount restore store could not be read: " + platform::os_error_text(entries.error())));
  }
  const std::string prefix = std::string(media_identity) + "-";
  std::vector<std::string> names;
  for (const platform::DirEntry& e : entries.value()) {
    // The 5 is the length of ".json", and the strict comparison asks for at least one character of
    // job id between the dash and the ending. The dash in the prefix keeps a longer identity with
    // the same beginning from matching.
    if (e.name.size() > prefix.size() + 5 && e.name.starts_with(prefix) && e.name.ends_with(".json")) {
      names.push_back(e.name);
    }
  }
  // A directory listing has no promised order; sorting by name gives callers the same order each
  // time.
  std::sort(names.begin(), names.end());
  std::vector<RecordFile> out;
  for (const std::string& name : names) out.push_back(record_file_in(directory_, path_, name));
  return out;
}

}  // namespace holven::storage
