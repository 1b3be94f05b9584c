/*
 * Checks the readers for the start-scan and recover requests, including the tagged values nested
 * in them: the source reference and the selection. Each test builds JSON text, passes it through
 * request_args to a reader, and compares the record or the refusal text. The two records differ in
 * strictness, as unknown members are refused in a start-scan request and ignored in a recover
 * request. Several refusal rows hold more than one fault and so fix which of them is reported
 * first.
 */
#include "app/records/scan_requests.h"

#include <gtest/gtest.h>

#include "tests/support/request_args.h"

namespace holven::records {
namespace {

using testing::refusal;
using testing::request_args;

// The refusal tables leave this prefix out and add it when comparing. The command name in it has
// to match the one the reader reports.
constexpr char kStartScan[] = "invalid args `request` for command `start_scan`: ";
constexpr char kRecover[] = "invalid args `request` for command `recover_selected`: ";
// A valid source for rows whose subject lies elsewhere, so the source itself can't cause the
// refusal.
constexpr char kFolder[] = R"({"kind":"folder","path":"/data"})";

// One table row: the JSON text of the request, and the expected error without the command prefix.
struct Refusal {
  std::string request;
  std::string message;
};

TEST(StartScanRequest, ObjectWithSourceAndScanKindTakesTheDefaults) {
  // An absent `outputPath` and a null one must give the same record.
  for (std::string extra : {"", R"(,"outputPath":null)"}) {
    auto r = deserialize_start_scan_request(request_args(R"({"source":)" + std::string(kFolder) +
                                                         R"(,"scanKind":"quick")" + extra + "}"));
    ASSERT_TRUE(r.ok()) << refusal(r);
    // The extra parentheses are needed because the preprocessor doesn't treat braces as grouping;
    // without them the commas inside would split the macro's arguments.
    EXPECT_EQ(r->source, (RecoverySourceRef{RecoverySourceRef::Folder{"/data", std::nullopt, std::nullopt}}));
    EXPECT_EQ(r->scan_kind, "quick");
    EXPECT_EQ(r->output_path, std::nullopt);
    EXPECT_EQ(r->image_workspace_path, std::nullopt);
    EXPECT_FALSE(r->acknowledge_system_volume_risk);
    EXPECT_FALSE(r->acknowledge_unknown_encryption_whole_media_carve);
  }
}

TEST(StartScanRequest, ReadsEveryFieldInBothForms) {
  // Both acknowledgements are true and both paths are set, the opposite of the defaults, so a
  // field that is dropped while reading shows up as a difference.
  const StartScanRequest expected{
      RecoverySourceRef{RecoverySourceRef::LogicalVolume{"windows:volume:ab", "tok"}}, "deep", "/out", "/ws", true,
      true};
  const std::string source = R"({"kind":"logicalVolume","volumeId":"windows:volume:ab","selectionToken":"tok"})";
  // The object puts its last field first to show that member order is free, while the array has to
  // follow the field order of the record.
  for (const std::string& text :
       {R"({"acknowledgeUnknownEncryptionWholeMediaCarve":true,"source":)" + source +
            R"(,"scanKind":"deep","outputPath":"/out","imageWorkspacePath":"/ws","acknowledgeSystemVolumeRisk":true})",
        "[" + source + R"(,"deep","/out","/ws",true,true])"}) {
    auto r = deserialize_start_scan_request(request_args(text));
    ASSERT_TRUE(r.ok()) << refusal(r);
    EXPECT_EQ(*r, expected);
  }
}

TEST(StartScanRequest, AcceptsArraysOfFourToSixElements) {
  // The tails make arrays of four, five and six elements. The first four must be present even when
  // they are null, and only the two acknowledgements can be left off the end.
  for (std::string tail : {"", ",true", ",false,true"}) {
    auto r = deserialize_start_scan_request(request_args("[" + std::string(kFolder) + R"(,"quick",null,null)" + tail + "]"));
    EXPECT_TRUE(r.ok()) << tail << ": " << refusal(r);
  }
  // The fifth element is false and the sixth true, so a reader that mixed up the two
  // acknowledgements would fail here.
  auto r = deserialize_start_scan_request(request_args("[" + std::string(kFolder) + R"(,"quick",null,null,false,true])"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->acknowledge_unknown_encryption_whole_media_carve);
}

// The scan kind is read as a plain string and not checked against a list of known words, so
// "thorough" arrives unchanged.
TEST(StartScanRequest, AcceptsAnyScanKindWord) {
  auto r = deserialize_start_scan_request(request_args(R"({"source":)" + std::string(kFolder) + R"(,"scanKind":"thorough"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->scan_kind, "thorough");
}

TEST(StartScanRequest, Refusals) {
  // A std::string copy, because two character pointers can't be joined with `+` in the rows below.
  const std::string f = kFolder;
  // Array lengths inside a source are counted after the tag: `["diskImage","/a.img","/b.img"]` has
  // three elements but is reported as length 2, and `["folder"]` as length 0. An empty source
  // array lacks even the tag, so it is reported as a missing `kind`. The list of expected names
  // also changes its wording with its size: one name stands alone, two are joined by "or", and
  // longer lists begin with "one of".
  const Refusal rows[] = {
      {R"({"source":)" + f + R"(,"scanKind":"quick","acknowledgeSystemVolumeRisk":null})",
       "invalid type: null, expected a boolean"},
      {R"({"source":)" + f + R"(,"scanKind":null})", "invalid type: null, expected a string"},
      {R"({"source":)" + f + R"(,"scanKind":"quick","note":1})",
       "unknown field `note`, expected one of `source`, `scanKind`, `outputPath`, `imageWorkspacePath`, "
       "`acknowledgeSystemVolumeRisk`, `acknowledgeUnknownEncryptionWholeMediaCarve`"},
      {"[" + f + R"(,"quick",null])", "invalid length 3, expected struct StartScanRequest with 6 elements"},
      {"[" + f + R"(,"quick",null,null,true,true,true])", "invalid length 7, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct StartScanRequest with 6 elements"},
      {R"({"scanKind":"quick"})", "missing field `source`"},
      {R"({"source":)" + f + "}", "missing field `scanKind`"},
      {"{}", "missing field `source`"},
      {"null", "invalid type: null, expected struct StartScanRequest"},
      {"\"quick\"", "invalid type: string \"quick\", expected struct StartScanRequest"},
      {"3", "invalid type: integer `3`, expected struct StartScanRequest"},
      {"true", "invalid type: boolean `true`, expected struct StartScanRequest"},
      // A path as the source: the found string is quoted with its escapes.
      {R"({"source":"C:\\data \"x\"","scanKind":"quick"})",
       "invalid type: string \"C:\\\\data \\\"x\\\"\", expected internally tagged enum RecoverySourceRef"},
      {R"({"source":[],"scanKind":"quick"})", "missing field `kind`"},
      {R"({"source":{"path":"/a"},"scanKind":"quick"})", "missing field `kind`"},
      {R"({"source":{"kind":"Folder","path":"/a"},"scanKind":"quick"})",
       "unknown variant `Folder`, expected one of `folder`, `logicalVolume`, `physicalDevice`, `diskImage`"},
      {R"({"source":{"kind":"folder "},"scanKind":"quick"})",
       "unknown variant `folder `, expected one of `folder`, `logicalVolume`, `physicalDevice`, `diskImage`"},
      {R"({"source":{"kind":"logical_volume"},"scanKind":"quick"})",
       "unknown variant `logical_volume`, expected one of `folder`, `logicalVolume`, `physicalDevice`, `diskImage`"},
      {R"({"source":{"kind":3,"path":"/a"},"scanKind":"quick"})",
       "invalid type: integer `3`, expected variant identifier"},
      {R"({"source":{"kind":"diskImage","path":"/a.img","volumeId":"v"},"scanKind":"quick"})",
       "unknown field `volumeId`, expected `path`"},
      {R"({"source":{"kind":"logicalVolume","volumeId":"v","note":1},"scanKind":"quick"})",
       "unknown field `note`, expected `volumeId` or `selectionToken`"},
      {R"({"source":{"kind":"folder","path":"/a","x":1},"scanKind":"quick"})",
       "unknown field `x`, expected one of `path`, `expectedVolumeId`, `expectedSelectionToken`"},
      {R"({"source":{"kind":"physicalDevice","deviceId":"d"},"scanKind":"quick"})", "missing field `selectionToken`"},
      {R"({"source":{"kind":"logicalVolume"},"scanKind":"quick"})", "missing field `volumeId`"},
      {R"({"source":{"kind":"folder","path":null},"scanKind":"quick"})", "invalid type: null, expected a string"},
      {R"({"source":{"kind":"folder","path":"/a","expectedVolumeId":7},"scanKind":"quick"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"source":["diskImage","/a.img","/b.img"],"scanKind":"quick"})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"source":["logicalVolume","v","t","x"],"scanKind":"quick"})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"source":["logicalVolume","v"],"scanKind":"quick"})",
       "invalid length 1, expected struct variant RecoverySourceRef::LogicalVolume with 2 elements"},
      {R"({"source":["folder"],"scanKind":"quick"})",
       "invalid length 0, expected struct variant RecoverySourceRef::Folder with 3 elements"},
      {R"({"source":["diskImage"],"scanKind":"quick"})",
       "invalid length 0, expected struct variant RecoverySourceRef::DiskImage with 1 element"},
      // Members are visited in key order: "note" sorts before "source"...
      {R"({"source":5,"scanKind":"quick","note":1})",
       "unknown field `note`, expected one of `source`, `scanKind`, `outputPath`, `imageWorkspacePath`, "
       "`acknowledgeSystemVolumeRisk`, `acknowledgeUnknownEncryptionWholeMediaCarve`"},
      // ...and "zzz" after it, so the source is reported first.
      {R"({"source":5,"scanKind":"quick","zzz":1})",
       "invalid type: integer `5`, expected internally tagged enum RecoverySourceRef"},
      // A faulty earlier element is reported before a short array.
      {"[5]", "invalid type: integer `5`, expected internally tagged enum RecoverySourceRef"},
      {R"({"source":)" + f + R"(,"scanKind":"quick","outputPath":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
  };
  for (const auto& row : rows) {
    auto r = deserialize_start_scan_request(request_args(row.request));
    // The request text is shown on failure, since many rows expect similar messages.
    EXPECT_EQ(refusal(r), kStartScan + row.message) << row.request;
  }
}

// The tag `kind` may stand anywhere in an object but must come first in an array. For a folder the
// volume id and token can be left out, so `["folder","/d"]` is complete, and a null in the third
// place skips the volume id while still giving a token.
TEST(StartScanRequest, SourceReferenceForms) {
  struct Row {
    std::string source;
    RecoverySourceRef expected;
    // What selection_token() should return. The folder's expected token counts as well as those of
    // a volume or device, and a disk image has none.
    std::optional<std::string> token;
  };
  using R = RecoverySourceRef;
  const Row rows[] = {
      {kFolder, R{R::Folder{"/data", {}, {}}}, std::nullopt},
      {R"({"path":"/d","expectedSelectionToken":"t","kind":"folder","expectedVolumeId":"v"})",
       R{R::Folder{"/d", "v", "t"}}, "t"},
      {R"(["folder","/d"])", R{R::Folder{"/d", {}, {}}}, std::nullopt},
      {R"(["folder","/d",null,"t"])", R{R::Folder{"/d", {}, "t"}}, "t"},
      {R"({"kind":"logicalVolume","volumeId":"v","selectionToken":"t"})", R{R::LogicalVolume{"v", "t"}}, "t"},
      {R"(["physicalDevice","d","t"])", R{R::PhysicalDevice{"d", "t"}}, "t"},
      {R"({"kind":"diskImage","path":"/a.img"})", R{R::DiskImage{"/a.img"}}, std::nullopt},
      {R"(["diskImage","/a.img"])", R{R::DiskImage{"/a.img"}}, std::nullopt},
  };
  for (const auto& row : rows) {
    auto r = deserialize_start_scan_request(request_args(R"({"source":)" + row.source + R"(,"scanKind":"deep"})"));
    ASSERT_TRUE(r.ok()) << row.source << ": " << refusal(r);
    EXPECT_EQ(r->source, row.expected) << row.source;
    auto token = r->source.selection_token();
    // The token is copied into a std::string so that both sides of the comparison are optional
    // strings. A source without a token must give nullopt and not an empty string.
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, row.token) << row.source;
  }
}

TEST(StartScanRequest, ArgumentProblemsAreTheShellsMessages) {
  // An empty argument object fails on the absent `request` key, and a bytes payload fails earlier
  // because it can't be searched by key. Both messages name the command a second time after the
  // prefix.
  EXPECT_EQ(refusal(deserialize_start_scan_request(CommandArgs::json(json::Value::object()))),
            std::string(kStartScan) + "command start_scan missing required key request");
  EXPECT_EQ(refusal(deserialize_start_scan_request(CommandArgs::raw_bytes())),
            std::string(kStartScan) +
                "command start_scan expected a value for key request but the IPC call used a bytes payload");
  // The `jobId` lies beside the place where `request` should be, so it doesn't count as part of
  // one.
  EXPECT_EQ(refusal(deserialize_recover_request(CommandArgs::json(json::Value::object({{"jobId", "j"}})))),
            std::string(kRecover) + "command recover_selected missing required key request");
}

// Optional parts fall back to empty: `allMatching` alone means a default filter and no exclusions.
// An explicit selection may hold an empty list of ids, which the reader accepts. Unknown members
// of a selection are skipped, such as `note`.
TEST(RecoverRequest, SelectionForms) {
  using S = RecoverSelection;
  // The expected filter for the rows that set high confidence and include existing files, whether
  // they write the filter as an object or as an array.
  ResultFilter high;
  high.confidence = Confidence::High;
  high.include_existing_files = true;
  struct Row {
    std::string selection;
    RecoverSelection expected;
  };
  // The key for exclusions is `excluded_ids`. The last row spells it `excludedIds`, which is an
  // unknown member and therefore ignored, so the expected selection has no exclusions and no error
  // is raised.
  const Row rows[] = {
      {R"({"kind":"allMatching"})", S{S::AllMatching{}}},
      {R"(["allMatching"])", S{S::AllMatching{}}},
      {R"({"kind":"explicit","ids":[]})", S{S::Explicit{}}},
      {R"({"kind":"explicit","ids":["a","b"],"note":{"x":[1]}})", S{S::Explicit{{"a", "b"}}}},
      {R"(["explicit",["a"]])", S{S::Explicit{{"a"}}}},
      {R"({"excluded_ids":["x"],"kind":"allMatching","filter":{"confidence":"high","includeExistingFiles":true}})",
       S{S::AllMatching{high, {"x"}}}},
      // Inside buffered content an empty object stands for the unit value.
      {R"({"kind":"allMatching","filter":{"confidence":{"high":{}},"includeExistingFiles":true}})",
       S{S::AllMatching{high, {}}}},
      {R"({"kind":"allMatching","filter":[null,{"high":null},null,null,true]})", S{S::AllMatching{high, {}}}},
      {R"(["allMatching",{},["x"]])", S{S::AllMatching{{}, {"x"}}}},
      {R"({"kind":"allMatching","excludedIds":["x"]})", S{S::AllMatching{}}},
  };
  for (const auto& row : rows) {
    auto r = deserialize_recover_request(
        request_args(R"({"jobId":"j","selection":)" + row.selection + R"(,"destinationPath":"/out"})"));
    // The checks below go through `r->`, so a refused row has to end the test here.
    ASSERT_TRUE(r.ok()) << row.selection << ": " << refusal(r);
    EXPECT_EQ(r->selection, row.expected) << row.selection;
    EXPECT_EQ(r->job_id, "j");
    EXPECT_EQ(r->destination_path, "/out");
  }
}

TEST(RecoverRequest, IgnoresUnknownKeysAndReadsTheArrayForm) {
  // `note` is skipped together with its nested array and object, whereas a start-scan request with
  // such a member is refused.
  auto r = deserialize_recover_request(
      request_args(R"({"note":[1,{"a":null}],"jobId":"j","selection":{"kind":"allMatching"},"destinationPath":"/o"})"));
  EXPECT_TRUE(r.ok()) << refusal(r);
  // The array order is job id, selection, destination path. The selection inside is an array too,
  // with its tag first and the list of ids second.
  auto a = deserialize_recover_request(request_args(R"(["j",["explicit",["1"]],"/o"])"));
  ASSERT_TRUE(a.ok()) << refusal(a);
  EXPECT_EQ(a->selection, (RecoverSelection{RecoverSelection::Explicit{{"1"}}}));
}

TEST(RecoverRequest, Refusals) {
  // A valid selection for rows whose fault lies in another field.
  const std::string sel = R"({"kind":"allMatching"})";
  // Absent fields are reported in the order job id, selection, destination path, so `{}` names
  // only `jobId`. Elements are read before the length is judged: the filter `[1,2,3,4,5,6]` fails
  // on its first element, and only the row with five acceptable elements gets as far as the
  // complaint about length 6. A filter or exclusion list may be absent, but null is refused for
  // both.
  const Refusal rows[] = {
      {"{}", "missing field `jobId`"},
      {R"({"jobId":"j"})", "missing field `selection`"},
      {R"({"jobId":"j","selection":)" + sel + "}", "missing field `destinationPath`"},
      {R"({"destinationPath":"/o","selection":)" + sel + "}", "missing field `jobId`"},
      {R"(["j",)" + sel + "]", "invalid length 2, expected struct RecoverRequest with 3 elements"},
      {R"(["j",)" + sel + R"(,"/o",1])", "invalid length 4, expected fewer elements in array"},
      {"5", "invalid type: integer `5`, expected struct RecoverRequest"},
      {R"({"jobId":7,"selection":)" + sel + R"(,"destinationPath":"/o"})",
       "invalid type: integer `7`, expected a string"},
      {R"({"jobId":"j","selection":{"kind":"explicit"},"destinationPath":"/o"})", "missing field `ids`"},
      {R"({"jobId":"j","selection":{"kind":"explicit","ids":"a"},"destinationPath":"/o"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"jobId":"j","selection":{"kind":"explicit","ids":["a",1]},"destinationPath":"/o"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"jobId":"j","selection":{"kind":"some"},"destinationPath":"/o"})",
       "unknown variant `some`, expected `explicit` or `allMatching`"},
      {R"({"jobId":"j","selection":null,"destinationPath":"/o"})",
       "invalid type: null, expected internally tagged enum RecoverSelection"},
      {R"({"jobId":"j","selection":[],"destinationPath":"/o"})", "missing field `kind`"},
      {R"({"jobId":"j","selection":["explicit"],"destinationPath":"/o"})",
       "invalid length 0, expected struct variant RecoverSelection::Explicit with 1 element"},
      {R"({"jobId":"j","selection":["explicit",[],1],"destinationPath":"/o"})",
       "invalid length 2, expected 1 element in sequence"},
      {R"({"jobId":"j","selection":["allMatching",{},[],1],"destinationPath":"/o"})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","filter":null},"destinationPath":"/o"})",
       "invalid type: null, expected struct ResultFilter"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","filter":[1,2,3,4,5,6]},"destinationPath":"/o"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","filter":[null,null,null,null,false,6]},"destinationPath":"/o"})",
       "invalid length 6, expected 5 elements in sequence"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","filter":{"confidence":{"high":1}}},"destinationPath":"/o"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","filter":{"confidence":{}}},"destinationPath":"/o"})",
       "invalid value: map, expected map with a single key"},
      {R"({"jobId":"j","selection":{"kind":"allMatching","excluded_ids":null},"destinationPath":"/o"})",
       "invalid type: null, expected a sequence"},
  };
  for (const auto& row : rows) {
    auto r = deserialize_recover_request(request_args(row.request));
    // The whole text is compared, prefix included, so a change in the wording of any reader used
    // here shows up in this test.
    EXPECT_EQ(refusal(r), kRecover + row.message) << row.request;
  }
}

}  // namespace
}  // namespace holven::records
