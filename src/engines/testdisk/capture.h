// One TestDisk log or capture file as read for a poll or at the end of a run:
// at most its last 64 KiB, decoded as UTF-8 with invalid sequences replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/testdisk/testdisk_error.h"

namespace holven::engines {

inline constexpr std::uint64_t kTestDiskCaptureTailBytes = 65536;

struct TestDiskCapture {
  std::string text;
  bool truncated = false;  // only the file's tail was read

  bool operator==(const TestDiskCapture&) const = default;
};

// The file's text, nothing when it does not exist. TestDisk may still be
// writing it; the last line read can be partial.
Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture(platform::Env& env, const std::string& path);
// The same, undecoded (names in a log are the bytes TestDisk wrote them
// with), and at most the last `tail_bytes`.
Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture_bytes(platform::Env& env,
                                                                                const std::string& path,
                                                                                std::uint64_t tail_bytes);

// The file's bytes from `offset`, as written so far, at most `limit` of them
// (raw: a UTF-8 character may be cut at either end); nothing when the file
// does not exist.
Result<std::optional<std::string>, TestDiskError> read_testdisk_capture_from(platform::Env& env, const std::string& path,
                                                                             std::uint64_t offset, std::uint64_t limit);

}  // namespace holven::engines
