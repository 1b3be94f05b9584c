/*
 * Compares the JSON that encode_payload gives for event payloads with literal text, which pins key
 * order, escaping and the use of null as well as the values. Builders such as ready_job and
 * listed_ntfs are each paired with a constant holding their expected JSON, and larger cases splice
 * those constants into a whole payload. A change to such a record therefore has to reach both the
 * builder and its constant. A templated helper checks the words of the partition enumerations by
 * index.
 */
#include "app/records/events.h"

#include <gtest/gtest.h>

#include "app/records/replies.h"

#include <string>
#include <string_view>
#include <utility>

namespace holven::records {
namespace {

// Listeners find events by these strings, so renaming one here and in the header alone would cut
// off whoever subscribes by the old word.
TEST(EventNames, AreTheFixedWords) {
  EXPECT_EQ(ScanProgressEvent::kName, "scan-progress");
  EXPECT_EQ(RecoveryProgressEvent::kName, "recovery-progress");
  EXPECT_EQ(FilesystemProgressEvent::kName, "filesystem-progress");
  EXPECT_EQ(ScanCompleteEvent::kName, "scan-complete");
  EXPECT_EQ(FilesystemCompleteEvent::kName, "filesystem-complete");
  EXPECT_EQ(FilesystemRecoveryCompleteEvent::kName, "filesystem-recovery-complete");
}

// Sets only some of the fields; the rest stay at their defaults, so the paired text also pins
// those defaults, such as 0 for scannedEntries and null for errorMessage.
catalog::ScanJob ready_job() {
  catalog::ScanJob job;
  job.id = "scan-7";
  job.source_path = "/media/card";
  job.source_kind = "folder";
  job.status = JobStatus::Ready;
  job.created_at_ms = 10;
  job.updated_at_ms = 20;
  job.finished_at_ms = 20;
  job.item_count = 4;
  return job;
}

// Must be kept in step with ready_job: the fields it leaves unset still appear here, as 0, false
// or null, because the job record writes its keys even when there is no value.
const std::string kReadyJobJson =
    R"({"id":"scan-7","sourcePath":"/media/card","sourceKind":"folder","status":"ready","createdAtMs":10,)"
    R"("updatedAtMs":20,"finishedAtMs":20,"scannedEntries":0,"bytesExamined":0,"warningCount":0,"itemCount":4,)"
    R"("recoverableCount":0,"totalBytes":0,"errorMessage":null,"workingOutputPath":null,"finalOutputPath":null,)"
    R"("acquisitionStatus":null,"acquisitionRecoveredBytes":null,"acquisitionUnreadableBytes":null,)"
    R"("acquisitionPendingBytes":null,"acquisitionPass":null,"acquisitionResumeAvailable":false,"savedImagePath":null})";

TEST(ScanCompletePayload, WritesGoldenText) {
  struct Case {
    const char* name;
    ScanCompleteEvent event;
    std::string expected;
  };
  // The cases vary the summary and the error independently. A missing job is written as
  // "summary":null and a missing failure as "error":null, while an empty warning list stays []
  // rather than null, so a reader can rely on the four keys being there.
  const Case cases[] = {
      {"finished without failure",
       {"scan-7", ready_job(), {"Skipped 2 entries", "Depth limit reached"}, std::nullopt},
       R"({"jobId":"scan-7","summary":)" + kReadyJobJson +
           R"(,"warnings":["Skipped 2 entries","Depth limit reached"],"error":null})"},
      {"failed with a job summary",
       {"scan-7", ready_job(), {}, CommandError::make("sourceChanged", "The source changed while scanning", true)},
       R"({"jobId":"scan-7","summary":)" + kReadyJobJson +
           R"(,"warnings":[],"error":{"code":"sourceChanged","message":"The source changed while scanning",)"
           R"("retryable":true}})"},
      {"failed before the job could be read",
       {"scan-8", std::nullopt, {}, CommandError::make("engineUnavailable", "The engine is unavailable", false)},
       R"({"jobId":"scan-8","summary":null,"warnings":[],)"
       R"("error":{"code":"engineUnavailable","message":"The engine is unavailable","retryable":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_payload(c.event), c.expected) << c.name;
}

TEST(ScanCompletePayload, SummaryHasTheJobReplyForm) {
  ScanCompleteEvent event{"scan-7", ready_job(), {}, std::nullopt};
  std::string text = encode_payload(event);
  // The search text includes the key and the comma after the object, so the summary has to match
  // the job reply from start to end; a summary with an extra field at its end would not be found.
  EXPECT_NE(text.find(R"("summary":)" + serialize_job_record(ready_job()) + ","), std::string::npos);
}

TEST(ScanProgressPayload, WritesGoldenText) {
  struct Case {
    const char* name;
    ScanProgress progress;
    std::string expected_progress;
  };
  // The middle case uses numbers that a double cannot hold: 9007199254740993 is 2^53 + 1 and would
  // be rounded to 9007199254740992, and 18446744073709551615 is the largest 64-bit unsigned value.
  // Both must be written digit for digit. The last case separates a fraction of 0, which is a
  // known value, from an absent one, which is null.
  const Case cases[] = {
      {"nothing estimated yet",
       {"walking", 0, 0, std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt},
       R"({"phase":"walking","scannedEntries":0,"discoveredItems":0,"currentPath":null,"fraction":null,)"
       R"("processedBytes":0,"totalBytes":null,"estimatedRemainingMs":null})"},
      {"everything known; fraction is whole percent",
       {"carving", 128, 7, "C:\\Users\\ana\\a.jpg", 100, 9007199254740993u, 18446744073709551615u, 1500},
       R"({"phase":"carving","scannedEntries":128,"discoveredItems":7,"currentPath":"C:\\Users\\ana\\a.jpg",)"
       R"("fraction":100,"processedBytes":9007199254740993,"totalBytes":18446744073709551615,)"
       R"("estimatedRemainingMs":1500})"},
      {"zero percent is a number",
       {"indexing", 1, 1, std::nullopt, 0, 5, 10, std::nullopt},
       R"({"phase":"indexing","scannedEntries":1,"discoveredItems":1,"currentPath":null,"fraction":0,)"
       R"("processedBytes":5,"totalBytes":10,"estimatedRemainingMs":null})"},
  };
  for (const auto& c : cases) {
    ScanProgressEvent event{"job-1", c.progress};
    // The progress object is nested under its own key, so each case only spells out the inner
    // object and the wrapper with the job id is added here.
    EXPECT_EQ(encode_payload(event), R"({"jobId":"job-1","progress":)" + c.expected_progress + "}") << c.name;
  }
}

TEST(RecoveryProgressPayload, WritesGoldenText) {
  // The byte total is again 2^53 + 1, to catch a detour through floating point, and the quotes in
  // the display name must come out escaped.
  RecoveryProgressEvent event{"job-9", 3, 10, 4096, 9007199254740993u, "a1b2", "Report \"final\".docx"};
  EXPECT_EQ(encode_payload(event),
            R"({"jobId":"job-9","completed":3,"total":10,"bytesWritten":4096,"totalBytes":9007199254740993,)"
            R"("itemId":"a1b2","displayName":"Report \"final\".docx"})");
}

TEST(FilesystemProgressPayload, WritesMessageOrNull) {
  // The input holds a real tab character, whereas the raw literal holds a backslash and a t: the
  // writer has to escape control characters.
  EXPECT_EQ(encode_payload(FilesystemProgressEvent{"fs-1", "analyze", "Searching\tpartitions"}),
            R"({"jobId":"fs-1","phase":"analyze","message":"Searching\tpartitions"})");
  // The phase uses the engine's spelling, partitionList; the foundBy key of a candidate uses the
  // display spelling, partition-list. The two must not be swapped.
  EXPECT_EQ(encode_payload(FilesystemProgressEvent{"fs-1", "partitionList", std::nullopt}),
            R"({"jobId":"fs-1","phase":"partitionList","message":null})");
}

// A partition found by the partition list, with everything known.
PartitionCandidateView listed_ntfs() {
  PartitionCandidateView v;
  v.id = "testdisk:2048:1048576";
  v.index = 1;
  v.status = "primary";
  v.filesystem = "NTFS";
  v.label = "Data";
  v.start_sector = 2048;
  // The end sector is inclusive: 2048 + 1048576 - 1 = 1050623.
  v.end_sector = 1050623;
  v.sector_count = 1048576;
  v.sector_size = 512;
  // Bytes follow from sectors times the sector size: the start is 2048 * 512 = 1048576, and the
  // length below is 1048576 * 512 = 536870912. The offset equals the sector count here by
  // coincidence, so take care not to confuse the two when editing.
  v.byte_offset = 1048576;
  v.byte_length = 536870912;
  v.confidence = "high";
  v.found_by = "partition-list";
  v.virtual_only = true;
  v.description = "NTFS 512 MB";
  v.undelete_supported = true;
  return v;
}

// The text for listed_ntfs. The undelete limitation is the one optional value left unset there, so
// it is written as null at the end.
const std::string kListedNtfsJson =
    R"({"id":"testdisk:2048:1048576","index":1,"status":"primary","filesystem":"NTFS","label":"Data",)"
    R"("startSector":2048,"endSector":1050623,"sectorCount":1048576,"sectorSize":512,"byteOffset":1048576,)"
    R"("byteLength":536870912,"confidence":"high","foundBy":"partition-list","virtualOnly":true,)"
    R"("description":"NTFS 512 MB","undeleteSupported":true,"undeleteLimitation":null})";

// A partition only the deep search found: no index, label, size or offsets.
PartitionCandidateView searched_swap() {
  PartitionCandidateView v;
  v.id = "testdisk:0:18446744073709551615";
  v.status = "deleted";
  v.filesystem = "Linux swap";
  // With a start of 0 and the largest 64-bit count below, the inclusive end is one less, 2^64 - 2.
  // Signed or floating-point handling anywhere on the way to the text would change these digits.
  v.end_sector = 18446744073709551614u;
  v.sector_count = 18446744073709551615u;
  v.confidence = "low";
  v.found_by = "deep-search";
  v.description = "Linux Swap";
  v.undelete_limitation = "Automatic undelete supports NTFS partitions only.";
  return v;
}

// The text for searched_swap. The start sector it never sets is written as 0, a plain number,
// while the unset index, label, sector size, byte offset and byte length are written as null.
const std::string kSearchedSwapJson =
    R"({"id":"testdisk:0:18446744073709551615","index":null,"status":"deleted","filesystem":"Linux swap",)"
    R"("label":null,"startSector":0,"endSector":18446744073709551614,"sectorCount":18446744073709551615,)"
    R"("sectorSize":null,"byteOffset":null,"byteLength":null,"confidence":"low","foundBy":"deep-search",)"
    R"("virtualOnly":false,"description":"Linux Swap","undeleteSupported":false,)"
    R"("undeleteLimitation":"Automatic undelete supports NTFS partitions only."})";

// Each enumeration's engine word and display word, in declared order.
template <class Enum, std::size_t N>
void expect_view_words(const std::pair<std::string_view, std::string_view> (&rows)[N], std::size_t value_count) {
  // N is deduced from the array of rows, so a display word added to the table without a row here
  // stops the check. The assertion returns from this helper only; the calling test goes on to its
  // next enumeration.
  ASSERT_EQ(N, value_count);
  for (std::size_t i = 0; i < N; ++i) {
    // Row i is taken to describe the enumerator with value i, so the rows have to follow the
    // declared order.
    auto value = static_cast<Enum>(i);
    EXPECT_EQ(engines::word(value), rows[i].first) << i;
    EXPECT_EQ(view_word(value), rows[i].second) << rows[i].first;
  }
}

TEST(PartitionCandidateViewWords, PairEachEngineWordWithItsDisplayWord) {
  const std::pair<std::string_view, std::string_view> statuses[] = {
      {"bootable", "bootable"}, {"primary", "primary"}, {"logical", "logical"},
      {"extended", "extended"}, {"deleted", "deleted"}, {"other", "other"}};
  // The engine word and the display word often differ by more than case: hfsPlus is shown as HFS+,
  // and unknown as Unknown filesystem.
  const std::pair<std::string_view, std::string_view> filesystems[] = {
      {"ntfs", "NTFS"},   {"exFat", "exFAT"},   {"fat12", "FAT12"},     {"fat16", "FAT16"},
      {"fat32", "FAT32"}, {"ext2", "ext2"},     {"ext3", "ext3"},       {"ext4", "ext4"},
      {"hfs", "HFS"},     {"hfsPlus", "HFS+"},  {"apfs", "APFS"},       {"btrfs", "Btrfs"},
      {"xfs", "XFS"},     {"reiserFs", "ReiserFS"}, {"linuxSwap", "Linux swap"}, {"unknown", "Unknown filesystem"}};
  const std::pair<std::string_view, std::string_view> confidences[] = {
      {"low", "low"}, {"medium", "medium"}, {"high", "high"}};
  // These display words are not a mechanical respelling: analyze becomes analysis and search
  // becomes deep-search, so they cannot be derived from the engine word.
  const std::pair<std::string_view, std::string_view> passes[] = {{"partitionList", "partition-list"},
                                                                  {"analyze", "analysis"},
                                                                  {"search", "deep-search"},
                                                                  {"list", "file-list"},
                                                                  {"undelete", "undelete"}};
  // The template argument is given explicitly because the enumeration appears in no parameter and
  // cannot be deduced. The expected size comes from the display table, which ties the rows to its
  // length.
  expect_view_words<engines::TestDiskPartitionStatus>(statuses, kPartitionStatusViewWords.size());
  expect_view_words<engines::TestDiskFilesystem>(filesystems, kFilesystemViewWords.size());
  expect_view_words<engines::TestDiskConfidence>(confidences, kConfidenceViewWords.size());
  expect_view_words<engines::TestDiskPass>(passes, kFoundByViewWords.size());
}

TEST(FilesystemCompletePayload, WritesGoldenText) {
  // The report's sector size is 4096 while its first candidate says 512. The two are written
  // independently, so a mix-up between the report's value and the candidate's would show in the
  // text.
  FilesystemAnalysisReport found{"/images/disk.img", "completed", "GPT", 4096,
                                 {listed_ntfs(), searched_swap()}, {"Disk /images/disk.img - 1 GB"}, true};
  FilesystemAnalysisReport unpartitioned{"/images/floppy.img", "cancelled", "Unpartitioned", std::nullopt, {}, {},
                                         false};
  // No table name at all gives null, in contrast to the report above, whose table is named by the
  // word "Unpartitioned".
  FilesystemAnalysisReport nothing_named{"/images/blank.img", "failed", std::nullopt, 512, {}, {}, false};
  struct Case {
    const char* name;
    FilesystemCompleteEvent event;
    std::string expected;
  };
  // Report and error are independent: the cases cover a report alone, a failed report together
  // with its error, and an error with no report. Whichever is absent is still written, as null.
  const Case cases[] = {
      {"report with two candidates",
       {"fs-1", found, std::nullopt},
       R"({"jobId":"fs-1","report":{"sourcePath":"/images/disk.img","status":"completed",)"
       R"("detectedPartitionTable":"GPT","sectorSize":4096,"candidates":[)" +
           kListedNtfsJson + "," + kSearchedSwapJson +
           R"(],"diagnostics":["Disk /images/disk.img - 1 GB"],"captureTruncated":true},"error":null})"},
      {"unpartitioned image without candidates",
       {"fs-2", unpartitioned, std::nullopt},
       R"({"jobId":"fs-2","report":{"sourcePath":"/images/floppy.img","status":"cancelled",)"
       R"("detectedPartitionTable":"Unpartitioned","sectorSize":null,"candidates":[],"diagnostics":[],)"
       R"("captureTruncated":false},"error":null})"},
      {"no partition table named, failure attached",
       {"fs-3", nothing_named, CommandError::make("io", "TestDisk failed", true)},
       R"({"jobId":"fs-3","report":{"sourcePath":"/images/blank.img","status":"failed",)"
       R"("detectedPartitionTable":null,"sectorSize":512,"candidates":[],"diagnostics":[],)"
       R"("captureTruncated":false},"error":{"code":"io","message":"TestDisk failed","retryable":true}})"},
      {"no report",
       {"fs-4", std::nullopt, CommandError::make("cancelled", "Analysis cancelled", true)},
       R"({"jobId":"fs-4","report":null,"error":{"code":"cancelled","message":"Analysis cancelled",)"
       R"("retryable":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_payload(c.event), c.expected) << c.name;
}

TEST(FilesystemRecoveryCompletePayload, WritesGoldenText) {
  // A cancelled run carries no error: the flag alone tells the outcome, and warnings may come with
  // it. The backslash in the destination is a single character in memory and is doubled in the
  // JSON.
  FilesystemRecoveryCompleteEvent cancelled{"undelete-1", "fs-1", "E:\\Holvenmarsh Recovery undelete-1", true,
                                            {"3 files were skipped"}, std::nullopt};
  EXPECT_EQ(encode_payload(cancelled),
            R"({"jobId":"undelete-1","analysisJobId":"fs-1","destination":"E:\\Holvenmarsh Recovery undelete-1",)"
            R"("cancelled":true,"warnings":["3 files were skipped"],"error":null})");
  FilesystemRecoveryCompleteEvent failed{"undelete-2", "fs-1", "/out", false, {},
                                         CommandError::make("workspaceUnavailable", "Workspace gone", true)};
  EXPECT_EQ(encode_payload(failed),
            R"({"jobId":"undelete-2","analysisJobId":"fs-1","destination":"/out","cancelled":false,"warnings":[],)"
            R"("error":{"code":"workspaceUnavailable","message":"Workspace gone","retryable":true}})");
  // A run short of writing every file whole says so last; the key is absent
  // from every other run's payload.
  FilesystemRecoveryCompleteEvent short_run{"undelete-3", "fs-1", "/out", false, {"Not written: a.bin"},
                                            CommandError::make("io", "Not every file", true), true};
  // The two events above leave the last flag at its default, and their exact texts end at the
  // error, which proves that the key is left out rather than written as false.
  EXPECT_EQ(encode_payload(short_run),
            R"({"jobId":"undelete-3","analysisJobId":"fs-1","destination":"/out","cancelled":false,)"
            R"("warnings":["Not written: a.bin"],"error":{"code":"io","message":"Not every file","retryable":true},)"
            R"("incomplete":true})");
}

}  // namespace
}  // namespace holven::records
