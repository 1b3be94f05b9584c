// In-process imaging of a source file standing for a disk: new, cancelled and
// resumed runs, bad regions, a source that goes away, the refusals of a new
// and a resumed acquisition, the progress events, and how often a run writes
// the catalog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "app/acquisition/workspace.h"
#include "tests/imaging/desktop_fixture.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition::testing {
namespace {

// Runs whole acquisitions against a fixture and judges them by the returned result, the bytes and
// mode bits of the image file, and the job row in the catalog. Tests that need a read fault open
// the source themselves and hand it to acquire_source_image; the others go through the fixture's
// acquire. A resume is made by lowering the stop flag and passing in the job row read after the
// pause, which ties the second run to the first. The last test leaves files alone and checks how a
// snapshot's counts become a progress event.
constexpr std::uint64_t kMiB = 1'048'576;

// Looks at the mode bits of owner, group and others instead of asking access(), which tells root
// that a file is writable whatever its mode. A failed stat also answers false, so a false proves
// sealing only beside a check that the image exists, such as reading its contents.
bool has_write_bits(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

// A missing or non-numeric field becomes the largest 64-bit value, which fails both the equality
// checks and the upper bound of 50 used here. The payload must hold a progress object, since that
// lookup is dereferenced directly.
std::uint64_t number(const json::Value& payload, const char* key) {
  const json::Value* v = payload.find("progress")->find(key);
  return v != nullptr && v->is_number() ? v->as_number().as_unsigned() : ~0ull;
}
std::string detail(const json::Value& payload) {
  const json::Value* v = payload.find("progress")->find("currentPath");
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

TEST(DesktopImaging, ANewImageIsCopiedSealedAndRecordedComplete) {
  DesktopFixture f(random_bytes(4 * kMiB, 3));
  DesktopImagingResult result = f.acquire();
  ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
  EXPECT_EQ(std::get<ImageReady>(result), (ImageReady{f.image_path(), 0}));
  EXPECT_EQ(holven::testing::read_file(f.image_path()), f.content);
  EXPECT_FALSE(has_write_bits(f.image_path())) << "a finished image is sealed";

  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Completed);
  EXPECT_EQ(job.acquisition_recovered_bytes, 4 * kMiB);
  EXPECT_EQ(job.acquisition_unreadable_bytes, 0u);
  EXPECT_EQ(job.acquisition_pending_bytes, 0u);
  EXPECT_EQ(job.acquisition_pass, 1u);
  EXPECT_EQ(job.acquisition_map_path, f.map_path());
  EXPECT_EQ(job.acquisition_scope, "physical_device");

  // Events: the first at once, at zero; percent never above 50; the last at the end.
  auto events = f.progress_events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(number(events.front(), "processedBytes"), 0u);
  EXPECT_EQ(detail(events.front()), "Copying the source into a resumable read-only image");
  // The total is twice the 4 MiB capacity, so a finished image stands at 4 of 8 MiB. That is where
  // the limit of 50 percent in the next check comes from.
  EXPECT_EQ(number(events.front(), "totalBytes"), 8 * kMiB);
  for (const auto& e : events) EXPECT_LE(number(e, "fraction"), 50u);
  EXPECT_EQ(number(events.back(), "processedBytes"), 4 * kMiB);
  EXPECT_EQ(number(events.back(), "fraction"), 50u);
}

TEST(DesktopImaging, CancelPausesWithTheCountsAndAResumeFinishes) {
  DesktopFixture f(random_bytes(4 * kMiB, 4));
  // A source of 4 MiB is sampled at its start, middle and end before copying begins, so a stop
  // after three reads or fewer would pause with nothing recovered and the lower bound below would
  // fail.
  f.env.stop_after_reads = 5;  // three fingerprint samples, then two blocks
  DesktopImagingResult first = f.acquire();
  ASSERT_TRUE(std::holds_alternative<ImagePaused>(first)) << result_text(first);
  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::Paused);
  ASSERT_TRUE(job.acquisition_recovered_bytes.has_value());
  EXPECT_GT(*job.acquisition_recovered_bytes, 0u);
  EXPECT_LT(*job.acquisition_recovered_bytes, 4 * kMiB);
  // No region is bad in this run, so recovered and pending bytes alone must add up to the
  // capacity. A block counted twice or dropped at the moment of the cancel would break the sum.
  EXPECT_EQ(*job.acquisition_recovered_bytes + *job.acquisition_pending_bytes, 4 * kMiB);
  EXPECT_EQ(number(f.progress_events().back(), "processedBytes"), *job.acquisition_recovered_bytes)
      << "the last event carries the paused counts";
  EXPECT_TRUE(has_write_bits(f.image_path())) << "a paused image stays writable";

  // The flag has to be lowered before the resume, or the second run would see a cancel that was
  // meant for the first.
  f.stop->store(false);
  DesktopImagingResult second = f.acquire(job);
  ASSERT_TRUE(std::holds_alternative<ImageReady>(second)) << result_text(second);
  EXPECT_EQ(holven::testing::read_file(f.image_path()), f.content);
  EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Completed);
}

TEST(DesktopImaging, BadRegionsCompleteWithUnreadableBytes) {
  DesktopFixture f(random_bytes(4 * kMiB, 5));
  platform::Fd source = f.open_source();
  // The fault belongs to this open handle, so it must be set before the handle is moved into the
  // call. The bad 4,096 bytes start at 1,048,576 + 8,192 = 1,056,768, inside the second MiB.
  f.faults.fail_reads(source, kMiB + 8'192, 4'096, EIO, 0);
  DesktopImagingResult result = acquire_source_image(f.facts(), std::move(source), f.context());
  ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
  catalog::ScanJob job = f.job();
  EXPECT_EQ(job.acquisition_status, AcquisitionStatus::CompletedWithUnreadableRegions);
  // Only a lower limit is fixed, because more than the 4,096 bad bytes may be given up around
  // them. What must hold exactly is that the result and the catalog report the same count.
  EXPECT_GT(std::get<ImageReady>(result).unreadable_bytes, 0u);
  EXPECT_EQ(job.acquisition_unreadable_bytes, std::get<ImageReady>(result).unreadable_bytes);
  EXPECT_FALSE(has_write_bits(f.image_path()));
  // Everything outside the unreadable piece is the source's.
  std::string image = holven::testing::read_file(f.image_path());
  // The 8,192 good bytes ahead of the fault, in the same MiB, must be in the image too. From the
  // fault up to 2 MiB nothing is compared, since the extent of the unreadable piece is not fixed
  // here.
  EXPECT_EQ(image.substr(0, kMiB + 8'192), f.content.substr(0, kMiB + 8'192));
  EXPECT_EQ(image.substr(2 * kMiB), f.content.substr(2 * kMiB));
}

TEST(DesktopImaging, ASourceThatGoesAwayLeavesTheAcquisitionPaused) {
  DesktopFixture f(random_bytes(2 * kMiB, 6));
  platform::Fd source = f.open_source();
  // The source is already gone when the run begins. The row must end as Paused and not as
  // completed with unreadable regions: a lost source says nothing about its sectors, and a paused
  // job can still be resumed.
  f.faults.detach(source);
  DesktopImagingResult result = acquire_source_image(f.facts(), std::move(source), f.context());
  EXPECT_TRUE(result_text(result).starts_with("the acquisition source became unavailable: ")) << result_text(result);
  EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Paused);
}

TEST(DesktopImaging, ANewAcquisitionRefusesBadInputAndClosesTheSource) {
  {
    DesktopFixture f(random_bytes(4'096, 7));
    platform::Fd source = f.open_source();
    // The number is noted before the move, because afterwards the handle object no longer owns the
    // descriptor and cannot be asked about it.
    int number_of_fd = source.get();
    // 1,000 is not a multiple of 512 (it leaves 488), so the capacity is refused.
    DesktopImagingResult result = acquire_source_image(f.facts(1'000), std::move(source), f.context());
    EXPECT_EQ(result_text(result), "The selected source did not report a positive sector-aligned acquisition capacity");
    // The check follows the call directly, as a later open could be given the same descriptor
    // number and make a closed handle look open.
    EXPECT_EQ(::fcntl(number_of_fd, F_GETFD), -1) << "the source handle is closed";
    EXPECT_FALSE(f.job().acquisition_image_path.has_value());
  }
  {
    DesktopFixture f(random_bytes(4'096, 8));
    // The name taken here ends in .map.json, while the journal that a new workspace creates ends
    // in .map.bin. A file under either name blocks a new acquisition, and it must do so before the
    // image is made.
    f.dir.write(std::string("workspace/.Holvenmarsh Acquisition ") + kJobId + ".map.json", "{}");
    EXPECT_EQ(result_text(f.acquire()), "The acquisition artifact path already exists");
    EXPECT_NE(::access(f.image_path().c_str(), F_OK), 0) << "no image is created";
    EXPECT_FALSE(f.job().acquisition_image_path.has_value());
  }
  {
    DesktopFixture f(random_bytes(4'096, 12));
    try {
      // The exception unwinds through the held lock, and the catalog then counts as unavailable to
      // the acquisition that follows. The job row is not read back in this block, as that would
      // need the same catalog.
      auto held = f.catalog->lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(result_text(f.acquire()), "Recovery catalog is unavailable");
  }
  {
    DesktopFixture f(random_bytes(4'096, 9));
    f.workspace_on_source_disk = true;
    EXPECT_EQ(result_text(f.acquire()), "Choose a recovery destination on a different physical drive from the source");
  }
}

TEST(DesktopImaging, AResumeRefusesAnotherMediumAReplacedImageAndAMissingMap) {
  struct Case {
    const char* name;
    // May alter the facts, the job or the files on disk. The first two are local copies, so a
    // change to them reaches the resume but not the catalog row that is checked at the end.
    std::function<void(DesktopFixture&, AcquisitionSourceFacts&, catalog::ScanJob&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"another disk of the same model",
       [](DesktopFixture&, AcquisitionSourceFacts& facts, catalog::ScanJob&) { facts.media_identity = std::string(64, 'c'); },
       "The paused acquisition is not bound to this exact physical medium and logical volume"},
      {"blank identity",
       [](DesktopFixture&, AcquisitionSourceFacts&, catalog::ScanJob& job) { job.acquisition_artifact_identity = " \t"; },
       "The paused acquisition has no durable image identity"},
      {"image replaced by a copy",
       [](DesktopFixture& f, AcquisitionSourceFacts&, catalog::ScanJob&) {
         // The copy has the same bytes and takes over the same name, so only the identity of the
         // file tells it from the checkpointed image. A comparison of contents would let it
         // through.
         std::string copy = f.dir.write("workspace/copy", holven::testing::read_file(f.image_path()));
         ASSERT_EQ(::rename(copy.c_str(), f.image_path().c_str()), 0);
       },
       "The acquisition image was replaced after it was checkpointed"},
      {"map deleted", [](DesktopFixture& f, AcquisitionSourceFacts&, catalog::ScanJob&) { ::unlink(f.map_path().c_str()); },
       "The acquisition checkpoint is missing"},
  };
  for (const Case& c : cases) {
    DesktopFixture f(random_bytes(2 * kMiB, 10));
    // Three fingerprint samples and one block: enough to leave a real image and checkpoint behind,
    // with part of the 2 MiB still pending.
    f.env.stop_after_reads = 4;
    ASSERT_TRUE(std::holds_alternative<ImagePaused>(f.acquire())) << c.name;
    f.stop->store(false);
    catalog::ScanJob job = f.job();
    AcquisitionSourceFacts facts = f.facts();
    c.change(f, facts, job);
    // Read after the change, so that in the replaced-image case the copy is the baseline. A
    // refused resume must not write to whatever now lies at that path.
    std::string image_before = holven::testing::read_file(f.image_path());
    DesktopImagingResult result = acquire_source_image(facts, f.open_source(), f.context(job));
    EXPECT_EQ(result_text(result), c.message) << c.name;
    EXPECT_EQ(f.job().acquisition_status, AcquisitionStatus::Paused) << c.name;
    EXPECT_EQ(holven::testing::read_file(f.image_path()), image_before) << c.name;
  }
}

TEST(DesktopImaging, ARetryHeavyRunWritesTheCatalogOncePerGateNotPerPiece) {
  // Two of four MiB never read: 2 failed blocks, then 4 + 8 + 16 retry pieces,
  // every one of them reported with nothing pending.
  auto run = [](std::uint64_t clock_step_ms, int& updates, std::size_t& events) {
    DesktopFixture f(random_bytes(4 * kMiB, 11));
    f.env.clock_ms = 1'000'000;
    f.env.clock_step_ms = clock_step_ms;
    platform::Fd source = f.open_source();
    // The range covers the second and third MiB exactly, so two whole blocks fail. Retried in 4, 8
    // and 16 pieces, the same 2 MiB is read in steps of 512, 256 and 128 KiB.
    f.faults.fail_reads(source, kMiB, 2 * kMiB, EIO, 0);
    // Clears the count so that catalog writes made while the fixture was set up are not charged to
    // the run.
    f.reset_job_updates();
    DesktopImagingResult result = acquire_source_image(f.facts(), std::move(source), f.context());
    ASSERT_TRUE(std::holds_alternative<ImageReady>(result)) << result_text(result);
    EXPECT_EQ(std::get<ImageReady>(result).unreadable_bytes, 2 * kMiB);
    updates = f.job_updates();
    events = f.progress_events().size();
  };
  int frozen_updates = 0, busy_updates = 0;
  std::size_t frozen_events = 0, busy_events = 0;
  run(0, frozen_updates, frozen_events);
  run(5'000, busy_updates, busy_events);
  // Frozen clock: the binding, the first report, the drained copy pass, one per
  // retry pass, and the final accounting.
  EXPECT_LE(frozen_updates, 7);
  // The limit of seven updates is 1 binding + 1 first report + 1 drained copy pass + 3 retry
  // passes + 1 final accounting. Events are held to one fewer.
  EXPECT_LE(frozen_events, 6u);
  // A clock that moves seconds between reports lets every report through.
  EXPECT_GE(busy_updates, 30);
  // Thirty is 2 failed blocks + 4 + 8 + 16 retry pieces. Without this floor, a run that hardly
  // reported at all would also meet the upper limits above.
  EXPECT_GE(busy_events, 30u);
}

TEST(DesktopImaging, ProgressEventsFollowTheSnapshot) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest capacity whose double no longer fits in 64 bits. The total then stays at 2^63,
  // processed times 100 saturates at 2^64 - 1, and the integer division gives 1.
  constexpr std::uint64_t k2e63 = std::uint64_t{1} << 63;
  struct Case {
    AcquisitionSnapshot snapshot;
    std::string detail;
    // Empty when the total is zero, where a percentage would mean dividing by zero.
    std::optional<std::uint8_t> fraction;
    std::uint64_t processed;
    std::uint64_t total;
  };
  // A snapshot lists capacity, recovered, unreadable, pending and pass. Processed is recovered
  // plus unreadable, and the percentage is taken of twice the capacity: 2,048 of 8,192 gives 25,
  // and 4,096 + 4,096 of 16,384 gives 50. In the row where both counts are at the maximum, the sum
  // saturates instead of wrapping.
  const Case cases[] = {
      {{4'096, 0, 0, 4'096, 0}, "Copying the source into a resumable read-only image", 0, 0, 8'192},
      {{4'096, 2'048, 0, 2'048, 0}, "Copying the source into a resumable read-only image", 25, 2'048, 8'192},
      {{4'096, 4'096, 0, 0, 2}, "Retrying difficult regions (pass 2)", 50, 4'096, 8'192},
      // The unreadable count wins over the pass.
      {{8'192, 4'096, 4'096, 0, 2}, "4096 bytes are currently unreadable; the image records those regions explicitly", 50,
       8'192, 16'384},
      // Doubling would overflow: the total is the capacity, and the saturated
      // product keeps the percentage small but within range.
      {{k2e63, k2e63, 0, 0, 1}, "Retrying difficult regions (pass 1)", 1, k2e63, k2e63},
      {{kMax, kMax, kMax, 0, 0}, "18446744073709551615 bytes are currently unreadable; the image records those regions explicitly",
       1, kMax, kMax},
      {{0, 0, 0, 0, 0}, "Copying the source into a resumable read-only image", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    records::ScanProgressEvent e = acquisition_progress_event("job-9", c.snapshot);
    EXPECT_EQ(e.job_id, "job-9");
    EXPECT_EQ(e.progress.phase, "Creating a safe, resumable source image");
    EXPECT_EQ(e.progress.current_path, c.detail);
    EXPECT_EQ(e.progress.fraction, c.fraction) << c.snapshot.capacity_bytes;
    EXPECT_EQ(e.progress.processed_bytes, c.processed);
    EXPECT_EQ(e.progress.total_bytes, c.total);
    EXPECT_EQ(e.progress.scanned_entries, 0u);
    EXPECT_EQ(e.progress.estimated_remaining_ms, std::nullopt);
  }
}

}  // namespace
}  // namespace holven::acquisition::testing
