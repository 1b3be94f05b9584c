/*
 * Loads and saves acquisition maps in two on-disk forms, a plain JSON file and a two-slot journal.
 * A load by path looks at the file's size and either decodes the whole file or hands the
 * descriptor to AcquisitionCheckpoint, which checks both slots and picks one. A plain save
 * validates and encodes the map, writes it to a uniquely named sibling and renames that over the
 * target; a journal save overwrites one slot in place. Both saves report success only after their
 * flushes and writes have succeeded. The sibling's name pattern is shared by the code that creates
 * it and the cleanup that recognises it, so the two must change together.
 */
#include "src/acquisition/map_files.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/sha256.h"

namespace holven::acquisition {
namespace {

using platform::Env;
using platform::Fd;
using platform::IoError;
using platform::IoErrorKind;

// Spelled as single characters so that there is no terminating zero: sizeof is exactly the 16
// bytes the header reserves, and every memcmp and memcpy here relies on that.
constexpr char kMagic[16] = {'H', 'L', 'M', '-', 'M', 'A', 'P', '-', 'S', 'L', 'O', 'T', '-', 'v', '1', '!'};

Err<AcquisitionMapError> invalid_map_file(std::string message) { return Err(AcquisitionMapError::invalid(std::move(message))); }
Err<AcquisitionMapError> io(IoError e) { return Err(AcquisitionMapError::io_error(std::move(e))); }

// Least significant byte first whatever the host's byte order: 258 is stored as 02 01 followed by
// six zero bytes.
void put_u64(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint64_t get_u64(const unsigned char* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Positioned reads until `len` bytes are in; end of file first is an error.
Result<void, IoError> read_exact_at(Env& env, const Fd& fd, unsigned char* out, std::uint64_t len,
                                    std::uint64_t offset) {
  std::uint64_t done = 0;
  while (done < len) {
    // offset + done would wrap past 2^64 here and read from the start of the file, so the sum is
    // tested by subtraction before it is formed.
    if (done > ~0ull - offset) return Err(IoError::of(IoErrorKind::Other, "checkpoint read offset overflow"));
    // A read may return fewer bytes than asked for; the loop goes on from where it ended.
    HOLVEN_TRY_ASSIGN(std::size_t n, env.read_at(fd, out + done, static_cast<std::size_t>(len - done), offset + done));
    if (n == 0) {
      return Err(IoError::of(IoErrorKind::UnexpectedEof, "checkpoint journal ended before the requested range"));
    }
    done += n;
  }
  return {};
}

std::array<unsigned char, 32> digest_of(std::string_view bytes) {
  platform::Sha256 hasher;
  hasher.update(bytes);
  auto d = hasher.finish();
  std::array<unsigned char, 32> out{};
  std::memcpy(out.data(), d.data(), out.size());
  return out;
}

// A slot's map, or nothing when the slot is invalid in any way.
std::optional<AcquisitionMap> parse_slot(const unsigned char* header, const std::string& payload) {
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return std::nullopt;
  // The digest is compared before decoding, so a payload torn by a crash never reaches the JSON
  // decoder.
  if (digest_of(payload) != [&] {
        std::array<unsigned char, 32> stored{};
        std::memcpy(stored.data(), header + 32, 32);
        return stored;
      }()) {
    return std::nullopt;
  }
  auto map = AcquisitionMap::decode(payload);
  // The digest covers only the payload, not the header's generation field, so that field is
  // checked against the generation inside the map.
  if (!map.ok() || map->generation != get_u64(header + 16) || !map->validate().ok()) return std::nullopt;
  return std::move(map).value();
}

bool refuses_link(const IoError& e) { return e.os_code == ELOOP; }

}  // namespace

LoadResult load_acquisition_map(Env& env, const std::string& path) {
  auto opened = env.open(path, platform::OpenOptions::inspect());
  if (!opened.ok()) {
    const IoError& e = opened.error();
    // ENOTDIR means that a parent in the path is not a directory, so no map can exist there: this
    // counts as absent, like a missing file, and not as a failure.
    if (e.kind == IoErrorKind::NotFound || e.os_code == ENOTDIR) return std::optional<AcquisitionMap>();
    // The open refuses to follow a link at the path.
    if (refuses_link(e)) return invalid_map_file("acquisition map is not a regular non-link file");
    return io(std::move(opened).error());
  }
  Fd fd = std::move(opened).value();
  auto info = env.stat(fd);
  if (!info.ok()) return io(std::move(info).error());
  if (!info->is_regular()) return invalid_map_file("acquisition map is not a regular non-link file");
  // The length alone tells the two forms apart. It cannot be ambiguous, because a journal is over
  // twice kMapPayloadLimit, the largest plain map accepted below.
  if (info->size == kJournalLength) {
    HOLVEN_TRY_ASSIGN(AcquisitionCheckpoint journal, AcquisitionCheckpoint::open_existing(env, std::move(fd)));
    return journal.load();
  }
  if (info->size == 0 || info->size > kMapPayloadLimit) {
    return invalid_map_file("acquisition map is empty or exceeds the size limit");
  }
  std::string text(info->size, '\0');
  auto n = platform::read_fully(env, fd, text.data(), text.size());
  if (!n.ok()) return io(std::move(n).error());
  // Drops the unread tail if the file gave fewer bytes than its size promised, so that no filler
  // zeros reach the decoder.
  text.resize(*n);
  auto map = AcquisitionMap::decode(text);
  if (!map.ok()) return Err(AcquisitionMapError::json(map.error()));
  HOLVEN_TRY(map->validate());
  return std::optional<AcquisitionMap>(std::move(map).value());
}

// Uniqueness rests on create_new, which makes the open fail on an existing name; process id, time
// and counter only make a clash unlikely. A clash is retried with the next counter value, while
// any other error ends the attempt at once.
Result<PendingFile, IoError> create_unique_pending_file(Env& env, const std::string& parent, const std::string& name) {
  // Shared by all threads of the process, so two calls at the same clock reading still get
  // different names.
  static std::atomic<std::uint64_t> counter{0};
  using namespace std::chrono;
  auto since = env.system_time().time_since_epoch();
  // Seconds times 10^9 plus the nanoseconds, in decimal: past 2^64 in a
  // few centuries, so written as two parts.
  std::string nanos_text = "0";
  // A clock at or before the epoch leaves "0", since a minus sign would break the digits-only
  // pattern that pending_tail expects.
  if (since.count() > 0) {
    auto secs = duration_cast<seconds>(since);
    auto sub = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since - secs).count());
    if (secs.count() == 0) {
      nanos_text = std::to_string(sub);
    } else {
      std::string frac = std::to_string(sub);
      // The nanoseconds are padded to nine digits: 5 s and 42 ns give "5" + "0000000" + "42", that
      // is 5000000042. Without the padding it would read 542.
      nanos_text = std::to_string(secs.count()) + std::string(9 - frac.size(), '0') + frac;
    }
  }
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0600;
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::uint64_t n = counter.fetch_add(1);
    std::string path = platform::join_path(
        parent, "." + name + "." + std::to_string(env.process_id()) + "." + nanos_text + "." + std::to_string(n) + ".pending");
    auto fd = env.open(path, options);
    if (fd.ok()) return PendingFile{std::move(path), std::move(fd).value()};
    if (fd.error().kind != IoErrorKind::AlreadyExists) return Err(std::move(fd).error());
  }
  return Err(IoError::of(IoErrorKind::AlreadyExists, "could not allocate a unique acquisition checkpoint file"));
}

namespace {

// "<digits>.<digits>.<digits>.pending", the tail of a pending sibling's name.
bool pending_tail(std::string_view tail) {
  // Exactly three numbers are required because map names may contain dots themselves. For a map
  // "a", the sibling ".a.1.12.34.5.pending" leaves the tail "1.12.34.5.pending" with four numbers
  // and is kept: it belongs to a map named "a.1".
  constexpr std::string_view kSuffix = ".pending";
  if (!tail.ends_with(kSuffix)) return false;
  tail.remove_suffix(kSuffix.size());
  int numbers = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < tail.size() && tail[digits] >= '0' && tail[digits] <= '9') ++digits;
    // Also rejects empty fields, such as "12..5", and a dot at the end.
    if (digits == 0) return false;
    ++numbers;
    tail.remove_prefix(digits);
    if (tail.empty()) return numbers == 3;
    if (tail.front() != '.') return false;
    tail.remove_prefix(1);
  }
}

}  // namespace

// Must not run during a save of the same map: the pending file of a live save matches the pattern
// too, and nothing here checks whether its process still runs.
Result<void, IoError> remove_stale_map_siblings(Env& env, const std::string& path) {
  const std::string name = platform::file_name(path);
  if (name.empty()) return {};
  const std::string parent = platform::parent_directory(path);
  HOLVEN_TRY_ASSIGN(std::vector<platform::DirEntry> entries, env.list_directory(parent));
  const std::string head = "." + name + ".";
  std::optional<IoError> first;
  for (const platform::DirEntry& entry : entries) {
    if (!entry.name.starts_with(head) || !pending_tail(std::string_view(entry.name).substr(head.size()))) continue;
    const std::string sibling = platform::join_path(parent, entry.name);
    auto info = env.stat_no_follow(sibling);
    if (!info.ok() || !info->is_regular()) continue;
    auto removed = env.remove_file(sibling);
    // A sibling that has vanished in the meantime counts as removed.
    if (!removed.ok() && removed.error().kind != IoErrorKind::NotFound && !first) first = std::move(removed).error();
  }
  if (first) return Err(std::move(*first));
  return {};
}

// Everything that can be refused without writing is checked first, so a bad map or path leaves the
// directory untouched.
MapResult persist_acquisition_map(Env& env, const std::string& path, const AcquisitionMap& map) {
  HOLVEN_TRY(map.validate());
  std::string text = map.encode();
  if (text.size() > kMapPayloadLimit) return invalid_map_file("acquisition map exceeds the size limit");
  if (path.empty() || path.find_first_not_of('/') == std::string::npos) {
    return invalid_map_file("acquisition map has no parent directory");
  }
  const std::string name = platform::file_name(path);
  if (name.empty() || name == "." || name == ".." || path.back() == '/') {
    return invalid_map_file("acquisition map filename is invalid");
  }
  const std::string parent = platform::parent_directory(path);
  // Links in the parent path are resolved first, so a parent reached through a link is accepted as
  // long as it ends at a directory.
  auto resolved = env.canonical_path(parent);
  if (!resolved.ok()) return invalid_map_file("acquisition map parent is not an existing directory");
  auto parent_info = env.stat_no_follow(*resolved);
  if (!parent_info.ok() || !parent_info->is_directory()) {
    return invalid_map_file("acquisition map parent is not an existing directory");
  }
  // The sibling is created in the target's own directory because a rename replaces atomically only
  // within one file system.
  auto pending = create_unique_pending_file(env, parent, name);
  if (!pending.ok()) return io(std::move(pending).error());
  PendingFile file = std::move(pending).value();
  auto written = [&]() -> Result<void, IoError> {
    HOLVEN_TRY(env.write_all(file.fd, text.data(), text.size()));
    // The content must be flushed before the rename; otherwise a crash could leave the target's
    // name on a file whose data never reached the disk.
    HOLVEN_TRY(env.flush(file.fd));
    file.fd.reset();
    return env.rename_replace(file.path, path);
  }();
  if (!written.ok()) {
    // The failure may have come before the descriptor was closed above. The result of the removal
    // is dropped, so the caller gets the error that stopped the save.
    file.fd.reset();
    (void)env.remove_file(file.path);
    return io(std::move(written).error());
  }
  return {};
}

Result<AcquisitionCheckpoint, AcquisitionMapError> AcquisitionCheckpoint::bind(Env& env, Fd fd, bool fresh) {
  // `fd` is dropped, and so closed, on every early return.
  auto info = env.stat(fd);
  if (!info.ok()) return io(std::move(info).error());
  if (!info->is_regular()) return invalid_map_file("the handle-bound acquisition checkpoint is not a regular non-link file");
  if (!fresh) {
    if (info->size != kJournalLength) return invalid_map_file("the handle-bound acquisition checkpoint has an invalid length");
    return AcquisitionCheckpoint(env, std::move(fd));
  }
  // Refusing a file with content keeps a mistaken create from turning existing data into a
  // journal.
  if (info->size != 0) return invalid_map_file("a new handle-bound acquisition checkpoint must be empty");
  if (auto r = env.allocate(fd, kJournalLength); !r.ok()) return io(std::move(r).error());
  if (auto r = env.flush(fd); !r.ok()) return io(std::move(r).error());
  return AcquisitionCheckpoint(env, std::move(fd));
}

Result<AcquisitionCheckpoint, AcquisitionMapError> AcquisitionCheckpoint::create_new(Env& env, Fd fd) {
  return bind(env, std::move(fd), true);
}

Result<AcquisitionCheckpoint, AcquisitionMapError> AcquisitionCheckpoint::open_existing(Env& env, Fd fd) {
  return bind(env, std::move(fd), false);
}

// A slot that fails its checks is skipped, but a read error fails the whole load even if the other
// slot is good: the unreadable slot might hold the newer map, and an older one would be returned
// unnoticed.
LoadResult AcquisitionCheckpoint::load() {
  std::optional<AcquisitionMap> best;
  bool any_non_empty = false;
  for (std::uint64_t slot = 0; slot < 2; ++slot) {
    const std::uint64_t base = slot * kSlotStride;
    unsigned char header[kSlotHeaderSize];
    if (auto r = read_exact_at(*env_, fd_, header, sizeof header, base); !r.ok()) return io(std::move(r).error());
    if (std::all_of(std::begin(header), std::end(header), [](unsigned char b) { return b == 0; })) continue;
    any_non_empty = true;
    const std::uint64_t length = get_u64(header + 24);
    // The length comes from an unverified header, so it is bounded before it sizes the buffer.
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || length == 0 || length > kMapPayloadLimit) continue;
    std::string payload(length, '\0');
    if (auto r = read_exact_at(*env_, fd_, reinterpret_cast<unsigned char*>(payload.data()), length,
                               base + kSlotHeaderSize);
        !r.ok()) {
      return io(std::move(r).error());
    }
    auto map = parse_slot(header, payload);
    // With generations 6 and 7 stored, 7 wins; if a crash then spoils slot 0 while 8 is being
    // saved, 7 is still found in slot 1.
    if (map && (!best || map->generation >= best->generation)) best = std::move(map);
  }
  if (best) return best;
  // Kept apart from the empty case so that a damaged journal is not taken for a new one.
  if (any_non_empty) return invalid_map_file("the handle-bound acquisition checkpoint has no valid journal slot");
  return std::optional<AcquisitionMap>();
}

// Expects each save to carry the generation after the last one. Repeating a generation, or raising
// it by two, would overwrite the slot holding the newest map and lose the fallback.
MapResult AcquisitionCheckpoint::store(const AcquisitionMap& map) {
  HOLVEN_TRY(map.validate());
  std::string payload = map.encode();
  if (payload.empty() || payload.size() > kMapPayloadLimit) {
    return invalid_map_file("acquisition map exceeds the handle-bound slot size");
  }
  auto info = env_->stat(fd_);
  if (!info.ok()) return io(std::move(info).error());
  if (info->size != kJournalLength) return invalid_map_file("the handle-bound acquisition checkpoint changed length");
  // Generation 7 goes to slot 1: its header is at 67,108,928 and its payload 64 bytes later, at
  // 67,108,992.
  const std::uint64_t base = (map.generation % 2) * kSlotStride;
  unsigned char header[kSlotHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  put_u64(header + 16, map.generation);
  put_u64(header + 24, payload.size());
  auto digest = digest_of(payload);
  std::memcpy(header + 32, digest.data(), digest.size());
  auto written = [&]() -> Result<void, IoError> {
    // While the new payload goes in, the slot still has its old header, whose digest no longer
    // matches, so a crash here makes load() skip the slot. The flush between the two writes puts
    // the payload on disk before a header that vouches for it.
    HOLVEN_TRY(env_->write_all_at(fd_, payload.data(), payload.size(), base + kSlotHeaderSize));
    HOLVEN_TRY(env_->flush(fd_));
    HOLVEN_TRY(env_->write_all_at(fd_, header, sizeof header, base));
    return env_->flush(fd_);
  }();
  if (!written.ok()) return io(std::move(written).error());
  return {};
}

}  // namespace holven::acquisition
