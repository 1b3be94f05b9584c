/*
 * Formats an operation id from the clock, the process id and a caller's counter.
 */
#include "app/jobs/operation_id.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace holven::jobs {

std::string new_operation_id(platform::Env& env, std::string_view kind, std::uint64_t counter) {
  auto since_epoch = env.system_time().time_since_epoch();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::uint64_t millis = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  // At most 1+19+1+16+1+16 = 54 characters plus the terminator, so nothing is cut.
  char fields[80];
  std::snprintf(fields, sizeof fields, "-%013" PRIu64 "-%08" PRIx64 "-%08" PRIx64, millis, env.process_id(), counter);
  return std::string(kind) + fields;
}

}  // namespace holven::jobs
