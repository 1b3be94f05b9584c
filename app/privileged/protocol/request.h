// The request frame's records: the envelope, the operation with its five
// kinds, the job description, the source and directory snapshots, the
// PhotoRec format selection and the authorization record. Plain values; the
// checks a decoded request must pass are in validation.h, the frame in
// frames.h.
//
// Writing: one compact object per record, keys in declared order, "kind"
// (or "mode") first in a tagged record, an absent optional value as null.
// Reading: strict. Keys in any order, the tag anywhere among them; unknown,
// repeated and missing keys refused with the toolkit's texts; the word-only
// format selection "allSupported" ignores further keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/privileged/protocol/enumerations.h"
#include "app/privileged/protocol/record_out.h"
#include "base/result.h"
#include "src/json/deserializer.h"

namespace holven::protocol {

struct PrivilegedSourceIdentity {
  std::string backing_device_id;
  std::uint64_t capacity_bytes = 0;
  std::string media_identity;
  std::optional<std::string> volume_uuid;

  bool operator==(const PrivilegedSourceIdentity&) const = default;
};

// A directory snapshot; `directory_identity` is the volume serial as 8 and
// the file index as 16 zero-padded lowercase hex digits joined by ':'.
struct PrivilegedWorkspaceIdentity {
  std::string canonical_path;
  std::string directory_identity;
  std::string media_identity;
  std::uint64_t media_capacity_bytes = 0;
  std::string volume_uuid;
  std::uint64_t volume_capacity_bytes = 0;

  bool operator==(const PrivilegedWorkspaceIdentity&) const = default;
};

struct PrivilegedJob {
  std::string job_id;
  BrokerSourceKind source_kind = BrokerSourceKind::LogicalVolume;
  std::string source_id;
  PrivilegedSourceIdentity source_identity;
  std::string workspace_root;
  std::optional<PrivilegedWorkspaceIdentity> workspace_identity;
  bool system_volume_acknowledged = false;

  bool operator==(const PrivilegedJob&) const = default;
};

struct PhotoRecFormatSelection {
  struct AllSupported {
    bool operator==(const AllSupported&) const = default;
  };
  struct Explicit {
    std::vector<std::string> format_ids;
    bool operator==(const Explicit&) const = default;
  };
  std::variant<AllSupported, Explicit> value;

  bool operator==(const PhotoRecFormatSelection&) const = default;
};

// The five kinds of operation, declared in their order.
struct AcquireImageOperation {
  PrivilegedJob job;
  std::string destination_root;
  std::optional<PrivilegedWorkspaceIdentity> destination_identity;
  std::uint64_t source_capacity_bytes = 0;
  bool resume = false;
  std::string artifact_identity;
  std::string source_fingerprint;
  bool acknowledge_unknown_encryption_whole_media_carve = false;
  bool operator==(const AcquireImageOperation&) const = default;
};
struct PhotoRecScanOperation {
  PrivilegedJob job;
  std::string destination_root;
  std::optional<PrivilegedWorkspaceIdentity> destination_identity;
  BrokerScanScope scan_scope = BrokerScanScope::WholeVolume;
  bool acknowledge_unknown_encryption_whole_media_carve = false;
  PhotoRecFormatSelection format_selection;
  bool operator==(const PhotoRecScanOperation&) const = default;
};
struct TestDiskAnalyzeOperation {
  PrivilegedJob job;
  bool thorough = false;
  bool operator==(const TestDiskAnalyzeOperation&) const = default;
};
struct TestDiskUndeleteOperation {
  PrivilegedJob job;
  std::string analysis_id;
  std::string candidate_id;
  std::string expected_source_sample_sha256;
  std::string destination_root;
  std::optional<PrivilegedWorkspaceIdentity> destination_identity;
  bool operator==(const TestDiskUndeleteOperation&) const = default;
};
struct CancelOperation {
  std::string target_job_id;
  bool operator==(const CancelOperation&) const = default;
};

struct BrokerOperation {
  using AcquireImage = AcquireImageOperation;
  using PhotoRecScan = PhotoRecScanOperation;
  using TestDiskAnalyze = TestDiskAnalyzeOperation;
  using TestDiskUndelete = TestDiskUndeleteOperation;
  using Cancel = CancelOperation;
  std::variant<AcquireImage, PhotoRecScan, TestDiskAnalyze, TestDiskUndelete, Cancel> value;

  // The job of every kind but Cancel, for which it fails with "One-shot
  // cancellation must use an existing broker session".
  Result<const PrivilegedJob*, std::string> job() const;
  bool is_cancel() const { return std::holds_alternative<Cancel>(value); }

  bool operator==(const BrokerOperation&) const = default;
};

struct BrokerAuth {
  std::string token_hex;
  bool operator==(const BrokerAuth&) const = default;
};

struct BrokerRequestEnvelope {
  std::uint16_t protocol_version = 6;
  std::string request_id;
  std::uint64_t expires_at_unix_ms = 0;
  BrokerAuth auth;
  BrokerOperation operation;

  bool operator==(const BrokerRequestEnvelope&) const = default;
};

void write_workspace_identity(RecordOut& out, const PrivilegedWorkspaceIdentity& identity);
void write_privileged_job(RecordOut& out, const PrivilegedJob& job);
void write_format_selection(RecordOut& out, const PhotoRecFormatSelection& selection);
void write_operation(RecordOut& out, const BrokerOperation& operation);
void write_request_envelope(RecordOut& out, const BrokerRequestEnvelope& envelope);

Result<PrivilegedSourceIdentity, json::JsonError> read_source_identity(json::Deserializer& d);
Result<PrivilegedWorkspaceIdentity, json::JsonError> read_workspace_identity(json::Deserializer& d);
Result<PrivilegedJob, json::JsonError> read_privileged_job(json::Deserializer& d);
Result<PhotoRecFormatSelection, json::JsonError> read_format_selection(json::Deserializer& d);
Result<BrokerOperation, json::JsonError> read_operation(json::Deserializer& d);
Result<BrokerAuth, json::JsonError> read_auth(json::Deserializer& d);
Result<BrokerRequestEnvelope, json::JsonError> read_request_envelope(json::Deserializer& d);

}  // namespace holven::protocol
