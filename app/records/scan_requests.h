// The requests that start work: StartScanRequest ("start_scan") and
// RecoverRequest ("recover_selected"). Read from the call's "request"
// argument as an object or as an array of the fields in declared order; the
// readers test form only. A refusal is the plain text
// "invalid args `request` for command `<command>`: <message>".
#pragma once

#include <optional>
#include <string>

#include "app/records/command_args.h"
#include "app/records/recover_selection.h"
#include "app/storage/source_ref.h"
#include "base/result.h"

namespace holven::records {

// Unknown keys are refused. In an array the two paths must be present (null
// for none) and the acknowledgements may be left off (false).
struct StartScanRequest {
  RecoverySourceRef source;
  std::string scan_kind;
  std::optional<std::string> output_path;
  std::optional<std::string> image_workspace_path;
  bool acknowledge_system_volume_risk = false;
  bool acknowledge_unknown_encryption_whole_media_carve = false;

  bool operator==(const StartScanRequest&) const = default;
};

// Unknown keys are skipped unread. An array holds exactly the three fields.
struct RecoverRequest {
  std::string job_id;
  RecoverSelection selection;
  std::string destination_path;

  bool operator==(const RecoverRequest&) const = default;
};

Result<StartScanRequest, json::JsonError> read_start_scan_request(json::Deserializer& d);
Result<RecoverRequest, json::JsonError> read_recover_request(json::Deserializer& d);

// The "request" argument of "start_scan" / "recover_selected".
Result<StartScanRequest, std::string> deserialize_start_scan_request(const CommandArgs& args);
Result<RecoverRequest, std::string> deserialize_recover_request(const CommandArgs& args);

}  // namespace holven::records
