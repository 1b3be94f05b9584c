/*
 * Pins down the JSON form of a TestDisk run result: the exact text the writer produces, and which
 * texts the reader takes or refuses and with what message. One result is built both as C++ values
 * and as hand-written JSON, and small helpers splice a single change into otherwise valid text so
 * that a refusal has one cause. Text passes through the strict parser first and the record reader
 * second, and either may refuse it. The helpers search plain text instead of parsing it, so they
 * depend on the compact layout of the fixture. The last test feeds mutated and random text through
 * the same path and checks that accepted results survive a round trip.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "src/engines/testdisk/run_result_json.h"
#include "src/json/document.h"

namespace holven::engines {
namespace {

// A candidate with every field set, and its JSON text.
TestDiskPartitionCandidate full_candidate() {
  TestDiskPartitionCandidate c;
  c.id = "testdisk:2048:204800";
  c.index = 1;
  c.status = TestDiskPartitionStatus::Primary;
  c.filesystem = TestDiskFilesystem::HfsPlus;
  // The quotes make the writer escape them and the reader undo it.
  c.label = "DATA \"x\"";
  // The numbers agree with each other: 2048 + 204800 - 1 = 206847 for the inclusive end, 2048 *
  // 512 = 1048576 for the byte offset and 204800 * 512 = 104857600 for the byte length. The id
  // repeats the start and the count.
  c.start_sector = 2048;
  c.end_sector = 206847;
  c.sector_count = 204800;
  c.sector_size = 512;
  c.byte_offset = 1048576;
  c.byte_length = 104857600;
  c.confidence = TestDiskConfidence::High;
  c.found_by = TestDiskPass::Search;
  c.virtual_only = true;
  c.description = " 1 P HFS+ 0 32 33 12 223 19 204800 [DATA]";
  return c;
}

// The same values as full_candidate(), in the order and compact spelling of the writer, so the two
// must change together. The id is added by candidate_json(). No string value here may contain a
// comma directly followed by a quote, since candidate_replacing() takes that pair as the end of a
// value.
constexpr std::string_view kCandidateFieldsJson =
    R"("index":1,"status":"primary","filesystem":"hfsPlus","label":"DATA \"x\"","startSector":2048,)"
    R"("endSector":206847,"sectorCount":204800,"sectorSize":512,"byteOffset":1048576,"byteLength":104857600,)"
    R"("confidence":"high","foundBy":"search","virtualOnly":true,)"
    R"("description":" 1 P HFS+ 0 32 33 12 223 19 204800 [DATA]")";

std::string candidate_json() { return R"({"id":"testdisk:2048:204800",)" + std::string(kCandidateFieldsJson) + "}"; }

TestDiskRunResult full_result() {
  TestDiskRunResult r;
  r.status = TestDiskRunStatus::Failed;
  r.exit_code = -1073741819;  // 0xC0000005 as signed 32 bits
  r.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ntfs, 2});
  // One backslash in memory, which the JSON text has to show doubled.
  r.job_directory = "/work/job\\1";
  r.recovery_destination = "/dest";
  r.detected_partition_table = TestDiskPartitionTable::Gpt;
  // Differs from the 512 of the candidate, so mixing up the two sector sizes would show.
  r.sector_size = 4096;
  r.candidates = {full_candidate()};
  // The tab must be written as the escape \t, while the non-ASCII letter goes out unescaped.
  r.diagnostics = {"line\tone", "é"};
  r.capture_truncated = true;
  return r;
}

// The run result around a few members given as JSON text; the rest fixed.
std::string result_with(std::string_view status = R"("completed")", std::string_view plan = R"("analyze")",
                        std::string_view candidates = "[]", std::string_view extra = "") {
  // The arguments are pasted in as raw JSON: a string needs its own quotes, and extra must begin
  // with a comma. As extra comes last, it can add an unknown key or repeat an earlier one, as the
  // row with a second captureTruncated does.
  return R"({"status":)" + std::string(status) + R"(,"plan":)" + std::string(plan) +
         R"(,"jobDirectory":"/j","candidates":)" + std::string(candidates) +
         R"(,"diagnostics":[],"captureTruncated":false)" + std::string(extra) + "}";
}

std::string with_candidate(std::string_view candidate) {
  return result_with(R"("completed")", R"("analyze")", "[" + std::string(candidate) + "]");
}

// Swaps the value of one member in the fixture text; the key must be present there. The new value
// is pasted unchecked, so it may be of a wrong type or even bring a further member: " ","x":1 for
// description adds an unknown key x.
std::string candidate_replacing(std::string_view key, std::string_view value) {
  std::string text = candidate_json();
  std::string needle = "\"" + std::string(key) + "\":";
  std::size_t at = text.find(needle);
  std::size_t start = at + needle.size();
  // A value of the fixture ends at the next "," that begins a key, or at the end.
  std::size_t end = text.find(",\"", start);
  // No key follows the last member, so its value ends just before the closing brace.
  if (end == std::string::npos) end = text.size() - 1;
  // For startSector and -1, the part "startSector":2048,"endSector" becomes
  // "startSector":-1,"endSector", with the rest untouched.
  return text.substr(0, start) + std::string(value) + text.substr(end);
}

// First shrinks the value to @, a character the fixture does not use, so that the whole member has
// a known text and length. One comma has to go with it to keep the JSON valid: the one behind
// virtualOnly, but the one before description, which is the last member.
std::string candidate_without(std::string_view key) {
  std::string text = candidate_replacing(key, "@");
  std::string needle = "\"" + std::string(key) + "\":@";
  std::size_t at = text.find(needle);
  std::size_t cut = needle.size();
  // Reading one past the member stays within the text, because at least the closing brace follows.
  if (text[at + cut] == ',') {
    ++cut;
  } else {
    --at;  // the last member: drop the comma before it
    ++cut;
  }
  return text.erase(at, cut);
}

// Parser and reader fail with the same error type, so a test sees only the message and not which
// of the two refused.
Result<TestDiskRunResult, json::JsonError> read_text(const std::string& text) {
  auto value = json::parse_document(text);
  if (!value.ok()) return Err(std::move(value).error());
  return read_testdisk_run_result(*value);
}

std::string written(const TestDiskRunResult& r) {
  std::string out;
  write_testdisk_run_result(r, out);
  return out;
}

// Compares whole texts, so the order of members and the absence of spaces are part of what is
// fixed here.
TEST(TestDiskRunResultJson, WritesEveryFieldInOrderCompactly) {
  EXPECT_EQ(written(full_result()),
            R"({"status":"failed","exitCode":-1073741819,)"
            R"("plan":{"undeleteAll":{"filesystem":"ntfs","partitionNumber":2}},)"
            R"("jobDirectory":"/work/job\\1","recoveryDestination":"/dest","detectedPartitionTable":"gpt",)"
            R"("sectorSize":4096,"candidates":[)" + candidate_json() +
                R"(],"diagnostics":["line\tone","é"],"captureTruncated":true})");

  // Only the plan and the job directory are set. Unset optional fields must be written as null,
  // not left out, although the reader takes both.
  TestDiskRunResult empty;
  empty.plan = TestDiskPlan::list();
  empty.job_directory = "/j";
  EXPECT_EQ(written(empty),
            R"({"status":"completed","exitCode":null,"plan":"list","jobDirectory":"/j","recoveryDestination":null,)"
            R"("detectedPartitionTable":null,"sectorSize":null,"candidates":[],"diagnostics":[],)"
            R"("captureTruncated":false})");

  // The defaults of a candidate: absent numbers and label become null, the plain sector fields 0.
  // Only the stretch from index to confidence is compared.
  TestDiskPartitionCandidate bare;
  bare.id = "testdisk:0:1";
  empty.candidates = {bare};
  EXPECT_NE(written(empty).find(R"("index":null,"status":"other","filesystem":"unknown","label":null,)"
                                R"("startSector":0,"endSector":0,"sectorCount":0,"sectorSize":null,)"
                                R"("byteOffset":null,"byteLength":null,"confidence":"low")"),
            std::string::npos);
}

// Equality is checked on the values, with a the full result, b nearly empty and c at the upper
// limits with the optional fields of its candidate unset.
TEST(TestDiskRunResultJson, WrittenResultsReadBackEqual) {
  TestDiskRunResult a = full_result();
  TestDiskRunResult b;
  b.plan = TestDiskPlan::partition_list();
  b.exit_code = INT32_MIN;
  TestDiskRunResult c = full_result();
  c.exit_code = INT32_MAX;
  c.plan = TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::Ext2, UINT32_MAX});
  // A double has 53 bits of precision and cannot hold this number exactly, so it comes back equal
  // only if integers are not read through floating point.
  c.candidates[0].start_sector = UINT64_MAX;
  c.candidates[0].index.reset();
  c.candidates[0].label.reset();
  c.candidates[0].sector_size.reset();
  c.candidates[0].byte_offset.reset();
  c.candidates[0].byte_length.reset();
  for (const TestDiskRunResult* r : {&a, &b, &c}) {
    auto back = read_text(written(*r));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, *r);
  }
}

// Each row: JSON text of a run result, then the message of its refusal (by
// the strict parser or the reader), or empty when it must be accepted.
struct JsonRow {
  std::string json;
  std::string refusal;
};

// Messages are compared word for word. "invalid type" stands for the wrong kind of JSON value and
// "invalid value" for an integer outside the range of its field: 3221225477 is an integer but
// above the 32-bit signed limit of 2147483647. One above the largest u64, 18446744073709551616, is
// already read as floating point and so fails by type.
TEST(TestDiskRunResultJson, ReaderAcceptsAndRefusesByTheRecordRules) {
  // The candidate's 15 keys in the order the writer uses, which is also the order of the elements
  // when a candidate is given as an array.
  const std::string candidate_keys =
      "`id`, `index`, `status`, `filesystem`, `label`, `startSector`, `endSector`, `sectorCount`, `sectorSize`, "
      "`byteOffset`, `byteLength`, `confidence`, `foundBy`, `virtualOnly`, `description`";
  // A record may be an object or an array with every element in field order, so 9 or 11 elements
  // for a run result are refused. An enumeration value may be a string or a map with exactly one
  // key; for a variant without data that key holds null or an empty object. undeleteAll carries
  // data, so the bare string is refused.
  const JsonRow rows[] = {
      // Optional fields: left out or null.
      {result_with(), ""},
      {result_with(R"("completed")", R"("analyze")", "[]",
                   R"(,"exitCode":null,"recoveryDestination":null,"detectedPartitionTable":null,"sectorSize":null)"),
       ""},
      // Required fields and lists.
      {R"({"status":"completed","plan":"analyze","jobDirectory":"/j","diagnostics":[],"captureTruncated":false})",
       "missing field `candidates`"},
      {R"({"plan":"analyze","jobDirectory":"/j","diagnostics":[],"captureTruncated":false})",
       "missing field `status`"},
      {result_with(R"("completed")", R"("analyze")", "null"), "invalid type: null, expected a sequence"},
      {result_with("null"), "invalid type: null, expected string or map"},
      {result_with(R"("completed")", R"("analyze")", "[]", R"(,"extra":1)"),
       "unknown field `extra`, expected one of `status`, `exitCode`, `plan`, `jobDirectory`, `recoveryDestination`, "
       "`detectedPartitionTable`, `sectorSize`, `candidates`, `diagnostics`, `captureTruncated`"},
      {R"(["completed",null,"analyze","/j",null,null,null,[],[],false])", ""},
      {R"(["completed",null,"analyze","/j",null,null,null,[],[]])",
       "invalid length 9, expected struct TestDiskRunResult with 10 elements"},
      {R"(["completed",null,"analyze","/j",null,null,null,[],[],false,1])",
       "invalid length 11, expected fewer elements in array"},
      {R"("completed")", "invalid type: string \"completed\", expected struct TestDiskRunResult"},
      // Plans.
      {result_with(R"("completed")", R"("undeleteAll")"), "invalid type: unit variant, expected newtype variant"},
      {result_with(R"("completed")", R"({"undeleteAll":{"filesystem":"ntfs","partitionNumber":1}})"), ""},
      {result_with(R"("completed")", R"({"undeleteAll":["ntfs",1]})"), ""},
      {result_with(R"("completed")", R"({"undeleteAll":["ntfs"]})"),
       "invalid length 1, expected struct TestDiskUndeleteRequest with 2 elements"},
      {result_with(R"("completed")", R"({"undeleteAll":{"filesystem":"ntfs"}})"),
       "missing field `partitionNumber`"},
      {result_with(R"("completed")", R"({"undeleteAll":{"filesystem":"hfs","partitionNumber":1}})"),
       "unknown variant `hfs`, expected one of `fat12`, `fat16`, `fat32`, `exFat`, `ntfs`, `ext2`"},
      {result_with(R"("completed")", R"({"undeleteAll":null})"),
       "invalid type: null, expected struct TestDiskUndeleteRequest"},
      {result_with(R"("completed")", R"({"analyze":null})"), ""},
      {result_with(R"("completed")", R"({"analyze":{}})"), ""},
      {result_with(R"("completed")", R"({"analyze":1})"), "invalid type: integer `1`, expected unit"},
      {result_with(R"("completed")", R"({"analyze":{"a":1}})"), "invalid type: map, expected unit"},
      {result_with(R"("completed")", R"({"analyze":null,"search":null})"),
       "invalid value: map, expected map with a single key"},
      {result_with(R"("completed")", "{}"), "invalid value: map, expected map with a single key"},
      {result_with(R"("completed")", R"("Analyze")"),
       "unknown variant `Analyze`, expected one of `partitionList`, `analyze`, `search`, `list`, `undeleteAll`"},
      {result_with(R"("completed")", "[]"), "invalid type: sequence, expected string or map"},
      // Other enumerations.
      {result_with(R"({"cancelled":{}})"), ""},
      {result_with(R"("completed")", R"("analyze")", "[]", R"(,"detectedPartitionTable":{"gpt":null})"), ""},
      {result_with(R"("completed")", R"("analyze")", "[]", R"(,"detectedPartitionTable":"efi")"),
       "unknown variant `efi`, expected one of `mbr`, `gpt`, `apple`, `none`, `sun`, `xbox`, `humax`"},
      // exitCode is signed 32-bit.
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"exitCode":3221225477)"),
       "invalid value: integer `3221225477`, expected i32"},
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"exitCode":-1073741819)"), ""},
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"exitCode":-2147483649)"),
       "invalid value: integer `-2147483649`, expected i32"},
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"exitCode":1.0)"),
       "invalid type: floating point `1.0`, expected i32"},
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"sectorSize":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {result_with(R"("failed")", R"("analyze")", "[]", R"(,"sectorSize":-512)"),
       "invalid value: integer `-512`, expected u32"},
      {result_with(R"("completed")", R"("analyze")", "[]", R"(,"captureTruncated":0)"),
       "duplicate field `captureTruncated`"},
      {R"({"status":"completed","plan":"analyze","jobDirectory":"/j","candidates":[],"diagnostics":[1],)"
       R"("captureTruncated":false})",
       "invalid type: integer `1`, expected a string"},
      {R"({"status":"completed","plan":"analyze","jobDirectory":"/j","candidates":[],"diagnostics":[],)"
       R"("captureTruncated":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      // Candidates.
      {with_candidate(candidate_json()), ""},
      {with_candidate(candidate_replacing("filesystem", R"("NTFS")")),
       "unknown variant `NTFS`, expected one of `ntfs`, `exFat`, `fat12`, `fat16`, `fat32`, `ext2`, `ext3`, `ext4`, "
       "`hfs`, `hfsPlus`, `apfs`, `btrfs`, `xfs`, `reiserFs`, `linuxSwap`, `unknown`"},
      {with_candidate(candidate_replacing("filesystem", R"("hfs_plus")")), "unknown variant `hfs_plus`, expected "
       "one of `ntfs`, `exFat`, `fat12`, `fat16`, `fat32`, `ext2`, `ext3`, `ext4`, `hfs`, `hfsPlus`, `apfs`, "
       "`btrfs`, `xfs`, `reiserFs`, `linuxSwap`, `unknown`"},
      {with_candidate(candidate_replacing("startSector", "-1")), "invalid value: integer `-1`, expected u64"},
      {with_candidate(candidate_replacing("startSector", "1.0")),
       "invalid type: floating point `1.0`, expected u64"},
      {with_candidate(candidate_replacing("startSector", R"("2048")")),
       "invalid type: string \"2048\", expected u64"},
      {with_candidate(candidate_replacing("startSector", "18446744073709551615")), ""},
      {with_candidate(candidate_replacing("startSector", "18446744073709551616")),
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {with_candidate(candidate_replacing("virtualOnly", "null")), "invalid type: null, expected a boolean"},
      {with_candidate(candidate_without("virtualOnly")), "missing field `virtualOnly`"},
      {with_candidate(candidate_without("description")), "missing field `description`"},
      {with_candidate(R"({"id":"testdisk:1:2","status":"deleted","filesystem":"unknown","startSector":1,)"
                      R"("endSector":2,"sectorCount":2,"confidence":"low","foundBy":"undelete","virtualOnly":false,)"
                      R"("description":""})"),
       ""},
      {with_candidate(candidate_replacing("confidence", R"("Low")")),
       "unknown variant `Low`, expected one of `low`, `medium`, `high`"},
      {with_candidate(candidate_replacing("foundBy", R"({"undelete":{}})")), ""},
      {with_candidate(candidate_replacing("foundBy", R"("undeleteAll")")),
       "unknown variant `undeleteAll`, expected one of `partitionList`, `analyze`, `search`, `list`, `undelete`"},
      {with_candidate(candidate_replacing("index", "4294967295")), ""},
      {with_candidate(candidate_replacing("label", "7")), "invalid type: integer `7`, expected a string"},
      {with_candidate(candidate_replacing("description", R"(" ","x":1)")),
       "unknown field `x`, expected one of " + candidate_keys},
      {with_candidate(R"({"id":"a","id":"b"})"), "duplicate field `id`"},
      {with_candidate(R"(["testdisk:2048:204800",1,"primary","hfsPlus","L",2048,206847,204800,512,1048576,)"
                      R"(104857600,"high","search",true,"d"])"),
       ""},
      {with_candidate(R"(["testdisk:2048:204800",1,"primary","hfsPlus","L",2048,206847,204800,512,1048576,)"
                      R"(104857600,"high","search",true])"),
       "invalid length 14, expected struct TestDiskPartitionCandidate with 15 elements"},
      {with_candidate("\"x\""), "invalid type: string \"x\", expected struct TestDiskPartitionCandidate"},
  };
  for (const JsonRow& row : rows) {
    auto read = read_text(row.json);
    if (row.refusal.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not asked
      // of a successful read.
      EXPECT_TRUE(read.ok()) << row.json << ": " << read.error().text();
    } else {
      // A text wrongly accepted ends the test here, since there is no error to compare; a text
      // wrongly refused is recorded above and the loop goes on.
      ASSERT_FALSE(read.ok()) << row.json;
      EXPECT_EQ(read.error().message, row.refusal) << row.json;
    }
  }
}

// The strict parser already refuses a repeated key; a value built in memory
// can still hold one, and the reader refuses it as well.
TEST(TestDiskRunResultJson, RepeatedKeysInAHeldValueAreRefused) {
  auto value = json::parse_document(result_with());
  ASSERT_TRUE(value.ok());
  // Works on a copy of the members of a valid result. Adding a second jobDirectory behind the
  // first, "/j", leaves the repeated key as the only thing wrong.
  json::Object members = value->as_object();
  members.emplace_back("jobDirectory", json::Value("/other"));
  auto read = read_testdisk_run_result(json::Value::object_in_order(members));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message, "duplicate field `jobDirectory`");
}

// Acceptance alone would not notice two fields of the same type being swapped, so the values
// themselves are compared here.
TEST(TestDiskRunResultJson, ReadValuesLandInTheirFields) {
  auto read = read_text(with_candidate(candidate_json()));
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_EQ(read->candidates[0], full_candidate());

  // Uses the less common spellings together: enumerations as maps holding null or an empty object,
  // and the undelete request as an array. The numbers are the lowest i32 and the highest u32.
  auto plan = read_text(result_with(R"({"cancelled":null})", R"({"undeleteAll":["exFat",4294967295]})", "[]",
                                    R"(,"exitCode":-2147483648,"detectedPartitionTable":{"humax":{}})"));
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  EXPECT_EQ(plan->status, TestDiskRunStatus::Cancelled);
  EXPECT_EQ(plan->plan, TestDiskPlan::undelete_all({TestDiskUndeleteFilesystem::ExFat, UINT32_MAX}));
  EXPECT_EQ(plan->exit_code, INT32_MIN);
  EXPECT_EQ(plan->detected_partition_table, TestDiskPartitionTable::Humax);
  // Neither field is in the text, and a missing optional field reads as empty.
  EXPECT_FALSE(plan->recovery_destination.has_value());
  EXPECT_FALSE(plan->sector_size.has_value());
}

// Random and mutated texts through the strict parser and the reader: nothing
// crashes, and whatever is accepted writes out and reads back the same.
TEST(TestDiskRunResultJson, MutatedTextsNeverCrashAndAcceptedOnesRoundTrip) {
  // The seeds start out as valid texts, so a few edits often leave something that gets past the
  // parser and reaches the reader. The last one uses the array form, with maps for two of its
  // enumerations.
  const std::string seeds[] = {written(full_result()), with_candidate(candidate_json()), result_with(),
                               R"(["completed",null,{"undeleteAll":["ntfs",1]},"/j",null,{"gpt":{}},7,[],[],true])"};
  // Structural characters, digits, number signs and the letters of true, false and null, so that a
  // random character has a fair chance of leaving valid JSON.
  const std::string alphabet = "{}[]\":,0123456789-.eE truefalsn\\u";
  // A fixed seed gives the same number sequence on each run, so a failing round can be reproduced.
  std::mt19937 rng(20261212);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The loop stops once the text is empty, as the remainder by a size of 0 below would be
    // undefined.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes 1 to 8 characters, or fewer near the end, where erase stops at the last one.
        case 1: text.erase(at, 1 + rng() % 8); break;
        case 2: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        // Copies a slice of up to 15 characters to another place, which can repeat keys, brackets
        // or commas. substr() returns a new string, so inserting it into its own source is well
        // defined.
        default: text.insert(at, text.substr(rng() % text.size(), rng() % 16)); break;
      }
    }
    // Every tenth round discards the mutated text for 0 to 63 arbitrary bytes, which may include
    // NUL and invalid UTF-8.
    if (round % 10 == 0) {
      text.clear();
      for (std::size_t n = rng() % 64; n > 0; --n) text.push_back(static_cast<char>(rng() % 256));
    }
    auto read = read_text(text);
    // A refusal is a valid outcome here; for such a text the only demand is that nothing crashes.
    if (!read.ok()) continue;
    ++accepted;
    // Values are compared, not texts: an accepted text may leave out optional fields or use the
    // array form, while the writer has a single form.
    auto again = read_text(written(*read));
    ASSERT_TRUE(again.ok()) << text << " -> " << written(*read) << ": " << again.error().text();
    EXPECT_EQ(*again, *read) << text;
  }
  // Were every text refused, the round trip would never have been tried and the test would pass
  // without proving it.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace holven::engines
