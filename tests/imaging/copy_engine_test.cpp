// The copy engine on real files: passes, bad regions, stops, resumes, the
// refusals, and the read-error table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "src/acquisition/map_files.h"
#include "src/acquisition/report_gate.h"
#include "tests/imaging/engine_fixture.h"

namespace holven::acquisition {
namespace {

using namespace testing;
using platform::Env;
using platform::FaultEnv;

constexpr std::uint64_t K = 1024;
// The arguments the tests vary are the block size first, the checkpoint interval third and the
// number of retry passes last. With 64 KiB blocks and a 256 KiB interval a checkpoint falls due
// after every fourth block.
const AcquisitionOptions kSmall = options_of(64 * K, 4 * K, 256 * K, 3);

// Dereferences twice, the load result and then the optional map, without checking either. It may
// be called just where a run has left a readable map.
AcquisitionMap saved_map(const EngineFiles& f) { return **load_acquisition_map(Env::real(), f.map_path); }

// Run with three retry passes and with none. The source is 15 full blocks of 64 KiB, 960 KiB in
// total, plus a last one of 40 KiB and 123 bytes, so the end of the image is not on a block
// boundary.
TEST(CopyEngine, ReadableSourceCompletesInOnePassAndEntersRetryOne) {
  for (std::uint8_t passes : {std::uint8_t{3}, std::uint8_t{0}}) {
    EngineFiles f(1000 * K + 123);  // a short last block
    RunRecord rec;
    auto r = run_engine(f, Env::real(), Env::real(), options_of(64 * K, 4 * K, 256 * K, passes), &rec);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->status, AcquisitionRunStatus::Completed);
    // With retries configured the run reports that it entered pass 1, although nothing was left to
    // retry. The map's count of completed retry passes stays 0 either way.
    EXPECT_EQ(r->pass, passes == 0 ? 0 : 1);
    EXPECT_EQ(r->recovered_bytes, f.content.size());
    EXPECT_EQ(f.image(), f.content);
    AcquisitionMap m = saved_map(f);
    EXPECT_EQ(m.completed_retry_passes, 0);
    EXPECT_EQ(m.generation, r->generation);
    EXPECT_EQ(m.extents, (std::vector<AcquisitionExtent>{{0, f.content.size(), R()}}));
    // 16 blocks: three checkpoints at the interval, then the final one.
    EXPECT_EQ(r->generation, 4u);
    ASSERT_FALSE(rec.snapshots.empty());
    // The first report comes before anything is copied, so the whole source is still pending in
    // it.
    EXPECT_EQ(rec.snapshots.front().pending_bytes, f.content.size());
  }
}

struct BadCase {
  const char* name;
  std::uint64_t bad_offset, bad_length;
  // How many failures are served before the region reads normally; 0 means that it fails for good.
  int heal_after;
  std::uint8_t passes;
  std::vector<AcquisitionExtent> expected;  // final map
  std::uint8_t completed_passes;            // a pass with nothing to do is not counted
};

// A failed block is retried in halves: 64 KiB in the copy pass, then 32, 16 and 8 KiB in passes 1
// to 3. In the permanent case the first 8 KiB piece holds the bad 4 KiB each time, so it ends with
// four attempts while the pieces beside it are recovered.
TEST(CopyEngine, BadRegionsAcrossPasses) {
  const BadCase cases[] = {
      // Permanent: narrowed to one pass-3 piece (8 KiB) with four attempts.
      {"permanent", 256 * K, 4 * K, 0, 3, {{0, 256 * K, R()}, {256 * K, 8 * K, U(4)}, {264 * K, 760 * K, R()}}, 3},
      // 4 KiB good in a block, then failure, no retries.
      {"good prefix", 68 * K, 1, 0, 0, {{0, 68 * K, R()}, {68 * K, 60 * K, U(1)}, {128 * K, 896 * K, R()}}, 0},
      // Heals after the copy pass's failure: all recovered in pass 1.
      {"healing", 512 * K, 64 * K, 1, 3, {{0, 1024 * K, R()}}, 1},
      // Pass 1 splits the block: a good half recovered, the bad half at 2 attempts.
      {"split in pass one", 544 * K, 4 * K, 0, 1, {{0, 544 * K, R()}, {544 * K, 32 * K, U(2)}, {576 * K, 448 * K, R()}}, 1},
  };
  for (const BadCase& c : cases) {
    EngineFiles f(1024 * K);
    FaultEnv faults(Env::real());
    {
      // The descriptor tells FaultEnv which file to fail and is closed at the end of this block.
      // The run opens the source itself, so the fault has to follow the file and not this handle.
      platform::Fd fd = open_file(Env::real(), f.source_path, false);
      faults.fail_reads(fd, c.bad_offset, c.bad_length, EIO, c.heal_after);
    }
    auto r = run_engine(f, faults, Env::real(), options_of(64 * K, 4 * K, 256 * K, c.passes));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    AcquisitionMap m = saved_map(f);
    EXPECT_EQ(m.extents, c.expected) << c.name;
    std::string image = f.image();
    // The expected image is the source with zeros in each unreadable extent. The whole extent is
    // zero, not just the bad bytes: in the permanent case 4 KiB fail but 8 KiB are blanked.
    std::string expected = f.content;
    std::uint64_t unreadable = 0;
    for (const AcquisitionExtent& e : c.expected) {
      if (e.state.kind == ExtentStateKind::Unreadable) {
        expected.replace(e.offset, e.length, std::string(e.length, '\0'));
        unreadable += e.length;
      }
    }
    // Compared as a boolean so that a failure does not print two strings of a mebibyte each.
    EXPECT_TRUE(image == expected) << c.name;
    EXPECT_EQ(r->unreadable_bytes, unreadable) << c.name;
    EXPECT_EQ(r->status, unreadable ? AcquisitionRunStatus::CompletedWithUnreadableRegions : AcquisitionRunStatus::Completed);
    EXPECT_EQ(m.completed_retry_passes, c.completed_passes) << c.name;
  }
}

TEST(CopyEngine, AttemptCountStaysAtItsMaximum) {
  EngineFiles f(128 * K);
  // The map is written by hand with the options the run will use, since a checkpoint with a
  // different block size is refused on resume.
  AcquisitionMap m = std::move(AcquisitionMap::create(f.identity(), f.destination(), options_of(64 * K, 64 * K, 256 * K, 1))).value();
  // 65535 is the largest 16-bit value. One more failed attempt would wrap a plain counter of that
  // width to 0 and make the region look untried.
  m.extents = {{0, 64 * K, R()}, {64 * K, 64 * K, U(65535)}};
  ASSERT_TRUE(persist_acquisition_map(Env::real(), f.map_path, m).ok());
  // Extends the image to its full length. An image whose length is neither empty nor that of the
  // map would be refused before the retry began.
  ASSERT_EQ(::truncate(f.image_path.c_str(), 128 * K), 0);
  FaultEnv faults(Env::real());
  faults.fail_reads(open_file(Env::real(), f.source_path, false), 64 * K, 64 * K, EIO, 0);
  auto r = run_engine(f, faults, Env::real(), options_of(64 * K, 64 * K, 256 * K, 1));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(saved_map(f).extents.back().state, U(65535));
}

TEST(CopyEngine, SourceEndingEarlyIsUnavailableAfterACheckpoint) {
  EngineFiles f(300 * K);
  // The last argument advertises 512 KiB for a file of 300 KiB. Four blocks read in full; the
  // fifth, at 256 KiB, gets 44 KiB and then end of file.
  auto r = run_engine(f, Env::real(), Env::real(), kSmall, nullptr, 0, 512 * K);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AcquisitionErrorKind::SourceUnavailable);
  EXPECT_EQ(r.error().text(), "the acquisition source became unavailable: source returned zero bytes before its advertised capacity");
  // The blocks before the short one, saved; the short one's bytes are not claimed.
  AcquisitionMap m = saved_map(f);
  EXPECT_EQ(m.count_bytes().recovered_bytes, 256 * K);
}

TEST(CopyEngine, StopAndResumeInTheCopyPass) {
  EngineFiles f(1024 * K);
  RunRecord first;
  auto stopped = run_engine(f, Env::real(), Env::real(), kSmall, &first, 6);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status, AcquisitionRunStatus::Stopped);
  EXPECT_EQ(stopped->pass, 0);
  // Five blocks read; the one in flight was completed before the checkpoint.
  EXPECT_EQ(stopped->recovered_bytes, 5 * 64 * K);
  // 320 KiB is not a multiple of the 256 KiB interval, so this count can be in the map just
  // because the stop saved a checkpoint of its own.
  EXPECT_EQ(saved_map(f).count_bytes().recovered_bytes, 5 * 64 * K);
  FaultEnv counting(Env::real());
  auto done = run_engine(f, counting, Env::real(), kSmall);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->status, AcquisitionRunStatus::Completed);
  // 16 blocks in total less the 5 already recovered. A resume that started over would read 16.
  EXPECT_EQ(counting.calls(platform::FaultOp::Read), 11);  // only the pending blocks
  EXPECT_EQ(f.image(), f.content);
}

TEST(CopyEngine, StopInRetryPassTwoResumesThatPass) {
  EngineFiles f(512 * K);
  FaultEnv faults(Env::real());
  faults.fail_reads(open_file(Env::real(), f.source_path, false), 128 * K, 64 * K, EIO, 0);
  RunRecord rec;
  // 8 copy-pass checks, 2 in pass 1 (32 KiB pieces), then stop at the 2nd of pass 2.
  auto r = run_engine(f, faults, Env::real(), kSmall, &rec, 12);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, AcquisitionRunStatus::Stopped);
  EXPECT_EQ(r->pass, 2);
  // Pass 2 was cut short after one of its four 16 KiB pieces and does not count as completed,
  // which is why the next run takes it up again.
  EXPECT_EQ(saved_map(f).completed_retry_passes, 1);
  RunRecord again;
  auto done = run_engine(f, faults, Env::real(), kSmall, &again);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->pass, 3);
  EXPECT_EQ(saved_map(f).completed_retry_passes, 3);
  // The resumed run starts at pass 1 done, reports pass 2 pieces of 16 KiB.
  EXPECT_EQ(again.snapshots.front().pass, 1);
  EXPECT_EQ(again.snapshots[1].pass, 2);
}

TEST(CopyEngine, ResumeRefusals) {
  EngineFiles f(256 * K);
  // Stopping at the second check leaves one block recovered and a checkpoint to resume from.
  ASSERT_TRUE(run_engine(f, Env::real(), Env::real(), kSmall, nullptr, 2).ok());
  auto other_block = run_engine(f, Env::real(), Env::real(), options_of(32 * K, 4 * K, 256 * K, 3));
  EXPECT_EQ(other_block.error().text(), "acquisition map is invalid: acquisition options differ from the existing checkpoint");
  // The interval, unlike the block size, may change between runs. The early stop keeps the
  // acquisition unfinished for the refusals that follow.
  auto other_interval = run_engine(f, Env::real(), Env::real(), options_of(64 * K, 4 * K, 4 * K, 3), nullptr, 2);
  EXPECT_TRUE(other_interval.ok());
  auto other_size = run_engine(f, Env::real(), Env::real(), kSmall, nullptr, 0, 512 * K);
  EXPECT_EQ(other_size.error().kind, AcquisitionErrorKind::SourceMismatch);

  // 100 bytes is neither the full length nor empty. An empty image can be extended on resume, as a
  // later test shows; a partly cut one has lost copied data and must be refused.
  ASSERT_EQ(::truncate(f.image_path.c_str(), 100), 0);
  auto cut = run_engine(f, Env::real(), Env::real(), kSmall);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "the acquisition image length changed (expected 262144 bytes, found 100)");
}

TEST(CopyEngine, DestinationMismatch) {
  EngineFiles f(64 * K);
  ASSERT_TRUE(run_engine(f, Env::real(), Env::real(), kSmall, nullptr, 1).ok());
  AcquisitionSource source = f.source(Env::real());
  platform::Fd fd = open_file(Env::real(), f.image_path, true);
  FileImageSink image(Env::real(), fd);
  MapFileStore store(Env::real(), f.map_path);
  // Calls the engine directly because the destination has to differ from the one in the map: the
  // length is the same, 64 KiB, and the artifact id is not.
  auto r = run_acquisition(Env::real(), source, image, AcquisitionDestinationIdentity{"windows:1:2", 64 * K}, store,
                           kSmall, [] { return false; }, [](const AcquisitionSnapshot&) {});
  EXPECT_EQ(r.error().text(), "the image destination no longer matches the acquisition checkpoint");
}

TEST(CopyEngine, NonEmptyImageWithoutMapIsLeftAlone) {
  EngineFiles f(64 * K);
  // Puts eight bytes at the image's name with no map beside it. The run must leave those bytes
  // alone and must not create a map either, or the next run would take the file for its own.
  f.dir.write(".Holvenmarsh Acquisition 1.img", "precious");
  auto r = run_engine(f, Env::real(), Env::real(), kSmall);
  EXPECT_EQ(r.error().text(), "refusing to overwrite a non-empty image that has no acquisition checkpoint");
  EXPECT_EQ(f.image(), "precious");
  EXPECT_FALSE(Env::real().stat_no_follow(f.map_path).ok());
}

TEST(CopyEngine, IntervalBelowBlockCheckpointsEveryBlock) {
  EngineFiles f(512 * K);
  auto r = run_engine(f, Env::real(), Env::real(), options_of(64 * K, 4 * K, 1, 3));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->generation, 8u + 1u);  // one per block, then the final one
}

// An image whose first flush after `written` blocks were written lasts until
// two more are, or 30 s when nothing more is written.
class SlowFlushSink final : public ImageSink {
 public:
  SlowFlushSink(Env& env, const platform::Fd& fd, int written) : file_(env, fd), written_(written) {}
  Result<std::uint64_t, platform::IoError> length() override { return file_.length(); }
  Result<void, platform::IoError> set_length(std::uint64_t n) override { return file_.set_length(n); }
  // Counts the write after it was made, under the mutex, and wakes a flush that may be waiting in
  // sync for it.
  Result<void, platform::IoError> write_at(std::uint64_t offset, const void* data, std::size_t n) override {
    auto r = file_.write_at(offset, data, n);
    std::lock_guard lock(mutex_);
    ++writes_;
    changed_.notify_all();
    return r;
  }
  Result<void, platform::IoError> sync() override {
    {
      std::unique_lock lock(mutex_);
      // Flushes before the given number of blocks pass straight through, such as those made while
      // the image is set up. held_ makes sure that just one flush is delayed.
      if (writes_ >= written_ && !held_) {
        held_ = true;
        // wait_for gives up the mutex while it waits, so writes can get through. An engine that
        // copied nothing during the flush would run into the 30 s limit and leave the result
        // false, so the test fails instead of hanging.
        copied_beside_ = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_ >= written_ + 2; });
      }
    }
    // The real flush runs after the mutex has been released, so writes are not held up by it.
    return file_.sync();
  }
  // Tells the engine that sync may run at the same time as write_at.
  bool syncs_beside_writes() const override { return true; }
  bool copied_beside() {
    std::lock_guard lock(mutex_);
    return copied_beside_;
  }

 private:
  FileImageSink file_;
  const int written_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int writes_ = 0;
  bool held_ = false;
  bool copied_beside_ = false;
};

// Keeps a copy of each map in the order saved, then hands it to the real store. The file on disk
// shows the last map alone, while the test needs the ones in between. The inner store is held by
// reference and must outlive this one.
class RecordingStore final : public CheckpointStore {
 public:
  explicit RecordingStore(CheckpointStore& inner) : inner_(inner) {}
  LoadResult load() override { return inner_.load(); }
  MapResult save(const AcquisitionMap& map) override {
    saved.push_back(map);
    return inner_.save(map);
  }
  std::vector<AcquisitionMap> saved;

 private:
  CheckpointStore& inner_;
};

// The copy goes on while a checkpoint's flush runs, and the map saved for
// that checkpoint claims only the blocks recorded when the flush was asked
// for, not those written beside it.
TEST(CopyEngine, BlocksAreCopiedWhileACheckpointIsFlushed) {
  EngineFiles f(1024 * K);
  AcquisitionSource source = f.source(Env::real());
  platform::Fd image_fd = open_file(Env::real(), f.image_path, true);
  // Four blocks are the first 256 KiB interval. The flush for it is held until six blocks, 384
  // KiB, have been written.
  SlowFlushSink image(Env::real(), image_fd, 4);  // the first checkpoint's flush
  MapFileStore file_store(Env::real(), f.map_path);
  RecordingStore store(file_store);
  auto r = run_acquisition(Env::real(), source, image, f.destination(), store, kSmall, [] { return false; },
                           [](const AcquisitionSnapshot&) {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, AcquisitionRunStatus::Completed);
  EXPECT_EQ(f.image(), f.content);
  EXPECT_TRUE(image.copied_beside());
  // Generation 0, the four checkpoints of the copy pass, the final one.
  ASSERT_EQ(store.saved.size(), 6u);
  for (std::size_t i = 0; i < store.saved.size(); ++i) EXPECT_EQ(store.saved[i].generation, i);
  // The first checkpoint claims 256 KiB although 384 KiB were written when its flush ended. The
  // two blocks beside it were not covered by the request, and claiming them could promise data
  // that a power loss takes away.
  EXPECT_EQ(store.saved[1].extents, (std::vector<AcquisitionExtent>{{0, 256 * K, R()}, {256 * K, 768 * K, P()}}));
  EXPECT_EQ(store.saved[2].extents, (std::vector<AcquisitionExtent>{{0, 512 * K, R()}, {512 * K, 512 * K, P()}}));
}

// A map saved before the image was extended (the crash window of a new
// image) resumes by extending the image.
TEST(CopyEngine, FirstMapWithEmptyImageResumes) {
  EngineFiles f(256 * K);
  platform::FaultEnv image_faults(Env::real());
  image_faults.fail_nth(platform::FaultOp::Flush, 3, EIO);  // map file flush, its dir, then the image sync
  auto crashed = run_engine(f, Env::real(), image_faults, kSmall);
  ASSERT_FALSE(crashed.ok());
  // Sets the image back to empty, the state in which generation 0 is on disk and the image has not
  // been extended yet.
  ASSERT_EQ(::truncate(f.image_path.c_str(), 0), 0);
  EXPECT_EQ(saved_map(f).generation, 0u);
  auto r = run_engine(f, Env::real(), Env::real(), kSmall);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(f.image(), f.content);
}

// A device that vanished answers EIO for ever; the run must not zero-fill
// the rest and call it done.
TEST(CopyEngine, DetachedSourceIsUnavailableNotUnreadable) {
  EngineFiles f(1024 * K);
  FaultEnv faults(Env::real());
  RunRecord rec;
  AcquisitionSource source = f.source(faults);
  platform::Fd image_fd = open_file(Env::real(), f.image_path, true);
  FileImageSink image(Env::real(), image_fd);
  MapFileStore store(Env::real(), f.map_path);
  int checks = 0;
  auto r = run_acquisition(
      faults, source, image, f.destination(), store, kSmall,
      [&] {
        // The sixth check comes after five copied blocks, so the device vanishes between two
        // blocks and the saved map must hold exactly 5 × 64 KiB as recovered.
        if (++checks == 6) faults.detach(source.handle);
        return false;
      },
      [](const AcquisitionSnapshot&) {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AcquisitionErrorKind::SourceUnavailable);
  AcquisitionMap m = saved_map(f);
  // The error alone looks like a bad sector. Were it taken for one, the remaining 11 blocks would
  // be recorded as unreadable and a later resume would not treat them as pending.
  EXPECT_EQ(m.count_bytes().unreadable_bytes, 0u);
  EXPECT_EQ(m.count_bytes().recovered_bytes, 5 * 64 * K);
}

TEST(CopyEngine, ReadErrorTable) {
  struct Case {
    int code;
    AcquisitionErrorKind kind;  // Map stands for "the run goes on"
  };
  const Case cases[] = {
      {ENOENT, AcquisitionErrorKind::SourceUnavailable}, {ENODEV, AcquisitionErrorKind::SourceUnavailable},
      {ENXIO, AcquisitionErrorKind::SourceUnavailable},  {ENOMEDIUM, AcquisitionErrorKind::SourceUnavailable},
      {ENOTCONN, AcquisitionErrorKind::SourceUnavailable}, {ESHUTDOWN, AcquisitionErrorKind::SourceUnavailable},
      {EACCES, AcquisitionErrorKind::SourceRead},        {EPERM, AcquisitionErrorKind::SourceRead},
      {EINVAL, AcquisitionErrorKind::SourceRead},        {EOPNOTSUPP, AcquisitionErrorKind::SourceRead},
      {ENOSYS, AcquisitionErrorKind::SourceRead},        {EIO, AcquisitionErrorKind::Map},
      {ENODATA, AcquisitionErrorKind::Map},              {ETIMEDOUT, AcquisitionErrorKind::Map},
      {EINTR, AcquisitionErrorKind::Map},
  };
  for (const Case& c : cases) {
    EngineFiles f(128 * K);
    FaultEnv faults(Env::real());
    // The fault sits at the start of the second block, so no good prefix is saved and all 64 KiB
    // of it become unreadable. EINTR heals after one failure, which shows that the interrupted
    // read is repeated and nothing is lost.
    faults.fail_reads(open_file(Env::real(), f.source_path, false), 64 * K, 4 * K, c.code, c.code == EINTR ? 1 : 0);
    auto r = run_engine(f, faults, Env::real(), options_of(64 * K, 4 * K, 256 * K, 0));
    if (c.kind == AcquisitionErrorKind::Map) {
      ASSERT_TRUE(r.ok()) << c.code << ": " << r.error().text();
      EXPECT_EQ(r->unreadable_bytes, c.code == EINTR ? 0 : 64 * K) << c.code;
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().kind, c.kind) << c.code;
      // One block is below the 256 KiB interval, so this count shows that the failing run saved a
      // checkpoint before it returned the error.
      EXPECT_EQ(saved_map(f).count_bytes().recovered_bytes, 64 * K) << c.code;  // checkpoint first
    }
  }
}

TEST(CopyEngine, ImageWriteFailures) {
  EngineFiles f(256 * K);
  FaultEnv image_faults(Env::real());
  image_faults.fail_nth(platform::FaultOp::Write, 3, ENOSPC);  // map file, then image blocks
  auto r = run_engine(f, Env::real(), image_faults, kSmall);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AcquisitionErrorKind::ImageWrite);
  // Just the fixed beginning is compared; what follows it comes from the underlying error.
  EXPECT_NE(r.error().text().find("could not write the acquisition image: "), std::string::npos);
}

// Feeds the gate a fixed clock. At 999 the interval of 1000 is not yet full, at 1000 it is. The
// reports at 1001 and 1003 are let through early for their own reasons, and 2003 is admitted again
// a full interval after the last of them.
TEST(ReportGateRule, AdmitsFirstPassChangesFirstDrainedAndThenByInterval) {
  ReportGate gate(1000);
  struct Step {
    std::uint64_t now;
    std::uint64_t pending;
    std::uint8_t pass;
    bool admitted;
  };
  const Step steps[] = {
      {0, 100, 0, true},     // first
      {10, 90, 0, false},    {999, 80, 0, false},
      {1000, 70, 0, true},   // interval
      {1001, 0, 0, true},    // first with nothing pending
      {1002, 0, 0, false},   // retry pieces: nothing pending, no storm
      {1003, 0, 1, true},    // pass change
      {1500, 0, 1, false},   {2003, 0, 1, true},
  };
  for (const Step& s : steps) {
    // The counts always add up to 100: whatever is not pending is recovered and nothing is
    // unreadable.
    AcquisitionSnapshot snap{100, 100 - s.pending, 0, s.pending, s.pass};
    EXPECT_EQ(gate.admit(snap, s.now), s.admitted) << s.now;
  }
}

}  // namespace
}  // namespace holven::acquisition
