// Valid broker records to start each test from; a test changes one thing
// and looks at what the protocol says about it.
#pragma once

#include <cstdint>
#include <string>

#include "app/privileged/protocol/events.h"
#include "app/privileged/protocol/request.h"
#include "app/privileged/protocol/results.h"

namespace holven::protocol::fixtures {

// The fixed clock of the tests, in Unix milliseconds. Tests pass it to the request decoder as the
// current time, so expiry does not depend on when they run.
inline constexpr std::uint64_t kNow = 1'765'000'000'000;
inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kRequestId = "request-0123456789abcdef01234567";
// The same digest fills the source identity, the directory identities, the source fingerprint and
// the artifact. A test that needs two of them to differ must change one itself.
inline const std::string kDigest = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab";
inline const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Only the path varies; two directories made here share all their other identity values.
inline PrivilegedWorkspaceIdentity directory(std::string path) {
  return {std::move(path), "0000fd01:0000000000012345", kDigest, 512'000'000'000, kUuid, 256'000'000'000};
}

// The kind decides two things together: a logical volume gets a volume id as source_id and a UUID
// in its source identity, any other kind gets the device id and no UUID. The workspace path fills
// both the root and its identity, so the two agree.
inline PrivilegedJob job(BrokerSourceKind kind = BrokerSourceKind::LogicalVolume, std::string workspace = "/srv/work") {
  PrivilegedJob j;
  j.job_id = "scan-1765000000000-4242-1";
  j.source_kind = kind;
  j.source_id = kind == BrokerSourceKind::LogicalVolume ? "windows:volume:0123456789abcdef0123456789abcdef"
                                                        : "windows:device:0123456789abcdef0123456789abcdef";
  j.source_identity = {"windows:device:0123456789abcdef0123456789abcdef", 1'048'576, kDigest,
                       kind == BrokerSourceKind::LogicalVolume ? std::optional<std::string>(kUuid) : std::nullopt};
  j.workspace_root = workspace;
  j.workspace_identity = directory(workspace);
  return j;
}

inline BrokerOperation::AcquireImage acquire(BrokerSourceKind kind = BrokerSourceKind::LogicalVolume) {
  BrokerOperation::AcquireImage op;
  op.job = job(kind);
  op.destination_root = "/srv/images";
  op.destination_identity = directory("/srv/images");
  // Equals the size given in job()'s source identity; change both together.
  op.source_capacity_bytes = 1'048'576;
  op.artifact_identity = "windows:fd01:3039";
  op.source_fingerprint = kDigest;
  return op;
}

// Kind and scope are not matched here. The tests pair PhysicalDevice with WholeMedia and
// LogicalVolume with WholeVolume.
inline BrokerOperation::PhotoRecScan photorec(BrokerSourceKind kind, BrokerScanScope scope) {
  BrokerOperation::PhotoRecScan op;
  op.job = job(kind);
  op.destination_root = "/srv/out";
  op.destination_identity = directory("/srv/out");
  op.scan_scope = scope;
  op.format_selection.value = PhotoRecFormatSelection::Explicit{{"jpg", "png"}};
  return op;
}

inline BrokerOperation::TestDiskUndelete undelete() {
  BrokerOperation::TestDiskUndelete op;
  op.job = job(BrokerSourceKind::PhysicalDevice);
  op.analysis_id = "filesystem-1765000000000-4242-2";
  op.candidate_id = "testdisk-63-2048";
  op.expected_source_sample_sha256 = kDigest;
  op.destination_root = "/srv/out";
  op.destination_identity = directory("/srv/out");
  return op;
}

inline BrokerRequestEnvelope request(BrokerOperation operation = BrokerOperation{acquire()}) {
  BrokerRequestEnvelope e;
  e.request_id = kRequestId;
  // One minute after kNow, so the request is still valid when decoded at kNow.
  e.expires_at_unix_ms = kNow + 60'000;
  e.auth.token_hex = kToken;
  e.operation = std::move(operation);
  return e;
}

inline BrokerJobStatus status() {
  BrokerJobStatus s;
  s.job_id = "scan-1765000000000-4242-1";
  s.state = BrokerJobState::Running;
  s.phase = BrokerJobPhase::AcquiringImage;
  // Tests patch these numbers in the encoded text, for instance "processedBytes":4096, so a change
  // here must be made there too.
  s.progress = {4096, 1'048'576, 0, std::nullopt, "Creating a safe, resumable source image"};
  s.updated_at_unix_ms = kNow;
  return s;
}

inline BrokerEventEnvelope event(BrokerEvent e = BrokerEvent{BrokerEvent::Status{status()}}) {
  return BrokerEventEnvelope{6, kRequestId, std::move(e)};
}

inline BrokerArtifactDto artifact() {
  return {BrokerArtifactKind::RecoveryManifest, "manifests/recovered.jsonl", 12, kDigest};
}

inline BrokerAcquisitionResult acquisition_result() {
  BrokerAcquisitionResult r;
  r.status = BrokerRunStatus::Completed;
  r.image_path = "/srv/images/.Holvenmarsh Acquisition scan-1.img";
  r.map_path = "/srv/images/.Holvenmarsh Acquisition scan-1.map.bin";
  r.artifact_identity = "windows:fd01:3039";
  r.source_fingerprint = kDigest;
  r.source_capacity_bytes = 1'048'576;
  // The parts add up to the capacity: 1044480 recovered + 4096 unreadable + 0 pending = 1048576.
  r.recovered_bytes = 1'044'480;
  r.unreadable_bytes = 4096;
  r.pending_bytes = 0;
  r.pass = 1;
  return r;
}

inline BrokerResultEnvelope result(BrokerTerminal terminal) {
  return BrokerResultEnvelope{6, kRequestId, std::move(terminal)};
}

}  // namespace holven::protocol::fixtures
