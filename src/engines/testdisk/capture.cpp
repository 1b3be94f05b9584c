/*
 * Reads part of a file that another process may still be appending to, and reports a missing file
 * as an empty optional instead of an error. Each read opens the file, takes its size once, works
 * out a range within that size and fetches it with positioned reads. The tail reader places the
 * range by the end of the file, the offset reader by the caller's position. No state is kept
 * between calls, so a caller that polls has to carry its own offset.
 */
#include "src/engines/testdisk/capture.h"

#include <algorithm>

#include "src/json/utf8.h"

namespace holven::engines {

namespace {

// Up to `length` bytes of the open capture from `offset`: TestDisk may still
// be appending, and no more than asked is read.
Result<std::string, TestDiskError> read_range(platform::Env& env, const platform::Fd& file, const std::string& path,
                                              std::uint64_t offset, std::uint64_t length) {
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < length) {
    // The remainder caps each request: a 20,000-byte range asks for 16,384 bytes, then 3,616. A
    // short read just leads to another pass.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, length - bytes.size()));
    auto n = env.read_at(file, buffer, want, offset + bytes.size());
    if (!n.ok()) return Err(TestDiskError::io_at("read TestDisk capture", path, n.error()));
    // End of file before `length` bytes means the file shrank after its size was taken. The
    // shorter result is returned as success; without this exit the loop would not end.
    if (*n == 0) break;
    bytes.append(buffer, *n);
  }
  return bytes;
}

struct OpenedCapture {
  platform::Fd file;
  std::uint64_t size = 0;
};

Result<std::optional<OpenedCapture>, TestDiskError> open_capture(platform::Env& env, const std::string& path) {
  auto opened = env.open(path, platform::OpenOptions::read_only());
  if (!opened.ok()) {
    if (opened.error().kind == platform::IoErrorKind::NotFound) return std::optional<OpenedCapture>();
    return Err(TestDiskError::io_at("read TestDisk capture", path, opened.error()));
  }
  // Taken from the descriptor, so the size belongs to the file being read even if the path is
  // replaced meanwhile.
  auto info = env.stat(*opened);
  if (!info.ok()) return Err(TestDiskError::io_at("inspect TestDisk capture", path, info.error()));
  return std::optional<OpenedCapture>(OpenedCapture{std::move(opened).value(), info->size});
}

}  // namespace

Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture_bytes(platform::Env& env,
                                                                                const std::string& path,
                                                                                std::uint64_t tail_bytes) {
  auto opened = open_capture(env, path);
  if (!opened.ok()) return Err(std::move(opened).error());
  if (!opened->has_value()) return std::optional<TestDiskCapture>();
  const OpenedCapture& capture_file = **opened;
  TestDiskCapture capture;
  std::uint64_t offset = 0;
  // With a tail of 65,536, a file of 100,000 bytes is read from 34,464. A file of exactly
  // `tail_bytes` is read whole and not marked truncated.
  if (capture_file.size > tail_bytes) {
    offset = capture_file.size - tail_bytes;
    capture.truncated = true;
  }
  // Read up to the size seen: TestDisk may still be appending.
  auto bytes = read_range(env, capture_file.file, path, offset, capture_file.size - offset);
  if (!bytes.ok()) return Err(std::move(bytes).error());
  capture.text = std::move(bytes).value();
  return std::optional<TestDiskCapture>(std::move(capture));
}

Result<std::optional<TestDiskCapture>, TestDiskError> read_testdisk_capture(platform::Env& env, const std::string& path) {
  HOLVEN_TRY_ASSIGN(std::optional<TestDiskCapture> capture,
                    read_testdisk_capture_bytes(env, path, kTestDiskCaptureTailBytes));
  // Decoding follows the cut, so a character split at the start of the tail is replaced too. The
  // text's length may then differ from the bytes read and is no file offset.
  if (capture) capture->text = json::to_valid_utf8(capture->text);
  return capture;
}

Result<std::optional<std::string>, TestDiskError> read_testdisk_capture_from(platform::Env& env, const std::string& path,
                                                                             std::uint64_t offset, std::uint64_t limit) {
  auto opened = open_capture(env, path);
  if (!opened.ok()) return Err(std::move(opened).error());
  if (!opened->has_value()) return std::optional<std::string>();
  const OpenedCapture& capture_file = **opened;
  // Nothing new yet gives an empty string, distinct from the empty optional of a missing file. The
  // check also keeps the unsigned subtraction below from wrapping.
  if (capture_file.size <= offset) return std::optional<std::string>(std::string());
  auto bytes = read_range(env, capture_file.file, path, offset, std::min(limit, capture_file.size - offset));
  if (!bytes.ok()) return Err(std::move(bytes).error());
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace holven::engines
