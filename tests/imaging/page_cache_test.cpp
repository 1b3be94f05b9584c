// Which descriptor the engine reads a source through. A block device read
// through Linux's page cache fails, after one failed read over a bad sector,
// the good sectors cached beside it too; only reads around the cache see
// them. CachedDeviceEnv stands for such a device over a real file; a regular
// file source must stay buffered.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "platform/forwarding_env.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition {
namespace {

using namespace testing;
using platform::Env;
using platform::Fd;
using platform::IoError;

constexpr std::uint64_t kCacheKiB = 1024;

bool overlaps(std::uint64_t offset, std::size_t length, std::uint64_t start, std::uint64_t end) {
  return offset < end && start < offset + length;
}

// Buffered reads (the source handle) fail over the bad range, and once one
// has, also over a window around it ("the poisoned folios"), returning the
// bytes before a failure first as the kernel does. Direct reads (a second
// descriptor of the same file) fail over the bad range only, and refuse
// misaligned requests.
class CachedDeviceEnv final : public platform::ForwardingEnv {
 public:
  CachedDeviceEnv(std::string path, std::uint64_t bad_offset, std::uint64_t bad_length)
      : ForwardingEnv(Env::real()), path_(std::move(path)), bad_start_(bad_offset), bad_end_(bad_offset + bad_length),
        window_start_(bad_offset - 300 * kCacheKiB), window_end_(bad_end_ + 300 * kCacheKiB) {}

  std::optional<platform::DirectReader> open_direct_reader(const Fd&) override {
    auto fd = base_.open(path_, platform::OpenOptions::read_only());
    if (!fd.ok()) return std::nullopt;
    direct_fd_ = fd.value().get();
    return platform::DirectReader{std::move(fd).value(), 512};
  }

  Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) override {
    if (fd.get() == direct_fd_) {
      ++direct_reads;
      if (offset % 512 != 0 || len % 512 != 0 || reinterpret_cast<std::uintptr_t>(buffer) % 512 != 0) {
        return Err(IoError::from_errno(EINVAL, "read"));
      }
      if (overlaps(offset, len, bad_start_, bad_end_)) return Err(IoError::from_errno(EIO, "read"));
      return base_.read_at(fd, buffer, len, offset);
    }
    ++buffered_reads;
    if (failed_) ++buffered_reads_after_failure;
    const std::uint64_t start = failed_ ? window_start_ : bad_start_;
    const std::uint64_t end = failed_ ? window_end_ : bad_end_;
    if (overlaps(offset, len, start, end)) {
      if (offset < start) return base_.read_at(fd, buffer, static_cast<std::size_t>(start - offset), offset);
      failed_ = true;
      return Err(IoError::from_errno(EIO, "read"));
    }
    return base_.read_at(fd, buffer, len, offset);
  }

  int direct_reads = 0;
  int buffered_reads = 0;
  int buffered_reads_after_failure = 0;

 private:
  std::string path_;
  std::uint64_t bad_start_, bad_end_, window_start_, window_end_;
  int direct_fd_ = -1;
  bool failed_ = false;
};

TEST(SourceReads, ABadSectorCostsOneLastPassPieceWhetherTheCopyPassIsDirectOrNot) {
  for (bool direct_copy : {true, false}) {
    SCOPED_TRACE(direct_copy ? "direct copy pass" : "buffered copy pass");
    EngineFiles f(8 * kCacheKiB * kCacheKiB, 31);
    const std::uint64_t bad = 5 * kCacheKiB * kCacheKiB + 512 * kCacheKiB;  // the middle of a 1 MiB block
    CachedDeviceEnv device(f.source_path, bad, 4 * kCacheKiB);
    AcquisitionOptions options;
    options.direct_copy_pass = direct_copy;
    auto r = run_engine(f, device, Env::real(), options);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, AcquisitionRunStatus::CompletedWithUnreadableRegions);
    AcquisitionMap m = **load_acquisition_map(Env::real(), f.map_path);
    std::string expected = f.content;
    std::uint64_t unreadable = 0;
    for (const AcquisitionExtent& e : m.extents) {
      if (e.state.kind != ExtentStateKind::Unreadable) continue;
      EXPECT_LE(e.offset, bad);
      EXPECT_GE(e.offset + e.length, bad + 4 * kCacheKiB);
      expected.replace(e.offset, e.length, std::string(e.length, '\0'));
      unreadable += e.length;
    }
    EXPECT_EQ(unreadable, 128 * kCacheKiB);
    EXPECT_TRUE(f.image() == expected);
    EXPECT_EQ(device.buffered_reads_after_failure, 0);
    if (direct_copy) EXPECT_EQ(device.buffered_reads, 0);
    else EXPECT_GT(device.buffered_reads, 0);
  }
}

// Counts the descriptors that reads went through.
class ReadDescriptors final : public platform::ForwardingEnv {
 public:
  ReadDescriptors() : ForwardingEnv(Env::real()) {}
  Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) override {
    seen.insert(fd.get());
    return base_.read_at(fd, buffer, len, offset);
  }
  std::set<int> seen;
};

TEST(SourceReads, ARegularFileSourceIsReadBufferedThroughItsOwnHandle) {
  EngineFiles f(3 * kCacheKiB * kCacheKiB + 4 * kCacheKiB, 32);
  ReadDescriptors reads;
  AcquisitionSource source = f.source(reads);
  const int handle = source.handle.get();
  EXPECT_FALSE(Env::real().open_direct_reader(source.handle).has_value());
  platform::Fd image_fd = open_file(Env::real(), f.image_path, true);
  FileImageSink image(Env::real(), image_fd);
  MapFileStore store(Env::real(), f.map_path);
  auto r = run_acquisition(reads, source, image, f.destination(), store, AcquisitionOptions{}, [] { return false; },
                           [](const AcquisitionSnapshot&) {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, AcquisitionRunStatus::Completed);
  EXPECT_EQ(reads.seen, std::set<int>{handle});
  EXPECT_TRUE(f.image() == f.content);
}

}  // namespace
}  // namespace holven::acquisition
