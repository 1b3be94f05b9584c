// DestinationCadence: the throttle of the destination checks of a long
// write (an acquisition image of many gigabytes). The full checks consult the
// storage inventory and the file system, too costly for every block, so they
// run only once the deadline has passed; a passing check moves the deadline
// one interval past the moment it finished, a failing one leaves it, so the
// next call checks again at once.
//
// The cadence owns the image file the writer writes through it; the file is
// closed when the cadence goes away. The clock is Env::steady_ms, so changes
// of the wall clock neither trigger nor suppress checks. Owned by one writer;
// not for use from several threads.
#pragma once

#include <cstdint>
#include <optional>

#include "app/storage/destination_checks.h"
#include "platform/fd.h"
#include "platform/io_error.h"

namespace holven::storage {

inline constexpr std::uint64_t kDestinationCadenceIntervalMs = 2'000;

class DestinationCadence {
 public:
  // The first check is due one interval from now.
  DestinationCadence(platform::Fd file, RecoveryDestinationIdentity destination,
                     std::optional<SourceMediaBinding> source, DestinationAccess access);

  DestinationCadence(DestinationCadence&&) = default;
  DestinationCadence& operator=(DestinationCadence&&) = default;

  // When due: verify_recovery_destination, then ensure_destination_free_space
  // for `required` bytes (a block's length, a new file length, 0 before a
  // flush). A failure is an IoError of kind Other with the check's message.
  Result<void, platform::IoError> check_due(std::uint64_t required);

  const platform::Fd& file() const { return file_; }
  const RecoveryDestinationIdentity& destination() const { return destination_; }

 private:
  platform::Fd file_;
  RecoveryDestinationIdentity destination_;
  std::optional<SourceMediaBinding> source_;
  DestinationAccess access_;
  std::uint64_t next_check_ms_ = 0;
};

}  // namespace holven::storage
