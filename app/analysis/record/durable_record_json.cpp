// The record's pure half: conversions, encoding, decoding and validation
// (bytes in, a value or a message out). The file half is durable_record.cpp.
#include "app/analysis/record/durable_record.h"

#include "app/analysis/record/candidate_rules.h"
#include "src/core/ascii.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/text_deserializer.h"
#include "src/json/text_reader.h"
#include "src/json/writer.h"

namespace holven::analysis {
namespace {

using engines::TestDiskPartitionCandidate;
using json::Deserializer;
using json::FieldSpec;
using json::JsonError;
using json::Presence;

// Counts bytes, not characters, and bounds volume_id and backing_device_id when
// validate_durable_analysis tests them. The decoder itself accepts longer text.
constexpr std::size_t kMaxDeviceIdBytes = 160;

// An unknown source kind is refused while decoding, unlike the candidate words, which stay plain
// text until testdisk_candidate_from_durable tests them.
Result<std::optional<AnalysisSourceKind>, JsonError> read_source_kind(Deserializer& d) {
  return json::read_optional<json::read_word<AnalysisSourceKind, kStoredSourceKindWords>>(d);
}

// The order of the rows is part of the format: an object may also arrive as an array of its
// values, and then position alone says which field a value belongs to. Keep it equal to the order
// in encode_durable_analysis. The optional keys may be missing on reading, although the encoder
// writes them as null.
constexpr FieldSpec<DurableAnalysisSource> kSourceFields[] = {
    {"canonical_path", json::field<&DurableAnalysisSource::canonical_path, json::read_text>, Presence::Required},
    {"size", json::field<&DurableAnalysisSource::size, json::read_u64>, Presence::Required},
    {"modified_unix_nanos", json::field<&DurableAnalysisSource::modified_unix_nanos, json::read_text>,
     Presence::Required},
    {"sample_sha256", json::field<&DurableAnalysisSource::sample_sha256, json::read_text>, Presence::Required},
    {"source_kind", json::field<&DurableAnalysisSource::source_kind, read_source_kind>, Presence::Optional},
    {"volume_id", json::field<&DurableAnalysisSource::volume_id, json::read_optional_text>, Presence::Optional},
    {"backing_device_id", json::field<&DurableAnalysisSource::backing_device_id, json::read_optional_text>,
     Presence::Optional},
    {"media_identity", json::field<&DurableAnalysisSource::media_identity, json::read_optional_text>,
     Presence::Optional},
};
// Refusing unknown keys means that a new field is a change of format: a build without that field
// fails in decoding, before validate_durable_analysis gets to compare the version.
constexpr json::RecordSpec<DurableAnalysisSource> kSourceSpec{"struct DurableAnalysisSource", kSourceFields,
                                                              json::UnknownKeys::Refuse};

using C = DurablePartitionCandidate;
// status, filesystem, confidence and found_by are read as free text here, so a misspelt word
// decodes without error and is refused later with a message that names the field.
constexpr FieldSpec<C> kCandidateFields[] = {
    {"id", json::field<&C::id, json::read_text>, Presence::Required},
    {"index", json::field<&C::index, json::read_optional_u32>, Presence::Optional},
    {"status", json::field<&C::status, json::read_text>, Presence::Required},
    {"filesystem", json::field<&C::filesystem, json::read_text>, Presence::Required},
    {"label", json::field<&C::label, json::read_optional_text>, Presence::Optional},
    {"start_sector", json::field<&C::start_sector, json::read_u64>, Presence::Required},
    {"end_sector", json::field<&C::end_sector, json::read_u64>, Presence::Required},
    {"sector_count", json::field<&C::sector_count, json::read_u64>, Presence::Required},
    {"sector_size", json::field<&C::sector_size, json::read_optional_u32>, Presence::Optional},
    {"byte_offset", json::field<&C::byte_offset, json::read_optional_u64>, Presence::Optional},
    {"byte_length", json::field<&C::byte_length, json::read_optional_u64>, Presence::Optional},
    {"confidence", json::field<&C::confidence, json::read_text>, Presence::Required},
    {"found_by", json::field<&C::found_by, json::read_text>, Presence::Required},
    {"virtual_only", json::field<&C::virtual_only, json::read_boolean>, Presence::Required},
    {"description", json::field<&C::description, json::read_text>, Presence::Required},
};
constexpr json::RecordSpec<C> kCandidateSpec{"struct DurablePartitionCandidate", kCandidateFields,
                                             json::UnknownKeys::Refuse};

// The limit on the number of candidates is tested in validate_durable_analysis, not here.
Result<std::vector<C>, JsonError> read_candidates(Deserializer& d) { return json::read_record_list(d, kCandidateSpec); }

Result<DurableAnalysisSource, JsonError> read_source(Deserializer& d) { return json::read_record(d, kSourceSpec); }

using R = DurableFilesystemAnalysis;
// The version is read as a plain number and not judged here, so that validation can name the
// unsupported number in its message.
constexpr FieldSpec<R> kRecordFields[] = {
    {"version", json::field<&R::version, json::read_u32>, Presence::Required},
    {"job_id", json::field<&R::job_id, json::read_text>, Presence::Required},
    {"source", json::field<&R::source, read_source>, Presence::Required},
    {"candidates", json::field<&R::candidates, read_candidates>, Presence::Required},
};
constexpr json::RecordSpec<R> kRecordSpec{"struct DurableFilesystemAnalysis", kRecordFields,
                                          json::UnknownKeys::Refuse};

// Uses the enumerator's number as the index, so each enumeration must count up from zero in the
// order of its word table: the status with value 2 becomes "logical". The static_asserts in the
// header compare sizes only; swapping two enumerators still compiles but changes the meaning of
// records already on disk.
template <class Enum, std::size_t N>
std::string_view stored_word(const std::array<std::string_view, N>& words, Enum value) {
  return words[static_cast<std::size_t>(value)];
}

// The inverse of stored_word: the position of the word becomes the enumerator, so "logical" at
// index 2 gives the status with value 2. The comparison is exact, so "Logical" gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> stored_value(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// JSON text can carry an escaped NUL, which would cut a path or an id short wherever it is later
// handled as a C string. The length is in bytes, and a text of exactly max_bytes passes.
bool bounded_text(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && text.find('\0') == std::string_view::npos;
}

}  // namespace

// The accepted set has neither "/" nor ".", so a valid id is a single path component and cannot be
// "..", which matters because the id selects a directory under the work root.
bool is_valid_analysis_job_id(std::string_view job_id) {
  if (job_id.empty() || job_id.size() > 128) return false;
  for (char c : job_id) {
    // Explicit ranges do not depend on the locale, and bytes outside ASCII fail them whether char
    // is signed or not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Has no error path: only the four enumerations change form, and the numbers are copied without a
// test. The precondition is that each enumeration holds one of its declared values, since
// stored_word does not check its index.
DurablePartitionCandidate durable_candidate_from_testdisk(const TestDiskPartitionCandidate& c) {
  DurablePartitionCandidate d;
  d.id = c.id;
  d.index = c.index;
  d.status = std::string(stored_word(kStoredStatusWords, c.status));
  d.filesystem = std::string(stored_word(kStoredFilesystemWords, c.filesystem));
  d.label = c.label;
  d.start_sector = c.start_sector;
  d.end_sector = c.end_sector;
  d.sector_count = c.sector_count;
  d.sector_size = c.sector_size;
  d.byte_offset = c.byte_offset;
  d.byte_length = c.byte_length;
  d.confidence = std::string(stored_word(kStoredConfidenceWords, c.confidence));
  d.found_by = std::string(stored_word(kStoredFoundByWords, c.found_by));
  d.virtual_only = c.virtual_only;
  d.description = c.description;
  return d;
}

// The first bad word decides the message, and nothing is built until all four are known. Sector
// and byte numbers pass through as they are; validate_durable_analysis has them checked afterwards
// against the size of the source.
Result<TestDiskPartitionCandidate, std::string> testdisk_candidate_from_durable(const DurablePartitionCandidate& d) {
  auto status = stored_value<engines::TestDiskPartitionStatus>(kStoredStatusWords, d.status);
  if (!status) return Err(std::string("The persisted candidate status is invalid"));
  auto filesystem = stored_value<engines::TestDiskFilesystem>(kStoredFilesystemWords, d.filesystem);
  if (!filesystem) return Err(std::string("The persisted candidate filesystem is invalid"));
  auto confidence = stored_value<engines::TestDiskConfidence>(kStoredConfidenceWords, d.confidence);
  if (!confidence) return Err(std::string("The persisted candidate confidence is invalid"));
  // "Source" in this message means found_by, the pass that reported the candidate, not the
  // analysed disk.
  auto found_by = stored_value<engines::TestDiskPass>(kStoredFoundByWords, d.found_by);
  if (!found_by) return Err(std::string("The persisted candidate source is invalid"));
  TestDiskPartitionCandidate c;
  c.id = d.id;
  c.index = d.index;
  c.status = *status;
  c.filesystem = *filesystem;
  c.label = d.label;
  c.start_sector = d.start_sector;
  c.end_sector = d.end_sector;
  c.sector_count = d.sector_count;
  c.sector_size = d.sector_size;
  c.byte_offset = d.byte_offset;
  c.byte_length = d.byte_length;
  c.confidence = *confidence;
  c.found_by = *found_by;
  c.virtual_only = d.virtual_only;
  c.description = d.description;
  return c;
}

// Copies without validating, so a record built from a bad analysis is refused only when
// validate_durable_analysis sees it.
DurableFilesystemAnalysis build_durable_analysis(const std::string& job_id, const CompletedAnalysis& analysis) {
  const AnalysisSourceFingerprint& f = analysis.fingerprint;
  DurableFilesystemAnalysis record;
  record.version = kAnalysisRecordVersion;
  record.job_id = job_id;
  // The values are matched by position with the members of DurableAnalysisSource. The last three
  // have the same type, so swapping them would compile and store wrong identities. The time
  // becomes text because a JSON tool that holds numbers as doubles is exact only up to 2^53, which
  // in nanoseconds is about 104 days after the epoch.
  record.source = DurableAnalysisSource{f.canonical_path, f.size,      unix_nanos_text(f.modified_unix_nanos),
                                        f.sample_sha256,  f.source_kind, f.volume_id,
                                        f.backing_device_id, f.media_identity};
  record.candidates.reserve(analysis.candidates.size());
  for (const TestDiskPartitionCandidate& c : analysis.candidates) {
    record.candidates.push_back(durable_candidate_from_testdisk(c));
  }
  return record;
}

// Keys must be written in the order of the field tables above, and a new field has to be added in
// both places, or the decoder refuses what this produces.
std::string encode_durable_analysis(const DurableFilesystemAnalysis& record) {
  // Widens to the 64-bit optional passed to the writer and keeps an absent value absent, so that
  // it is written as null and not as 0.
  auto optional_u32 = [](const std::optional<std::uint32_t>& v) -> std::optional<std::uint64_t> {
    if (!v) return std::nullopt;
    return *v;
  };
  const DurableAnalysisSource& s = record.source;
  json::Writer w;
  w.begin_object();
  w.member("version", std::uint64_t{record.version});
  w.member("job_id", record.job_id);
  w.key("source").begin_object();
  w.member("canonical_path", s.canonical_path);
  w.member("size", s.size);
  w.member("modified_unix_nanos", s.modified_unix_nanos);
  w.member("sample_sha256", s.sample_sha256);
  // stored_word needs a value, so the absent case is written by hand; leaving the key out would
  // break the rule that each key is present.
  if (s.source_kind) {
    w.member("source_kind", stored_word(kStoredSourceKindWords, *s.source_kind));
  } else {
    w.key("source_kind").null();
  }
  w.member("volume_id", s.volume_id);
  w.member("backing_device_id", s.backing_device_id);
  w.member("media_identity", s.media_identity);
  w.end_object();
  w.key("candidates").begin_array();
  for (const DurablePartitionCandidate& c : record.candidates) {
    w.begin_object();
    w.member("id", c.id);
    w.member("index", optional_u32(c.index));
    w.member("status", c.status);
    w.member("filesystem", c.filesystem);
    w.member("label", c.label);
    w.member("start_sector", c.start_sector);
    w.member("end_sector", c.end_sector);
    w.member("sector_count", c.sector_count);
    w.member("sector_size", optional_u32(c.sector_size));
    w.member("byte_offset", c.byte_offset);
    w.member("byte_length", c.byte_length);
    w.member("confidence", c.confidence);
    w.member("found_by", c.found_by);
    w.member("virtual_only", c.virtual_only);
    w.member("description", c.description);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Checks form only: types, keys and the end of the input. A decoded record may still hold
// meaningless values, so it must go through validate_durable_analysis before use.
Result<DurableFilesystemAnalysis, std::string> decode_durable_analysis(std::string_view bytes) {
  json::TextReader reader(bytes);
  json::TextDeserializer d(reader);
  auto record = json::read_record(d, kRecordSpec);
  if (record.ok()) {
    // Reading stops at the end of the record, so without this step trailing text after the closing
    // brace would go unnoticed. It runs only after a good read, which keeps the first error as the
    // one reported.
    if (auto end = reader.end(); !end.ok()) record = Err(std::move(end).error());
  }
  if (!record.ok()) return Err(record.error().text());
  return std::move(record).value();
}

// Turns a decoded record back into the in-memory result or returns the first failure. The order
// matters: later tests dereference optionals whose presence the earlier ones established.
Result<CompletedAnalysis, std::string> validate_durable_analysis(const DurableFilesystemAnalysis& record,
                                                                 const std::string& expected_job_id) {
  auto refuse = [](std::string_view message) { return Err(std::string(message)); };
  if (!is_valid_analysis_job_id(expected_job_id)) return refuse("The filesystem analysis job id is invalid");
  if (record.version != kAnalysisRecordVersion) {
    return Err("Unsupported filesystem-analysis record version " + std::to_string(record.version));
  }
  // Catches an intact record that lies in the directory of another job.
  if (record.job_id != expected_job_id) return refuse("The filesystem-analysis record belongs to a different job");
  const DurableAnalysisSource& s = record.source;
  if (!bounded_text(s.canonical_path, kMaxAnalysisPathBytes)) return refuse("The persisted disk-image path is invalid");
  if (s.size == 0) return refuse("The persisted disk-image size is invalid");
  std::optional<UnixNanos> modified = parse_unix_nanos(s.modified_unix_nanos);
  if (!modified) return refuse("The persisted disk-image modification time is invalid");
  if (!is_lower_hex(s.sample_sha256, 64)) return refuse("The persisted disk-image fingerprint is invalid");
  // Together with the media test below, this makes volume_id, backing_device_id and media_identity
  // all present (a device) or all absent (an image file).
  if (s.volume_id.has_value() != s.backing_device_id.has_value()) {
    return refuse("The persisted physical-device identity is incomplete");
  }
  // An image must not name a kind. The opposite case, a device without a kind, passes here and is
  // stopped by saved_device_identity.
  if (!s.volume_id && s.source_kind) return refuse("The persisted physical-device source kind is incomplete");
  if (s.volume_id.has_value() != s.media_identity.has_value()) {
    return refuse("The persisted physical-device media identity is incomplete; run analysis again");
  }
  // Only volume_id needs a presence test, because the checks above tie the other two to it.
  if (s.volume_id && (!bounded_text(*s.volume_id, kMaxDeviceIdBytes) ||
                      !bounded_text(*s.backing_device_id, kMaxDeviceIdBytes) || !is_lower_hex(*s.media_identity, 64))) {
    return refuse("The persisted physical-device identity is invalid");
  }
  // A device has no modification time, so its record must hold zero. An image may hold zero too,
  // if its file time is exactly the epoch.
  if (s.volume_id && *modified != 0) return refuse("The persisted physical-device timestamp is invalid");
  // Comes before the reserve and the conversions, so an oversized list costs no further work.
  if (record.candidates.size() > kMaxPartitionCandidates) {
    return refuse("The filesystem-analysis record has too many candidates");
  }
  CompletedAnalysis analysis;
  analysis.candidates.reserve(record.candidates.size());
  for (const DurablePartitionCandidate& stored : record.candidates) {
    HOLVEN_TRY_ASSIGN(TestDiskPartitionCandidate candidate, testdisk_candidate_from_durable(stored));
    analysis.candidates.push_back(std::move(candidate));
  }
  analysis.fingerprint = AnalysisSourceFingerprint{s.canonical_path, s.size,      *modified,
                                                   s.sample_sha256,  s.source_kind, s.volume_id,
                                                   s.backing_device_id, s.media_identity};
  // Runs last because it needs the converted candidates and the source size as their capacity.
  HOLVEN_TRY(validate_partition_candidates(analysis.candidates, s.size));
  return analysis;
}

}  // namespace holven::analysis
