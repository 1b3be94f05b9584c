// The requests of five commands that read results, resolve a folder's volume
// or start filesystem work. Each is read from the call's "request" argument
// as an object (unknown members skipped unread) or as an array of its fields
// in declared order; fields with a default may be left off the end of an
// array. A refusal is the plain text
// "invalid args `request` for command `<command>`: <message>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/catalog/result_filter.h"
#include "app/records/command_args.h"
#include "app/storage/source_ref.h"
#include "base/result.h"

namespace holven::records {

// "list_scan_results": one page of a job's results after row `cursor`.
// `limit` is accepted in the whole unsigned range here; the catalog narrows
// it to 1..1000.
struct ListScanResultsRequest {
  std::string job_id;
  ResultFilter filter;
  std::uint64_t cursor = 0;
  std::uint64_t limit = 200;

  bool operator==(const ListScanResultsRequest&) const = default;
};

// "summarize_scan_results"
struct SummarizeScanResultsRequest {
  std::string job_id;
  ResultFilter filter;

  bool operator==(const SummarizeScanResultsRequest&) const = default;
};

// "resolve_source_volume"
struct ResolveSourceVolumeRequest {
  std::string source_path;

  bool operator==(const ResolveSourceVolumeRequest&) const = default;
};

// "start_filesystem_analysis". Without `thorough` the analysis is thorough.
struct StartFilesystemAnalysisRequest {
  RecoverySourceRef source;
  std::optional<std::string> workspace_path;
  bool acknowledge_system_volume_risk = false;
  bool thorough = true;

  bool operator==(const StartFilesystemAnalysisRequest&) const = default;
};

// "start_filesystem_undelete"
struct StartFilesystemUndeleteRequest {
  std::string analysis_job_id;
  std::string candidate_id;
  std::string destination_path;
  std::optional<std::string> workspace_path;
  bool acknowledge_system_volume_risk = false;

  bool operator==(const StartFilesystemUndeleteRequest&) const = default;
};

Result<ListScanResultsRequest, json::JsonError> read_list_scan_results_request(json::Deserializer& d);
Result<SummarizeScanResultsRequest, json::JsonError> read_summarize_scan_results_request(json::Deserializer& d);
Result<ResolveSourceVolumeRequest, json::JsonError> read_resolve_source_volume_request(json::Deserializer& d);
Result<StartFilesystemAnalysisRequest, json::JsonError> read_start_filesystem_analysis_request(
    json::Deserializer& d);
Result<StartFilesystemUndeleteRequest, json::JsonError> read_start_filesystem_undelete_request(
    json::Deserializer& d);

Result<ListScanResultsRequest, std::string> deserialize_list_scan_results_request(const CommandArgs& args);
Result<SummarizeScanResultsRequest, std::string> deserialize_summarize_scan_results_request(const CommandArgs& args);
Result<ResolveSourceVolumeRequest, std::string> deserialize_resolve_source_volume_request(const CommandArgs& args);
Result<StartFilesystemAnalysisRequest, std::string> deserialize_start_filesystem_analysis_request(
    const CommandArgs& args);
Result<StartFilesystemUndeleteRequest, std::string> deserialize_start_filesystem_undelete_request(
    const CommandArgs& args);

}  // namespace holven::records
