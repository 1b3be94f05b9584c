/*
 * Checks the readers that turn the `request` argument of five commands into typed records, in
 * object form and in array form. The first tests look at accepted input: defaults, full records
 * and optional tails. The table tests then go through one dispatcher that picks the reader by
 * command name and returns the refusal text, which is compared with the expected message behind a
 * common prefix. The last test covers arguments that hold no request value at all.
 */
#include "app/records/result_requests.h"

#include <gtest/gtest.h>

#include "tests/support/request_args.h"

namespace holven::records {
namespace {

using testing::refusal;
using testing::request_args;

// Builds the full text of a refusal, so the tables hold only the part that varies. For
// `list_scan_results` and "missing field `jobId`" it gives "invalid args `request` for command
// `list_scan_results`: missing field `jobId`".
std::string wrapped(std::string_view command, std::string_view message) {
  return "invalid args `request` for command `" + std::string(command) + "`: " + std::string(message);
}

// The refusal text of the command's request reader, or "" when it accepted.
std::string refusal_of(std::string_view command, const CommandArgs& args) {
  if (command == "list_scan_results") return refusal(deserialize_list_scan_results_request(args));
  if (command == "summarize_scan_results") return refusal(deserialize_summarize_scan_results_request(args));
  if (command == "resolve_source_volume") return refusal(deserialize_resolve_source_volume_request(args));
  if (command == "start_filesystem_analysis") return refusal(deserialize_start_filesystem_analysis_request(args));
  if (command == "start_filesystem_undelete") return refusal(deserialize_start_filesystem_undelete_request(args));
  // The empty string returned next also means "accepted", so a misspelt command in a table could
  // pass unnoticed. ADD_FAILURE marks the test as failed while still letting the function return.
  ADD_FAILURE() << "no reader for " << command;
  return "";
}

TEST(ListScanResultsRequest, OnlyAJobIdTakesTheDefaults) {
  // The same minimal request as an object, as a one-element array, and as an object with an
  // unknown member whose nested value is skipped.
  for (const char* text : {R"({"jobId":"j"})", R"(["j"])", R"({"jobId":"j","anything":{"x":[null]}})"}) {
    auto r = deserialize_list_scan_results_request(request_args(text));
    ASSERT_TRUE(r.ok()) << text << ": " << refusal(r);
    EXPECT_EQ(r->job_id, "j");
    EXPECT_EQ(r->cursor, 0u);
    // With no `limit` in the request the reader supplies 200, and with no `cursor` it supplies 0.
    EXPECT_EQ(r->limit, 200u);
    EXPECT_EQ(r->filter, ResultFilter{});
    EXPECT_FALSE(r->filter.include_existing_files);
  }
}

TEST(ListScanResultsRequest, ReadsEveryField) {
  ResultFilter filter;
  filter.category = "document";
  filter.search = "";
  filter.recoverable = true;
  // The cursor is 2^64 - 1, the largest value an unsigned 64-bit field can hold, so any detour
  // through a signed or floating type would change it. The limit of 0 must stay 0 and not turn
  // into the default of 200.
  const ListScanResultsRequest expected{"j", filter, 18446744073709551615ull, 0};
  // The object lists its members out of order to show that order doesn't matter there. The array
  // depends on it: job id, filter, cursor, limit. Its nested filter is itself a four-element
  // array, so the fifth filter field takes its default.
  for (const char* text :
       {R"({"limit":0,"cursor":18446744073709551615,"filter":{"category":"document","search":"","recoverable":true},"jobId":"j"})",
        R"(["j",["document",null,"",true],18446744073709551615,0])"}) {
    auto r = deserialize_list_scan_results_request(request_args(text));
    ASSERT_TRUE(r.ok()) << text << ": " << refusal(r);
    EXPECT_EQ(*r, expected);
  }
  // The reader passes a large limit through unchanged; 5000 is not cut down to the default or to
  // some maximum at this stage.
  auto big = deserialize_list_scan_results_request(request_args(R"({"jobId":"j","limit":5000})"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->limit, 5000u);
}

// `thorough` defaults to true while the risk acknowledgement defaults to false, so a reader that
// simply zeroed absent booleans would fail here.
TEST(StartFilesystemAnalysisRequest, ThoroughUnlessSaidOtherwise) {
  const std::string source = R"({"kind":"diskImage","path":"/d.img"})";
  auto only_source = deserialize_start_filesystem_analysis_request(request_args(R"({"source":)" + source + "}"));
  ASSERT_TRUE(only_source.ok()) << refusal(only_source);
  EXPECT_TRUE(only_source->thorough);
  EXPECT_FALSE(only_source->acknowledge_system_volume_risk);
  EXPECT_EQ(only_source->workspace_path, std::nullopt);
  EXPECT_EQ(only_source->source, (RecoverySourceRef{RecoverySourceRef::DiskImage{"/d.img"}}));

  // An explicit false must override the default of true, and a null `workspacePath` is accepted
  // just like an absent one.
  auto plain = deserialize_start_filesystem_analysis_request(
      request_args(R"({"source":)" + source + R"(,"thorough":false,"workspacePath":null})"));
  ASSERT_TRUE(plain.ok()) << refusal(plain);
  EXPECT_FALSE(plain->thorough);

  // Three of the four elements are given: source, workspace path and acknowledgement. The fourth,
  // `thorough`, falls back to true.
  auto array = deserialize_start_filesystem_analysis_request(request_args("[" + source + R"(,"/ws",true])"));
  ASSERT_TRUE(array.ok()) << refusal(array);
  EXPECT_EQ(array->workspace_path, "/ws");
  EXPECT_TRUE(array->acknowledge_system_volume_risk);
  EXPECT_TRUE(array->thorough);
}

TEST(StartFilesystemUndeleteRequest, ReadsBothForms) {
  // The last two fields, the workspace path and a boolean, are optional. The short array stops
  // after the destination path and the long one spells out null and false, yet both must equal
  // this record.
  const StartFilesystemUndeleteRequest expected{"a", "c", "/dest", std::nullopt, false};
  for (const char* text : {R"({"analysisJobId":"a","candidateId":"c","destinationPath":"/dest"})",
                           R"(["a","c","/dest"])", R"(["a","c","/dest",null,false])"}) {
    auto r = deserialize_start_filesystem_undelete_request(request_args(text));
    ASSERT_TRUE(r.ok()) << text << ": " << refusal(r);
    EXPECT_EQ(*r, expected);
  }
}

TEST(ResolveAndSummaryRequests, ReadBothForms) {
  auto resolve = deserialize_resolve_source_volume_request(request_args(R"(["/home/me/Pictures"])"));
  ASSERT_TRUE(resolve.ok()) << refusal(resolve);
  EXPECT_EQ(resolve->source_path, "/home/me/Pictures");
  // Forms can be mixed: the outer request is an object while its filter is an array, with the
  // confidence as the second element.
  auto summary = deserialize_summarize_scan_results_request(request_args(R"({"jobId":"j","filter":[null,"low",null,null]})"));
  ASSERT_TRUE(summary.ok()) << refusal(summary);
  EXPECT_EQ(summary->filter.confidence, Confidence::Low);
}

// Integers outside the range and numbers of the wrong kind are told apart: -1 is an "invalid
// value", but 1.0 and 1e3 are an "invalid type" because they are floating point.
// 18446744073709551616 is 2^64, one more than fits, so it is read as a floating point number and
// refused as one. Too few array elements name the record and its full field count, while too many
// give only the length found.
TEST(ResultRequests, Refusals) {
  struct Row {
    std::string command;
    std::string request;
    std::string message;
  };
  const Row rows[] = {
      {"list_scan_results", "{}", "missing field `jobId`"},
      {"list_scan_results", R"({"jobId":"j","filter":null})", "invalid type: null, expected struct ResultFilter"},
      {"list_scan_results", R"({"jobId":"j","filter":"x"})",
       "invalid type: string \"x\", expected struct ResultFilter"},
      {"list_scan_results", R"({"jobId":"j","cursor":-1})", "invalid value: integer `-1`, expected u64"},
      {"list_scan_results", R"({"jobId":"j","cursor":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"list_scan_results", R"({"jobId":"j","cursor":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"list_scan_results", R"({"jobId":"j","cursor":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"list_scan_results", R"({"jobId":"j","cursor":"1"})", "invalid type: string \"1\", expected u64"},
      {"list_scan_results", R"({"jobId":"j","limit":null})", "invalid type: null, expected usize"},
      {"list_scan_results", R"({"jobId":"j","limit":-5})", "invalid value: integer `-5`, expected usize"},
      // `cursor` sorts before `jobId`, so its error is the one reported.
      {"list_scan_results", R"({"jobId":7,"cursor":-1})", "invalid value: integer `-1`, expected u64"},
      {"list_scan_results", R"({"jobId":7})", "invalid type: integer `7`, expected a string"},
      {"list_scan_results", "[]", "invalid length 0, expected struct ListScanResultsRequest with 4 elements"},
      {"list_scan_results", R"(["j",{},0,1,2])", "invalid length 5, expected fewer elements in array"},
      {"list_scan_results", "null", "invalid type: null, expected struct ListScanResultsRequest"},
      {"summarize_scan_results", R"({"filter":{}})", "missing field `jobId`"},
      {"summarize_scan_results", "[]", "invalid length 0, expected struct SummarizeScanResultsRequest with 2 elements"},
      {"summarize_scan_results", R"(["j",{},1])", "invalid length 3, expected fewer elements in array"},
      {"summarize_scan_results", "false", "invalid type: boolean `false`, expected struct SummarizeScanResultsRequest"},
      {"resolve_source_volume", R"({"sourcePath":5})", "invalid type: integer `5`, expected a string"},
      {"resolve_source_volume", R"(["/a","/b"])", "invalid length 2, expected fewer elements in array"},
      {"resolve_source_volume", "[]", "invalid length 0, expected struct ResolveSourceVolumeRequest with 1 element"},
      {"resolve_source_volume", "{}", "missing field `sourcePath`"},
      {"resolve_source_volume", "\"/a\"", "invalid type: string \"/a\", expected struct ResolveSourceVolumeRequest"},
      {"start_filesystem_analysis", "{}", "missing field `source`"},
      {"start_filesystem_analysis", R"({"source":{"kind":"diskImage","path":"/d"},"thorough":null})",
       "invalid type: null, expected a boolean"},
      {"start_filesystem_analysis", R"({"source":{"kind":"Folder"}})",
       "unknown variant `Folder`, expected one of `folder`, `logicalVolume`, `physicalDevice`, `diskImage`"},
      {"start_filesystem_analysis", R"({"source":{"kind":"diskImage","path":"/d","volumeId":"v"}})",
       "unknown field `volumeId`, expected `path`"},
      {"start_filesystem_analysis", "[]",
       "invalid length 0, expected struct StartFilesystemAnalysisRequest with 4 elements"},
      {"start_filesystem_analysis", "7", "invalid type: integer `7`, expected struct StartFilesystemAnalysisRequest"},
      {"start_filesystem_undelete", R"({"analysisJobId":"a","candidateId":"c"})", "missing field `destinationPath`"},
      {"start_filesystem_undelete", R"({"candidateId":"c"})", "missing field `analysisJobId`"},
      {"start_filesystem_undelete", R"(["a","c"])",
       "invalid length 2, expected struct StartFilesystemUndeleteRequest with 5 elements"},
      {"start_filesystem_undelete", R"(["a","c","/d",null,false,1])",
       "invalid length 6, expected fewer elements in array"},
      {"start_filesystem_undelete", R"({"analysisJobId":"a","candidateId":"c","destinationPath":"/d","workspacePath":1})",
       "invalid type: integer `1`, expected a string"},
      {"start_filesystem_undelete", "{}", "missing field `analysisJobId`"},
  };
  for (const auto& row : rows) {
    // The request text is streamed on failure because several rows share a command and the message
    // alone may not tell them apart.
    EXPECT_EQ(refusal_of(row.command, request_args(row.request)), wrapped(row.command, row.message))
        << row.command << " " << row.request;
  }
}

// Whatever its name or value, a member the record does not have is skipped
// unread, sorting before or after the record's own keys.
TEST(ResultRequests, UnknownMembersAreIgnoredInEveryRecord) {
  struct Row {
    std::string command;
    std::string request;
  };
  // Capital letters sort before small ones, so "Note" comes ahead of keys such as `jobId` and
  // `source`, and "zzz" comes after them. Each record thus meets an unknown member on both sides
  // of its own keys.
  const std::string extra = R"("Note":{"x":[null,1.5]},"zzz":null)";
  const Row rows[] = {
      {"list_scan_results", R"({"jobId":"j",)" + extra + "}"},
      {"summarize_scan_results", R"({"jobId":"j",)" + extra + "}"},
      {"resolve_source_volume", R"({"sourcePath":"/a",)" + extra + "}"},
      {"start_filesystem_analysis", R"({"source":{"kind":"diskImage","path":"/d"},)" + extra + "}"},
      {"start_filesystem_undelete", R"({"analysisJobId":"a","candidateId":"c","destinationPath":"/d",)" + extra + "}"},
  };
  // An empty refusal text means that the reader accepted the request.
  for (const auto& row : rows) EXPECT_EQ(refusal_of(row.command, request_args(row.request)), "") << row.command;
}

TEST(ResultRequests, MissingRequestArgumentIsTheShellsMessage) {
  // `jobId` sits directly in the arguments here and not under `request`. The lookup of that key
  // fails before any record is read, so the message speaks of the key and not of a field.
  auto r = deserialize_list_scan_results_request(CommandArgs::json(json::Value::object({{"jobId", "j"}})));
  EXPECT_EQ(refusal(r), wrapped("list_scan_results", "command list_scan_results missing required key request"));
  // A bytes payload has no keys to search, which gives a different message from an absent key. The
  // usual prefix still goes in front.
  auto bytes = deserialize_start_filesystem_undelete_request(CommandArgs::raw_bytes());
  EXPECT_EQ(refusal(bytes), wrapped("start_filesystem_undelete",
                                    "command start_filesystem_undelete expected a value for key request but the "
                                    "IPC call used a bytes payload"));
}

}  // namespace
}  // namespace holven::records
