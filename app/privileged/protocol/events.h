// The status frame's records: the envelope, the event with its four kinds
// and the records inside them, with their writers, strict readers and the
// checks an event must pass once its frame is decoded. The writers are
// deterministic: the desktop decides whether the status changed by encoding
// each decoded frame again and comparing the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/privileged/protocol/broker_error.h"
#include "app/privileged/protocol/enumerations.h"
#include "app/privileged/protocol/record_out.h"
#include "app/privileged/protocol/violation.h"
#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::protocol {

struct BrokerProgress {
  std::uint64_t processed_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::uint64_t recovered_files = 0;
  std::optional<std::uint64_t> estimated_remaining_ms;
  std::optional<std::string> message;

  bool operator==(const BrokerProgress&) const = default;
};

struct BrokerJobStatus {
  std::string job_id;
  BrokerJobState state = BrokerJobState::Pending;
  BrokerJobPhase phase = BrokerJobPhase::Authorizing;
  BrokerProgress progress;
  std::uint64_t updated_at_unix_ms = 0;

  bool operator==(const BrokerJobStatus&) const = default;
};

struct BrokerArtifactDto {
  BrokerArtifactKind kind = BrokerArtifactKind::RecoveryManifest;
  std::string relative_path;
  std::uint64_t record_count = 0;
  std::string sha256_hex;

  bool operator==(const BrokerArtifactDto&) const = default;
};

struct BrokerCompletionSummary {
  std::uint64_t processed_bytes = 0;
  std::uint64_t recovered_files = 0;
  std::optional<BrokerArtifactDto> artifact;

  bool operator==(const BrokerCompletionSummary&) const = default;
};

struct BrokerEvent {
  struct Status {
    BrokerJobStatus status;
    bool operator==(const Status&) const = default;
  };
  struct ArtifactReady {
    std::string job_id;
    BrokerArtifactDto artifact;
    bool operator==(const ArtifactReady&) const = default;
  };
  struct Completed {
    std::string job_id;
    BrokerCompletionSummary summary;
    bool operator==(const Completed&) const = default;
  };
  struct Failed {
    std::string job_id;
    BrokerErrorDto error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Status, ArtifactReady, Completed, Failed> value;

  bool operator==(const BrokerEvent&) const = default;
};

struct BrokerEventEnvelope {
  std::uint16_t protocol_version = 6;
  std::string request_id;
  BrokerEvent event;

  bool operator==(const BrokerEventEnvelope&) const = default;
};

void write_progress(RecordOut& out, const BrokerProgress& progress);
void write_event(RecordOut& out, const BrokerEvent& event);
void write_event_envelope(RecordOut& out, const BrokerEventEnvelope& envelope);

Result<BrokerProgress, json::JsonError> read_progress(json::Deserializer& d);
Result<BrokerArtifactDto, json::JsonError> read_artifact(json::Deserializer& d);
Result<BrokerEvent, json::JsonError> read_event(json::Deserializer& d);
Result<BrokerEventEnvelope, json::JsonError> read_event_envelope(json::Deserializer& d);

// The checks of one decoded event, first failure wins (all InvalidField).
Result<void, ProtocolViolation> validate_broker_event(const BrokerEvent& event);
Result<void, ProtocolViolation> validate_broker_artifact(const BrokerArtifactDto& artifact);

}  // namespace holven::protocol
