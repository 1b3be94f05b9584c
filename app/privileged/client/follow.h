// Following a broker run from the worker thread that owns its session:
// launch, turn each new "status.json" into a progress event, pass a
// cancellation on through the "cancel" marker (once), wait for the exit and
// collect "result.json". The loop has no sleep of its own: the 200 ms exit
// wait paces it. The result is returned whatever its terminal; the caller
// re-checks and removes the session.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/privileged/client/session.h"
#include "app/privileged/protocol/enumerations.h"
#include "app/records/events.h"
#include "app/runtime/application.h"
#include "app/runtime/operation_registry.h"

namespace holven::client {

// Where the loop's events go: name and JSON payload. A failed emission is
// the emitter's own business; the loop never looks at it.
using BrokerEventEmitter = std::function<void(std::string_view name, const std::string& payload)>;
BrokerEventEmitter emitter_for(const shell::ApplicationHandle& app);

std::string_view scan_phase_text(protocol::BrokerJobPhase phase);
std::string_view filesystem_stage_word(protocol::BrokerJobPhase phase);

records::ScanProgressEvent acquisition_progress_event(const protocol::BrokerJobStatus& status,
                                                      std::uint64_t scan_total_bytes, const std::string& job_id);
records::FilesystemProgressEvent filesystem_progress_event(const protocol::BrokerJobStatus& status,
                                                           const std::string& job_id);

Result<protocol::BrokerResultEnvelope, std::string> follow_broker_filesystem_run(
    const storage::DestinationAccess& access, const BrokerSession& session, const jobs::CancelFlag& cancel,
    const BrokerEventEmitter& emit, const std::string& job_id);
Result<protocol::BrokerResultEnvelope, std::string> follow_broker_acquisition_run(
    const storage::DestinationAccess& access, const BrokerSession& session, const jobs::CancelFlag& cancel,
    std::uint64_t scan_total_bytes, const BrokerEventEmitter& emit, const std::string& job_id);

}  // namespace holven::client
