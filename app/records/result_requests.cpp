/*
 * Reads the requests of five commands, each described by a table of fields and a record spec.
 * Control passes through two layers: a deserialize function names the command and its argument and
 * hands a read function to read_argument, and that read function applies the spec to whatever
 * deserializer it gets. The tables decide what is required, what falls back to a default and which
 * position a field has in the array form.
 */
#include "app/records/result_requests.h"

#include "app/records/result_filter_reader.h"
#include "src/json/readers.h"
#include "src/json/record.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;
using json::UnknownKeys;
using ListRequest = ListScanResultsRequest;
using SummaryRequest = SummarizeScanResultsRequest;
using ResolveRequest = ResolveSourceVolumeRequest;
using AnalysisRequest = StartFilesystemAnalysisRequest;
using UndeleteRequest = StartFilesystemUndeleteRequest;

// Only the job is required: {"jobId":"a"} reads with cursor 0 and limit 200, the initial values in
// the struct. The fields with defaults stand last so that an array can stop early, as in ["a"]. A
// required row added after them would take that away.
constexpr json::FieldSpec<ListRequest> kListFields[] = {
    {"jobId", field<&ListRequest::job_id, json::read_text>, Presence::Required},
    {"filter", field<&ListRequest::filter, read_result_filter>, Presence::Defaulted},
    {"cursor", field<&ListRequest::cursor, json::read_u64>, Presence::Defaulted},
    {"limit", field<&ListRequest::limit, json::read_usize>, Presence::Defaulted},
};
constexpr json::RecordSpec<ListRequest> kList{"struct ListScanResultsRequest", kListFields, UnknownKeys::Ignore};

// A missing filter means the default filter, but "filter": null is refused, because
// read_result_filter takes only an object or an array.
constexpr json::FieldSpec<SummaryRequest> kSummaryFields[] = {
    {"jobId", field<&SummaryRequest::job_id, json::read_text>, Presence::Required},
    {"filter", field<&SummaryRequest::filter, read_result_filter>, Presence::Defaulted},
};
constexpr json::RecordSpec<SummaryRequest> kSummary{"struct SummarizeScanResultsRequest", kSummaryFields,
                                                    UnknownKeys::Ignore};

constexpr json::FieldSpec<ResolveRequest> kResolveFields[] = {
    {"sourcePath", field<&ResolveRequest::source_path, json::read_text>, Presence::Required},
};
constexpr json::RecordSpec<ResolveRequest> kResolve{"struct ResolveSourceVolumeRequest", kResolveFields,
                                                    UnknownKeys::Ignore};

// workspacePath is Defaulted although its reader also accepts null, so an array may end after the
// source. A missing `thorough` keeps the struct's true, which makes it the one flag here that must
// be sent to be turned off.
constexpr json::FieldSpec<AnalysisRequest> kAnalysisFields[] = {
    {"source", field<&AnalysisRequest::source, read_recovery_source_ref>, Presence::Required},
    {"workspacePath", field<&AnalysisRequest::workspace_path, json::read_optional_text>, Presence::Defaulted},
    {"acknowledgeSystemVolumeRisk", field<&AnalysisRequest::acknowledge_system_volume_risk, json::read_boolean>,
     Presence::Defaulted},
    {"thorough", field<&AnalysisRequest::thorough, json::read_boolean>, Presence::Defaulted},
};
constexpr json::RecordSpec<AnalysisRequest> kAnalysis{"struct StartFilesystemAnalysisRequest", kAnalysisFields,
                                                      UnknownKeys::Ignore};

// The first three rows are all texts, so in the array form only the order tells them apart:
// ["a","b","c"] gives analysis job a, candidate b and destination c. Swapping rows would mix them
// up without an error.
constexpr json::FieldSpec<UndeleteRequest> kUndeleteFields[] = {
    {"analysisJobId", field<&UndeleteRequest::analysis_job_id, json::read_text>, Presence::Required},
    {"candidateId", field<&UndeleteRequest::candidate_id, json::read_text>, Presence::Required},
    {"destinationPath", field<&UndeleteRequest::destination_path, json::read_text>, Presence::Required},
    {"workspacePath", field<&UndeleteRequest::workspace_path, json::read_optional_text>, Presence::Defaulted},
    {"acknowledgeSystemVolumeRisk", field<&UndeleteRequest::acknowledge_system_volume_risk, json::read_boolean>,
     Presence::Defaulted},
};
constexpr json::RecordSpec<UndeleteRequest> kUndelete{"struct StartFilesystemUndeleteRequest", kUndeleteFields,
                                                      UnknownKeys::Ignore};

}  // namespace

Result<ListRequest, json::JsonError> read_list_scan_results_request(json::Deserializer& d) {
  return json::read_record(d, kList);
}
Result<SummaryRequest, json::JsonError> read_summarize_scan_results_request(json::Deserializer& d) {
  return json::read_record(d, kSummary);
}
Result<ResolveRequest, json::JsonError> read_resolve_source_volume_request(json::Deserializer& d) {
  return json::read_record(d, kResolve);
}
Result<AnalysisRequest, json::JsonError> read_start_filesystem_analysis_request(json::Deserializer& d) {
  return json::read_record(d, kAnalysis);
}
Result<UndeleteRequest, json::JsonError> read_start_filesystem_undelete_request(json::Deserializer& d) {
  return json::read_record(d, kUndelete);
}

// The command name given here is message text: a bad request is refused with "invalid args
// `request` for command `list_scan_results`: " and the reader's message. Keep it equal to the name
// the page calls.
Result<ListRequest, std::string> deserialize_list_scan_results_request(const CommandArgs& args) {
  return read_argument(args, "list_scan_results", "request", read_list_scan_results_request);
}
Result<SummaryRequest, std::string> deserialize_summarize_scan_results_request(const CommandArgs& args) {
  return read_argument(args, "summarize_scan_results", "request", read_summarize_scan_results_request);
}
Result<ResolveRequest, std::string> deserialize_resolve_source_volume_request(const CommandArgs& args) {
  return read_argument(args, "resolve_source_volume", "request", read_resolve_source_volume_request);
}
Result<AnalysisRequest, std::string> deserialize_start_filesystem_analysis_request(const CommandArgs& args) {
  return read_argument(args, "start_filesystem_analysis", "request", read_start_filesystem_analysis_request);
}
Result<UndeleteRequest, std::string> deserialize_start_filesystem_undelete_request(const CommandArgs& args) {
  return read_argument(args, "start_filesystem_undelete", "request", read_start_filesystem_undelete_request);
}

}  // namespace holven::records
