// Imaging a real block device that fails: a loop device over a FUSE file
// with bad sectors, and one whose FUSE daemon dies mid-run.
#include <gtest/gtest.h>

#include <string>

#include "src/acquisition/copy_engine.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/engine_fixture.h"
#include "tests/support/faulty_device.h"
#include "tests/support/root_guard.h"

namespace holven::acquisition {
namespace {

using namespace testing;
using holven::testing::BadRange;
using holven::testing::FaultyFuse;
using holven::testing::ReadOnlyLoopDevice;
using platform::Env;

// Runs the acquisition engine against loop devices stacked on a FUSE file, so read failures pass
// through real kernel block devices. A helper opens the device, the image and the map store and
// makes one run; the tests then judge the returned status, the map reloaded from disk and the
// image bytes. One test puts a fixed bad range under the device, the other ends the FUSE daemon
// during a run and then runs again on a new device. State passes between runs only through the
// files that EngineFiles names, so a resume must use the same EngineFiles object.
constexpr std::uint64_t kFaultyKiB = 1024;

// Every call opens the device and the image afresh and takes the map from f.map_path, so a second
// call with the same f continues from what the first one left. The stop callback always returns
// false, so a run ends only by finishing or by an error.
Result<AcquisitionOutcome, AcquisitionError> image_device(EngineFiles& f, const std::string& device,
                                                          const AcquisitionOptions& options,
                                                          const ProgressObserver& observe) {
  platform::Fd fd = open_file(Env::real(), device, false);
  AcquisitionSource source = std::move(AcquisitionSource::create(std::move(fd), f.identity())).value();
  platform::Fd image_fd = open_file(Env::real(), f.image_path, true);
  FileImageSink image(Env::real(), image_fd);
  MapFileStore store(Env::real(), f.map_path);
  return run_acquisition(Env::real(), source, image, f.destination(), store, options, [] { return false; }, observe);
}

// One uninterrupted run: a bad 4 KiB costs one last-pass piece, also in the
// middle of a block and with the copy pass buffered. Read through the page
// cache, the good sectors cached beside it failed too, for as long as the
// device stayed open.
TEST(RootFaultyDevice, BadSectorsBecomeUnreadableAndTheRestIsIdentical) {
  HOLVEN_REQUIRE_ROOT();
  struct Case {
    std::uint64_t size;
    std::uint64_t bad_offset;
    bool direct_copy_pass;
  };
  // The last two cases share size and offset and differ only in the copy pass mode. Their bad
  // range starts 512 KiB past the 10 MiB mark, the first case's 64 KiB past the 1 MiB mark.
  const Case cases[] = {
      {4 * kFaultyKiB * kFaultyKiB, kFaultyKiB * kFaultyKiB + 64 * kFaultyKiB, true},
      {16 * kFaultyKiB * kFaultyKiB, 10 * kFaultyKiB * kFaultyKiB + 512 * kFaultyKiB, true},
      {16 * kFaultyKiB * kFaultyKiB, 10 * kFaultyKiB * kFaultyKiB + 512 * kFaultyKiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("bad at " + std::to_string(c.bad_offset) + (c.direct_copy_pass ? ", direct" : ", buffered") +
                 " copy pass");
    EngineFiles f(c.size, 21);
    const BadRange bad{c.bad_offset, 4 * kFaultyKiB};
    FaultyFuse fuse(f.source_path, f.dir.mkdir("mnt"), {bad});
    ASSERT_TRUE(fuse.ok()) << fuse.error();
    ReadOnlyLoopDevice loop(fuse.file());
    ASSERT_TRUE(loop.ok()) << loop.error();

    AcquisitionOptions options;
    options.direct_copy_pass = c.direct_copy_pass;
    auto r = image_device(f, loop.path(), options, [](const AcquisitionSnapshot&) {});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, AcquisitionRunStatus::CompletedWithUnreadableRegions);
    AcquisitionMap m = **load_acquisition_map(Env::real(), f.map_path);
    // Starts as the full source content; each unreadable extent is then zeroed, because the image
    // must hold zeros there and source bytes everywhere else.
    std::string expected = f.content;
    std::uint64_t unreadable = 0;
    bool covers_bad = false;
    for (const AcquisitionExtent& e : m.extents) {
      if (e.state.kind != ExtentStateKind::Unreadable) continue;
      EXPECT_EQ(e.state.attempts, 4);
      expected.replace(e.offset, e.length, std::string(e.length, '\0'));
      unreadable += e.length;
      // One extent must contain the whole bad range; two that each cover a part would not count.
      // In the first case that range is bytes 1114112 up to, but not including, 1118208.
      covers_bad = covers_bad || (e.offset <= bad.offset && bad.offset + bad.length <= e.offset + e.length);
    }
    EXPECT_TRUE(covers_bad);
    EXPECT_LE(unreadable, 128 * kFaultyKiB);  // one last-pass piece
    EXPECT_TRUE(f.image() == expected);
  }
}

TEST(RootFaultyDevice, DaemonKilledMidRunIsUnavailableAndANewDeviceResumes) {
  HOLVEN_REQUIRE_ROOT();
  EngineFiles f(8 * kFaultyKiB * kFaultyKiB, 22);
  const std::string mnt = f.dir.mkdir("mnt");
  const AcquisitionOptions options = options_of(64 * kFaultyKiB, 4 * kFaultyKiB, 256 * kFaultyKiB, 3);
  {
    // The braces destroy the loop device first and then the FUSE object, both before mnt is
    // mounted again below.
    FaultyFuse fuse(f.source_path, mnt, {}, 5);
    ASSERT_TRUE(fuse.ok()) << fuse.error();
    ReadOnlyLoopDevice loop(fuse.file());
    ASSERT_TRUE(loop.ok()) << loop.error();
    int reports = 0;
    auto r = image_device(f, loop.path(), options, [&](const AcquisitionSnapshot&) {
      // The observer is called from inside the run, so the daemon dies while copying is under way;
      // the equality test makes this happen once, at the fourth report.
      if (++reports == 4) fuse.kill_daemon();
    });
    // The message reads r-> only when the assertion fails, which is when r does hold an outcome.
    ASSERT_FALSE(r.ok()) << "status " << int(r->status) << " unreadable " << r->unreadable_bytes << " reports " << reports;
    EXPECT_EQ(r.error().kind, AcquisitionErrorKind::SourceUnavailable) << r.error().text();
    AcquisitionMap m = **load_acquisition_map(Env::real(), f.map_path);
    // Losing the device must not mark regions as unreadable: what was not copied stays pending, so
    // the next run still reads it.
    EXPECT_EQ(m.count_bytes().unreadable_bytes, 0u);
    EXPECT_GT(m.count_bytes().pending_bytes, 0u);
  }
  FaultyFuse fuse(f.source_path, mnt, {});
  ASSERT_TRUE(fuse.ok()) << fuse.error();
  ReadOnlyLoopDevice loop(fuse.file());
  ASSERT_TRUE(loop.ok()) << loop.error();
  auto r = image_device(f, loop.path(), options, [](const AcquisitionSnapshot&) {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, AcquisitionRunStatus::Completed);
  // Compares the whole image, so bytes copied before the daemon died are checked along with those
  // from the resumed run.
  EXPECT_TRUE(f.image() == f.content);
}

}  // namespace
}  // namespace holven::acquisition
