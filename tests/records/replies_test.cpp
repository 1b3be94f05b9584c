/*
 * Compares the JSON text of the replies sent to the page with complete expected strings, so key
 * order, spelling, nulls and the absence of other keys are all fixed at once. Two scan jobs, one
 * running and one failed, and one photo item serve as shared samples, each paired with its
 * expected text. The list and page tests build their expected strings from those same texts, so a
 * change to a sample must be made in its JSON constant too.
 */
#include "app/records/replies.h"

#include <gtest/gtest.h>

#include <string>

namespace holven::records {
namespace {

// A running quick scan: no imaging, no output directory, no error yet. Its
// identity fields are set to show that they never reach the page.
catalog::ScanJob running_quick_scan() {
  // Fields that are not set here, such as the finish time and the error message, keep their
  // defaults and show how an absent value is written.
  catalog::ScanJob j;
  j.id = "scan-1700000000000-42-1";
  j.source_path = "C:\\Users\\ana";
  j.source_kind = "folder";
  j.status = JobStatus::Scanning;
  j.created_at_ms = 1700000000000;
  j.updated_at_ms = 1700000000500;
  j.scanned_entries = 256;
  // This is 2^53 + 1, the first whole number a double cannot hold. It would come out as ...992 if
  // the counter passed through floating point on its way to the text.
  j.bytes_examined = 9007199254740993u;
  j.warning_count = 1;
  j.item_count = 3;
  j.recoverable_count = 2;
  // The largest unsigned 64-bit value, which would turn negative if it were written as a signed
  // number.
  j.total_bytes = 18446744073709551615u;
  j.source_media_identity = std::string(64, 'a');
  j.source_media_capacity_bytes = 1000;
  j.output_directory_identity = "windows:1a2b:3c";
  j.acquisition_scope = "volume";
  j.acquisition_image_path = "/img";
  return j;
}

// Absent values are written as null and their keys stay in place, so the page finds the same keys
// in every job. Counters are bare numbers, not strings. Inside the raw string the doubled
// backslashes are literal, being the JSON escape of the single ones in the path.
const std::string kRunningQuickScanJson =
    R"({"id":"scan-1700000000000-42-1","sourcePath":"C:\\Users\\ana","sourceKind":"folder","status":"scanning",)"
    R"("createdAtMs":1700000000000,"updatedAtMs":1700000000500,"finishedAtMs":null,"scannedEntries":256,)"
    R"("bytesExamined":9007199254740993,"warningCount":1,"itemCount":3,"recoverableCount":2,)"
    R"("totalBytes":18446744073709551615,"errorMessage":null,"workingOutputPath":null,"finalOutputPath":null,)"
    R"("acquisitionStatus":null,"acquisitionRecoveredBytes":null,"acquisitionUnreadableBytes":null,)"
    R"("acquisitionPendingBytes":null,"acquisitionPass":null,"acquisitionResumeAvailable":false,"savedImagePath":null})";

// A deep scan that failed while its source image was paused in pass 0.
catalog::ScanJob failed_image_first_scan() {
  catalog::ScanJob j;
  j.id = "scan-2";
  j.source_path = "windows:volume:0123";
  j.source_kind = "volume";
  j.status = JobStatus::Failed;
  j.created_at_ms = 1;
  j.updated_at_ms = 2;
  j.finished_at_ms = 3;
  j.error_message = "The source volume is no longer available";
  j.working_output_path = "E:\\Holvenmarsh Scan 1-1";
  j.final_output_path = "E:\\Holvenmarsh Scan 1-1\\final";
  j.acquisition_status = AcquisitionStatus::Paused;
  j.acquisition_recovered_bytes = 4096;
  // Zero is set on purpose, here and for the pass below: a known zero must be written as 0, while
  // an optional that was never set becomes null. A writer that tested the number instead of its
  // presence would mix the two up.
  j.acquisition_unreadable_bytes = 0;
  j.acquisition_pending_bytes = 8192;
  j.acquisition_pass = 0;
  j.acquisition_resume_available = true;
  return j;
}

// Here the acquisition keys carry values, zeros included, in contrast to the nulls of the running
// scan. The item and byte counters were never set and come out as plain 0.
const std::string kFailedImageFirstScanJson =
    R"({"id":"scan-2","sourcePath":"windows:volume:0123","sourceKind":"volume","status":"failed",)"
    R"("createdAtMs":1,"updatedAtMs":2,"finishedAtMs":3,"scannedEntries":0,"bytesExamined":0,"warningCount":0,)"
    R"("itemCount":0,"recoverableCount":0,"totalBytes":0,"errorMessage":"The source volume is no longer available",)"
    R"("workingOutputPath":"E:\\Holvenmarsh Scan 1-1","finalOutputPath":"E:\\Holvenmarsh Scan 1-1\\final",)"
    R"("acquisitionStatus":"paused","acquisitionRecoveredBytes":4096,"acquisitionUnreadableBytes":0,)"
    R"("acquisitionPendingBytes":8192,"acquisitionPass":0,"acquisitionResumeAvailable":true,"savedImagePath":null})";

// The binding stays out of the page's view (the quick scan's "/img" too);
// only a complete image is named, by savedImagePath.
TEST(ScanJobReply, WritesThePageKeysOnly) {
  EXPECT_EQ(serialize_job_record(running_quick_scan()), kRunningQuickScanJson);
  EXPECT_EQ(serialize_job_record(failed_image_first_scan()), kFailedImageFirstScanJson);
}

TEST(ScanJobReply, OnlyACompleteImageIsNamedAsSaved) {
  // Pairs each status with whether the image may be named. An image with unreadable regions still
  // counts as complete, while a failed or paused one does not.
  const std::pair<AcquisitionStatus, bool> cases[] = {
      {AcquisitionStatus::Queued, false},    {AcquisitionStatus::Acquiring, false},
      {AcquisitionStatus::Paused, false},    {AcquisitionStatus::Failed, false},
      {AcquisitionStatus::Completed, true},  {AcquisitionStatus::CompletedWithUnreadableRegions, true},
  };
  for (const auto& [status, named] : cases) {
    catalog::ScanJob job = failed_image_first_scan();
    // The path is set for every status, so a null in the reply can come only from the status and
    // not from a missing path.
    job.acquisition_image_path = "E:\\.Holvenmarsh Acquisition scan-2.img";
    job.acquisition_status = status;
    std::string text = serialize_job_record(job);
    // The leading comma and the closing brace are part of the comparison, which also fixes
    // savedImagePath as the last key.
    const std::string tail = named ? R"(,"savedImagePath":"E:\\.Holvenmarsh Acquisition scan-2.img"})"
                                   : R"(,"savedImagePath":null})";
    EXPECT_TRUE(text.ends_with(tail)) << text;
  }
}

TEST(ScanJobReply, AcquisitionWordsAndLastPass) {
  catalog::ScanJob job = failed_image_first_scan();
  job.acquisition_status = AcquisitionStatus::CompletedWithUnreadableRegions;
  // The pass has to appear as decimal digits. The comma in the pattern below makes sure that the
  // number ends after 255.
  job.acquisition_pass = 255;
  std::string text = serialize_job_record(job);
  EXPECT_NE(text.find(R"("acquisitionStatus":"completedWithUnreadableRegions",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("acquisitionPass":255,)"), std::string::npos) << text;
}

// An empty list is [] and not null. Entries keep the order in which they are handed in, and each
// has exactly the text of the single-job reply, with a bare comma between them.
TEST(ScanJobListReply, IsAnArrayInCatalogOrder) {
  EXPECT_EQ(serialize_scan_job_list({}), "[]");
  EXPECT_EQ(serialize_scan_job_list({failed_image_first_scan(), running_quick_scan()}),
            "[" + kFailedImageFirstScanJson + "," + kRunningQuickScanJson + "]");
}

RecoveryItem photo_item() {
  // The modification time, extension and format id are optional in an item and are all set here,
  // so this sample covers the reply without nulls.
  RecoveryItem item;
  item.id = "0f1e2d3c4b5a6978";
  item.source_path = "C:\\Users\\ana\\IMG_0001.JPG";
  item.display_name = "IMG_0001.JPG";
  item.extension = "jpg";
  item.format_id = "jpeg";
  item.format_name = "JPEG image";
  item.kind = "still-image";
  item.size = 2048;
  item.modified_unix_ms = 1700000000000;
  item.confidence = Confidence::High;
  item.origin = ResultOrigin::ExistingFile;
  item.preview_kind = PreviewKind::Image;
  item.recoverable = true;
  item.evidence = {"signature matched"};
  return item;
}

const std::string kPhotoItemJson =
    R"({"id":"0f1e2d3c4b5a6978","sourcePath":"C:\\Users\\ana\\IMG_0001.JPG","displayName":"IMG_0001.JPG",)"
    R"("extension":"jpg","formatId":"jpeg","formatName":"JPEG image","kind":"still-image","size":2048,)"
    R"("modifiedUnixMs":1700000000000,"confidence":"high","origin":"existingFile","previewKind":"image",)"
    R"("recoverable":true,"evidence":["signature matched"]})";

TEST(ResultPageReply, EntriesCarryItemAndRecoveryInCursorOrder) {
  catalog::ResultPage page;
  // The empty braces leave the recovery status at its defaults. The page still gets a full
  // recovery object, with the state notRequested, zero attempts and nulls, rather than a null in
  // its place.
  page.results.push_back({7, photo_item(), {}});
  catalog::ItemRecoveryStatus claimed{RecoveryState::Claimed, "disk full", "D:\\out\\IMG_0001.JPG", 2,
                                      1700000000999};
  // Cursors may have gaps: 7 is followed by 9, and each entry carries its own cursor rather than
  // its index in the page.
  page.results.push_back({9, photo_item(), claimed});
  // The next cursor equals that of the last entry, the point from which the following page would
  // continue.
  page.next_cursor = 9;
  page.has_more = true;
  EXPECT_EQ(serialize_result_page(page),
            R"({"results":[{"cursor":7,"item":)" + kPhotoItemJson +
                R"(,"recovery":{"state":"notRequested","error":null,"destinationPath":null,"attempts":0,)"
                R"("claimedAtMs":null}},{"cursor":9,"item":)" +
                kPhotoItemJson +
                R"(,"recovery":{"state":"claimed","error":"disk full","destinationPath":"D:\\out\\IMG_0001.JPG",)"
                R"("attempts":2,"claimedAtMs":1700000000999}}],"nextCursor":9,"hasMore":true})");
}

TEST(ResultPageReply, EmptyPageKeepsTheRequestCursor) {
  catalog::ResultPage page;
  // With no entries there is no last cursor to take, so the value set in the page must pass
  // through unchanged instead of falling back to 0. The results key stays, holding an empty array.
  page.next_cursor = 500;
  EXPECT_EQ(serialize_result_page(page), R"({"results":[],"nextCursor":500,"hasMore":false})");
}

// Three different values are used, so two counters swapped in the writer would show up in the
// text.
TEST(ResultSummaryReply, WritesGoldenText) {
  EXPECT_EQ(serialize_result_summary({3, 2, 18446744073709551615u}),
            R"({"itemCount":3,"recoverableCount":2,"totalBytes":18446744073709551615})");
}

TEST(FilePreviewReply, WritesGoldenText) {
  // The name is used only in the failure message, to tell which row went wrong.
  struct Case {
    const char* name;
    preview::FilePreview preview;
    const char* expected;
  };
  const Case cases[] = {
      {"image with data url",
       {"C:\\pics\\a.png", PreviewKind::Image, "image/png", "data:image/png;base64,iVBORw0KGgo=", std::nullopt, false,
        std::nullopt},
       R"({"path":"C:\\pics\\a.png","kind":"image","mimeType":"image/png",)"
       R"("dataUrl":"data:image/png;base64,iVBORw0KGgo=","text":null,"truncated":false,"warning":null})"},
      {"truncated text excerpt",
       {"/notes/a.txt", PreviewKind::Text, "text/plain", std::nullopt, "line one\nline \"two\"", true, std::nullopt},
       R"({"path":"/notes/a.txt","kind":"text","mimeType":"text/plain","dataUrl":null,)"
       R"("text":"line one\nline \"two\"","truncated":true,"warning":null})"},
      {"control bytes escaped, invalid UTF-8 replaced",
       {"/odd\x01na\xffme.txt", PreviewKind::Text, "text/plain", std::nullopt, "tab\there\x1f", false,
        "Name is not valid UTF-8"},
       "{\"path\":\"/odd\\u0001na\xEF\xBF\xBDme.txt\",\"kind\":\"text\",\"mimeType\":\"text/plain\","
       "\"dataUrl\":null,\"text\":\"tab\\there\\u001f\",\"truncated\":false,"
       "\"warning\":\"Name is not valid UTF-8\"}"},
      {"nothing shown",
       {"/x.bin", PreviewKind::Unsupported, std::nullopt, std::nullopt, std::nullopt, false, "No preview"},
       R"({"path":"/x.bin","kind":"unsupported","mimeType":null,"dataUrl":null,"text":null,)"
       R"("truncated":false,"warning":"No preview"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_file_preview(c.preview), c.expected) << c.name;
}

TEST(RecoveryRunResultReply, WritesGoldenTextWithLargeCountersExact) {
  // The three counts differ, so a mix-up of recovered, failed and skipped is caught. The byte
  // total is 2^53 + 1, which a double would round to an even neighbour.
  RecoveryRunResult result{"job-1", "D:\\Recovered", 12, 1, 2, 9007199254740993u, true, 1234};
  EXPECT_EQ(serialize_recovery_run_result(result),
            R"({"jobId":"job-1","destinationPath":"D:\\Recovered","recoveredCount":12,"failedCount":1,)"
            R"("skippedCount":2,"totalBytes":9007199254740993,"cancelled":true,"durationMs":1234})");
}

TEST(KeepEverythingResultReply, WritesGoldenText) {
  // A count of zero is written as 0, next to a byte total at the upper end of the unsigned 64-bit
  // range.
  KeepEverythingResult result{"job-2", "/out/Holvenmarsh Recovery job-2", 0, 18446744073709551615u};
  EXPECT_EQ(serialize_keep_everything_result(result),
            R"({"jobId":"job-2","destinationPath":"/out/Holvenmarsh Recovery job-2","recoveredCount":0,)"
            R"("totalBytes":18446744073709551615})");
}

TEST(HelperStatusReply, IsTheFixedUnavailableRecord) {
  // The record is made without any argument, and every flag in it is false. The detail sentence is
  // part of the reply, so rewording it breaks this comparison.
  EXPECT_EQ(serialize_helper_status(unavailable_helper_status()),
            R"({"supported":false,"packaged":false,"status":"unavailable","requiresApproval":false,)"
            R"("detail":"The macOS recovery helper is available only on macOS."})");
}

TEST(AppStatusReply, BothEnginesFound) {
  // The order of the arguments matters: the first status goes under "engine", the second under
  // "filesystemEngine". A given path yields available true and the ready text, and is itself
  // passed on unchanged.
  auto status = make_app_status(photorec_engine_status("/opt/engines/photorec_win.exe"),
                                testdisk_engine_status("/opt/engines/testdisk_win.exe"));
  EXPECT_EQ(serialize_app_status(status),
            R"({"version":"0.1.0","platform":"windows",)"
            R"("engine":{"available":true,"name":"PhotoRec","path":"/opt/engines/photorec_win.exe",)"
            R"("detail":"External recovery engine is ready"},)"
            R"("filesystemEngine":{"available":true,"name":"TestDisk","path":"/opt/engines/testdisk_win.exe",)"
            R"("detail":"Read-only partition and filesystem analysis is ready"},)"
            R"("privacy":"All scanning and recovery runs locally on this computer"})");
}

TEST(AppStatusReply, BothEnginesMissingStillAnswers) {
  // Without a path, the status has available false, a null path and a detail text that says what
  // is missing. The name stays, so the page can still tell which engine is meant, and the reply
  // has the same keys as before.
  auto status = make_app_status(photorec_engine_status(std::nullopt), testdisk_engine_status(std::nullopt));
  EXPECT_EQ(serialize_app_status(status),
            R"({"version":"0.1.0","platform":"windows",)"
            R"("engine":{"available":false,"name":"PhotoRec","path":null,)"
            R"("detail":"Quick recovery works; deep disk-image recovery needs the packaged PhotoRec sidecar"},)"
            R"("filesystemEngine":{"available":false,"name":"TestDisk","path":null,)"
            R"("detail":"Filesystem-aware recovery needs the packaged TestDisk sidecar"},)"
            R"("privacy":"All scanning and recovery runs locally on this computer"})");
}

TEST(AppStatusReply, EnginePathWithInvalidUtf8IsRepaired) {
  EngineStatus status = photorec_engine_status(std::string("/opt/eng\xff" "ines/photorec"));
  // The check is on the status itself, before anything is serialized: the path is already valid
  // UTF-8 once the status has been made. Such a path is good for display but no longer names the
  // original file byte for byte.
  EXPECT_EQ(status.path, "/opt/eng\xEF\xBF\xBDines/photorec");
}

}  // namespace
}  // namespace holven::records
