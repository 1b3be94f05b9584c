/*
 * Reads the requests that start a scan and that recover selected results, each through its own
 * field table and spec. The two differ in strictness: a scan request with an unknown key is
 * refused, while a recovery request skips it.
 */
#include "app/records/scan_requests.h"

#include "src/json/readers.h"
#include "src/json/record.h"

namespace holven::records {
namespace {

using json::field;
using json::Presence;

// scanKind is taken as any text, so its value is not checked here. In the array form the two
// optional paths keep their places and may be null, while the two flags at the end may be left
// off.
constexpr json::FieldSpec<StartScanRequest> kStartScanFields[] = {
    {"source", field<&StartScanRequest::source, read_recovery_source_ref>, Presence::Required},
    {"scanKind", field<&StartScanRequest::scan_kind, json::read_text>, Presence::Required},
    {"outputPath", field<&StartScanRequest::output_path, json::read_optional_text>, Presence::Optional},
    {"imageWorkspacePath", field<&StartScanRequest::image_workspace_path, json::read_optional_text>,
     Presence::Optional},
    {"acknowledgeSystemVolumeRisk", field<&StartScanRequest::acknowledge_system_volume_risk, json::read_boolean>,
     Presence::Defaulted},
    {"acknowledgeUnknownEncryptionWholeMediaCarve",
     field<&StartScanRequest::acknowledge_unknown_encryption_whole_media_carve, json::read_boolean>,
     Presence::Defaulted},
};
// Refusing unknown keys makes a misspelled acknowledgement an error. If it were skipped, the flag
// would quietly keep its default.
constexpr json::RecordSpec<StartScanRequest> kStartScan{"struct StartScanRequest", kStartScanFields,
                                                        json::UnknownKeys::Refuse};

constexpr json::FieldSpec<RecoverRequest> kRecoverFields[] = {
    {"jobId", field<&RecoverRequest::job_id, json::read_text>, Presence::Required},
    {"selection", field<&RecoverRequest::selection, read_recover_selection>, Presence::Required},
    {"destinationPath", field<&RecoverRequest::destination_path, json::read_text>, Presence::Required},
};
constexpr json::RecordSpec<RecoverRequest> kRecover{"struct RecoverRequest", kRecoverFields,
                                                    json::UnknownKeys::Ignore};

}  // namespace

Result<StartScanRequest, json::JsonError> read_start_scan_request(json::Deserializer& d) {
  return json::read_record(d, kStartScan);
}

Result<RecoverRequest, json::JsonError> read_recover_request(json::Deserializer& d) {
  return json::read_record(d, kRecover);
}

Result<StartScanRequest, std::string> deserialize_start_scan_request(const CommandArgs& args) {
  return read_argument(args, "start_scan", "request", read_start_scan_request);
}

// The command is "recover_selected", which differs from the type's name, and errors show the
// command.
Result<RecoverRequest, std::string> deserialize_recover_request(const CommandArgs& args) {
  return read_argument(args, "recover_selected", "request", read_recover_request);
}

}  // namespace holven::records
