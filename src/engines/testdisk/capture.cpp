#include "src/engines/testdisk/capture.h"

#include <algorithm>

#include "src/json/utf8.h"

namespace holven::engines {

Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture_bytes(platform::Env& env,
                                                                                const std::string& path,
                                                                                std::uint64_t tail_bytes) {
  auto opened = env.open(path, platform::OpenOptions::read_only());
  if (!opened.ok()) {
    if (opened.error().kind == platform::IoErrorKind::NotFound) return std::optional<TestDiskCapture>();
    return Err(TestDiskError::io_at("read TestDisk capture", path, opened.error()));
  }
  auto info = env.stat(*opened);
  if (!info.ok()) return Err(TestDiskError::io_at("inspect TestDisk capture", path, info.error()));
  TestDiskCapture capture;
  std::uint64_t offset = 0;
  if (info->size > tail_bytes) {
    offset = info->size - tail_bytes;
    capture.truncated = true;
  }
  // Read up to the size seen: TestDisk may still be appending, and no more
  // than the tail is read.
  const std::uint64_t length = info->size - offset;
  char buffer[16384];
  while (capture.text.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - capture.text.size()));
    auto n = env.read_at(*opened, buffer, want, offset + capture.text.size());
    if (!n.ok()) return Err(TestDiskError::io_at("read TestDisk capture", path, n.error()));
    if (*n == 0) break;
    capture.text.append(buffer, *n);
  }
  return std::optional<TestDiskCapture>(std::move(capture));
}

Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture(platform::Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(std::optional<TestDiskCapture> capture,
                    read_testdisk_capture_bytes(env, path, kTestDiskCaptureTailBytes));
  if (capture) capture->text = json::to_valid_utf8(capture->text);
  return capture;
}

}  // namespace holven::engines
