/*
 * Reads the clock, identifies the workspace and handles broker files through an Env, returning
 * each failure as a sentence that names the step. The writer and the reader mirror each other: one
 * refuses empty content, the other refuses a file of size zero, so an empty file does not count as
 * content on either side. Nothing is kept between calls.
 */
#include "app/privileged/protocol/control_files.h"

#include <chrono>
#include <cstdio>

#include "src/json/utf8.h"

namespace holven::client {

using platform::Env;
using platform::IoErrorKind;

// Seconds and milliseconds are split first and joined with a checked multiplication: 1,234,567,890
// ns gives 1 second and 234 ms, so 1234. Fractions of a millisecond are cut off.
Result<std::uint64_t, std::string> unix_time_ms(Env& env) {
  auto since = env.system_time().time_since_epoch();
  // Has to come before the casts to unsigned, where a negative count would wrap to a huge time.
  if (since < std::chrono::system_clock::duration::zero()) return Err(std::string("The system clock predates the Unix epoch"));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::uint64_t seconds = static_cast<std::uint64_t>(ns / 1'000'000'000);
  std::uint64_t millis = static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
  // Dividing the maximum keeps the test itself from overflowing, which multiplying first would
  // not.
  if (seconds > (UINT64_MAX - millis) / 1000) return Err(std::string("The system clock is out of range"));
  return seconds * 1000 + millis;
}

// The high four bits come first, so 0xa7 becomes "a7"; a count of 0 gives an empty string.
std::string hex_encode_lower(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

Result<protocol::PrivilegedWorkspaceIdentity, std::string> check_privileged_workspace(
    const RecoveryDestinationIdentity& identity) {
  // A path that is not UTF-8 is refused, never repaired: a repaired text
  // would name another directory on the other side.
  if (!json::is_valid_utf8(identity.canonical_path)) {
    return Err(std::string("The privileged workspace path is not valid Unicode"));
  }
  char directory[32];
  // Fixed padding gives one directory one spelling: serial 0x1a2b with index 0x3c is
  // "00001a2b:000000000000003c", 25 characters and the NUL in a buffer of 32.
  std::snprintf(directory, sizeof directory, "%08x:%016llx", identity.directory.volume_serial,
                static_cast<unsigned long long>(identity.directory.file_index));
  return protocol::PrivilegedWorkspaceIdentity{identity.canonical_path,       directory,
                                               identity.media_identity,       identity.media_capacity_bytes,
                                               identity.volume_uuid,          identity.volume_capacity_bytes};
}

Result<void, std::string> write_private_broker_file(Env& env, const std::string& path, std::string_view bytes) {
  platform::OpenOptions options;
  options.access = platform::Access::WriteOnly;
  options.create_new = true;
  options.mode = 0600;
  auto fd = env.open(path, options);
  if (!fd) return Err("Could not create the private broker file: " + fd.error().message);
  if (bytes.empty()) return Err(std::string("Could not write the private broker file: write zero"));
  if (auto written = env.write_all(fd.value(), bytes.data(), bytes.size()); !written) {
    return Err("Could not write the private broker file: " + written.error().message);
  }
  if (auto flushed = env.flush(fd.value()); !flushed) {
    return Err("Could not synchronize the private broker file: " + flushed.error().message);
  }
  return {};
}

Result<std::optional<std::string>, std::string> read_bounded_broker_file(Env& env, const std::string& path,
                                                                         std::uint64_t limit, bool missing_is_absent) {
  auto info = env.stat_no_follow(path);
  if (!info) {
    // Only NotFound counts as absent; a refused permission, for one, stays an error even with the
    // flag set.
    if (missing_is_absent && info.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return Err("Could not inspect the broker file: " + info.error().message);
  }
  // Checked before the buffer is sized from this number, so at most limit + 1 bytes are allocated.
  if (!info.value().is_regular() || info.value().size == 0 || info.value().size > limit) {
    return Err(std::string("The broker file is not a safe bounded regular file"));
  }
  auto fd = env.open(path, platform::OpenOptions::inspect());
  if (!fd) {
    // The file can vanish between the stat and the open, so absence is tested again.
    if (missing_is_absent && fd.error().kind == IoErrorKind::NotFound) return std::optional<std::string>();
    return Err("Could not open the broker file: " + fd.error().message);
  }
  // One byte more than the size seen tells a file that grew while it was read.
  std::string bytes(static_cast<std::size_t>(info.value().size) + 1, '\0');
  auto read = platform::read_fully(env, fd.value(), bytes.data(), bytes.size());
  if (!read) return Err("Could not read the broker file: " + read.error().message);
  bytes.resize(read.value());
  // Growth past the limit is an error whatever the flag says. With a limit of 100, 100 seen and
  // 101 read fails here, while 50 seen and 51 read goes on to the next test.
  if (bytes.size() > limit) return Err(std::string("The broker file changed while it was being read"));
  if (bytes.size() != info.value().size) {
    if (missing_is_absent) return std::optional<std::string>();
    return Err(std::string("The broker file changed while it was being read"));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::string, std::string> resolve_broker_workspace(Env& env, const std::string& path) {
  if (path.empty() || path.front() != '/') return Err(std::string("The privileged recovery workspace must be absolute"));
  auto info = env.stat_no_follow(path);
  if (!info) return Err("Could not inspect the recovery workspace: " + info.error().message);
  // Tested on the path as given, before it is canonicalised, because the canonical form would
  // already have replaced a link by its target.
  if (!info.value().is_directory()) return Err(std::string("Choose a real, existing recovery workspace directory"));
  auto canonical = env.canonical_path(path);
  if (!canonical) return Err("Could not resolve the recovery workspace: " + canonical.error().message);
  return canonical.value();
}

}  // namespace holven::client
