#include "src/engines/testdisk/capture.h"

#include <algorithm>

#include "src/json/utf8.h"

namespace holven::engines {

Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture(platform::Env& env, const std::string& path) {
  auto opened = env.open(path, platform::OpenOptions::read_only());
  if (!opened.ok()) {
    if (opened.error().kind == platform::IoErrorKind::NotFound) return std::optional<TestDiskCapture>();
    return Err(TestDiskError::io_at("read TestDisk capture", path, opened.error()));
  }
  auto info = env.stat(*opened);
  if (!info.ok()) return Err(TestDiskError::io_at("inspect TestDisk capture", path, info.error()));
  TestDiskCapture capture;
  std::uint64_t offset = 0;
  if (info->size > kTestDiskCaptureTailBytes) {
    offset = info->size - kTestDiskCaptureTailBytes;
    capture.truncated = true;
  }
  // Read up to the size seen: TestDisk may still be appending, and no more
  // than the tail is read.
  const std::uint64_t length = info->size - offset;
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - bytes.size()));
    auto n = env.read_at(*opened, buffer, want, offset + bytes.size());
    if (!n.ok()) return Err(TestDiskError::io_at("read TestDisk capture", path, n.error()));
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  capture.text = json::to_valid_utf8(bytes);
  return std::optional<TestDiskCapture>(std::move(capture));
}

}  // namespace holven::engines
