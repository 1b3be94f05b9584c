/*
 * Holds back the destination checks behind a steady-clock deadline: before it a call returns
 * success at once, after it the identity check runs first and the free-space check second.
 */
#include "app/storage/destination_cadence.h"

namespace holven::storage {

// The deadline reads the clock through the member `access_`, because the parameter has been moved
// from by then. This needs `access_` declared before `next_check_ms_`.
DestinationCadence::DestinationCadence(platform::Fd file, RecoveryDestinationIdentity destination,
                                       std::optional<SourceMediaBinding> source, DestinationAccess access)
    : file_(std::move(file)),
      destination_(std::move(destination)),
      source_(std::move(source)),
      access_(std::move(access)),
      next_check_ms_(access_.env->steady_ms() + kDestinationCadenceIntervalMs) {}

Result<void, platform::IoError> DestinationCadence::check_due(std::uint64_t required) {
  if (access_.env->steady_ms() < next_check_ms_) return {};
  auto fail = [](std::string message) { return platform::IoError::of(platform::IoErrorKind::Other, std::move(message)); };
  auto verified = verify_recovery_destination(access_, destination_, source_);
  if (!verified.ok()) return Err(fail(std::move(verified).error()));
  auto space = ensure_destination_free_space(*access_.env, destination_.canonical_path, required);
  if (!space.ok()) return Err(fail(std::move(space).error()));
  next_check_ms_ = access_.env->steady_ms() + kDestinationCadenceIntervalMs;
  return {};
}

}  // namespace holven::storage
