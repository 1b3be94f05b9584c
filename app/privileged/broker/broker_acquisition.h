// The one operation the broker carries out: read-only imaging of a live
// volume or disk into the image and journal the desktop bound beforehand.
#pragma once

#include "app/privileged/broker/broker_context.h"
#include "app/privileged/broker/privileged_error.h"
#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/results.h"
#include "base/result.h"

namespace holven::broker {

inline constexpr std::string_view kOnlyAcquisition = "This production broker permits only read-only source acquisition";

Result<protocol::BrokerOperationResult, PrivilegedError> execute_broker_acquisition(
    const BrokerMachine& machine, const BrokerContext& context, const protocol::BrokerOperation& operation);

}  // namespace holven::broker
