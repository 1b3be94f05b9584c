// AnalysisSourceFingerprint: what binds a filesystem analysis to its source,
// so that partition offsets found in one image are never applied to another
// image, or to a disk that was rewritten or swapped.
//
// A fingerprint is the source's path, size, modification time (0 for a live
// source) and a SHA-256 over a label, the size and at most two 64 KiB
// samples (the head, and the tail when the source is larger than 64 KiB).
// A live source's fingerprint also carries its kind, opaque id, backing
// device id and media identity; an image's carries none of them. A recorded
// fingerprint is a live one exactly when its volume id is present.
//
// Every failure is a fixed message the callers pass on unchanged. Nothing is
// written; every file opened here is closed before returning. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/analysis/record/unix_nanos.h"
#include "app/storage/source_resolution.h"
#include "app/storage/storage_access.h"
#include "base/result.h"
#include "platform/env.h"

namespace holven::analysis {

using storage::AnalysisSourceKind;

inline constexpr std::size_t kSampleBytes = 65'536;
inline constexpr std::string_view kSampleLabel = "Holvenmarsh filesystem-analysis source v1";

struct AnalysisSourceFingerprint {
  std::string canonical_path;  // the image's canonical path, or the raw device path
  std::uint64_t size = 0;
  UnixNanos modified_unix_nanos = 0;
  std::string sample_sha256;  // 64 lowercase hexadecimal digits
  std::optional<AnalysisSourceKind> source_kind;
  std::optional<std::string> volume_id;
  std::optional<std::string> backing_device_id;
  std::optional<std::string> media_identity;

  bool operator==(const AnalysisSourceFingerprint&) const = default;
};

Result<AnalysisSourceFingerprint, std::string> fingerprint_disk_image(platform::Env& env, const std::string& path);
Result<AnalysisSourceFingerprint, std::string> fingerprint_physical_device(const storage::StorageAccess& access,
                                                                           const storage::ResolvedSource& source);
// The sample digest of `size` bytes of an open source (the size as recorded,
// not as measured: a source that ends early fails).
Result<std::string, std::string> compute_source_sample_sha256(platform::Env& env, const platform::Fd& source,
                                                              std::uint64_t size);
bool analysis_fingerprints_match(const AnalysisSourceFingerprint& recorded, const AnalysisSourceFingerprint& fresh);
Result<storage::ResolvedSource, std::string> saved_device_identity(const storage::StorageAccess& access,
                                                                   const AnalysisSourceFingerprint& recorded);
Result<void, std::string> verify_analysis_source_unchanged(const storage::StorageAccess& access,
                                                           const AnalysisSourceFingerprint& recorded);

}  // namespace holven::analysis
