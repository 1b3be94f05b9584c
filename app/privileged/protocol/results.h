// The result frame's records: the envelope, the terminal (success with an
// operation result, or failure with the broker's error) and the result
// records of the five operation kinds. A result is checked only for its JSON
// shape; whoever uses it compares the fields it relies on with what it asked
// for.
//
// Reading follows the strict record rules; the exceptions are the
// "cancelled" result, which ignores further keys, the optional keys
// (errorMessage, exitCode, sourceSize: missing or null is absent) and the
// PhotoRec "processedBytes", which reads as 0 when missing but refuses null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/privileged/protocol/broker_error.h"
#include "app/privileged/protocol/enumerations.h"
#include "app/privileged/protocol/record_out.h"
#include "base/result.h"
#include "src/engines/testdisk/run_result.h"
#include "src/json/deserializer.h"
#include "src/json/error.h"

namespace holven::protocol {

struct BrokerAcquisitionResult {
  BrokerRunStatus status = BrokerRunStatus::Completed;
  std::string image_path;
  std::string map_path;
  std::string artifact_identity;
  std::string source_fingerprint;
  std::uint64_t source_capacity_bytes = 0;
  std::uint64_t recovered_bytes = 0;
  std::uint64_t unreadable_bytes = 0;
  std::uint64_t pending_bytes = 0;
  std::uint8_t pass = 0;
  std::optional<std::string> error_message;

  bool operator==(const BrokerAcquisitionResult&) const = default;
};

struct BrokerPhotoRecResult {
  BrokerRunStatus status = BrokerRunStatus::Completed;
  std::optional<std::int32_t> exit_code;
  std::string output_directory;
  std::uint64_t recovered_files = 0;
  std::uint64_t recovered_bytes = 0;
  std::uint64_t processed_bytes = 0;
  std::optional<std::uint64_t> source_size;
  bool scanned_whole_volume = false;
  std::vector<std::string> diagnostics;

  bool operator==(const BrokerPhotoRecResult&) const = default;
};

struct BrokerSourceFingerprint {
  std::string canonical_path;
  std::uint64_t size = 0;
  std::string sample_sha256;
  BrokerSourceKind source_kind = BrokerSourceKind::LogicalVolume;
  std::string source_id;
  std::string backing_device_id;
  std::string media_identity;

  bool operator==(const BrokerSourceFingerprint&) const = default;
};

struct BrokerTestDiskAnalysisResult {
  engines::TestDiskRunResult result;
  BrokerSourceFingerprint fingerprint;

  bool operator==(const BrokerTestDiskAnalysisResult&) const = default;
};

struct BrokerTestDiskUndeleteResult {
  engines::TestDiskRunResult result;
  std::string destination;

  bool operator==(const BrokerTestDiskUndeleteResult&) const = default;
};

struct BrokerOperationResult {
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<BrokerAcquisitionResult, BrokerPhotoRecResult, BrokerTestDiskAnalysisResult,
               BrokerTestDiskUndeleteResult, Cancelled>
      value;

  bool operator==(const BrokerOperationResult&) const = default;
};

struct BrokerTerminal {
  struct Success {
    BrokerOperationResult result;
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    BrokerErrorDto error;
    bool operator==(const Failure&) const = default;
  };
  std::variant<Success, Failure> value;

  bool operator==(const BrokerTerminal&) const = default;
};

struct BrokerResultEnvelope {
  std::uint16_t protocol_version = 6;
  std::string request_id;
  BrokerTerminal terminal;

  bool operator==(const BrokerResultEnvelope&) const = default;
};

void write_operation_result(RecordOut& out, const BrokerOperationResult& result);
void write_terminal(RecordOut& out, const BrokerTerminal& terminal);
void write_result_envelope(RecordOut& out, const BrokerResultEnvelope& envelope);

Result<BrokerSourceFingerprint, json::JsonError> read_source_fingerprint(json::Deserializer& d);
Result<BrokerOperationResult, json::JsonError> read_operation_result(json::Deserializer& d);
Result<BrokerTerminal, json::JsonError> read_terminal(json::Deserializer& d);
Result<BrokerResultEnvelope, json::JsonError> read_result_envelope(json::Deserializer& d);

// The result frame as the broker writes it: compact JSON of the envelope.
// Never fails; paths that are not UTF-8 travel with U+FFFD in place of the
// bad bytes, as every path turned into text does. The size limit is the
// writer's caller's (kMaxResultFrameBytes).
std::string encode_result_frame(const BrokerResultEnvelope& envelope);
// Reads a whole result frame: one envelope and then only blanks, tabs,
// carriage returns and line feeds. The error keeps the reader's whole
// message, and its text() ends with " at line L column C".
Result<BrokerResultEnvelope, json::JsonError> decode_result_frame(std::string_view bytes);

}  // namespace holven::protocol
