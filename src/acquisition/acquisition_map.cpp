#include "src/acquisition/acquisition_map.h"

#include <algorithm>
#include <array>
#include <limits>

#include "src/json/messages.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/text_deserializer.h"
#include "src/json/text_reader.h"
#include "src/json/tree_deserializer.h"
#include "src/json/utf8.h"
#include "src/json/writer.h"

namespace holven::acquisition {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

Err<AcquisitionMapError> invalid(std::string message) { return Err(AcquisitionMapError::invalid(std::move(message))); }

bool is_power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// 1 to 1,024 bytes of UTF-8 without C0 controls, DEL or C1 controls.
bool follows_identifier_rule(std::string_view text) {
  if (text.empty() || text.size() > 1024 || !json::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// 8-4-4-4-12 lower-case hexadecimal digits.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

MapResult check_identifier(std::string_view text, std::string_view field) {
  if (follows_identifier_rule(text)) return {};
  return invalid(std::string(field) + " is empty, too long, or contains control characters");
}

std::uint64_t digits(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Length of one extent's compact encoding:
// {"offset":N,"length":N,"state":S} with S "pending", "recovered" or
// {"unreadable":{"attempts":N}}.
std::uint64_t encoded_extent_size(const AcquisitionExtent& e) {
  std::uint64_t state = 0;
  switch (e.state.kind) {
    case ExtentStateKind::Pending: state = 9; break;
    case ExtentStateKind::Recovered: state = 11; break;
    case ExtentStateKind::Unreadable: state = 28 + digits(e.state.attempts); break;
  }
  return 30 + digits(e.offset) + digits(e.length) + state;
}

std::uint64_t& counter_of(AcquisitionSnapshot& s, ExtentStateKind kind) {
  switch (kind) {
    case ExtentStateKind::Pending: return s.pending_bytes;
    case ExtentStateKind::Recovered: return s.recovered_bytes;
    case ExtentStateKind::Unreadable: break;
  }
  return s.unreadable_bytes;
}

void write_head(json::Writer& w, const AcquisitionMap& m, std::uint64_t generation) {
  w.begin_object();
  w.member("formatVersion", std::uint64_t{m.format_version});
  w.member("generation", generation);
  w.key("source").begin_object();
  w.member("mediaId", m.source.media_id);
  w.member("capacityBytes", m.source.capacity_bytes);
  w.member("logicalSectorSize", std::uint64_t{m.source.logical_sector_size});
  w.member("fingerprint", m.source.fingerprint);
  w.end_object();
  w.key("destination").begin_object();
  w.member("artifactId", m.destination.artifact_id);
  w.member("expectedSizeBytes", m.destination.expected_size_bytes);
  if (m.destination.volume_uuid) w.member("volumeUuid", *m.destination.volume_uuid);
  w.end_object();
  w.member("blockSize", m.block_size);
  w.member("minimumRetrySize", m.minimum_retry_size);
  w.member("configuredRetryPasses", std::uint64_t{m.configured_retry_passes});
  w.member("completedRetryPasses", std::uint64_t{m.completed_retry_passes});
  w.key("extents").begin_array();
}

void write_extent(json::Writer& w, const AcquisitionExtent& e) {
  w.begin_object();
  w.member("offset", e.offset);
  w.member("length", e.length);
  w.key("state");
  switch (e.state.kind) {
    case ExtentStateKind::Pending: w.string("pending"); break;
    case ExtentStateKind::Recovered: w.string("recovered"); break;
    case ExtentStateKind::Unreadable:
      w.begin_object().key("unreadable").begin_object();
      w.member("attempts", std::uint64_t{e.state.attempts});
      w.end_object().end_object();
      break;
  }
  w.end_object();
}

// --- Reading ---

using json::Deserializer;
using json::FieldSpec;
using json::JsonError;
using json::Presence;
using json::RecordSpec;

template <class T>
Result<T, JsonError> read_with(Deserializer& d, const RecordSpec<T>& spec) {
  return json::read_record(d, spec);
}

constexpr FieldSpec<AcquisitionSourceIdentity> kSourceFields[] = {
    {"mediaId", json::field<&AcquisitionSourceIdentity::media_id, json::read_text>, Presence::Required},
    {"capacityBytes", json::field<&AcquisitionSourceIdentity::capacity_bytes, json::read_u64>, Presence::Required},
    {"logicalSectorSize", json::field<&AcquisitionSourceIdentity::logical_sector_size, json::read_u32>,
     Presence::Required},
    {"fingerprint", json::field<&AcquisitionSourceIdentity::fingerprint, json::read_text>, Presence::Required},
};
constexpr RecordSpec<AcquisitionSourceIdentity> kSourceSpec{"struct AcquisitionSourceIdentity", kSourceFields,
                                                            json::UnknownKeys::Refuse};

constexpr FieldSpec<AcquisitionDestinationIdentity> kDestinationFields[] = {
    {"artifactId", json::field<&AcquisitionDestinationIdentity::artifact_id, json::read_text>, Presence::Required},
    {"expectedSizeBytes", json::field<&AcquisitionDestinationIdentity::expected_size_bytes, json::read_u64>,
     Presence::Required},
    {"volumeUuid", json::field<&AcquisitionDestinationIdentity::volume_uuid, json::read_optional_text>,
     Presence::Defaulted},
};
constexpr RecordSpec<AcquisitionDestinationIdentity> kDestinationSpec{
    "struct AcquisitionDestinationIdentity", kDestinationFields, json::UnknownKeys::Refuse};

struct Attempts {
  std::uint16_t attempts = 0;
};
constexpr FieldSpec<Attempts> kAttemptsFields[] = {
    {"attempts", json::field<&Attempts::attempts, json::read_u16>, Presence::Required},
};
// Other keys beside the count are skipped, as older writers may add some.
constexpr RecordSpec<Attempts> kAttemptsSpec{"struct Unreadable", kAttemptsFields, json::UnknownKeys::Ignore};

constexpr std::string_view kStateWords[] = {"pending", "recovered", "unreadable"};
constexpr std::string_view kStateExpected = "enum AcquisitionExtentState";

JsonError positioned(Deserializer& d, JsonError e) {
  if (auto* text = dynamic_cast<json::TextDeserializer*>(&d)) return text->reader().fix_position(std::move(e));
  return e;
}

// "pending", "recovered", or {"unreadable":{"attempts":N}}.
Result<AcquisitionExtentState, JsonError> read_state(Deserializer& d) {
  HOLVEN_TRY_ASSIGN(json::Value value, d.read_content());
  if (value.is_string()) {
    const std::string& word = value.as_string();
    if (word == "pending") return AcquisitionExtentState::pending();
    if (word == "recovered") return AcquisitionExtentState::recovered();
    if (word == "unreadable") {
      return Err(positioned(d, json::invalid_type(json::Found::of_string(word), "struct variant")));
    }
    return Err(positioned(d, json::unknown_variant(word, kStateWords)));
  }
  if (!value.is_object()) return Err(positioned(d, json::invalid_type(json::Found::of_value(value), kStateExpected)));
  const json::Object& members = value.as_object();
  if (members.size() != 1) {
    return Err(positioned(d, json::invalid_value(json::Found::map(), "map with a single key")));
  }
  if (members[0].first != "unreadable") return Err(positioned(d, json::unknown_variant(members[0].first, kStateWords)));
  json::TreeDeserializer body(members[0].second, json::TreeSetting::ParsedValue);
  auto attempts = json::read_record(body, kAttemptsSpec);
  if (!attempts.ok()) return Err(positioned(d, std::move(attempts).error()));
  return AcquisitionExtentState::unreadable(attempts->attempts);
}

constexpr FieldSpec<AcquisitionExtent> kExtentFields[] = {
    {"offset", json::field<&AcquisitionExtent::offset, json::read_u64>, Presence::Required},
    {"length", json::field<&AcquisitionExtent::length, json::read_u64>, Presence::Required},
    {"state", json::field<&AcquisitionExtent::state, read_state>, Presence::Required},
};
constexpr RecordSpec<AcquisitionExtent> kExtentSpec{"struct AcquisitionExtent", kExtentFields,
                                                    json::UnknownKeys::Refuse};

class ExtentListVisitor final : public json::SeqVisitor {
 public:
  explicit ExtentListVisitor(std::vector<AcquisitionExtent>& out) : out_(out) {}
  Result<void, JsonError> visit_seq(json::SeqAccess& seq) override {
    for (;;) {
      HOLVEN_TRY_ASSIGN(Deserializer * element, seq.next_element());
      if (element == nullptr) return {};
      HOLVEN_TRY_ASSIGN(AcquisitionExtent extent, json::read_record(*element, kExtentSpec));
      out_.push_back(extent);
    }
  }

 private:
  std::vector<AcquisitionExtent>& out_;
};

Result<AcquisitionSourceIdentity, JsonError> read_source(Deserializer& d) { return read_with(d, kSourceSpec); }
Result<AcquisitionDestinationIdentity, JsonError> read_destination(Deserializer& d) {
  return read_with(d, kDestinationSpec);
}
Result<std::vector<AcquisitionExtent>, JsonError> read_extents(Deserializer& d) {
  std::vector<AcquisitionExtent> out;
  ExtentListVisitor visitor(out);
  HOLVEN_TRY(d.read_seq(visitor, "a sequence"));
  return out;
}

constexpr FieldSpec<AcquisitionMap> kMapFields[] = {
    {"formatVersion", json::field<&AcquisitionMap::format_version, json::read_u32>, Presence::Required},
    {"generation", json::field<&AcquisitionMap::generation, json::read_u64>, Presence::Required},
    {"source", json::field<&AcquisitionMap::source, read_source>, Presence::Required},
    {"destination", json::field<&AcquisitionMap::destination, read_destination>, Presence::Required},
    {"blockSize", json::field<&AcquisitionMap::block_size, json::read_u64>, Presence::Required},
    {"minimumRetrySize", json::field<&AcquisitionMap::minimum_retry_size, json::read_u64>, Presence::Required},
    {"configuredRetryPasses", json::field<&AcquisitionMap::configured_retry_passes, json::read_u8>,
     Presence::Required},
    {"completedRetryPasses", json::field<&AcquisitionMap::completed_retry_passes, json::read_u8>,
     Presence::Required},
    {"extents", json::field<&AcquisitionMap::extents, read_extents>, Presence::Required},
};
constexpr RecordSpec<AcquisitionMap> kMapSpec{"struct AcquisitionMap", kMapFields, json::UnknownKeys::Refuse};

}  // namespace

std::string AcquisitionMapError::text() const {
  switch (kind) {
    case AcquisitionMapErrorKind::Io: return "acquisition map I/O failed: " + io.message;
    case AcquisitionMapErrorKind::Json: return "acquisition map is not valid JSON: " + message;
    case AcquisitionMapErrorKind::Encode: return "could not encode acquisition map: " + message;
    case AcquisitionMapErrorKind::Invalid: return "acquisition map is invalid: " + message;
    case AcquisitionMapErrorKind::UnsupportedVersion:
      return "acquisition map version " + std::to_string(version) + " is unsupported";
  }
  return message;
}

MapResult AcquisitionSourceIdentity::validate() const {
  HOLVEN_TRY(check_identifier(media_id, "source media ID"));
  HOLVEN_TRY(check_identifier(fingerprint, "source fingerprint"));
  if (capacity_bytes == 0) return invalid("source capacity must be greater than zero");
  if (!is_power_of_two(logical_sector_size) || logical_sector_size > kMaxBlockSize) {
    return invalid("source logical sector size is invalid");
  }
  return {};
}

MapResult AcquisitionDestinationIdentity::validate() const {
  HOLVEN_TRY(check_identifier(artifact_id, "destination artifact ID"));
  if (expected_size_bytes == 0) return invalid("destination expected size must be greater than zero");
  if (volume_uuid && !is_canonical_uuid(*volume_uuid)) {
    return invalid("destination volume UUID is not a canonical lower-case UUID");
  }
  return {};
}

MapResult AcquisitionOptions::validate(const AcquisitionSourceIdentity& source) const {
  HOLVEN_TRY(source.validate());
  const std::uint64_t sector = source.logical_sector_size;
  if (!is_power_of_two(block_size) || block_size < 512 || block_size > kMaxBlockSize || block_size % sector != 0) {
    return invalid("acquisition block size must be a sector-aligned power of two between 512 bytes and 64 MiB");
  }
  if (!is_power_of_two(minimum_retry_size) || minimum_retry_size < sector || minimum_retry_size > block_size ||
      minimum_retry_size % sector != 0) {
    return invalid("minimum retry size must be a sector-aligned power of two no larger than the acquisition block size");
  }
  if (checkpoint_interval == 0) return invalid("checkpoint interval must be greater than zero");
  if (retry_passes > kMaxRetryPasses) return invalid("retry pass count exceeds the safety limit");
  return {};
}

Result<AcquisitionMap, AcquisitionMapError> AcquisitionMap::create(AcquisitionSourceIdentity source,
                                                                   AcquisitionDestinationIdentity destination,
                                                                   const AcquisitionOptions& options) {
  HOLVEN_TRY(options.validate(source));
  HOLVEN_TRY(destination.validate());
  if (destination.expected_size_bytes != source.capacity_bytes) {
    return invalid("destination size does not match source capacity");
  }
  AcquisitionMap map;
  map.generation = 0;
  map.block_size = options.block_size;
  map.minimum_retry_size = options.minimum_retry_size;
  map.configured_retry_passes = options.retry_passes;
  map.completed_retry_passes = 0;
  map.extents.push_back(AcquisitionExtent{0, source.capacity_bytes, AcquisitionExtentState::pending()});
  map.source = std::move(source);
  map.destination = std::move(destination);
  HOLVEN_TRY(map.validate());
  return map;
}

MapResult AcquisitionMap::validate() const {
  if (format_version != 1) return Err(AcquisitionMapError::unsupported_version(format_version));
  HOLVEN_TRY(source.validate());
  HOLVEN_TRY(destination.validate());
  if (destination.expected_size_bytes != source.capacity_bytes) {
    return invalid("destination size does not match source capacity");
  }
  AcquisitionOptions options{block_size, minimum_retry_size, kDefaultCheckpointInterval, configured_retry_passes};
  HOLVEN_TRY(options.validate(source));
  if (completed_retry_passes > configured_retry_passes) {
    return invalid("completed retry passes exceed the configured retry limit");
  }
  if (extents.empty() || extents.size() > kMaxExtents) return invalid("acquisition map has an invalid number of extents");
  std::uint64_t expected = 0;
  const AcquisitionExtentState* previous = nullptr;
  for (const AcquisitionExtent& e : extents) {
    if (e.length == 0 || e.offset != expected) return invalid("acquisition extents must be non-empty and contiguous");
    if (e.state.kind == ExtentStateKind::Unreadable && e.state.attempts == 0) {
      return invalid("an unreadable extent must record at least one attempt");
    }
    if (previous != nullptr && *previous == e.state) {
      return invalid("adjacent acquisition extents with the same state must be coalesced");
    }
    if (e.length > kU64Max - e.offset) return invalid("acquisition extent overflows u64");
    expected = e.offset + e.length;
    previous = &e.state;
  }
  if (expected != destination.expected_size_bytes) return invalid("acquisition extents do not cover the complete source");
  return {};
}

std::string AcquisitionMap::encode() const {
  std::string initial;
  initial.reserve(128);
  json::Writer w(std::move(initial));
  write_head(w, *this, generation);
  for (const AcquisitionExtent& e : extents) write_extent(w, e);
  w.end_array().end_object();
  return w.take();
}

Result<AcquisitionMap, json::JsonError> AcquisitionMap::decode(std::string_view text) {
  json::TextReader reader(text);
  json::TextDeserializer de(reader);
  HOLVEN_TRY_ASSIGN(AcquisitionMap map, json::read_record(de, kMapSpec));
  HOLVEN_TRY(reader.end());
  return map;
}

std::uint64_t AcquisitionMap::extents_encoded_bytes() const {
  if (!extents_bytes_known_ || extents_count_ != extents.size()) {
    std::uint64_t total = extents.empty() ? 0 : extents.size() - 1;
    for (const AcquisitionExtent& e : extents) total += encoded_extent_size(e);
    extents_bytes_ = total;
    extents_bytes_known_ = true;
    extents_count_ = extents.size();
  }
  return extents_bytes_;
}

std::uint64_t AcquisitionMap::encoded_size_bound() const {
  json::Writer w;
  write_head(w, *this, kU64Max);
  return w.text().size() + 2 + extents_encoded_bytes();
}

AcquisitionSnapshot AcquisitionMap::count_bytes() const {
  AcquisitionSnapshot s;
  s.capacity_bytes = source.capacity_bytes;
  for (const AcquisitionExtent& e : extents) {
    std::uint64_t& counter = counter_of(s, e.state.kind);
    counter = e.length > kU64Max - counter ? kU64Max : counter + e.length;
  }
  return s;
}

bool AcquisitionMap::operator==(const AcquisitionMap& o) const {
  return format_version == o.format_version && generation == o.generation && source == o.source &&
         destination == o.destination && block_size == o.block_size && minimum_retry_size == o.minimum_retry_size &&
         configured_retry_passes == o.configured_retry_passes &&
         completed_retry_passes == o.completed_retry_passes && extents == o.extents;
}

MapResult push_coalesced_extent(std::vector<AcquisitionExtent>& list, const AcquisitionExtent& piece) {
  if (piece.length == 0) return {};
  if (!list.empty() && list.back().state == piece.state) {
    AcquisitionExtent& last = list.back();
    if (last.length > kU64Max - last.offset) return invalid("acquisition extent overflows u64");
    if (last.offset + last.length == piece.offset) {
      if (piece.length > kU64Max - last.length) return invalid("coalesced extent overflows u64");
      last.length += piece.length;
      return {};
    }
  }
  list.push_back(piece);
  return {};
}

MapResult AcquisitionMap::apply_update(std::uint64_t offset, std::uint64_t length, AcquisitionExtentState state,
                                       AcquisitionSnapshot& snapshot) {
  if (length == 0) return {};
  if (state.kind == ExtentStateKind::Unreadable && state.attempts == 0) {
    return invalid("an unreadable extent must record at least one attempt");
  }
  if (length > kU64Max - offset) return invalid("acquisition update overflows u64");
  const std::uint64_t end = offset + length;
  if (end > source.capacity_bytes) return invalid("acquisition update exceeds source capacity");

  auto end_of = [](const AcquisitionExtent& e) { return e.length > kU64Max - e.offset ? kU64Max : e.offset + e.length; };
  const std::size_t first = static_cast<std::size_t>(
      std::partition_point(extents.begin(), extents.end(), [&](const AcquisitionExtent& e) { return end_of(e) <= offset; }) -
      extents.begin());
  const std::size_t last = static_cast<std::size_t>(
      std::partition_point(extents.begin(), extents.end(), [&](const AcquisitionExtent& e) { return e.offset < end; }) -
      extents.begin());
  if (extents.empty() || first >= last) return invalid("acquisition update does not overlap the extent map");

  const std::size_t lo = first == 0 ? 0 : first - 1;
  const std::size_t hi = std::min(last + 1, extents.size());

  struct Change {
    AcquisitionExtentState from;
    std::uint64_t bytes;
  };
  std::vector<AcquisitionExtent> rebuilt;
  rebuilt.reserve(hi - lo + 2);
  std::vector<Change> changes;
  for (std::size_t i = lo; i < hi; ++i) {
    const AcquisitionExtent& x = extents[i];
    if (x.length > kU64Max - x.offset) return invalid("acquisition extent overflows u64");
    const std::uint64_t x_end = x.offset + x.length;
    if (x_end <= offset || x.offset >= end) {
      HOLVEN_TRY(push_coalesced_extent(rebuilt, x));
      continue;
    }
    if (x.offset < offset) HOLVEN_TRY(push_coalesced_extent(rebuilt, {x.offset, offset - x.offset, x.state}));
    const std::uint64_t mid_start = std::max(x.offset, offset);
    const std::uint64_t mid_end = std::min(x_end, end);
    HOLVEN_TRY(push_coalesced_extent(rebuilt, {mid_start, mid_end - mid_start, state}));
    if (!(x.state == state)) changes.push_back(Change{x.state, mid_end - mid_start});
    if (x_end > end) HOLVEN_TRY(push_coalesced_extent(rebuilt, {end, x_end - end, x.state}));
  }
  if (!rebuilt.empty() && rebuilt.back().length > kU64Max - rebuilt.back().offset) {
    return invalid("acquisition extent overflows u64");
  }

  const std::size_t window = hi - lo;
  const std::size_t outside = extents.size() > window ? extents.size() - window : 0;
  if (outside + rebuilt.size() > kMaxExtents) return invalid("acquisition map exceeded the extent safety limit");

  // The encoding must still fit a map file or a journal slot, or every later
  // checkpoint would fail after the work was done.
  std::uint64_t old_bytes = extents_encoded_bytes();
  std::uint64_t window_bytes = 0;
  for (std::size_t i = lo; i < hi; ++i) window_bytes += encoded_extent_size(extents[i]) + 1;
  std::uint64_t rebuilt_bytes = 0;
  for (const AcquisitionExtent& e : rebuilt) rebuilt_bytes += encoded_extent_size(e) + 1;
  // Each extent carries one comma in these sums; the list has one fewer.
  const std::uint64_t new_bytes = old_bytes + 1 - window_bytes + rebuilt_bytes - 1;
  // The rest of the encoding is a few KiB at most (identifiers hold no
  // control characters, so escaping at most doubles them); it is measured
  // only when the extents come near the limit.
  constexpr std::uint64_t kHeadBound = 3 * 2 * 1024 + 1024;
  if (new_bytes + kHeadBound > kMapPayloadLimit) {
    json::Writer head;
    write_head(head, *this, kU64Max);
    if (head.text().size() + 2 + new_bytes > kMapPayloadLimit) {
      return invalid("acquisition map exceeded the extent safety limit");
    }
  }

  for (const Change& c : changes) {
    std::uint64_t& from = counter_of(snapshot, c.from.kind);
    if (from < c.bytes) return invalid("incremental acquisition progress underflowed");
    from -= c.bytes;
    std::uint64_t& to = counter_of(snapshot, state.kind);
    if (c.bytes > kU64Max - to) return invalid("incremental acquisition progress overflowed");
    to += c.bytes;
  }

  if (rebuilt.size() == window) {
    std::copy(rebuilt.begin(), rebuilt.end(), extents.begin() + static_cast<std::ptrdiff_t>(lo));
  } else {
    extents.erase(extents.begin() + static_cast<std::ptrdiff_t>(lo), extents.begin() + static_cast<std::ptrdiff_t>(hi));
    extents.insert(extents.begin() + static_cast<std::ptrdiff_t>(lo), rebuilt.begin(), rebuilt.end());
  }
  extents_bytes_ = new_bytes;
  extents_bytes_known_ = true;
  extents_count_ = extents.size();
  return {};
}

std::vector<AcquisitionWorkItem> select_pass_extents(const AcquisitionMap& map, bool retry) {
  std::vector<AcquisitionWorkItem> items;
  for (const AcquisitionExtent& e : map.extents) {
    if (!retry && e.state.kind == ExtentStateKind::Pending) items.push_back({e.offset, e.length, 0});
    if (retry && e.state.kind == ExtentStateKind::Unreadable) items.push_back({e.offset, e.length, e.state.attempts});
  }
  return items;
}

Result<AcquisitionSource, AcquisitionMapError> AcquisitionSource::create(platform::Fd handle,
                                                                         AcquisitionSourceIdentity identity) {
  if (auto valid = identity.validate(); !valid.ok()) return Err(std::move(valid).error());
  return AcquisitionSource{std::move(identity), std::move(handle)};
}

}  // namespace holven::acquisition
