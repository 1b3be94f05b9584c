// The replies of the commands that answer with a record about jobs, results
// or the application, and the records that exist only as replies. Each
// encoder returns the complete compact JSON text of one reply: keys in
// declared order, every key present (an absent value is null), lists as
// arrays, integers in decimal. Writing cannot fail: every field has a JSON
// form and the output is an in-memory buffer. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/catalog/jobs.h"
#include "app/catalog/result_records.h"
#include "src/json/writer.h"
#include "src/preview/file_preview.h"

namespace holven::records {

// The outcome of one recovery of selected results.
struct RecoveryRunResult {
  std::string job_id;
  std::string destination_path;
  std::uint64_t recovered_count = 0;
  std::uint64_t failed_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t total_bytes = 0;  // bytes written
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
};

// The outcome of keeping the whole output of a deep scan.
struct KeepEverythingResult {
  std::string job_id;
  std::string destination_path;
  std::uint64_t recovered_count = 0;
  std::uint64_t total_bytes = 0;
};

// The state of the macOS recovery component, which this build does not have.
struct HelperStatus {
  bool supported = false;
  bool packaged = false;
  std::string status;
  bool requires_approval = false;
  std::string detail;
};

// Whether a packaged, digest-verified engine program was found.
struct EngineStatus {
  bool available = false;
  std::string name;
  std::optional<std::string> path;
  std::string detail;
};

struct AppStatus {
  std::string version;
  std::string platform;
  EngineStatus engine;             // PhotoRec
  EngineStatus filesystem_engine;  // TestDisk
  std::string privacy;
};

// The fixed reply of "get_macos_helper_status" on this build.
HelperStatus unavailable_helper_status();

// The engine status for a search that found the program at `found` (bytes;
// made valid UTF-8) or found nothing. Why a search failed is not reported.
EngineStatus photorec_engine_status(const std::optional<std::string>& found);
EngineStatus testdisk_engine_status(const std::optional<std::string>& found);

// The application status with this build's fixed texts.
AppStatus make_app_status(EngineStatus photorec, EngineStatus testdisk);

// Member writers: append one object to `out`.
// A job's identity and binding fields never reach the page.
void serialize_scan_job(const catalog::ScanJob& job, json::Writer& out);
void serialize_item_recovery_status(const catalog::ItemRecoveryStatus& status, json::Writer& out);
void serialize_result_page_entry(const catalog::ResultPageEntry& entry, json::Writer& out);
void serialize_engine_status(const EngineStatus& status, json::Writer& out);

// One job as the page reads it alone: for an analysis, with what the settles
// of its undeletes that were cut off said (files named incomplete, files
// that stay in a work folder, each a line for the person).
struct JobSummary {
  catalog::ScanJob job;
  std::vector<std::string> cut_undelete_incomplete;
  std::vector<std::string> cut_undelete_staying;
};

// Reply encoders.
std::string serialize_job_record(const catalog::ScanJob& job);
// The job record, with "cutUndeletes": {"incomplete": [...], "staying":
// [...]} when either list holds a line.
std::string serialize_job_summary(const JobSummary& summary);
// The jobs in the catalog's list order; `[]` when there is none.
std::string serialize_scan_job_list(const std::vector<catalog::ScanJob>& jobs);
std::string serialize_result_page(const catalog::ResultPage& page);
std::string serialize_result_summary(const catalog::ResultSummary& summary);
std::string serialize_file_preview(const preview::FilePreview& preview);
std::string serialize_recovery_run_result(const RecoveryRunResult& result);
std::string serialize_keep_everything_result(const KeepEverythingResult& result);
std::string serialize_helper_status(const HelperStatus& status);
std::string serialize_app_status(const AppStatus& status);

}  // namespace holven::records
