/*
 * Turns a TestDisk run result into compact JSON and back. The write half calls json::Writer field
 * by field, while the read half is driven by FieldSpec tables that tie a key to a member, a reader
 * and whether the key may be missing. The two halves share the word tables of the enumerations but
 * spell the keys separately, so a field that is added or renamed has to change in both. The tables
 * nest: the run result's table calls read_plan and read_candidates, which in turn lead to the
 * request and candidate tables.
 */
#include "src/engines/testdisk/run_result_json.h"

#include "src/json/external_variant.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tree_deserializer.h"
#include "src/json/writer.h"

namespace holven::engines {
namespace {

using json::Deserializer;
using json::FieldSpec;
using json::JsonError;
using json::Presence;

// --- Writing ---

template <class T>
void optional_uint(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  // The key is written even when the value is absent, so the object has the same keys for every
  // result. Zero is a present value and comes out as 0, not null.
  w.key(key);
  if (value) {
    w.uint(*value);
  } else {
    w.null();
  }
}

void write_undelete_request(json::Writer& w, const TestDiskUndeleteRequest& request) {
  w.begin_object();
  w.member("filesystem", word(request.filesystem));
  // Widened for the writer only; the reader takes it back with read_u32, so the JSON number has to
  // stay within 32 bits.
  w.member("partitionNumber", std::uint64_t{request.partition_number});
  w.end_object();
}

// A non-null undelete_request() is what selects the object form, for example
// "plan":{"undeleteAll":{"filesystem":...,"partitionNumber":2}}. The other plans have nothing to
// carry and are written as a bare word.
void write_plan(json::Writer& w, const TestDiskPlan& plan) {
  w.key("plan");
  if (const TestDiskUndeleteRequest* request = plan.undelete_request()) {
    w.begin_object().key(word(TestDiskPlanKind::UndeleteAll));
    write_undelete_request(w, *request);
    w.end_object();
  } else {
    w.string(word(plan.kind()));
  }
}

// The keys go out in the order of kCandidateFields. Objects are read in any order, but keeping the
// two lists alike makes them easy to compare when a field changes.
void write_candidate(json::Writer& w, const TestDiskPartitionCandidate& c) {
  w.begin_object();
  w.member("id", c.id);
  optional_uint(w, "index", c.index);
  w.member("status", word(c.status));
  w.member("filesystem", word(c.filesystem));
  w.member("label", c.label);
  w.member("startSector", c.start_sector);
  w.member("endSector", c.end_sector);
  w.member("sectorCount", c.sector_count);
  optional_uint(w, "sectorSize", c.sector_size);
  optional_uint(w, "byteOffset", c.byte_offset);
  optional_uint(w, "byteLength", c.byte_length);
  w.member("confidence", word(c.confidence));
  w.member("foundBy", word(c.found_by));
  w.member("virtualOnly", c.virtual_only);
  w.member("description", c.description);
  w.end_object();
}

// --- Reading ---

Result<TestDiskUndeleteRequest, JsonError> read_undelete_request(Deserializer& d);

// The plan's one payload: the undelete request of "undeleteAll".
class PlanPayloads final : public json::VariantPayloads {
 public:
  // The index is a position in kTestDiskPlanWords and is compared with the enumerator's value, so
  // that table must list its words in enumerator order.
  bool carries_payload(std::size_t index) const override {
    return index == static_cast<std::size_t>(TestDiskPlanKind::UndeleteAll);
  }
  // The return value can only tell success or failure, so the request is left in the member for
  // read_plan to collect. The index is ignored because only one plan carries a payload.
  Result<void, JsonError> read_payload(std::size_t, Deserializer& payload) override {
    HOLVEN_TRY_ASSIGN(request, read_undelete_request(payload));
    return {};
  }

  // Holds default values until read_payload succeeds; it has meaning only when the plan read is
  // undeleteAll.
  TestDiskUndeleteRequest request;
};

// read_external_variant finds the word and calls back into payloads on the way. For
// {"undeleteAll":{"filesystem":...,"partitionNumber":2}} it returns the index of UndeleteAll with
// payloads.request.partition_number already 2, and the request is then handed to undelete_all.
Result<TestDiskPlan, JsonError> read_plan(Deserializer& d) {
  PlanPayloads payloads;
  HOLVEN_TRY_ASSIGN(std::size_t index, json::read_external_variant(d, kTestDiskPlanWords, &payloads));
  switch (static_cast<TestDiskPlanKind>(index)) {
    case TestDiskPlanKind::PartitionList: return TestDiskPlan::partition_list();
    case TestDiskPlanKind::Analyze: return TestDiskPlan::analyze();
    case TestDiskPlanKind::Search: return TestDiskPlan::search();
    case TestDiskPlanKind::List: return TestDiskPlan::list();
    // Leaves the switch for the return below it. There is no default, so an index without a case
    // would end there too: a new plan kind needs its own case.
    case TestDiskPlanKind::UndeleteAll: break;
  }
  return TestDiskPlan::undelete_all(payloads.request);
}

// Wraps the word reader so that it yields an optional, in a form that can itself be a template
// argument of json::field. Words is bound by reference, so the table must have static storage.
template <class Enum, const auto& Words>
Result<std::optional<Enum>, JsonError> read_optional_word(Deserializer& d) {
  return json::read_optional<json::read_variant_word<Enum, Words>>(d);
}

// The order of the rows matters, because a record may also be an array of its fields by position:
// the filesystem word first, then the partition number.
constexpr FieldSpec<TestDiskUndeleteRequest> kRequestFields[] = {
    {"filesystem",
     json::field<&TestDiskUndeleteRequest::filesystem,
                 json::read_variant_word<TestDiskUndeleteFilesystem, kTestDiskUndeleteFilesystemWords>>,
     Presence::Required},
    {"partitionNumber", json::field<&TestDiskUndeleteRequest::partition_number, json::read_u32>, Presence::Required},
};
// The name given here is the one that error messages quote, so changing it changes their text.
constexpr json::RecordSpec<TestDiskUndeleteRequest> kRequestSpec{"struct TestDiskUndeleteRequest", kRequestFields,
                                                                 json::UnknownKeys::Refuse};

Result<TestDiskUndeleteRequest, JsonError> read_undelete_request(Deserializer& d) {
  return json::read_record(d, kRequestSpec);
}

using Candidate = TestDiskPartitionCandidate;
// The rows marked Optional are those whose members can be empty, which the writer puts as null.
// Reordering rows changes the meaning of the array form.
constexpr FieldSpec<Candidate> kCandidateFields[] = {
    {"id", json::field<&Candidate::id, json::read_text>, Presence::Required},
    {"index", json::field<&Candidate::index, json::read_optional_u32>, Presence::Optional},
    {"status",
     json::field<&Candidate::status, json::read_variant_word<TestDiskPartitionStatus, kTestDiskPartitionStatusWords>>,
     Presence::Required},
    {"filesystem",
     json::field<&Candidate::filesystem, json::read_variant_word<TestDiskFilesystem, kTestDiskFilesystemWords>>,
     Presence::Required},
    {"label", json::field<&Candidate::label, json::read_optional_text>, Presence::Optional},
    {"startSector", json::field<&Candidate::start_sector, json::read_u64>, Presence::Required},
    {"endSector", json::field<&Candidate::end_sector, json::read_u64>, Presence::Required},
    {"sectorCount", json::field<&Candidate::sector_count, json::read_u64>, Presence::Required},
    {"sectorSize", json::field<&Candidate::sector_size, json::read_optional_u32>, Presence::Optional},
    {"byteOffset", json::field<&Candidate::byte_offset, json::read_optional_u64>, Presence::Optional},
    {"byteLength", json::field<&Candidate::byte_length, json::read_optional_u64>, Presence::Optional},
    {"confidence",
     json::field<&Candidate::confidence, json::read_variant_word<TestDiskConfidence, kTestDiskConfidenceWords>>,
     Presence::Required},
    {"foundBy", json::field<&Candidate::found_by, json::read_variant_word<TestDiskPass, kTestDiskPassWords>>,
     Presence::Required},
    {"virtualOnly", json::field<&Candidate::virtual_only, json::read_boolean>, Presence::Required},
    {"description", json::field<&Candidate::description, json::read_text>, Presence::Required},
};
constexpr json::RecordSpec<Candidate> kCandidateSpec{"struct TestDiskPartitionCandidate", kCandidateFields,
                                                     json::UnknownKeys::Refuse};

// Binds the candidate spec, giving json::field a reader that takes nothing but the deserializer.
Result<std::vector<Candidate>, JsonError> read_candidates(Deserializer& d) {
  return json::read_record_list(d, kCandidateSpec);
}

// exitCode has a signed reader, to match the int64 call that writes it. The ten rows are also the
// ten positions of the array form.
constexpr FieldSpec<TestDiskRunResult> kRunResultFields[] = {
    {"status",
     json::field<&TestDiskRunResult::status, json::read_variant_word<TestDiskRunStatus, kTestDiskRunStatusWords>>,
     Presence::Required},
    {"exitCode", json::field<&TestDiskRunResult::exit_code, json::read_optional_i32>, Presence::Optional},
    {"plan", json::field<&TestDiskRunResult::plan, read_plan>, Presence::Required},
    {"jobDirectory", json::field<&TestDiskRunResult::job_directory, json::read_text>, Presence::Required},
    {"recoveryDestination", json::field<&TestDiskRunResult::recovery_destination, json::read_optional_text>,
     Presence::Optional},
    {"detectedPartitionTable",
     json::field<&TestDiskRunResult::detected_partition_table,
                 read_optional_word<TestDiskPartitionTable, kTestDiskPartitionTableWords>>,
     Presence::Optional},
    {"sectorSize", json::field<&TestDiskRunResult::sector_size, json::read_optional_u32>, Presence::Optional},
    {"candidates", json::field<&TestDiskRunResult::candidates, read_candidates>, Presence::Required},
    {"diagnostics", json::field<&TestDiskRunResult::diagnostics, json::read_text_list>, Presence::Required},
    {"captureTruncated", json::field<&TestDiskRunResult::capture_truncated, json::read_boolean>, Presence::Required},
};
constexpr json::RecordSpec<TestDiskRunResult> kRunResultSpec{"struct TestDiskRunResult", kRunResultFields,
                                                             json::UnknownKeys::Refuse};

}  // namespace

// Moves the caller's string into the writer, so text already in it stays in front and the JSON is
// added behind.
void write_testdisk_run_result(const TestDiskRunResult& result, std::string& out) {
  json::Writer w(std::move(out));
  w.begin_object();
  w.member("status", word(result.status));
  w.key("exitCode");
  if (result.exit_code) {
    // Written apart from optional_uint because an exit code is signed: -1 must come out as -1.
    w.int64(*result.exit_code);
  } else {
    w.null();
  }
  write_plan(w, result.plan);
  w.member("jobDirectory", result.job_directory);
  w.member("recoveryDestination", result.recovery_destination);
  w.key("detectedPartitionTable");
  if (result.detected_partition_table) {
    w.string(word(*result.detected_partition_table));
  } else {
    w.null();
  }
  optional_uint(w, "sectorSize", result.sector_size);
  w.key("candidates").begin_array();
  for (const Candidate& c : result.candidates) write_candidate(w, c);
  w.end_array();
  w.member("diagnostics", result.diagnostics);
  w.member("captureTruncated", result.capture_truncated);
  w.end_object();
  // Hands the buffer back. Until here `out` is in a moved-from state, so no path may leave the
  // function before this line.
  out = w.take();
}

Result<TestDiskRunResult, JsonError> testdisk_run_result_reader(Deserializer& d) {
  return json::read_record(d, kRunResultSpec);
}

// Only wraps the value in a deserializer; sharing testdisk_run_result_reader keeps both entry
// points to the same rules.
Result<TestDiskRunResult, JsonError> read_testdisk_run_result(const json::Value& value) {
  json::TreeDeserializer d(value, json::TreeSetting::ParsedValue);
  return testdisk_run_result_reader(d);
}

}  // namespace holven::engines
