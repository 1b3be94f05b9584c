/*
 * Runs the packaged PhotoRec engine on images built for each test and compares what it hands out,
 * by content digest, with the source files the image builder leaves in the same temporary
 * directory. Most tests go through run_engine, which launches the engine, polls and drains it, and
 * finishes it into an EngineRun. The stop test drives the process itself so that it can cancel at
 * chosen moments. Each run within a test needs its own output directory, because results are found
 * by the directories below it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "src/engines/photorec/photorec_process.h"
#include "tests/photorec/photorec_test_support.h"
#include "tests/support/root_guard.h"

namespace holven::engines {
namespace {

using platform::Env;
using testing::read_file;
using testing::TempDir;

// What one run left behind: the files in the order they were handed out, the final outcome, and
// the file count from the last successful progress reading. If the launch fails, the outcome keeps
// its default value and the list stays empty.
struct EngineRun {
  std::vector<CarvedFile> files;
  PhotoRecRunOutcome outcome;
  std::uint64_t last_progress_files = 0;
};

// The worker's loop: progress and drains of 500 until the engine ends (at
// most a minute), then the finish.
EngineRun run_engine(const PhotoRecJobRequest& request) {
  EngineRun run;
  auto launched = launch_photorec(Env::real(), photorec_test::packaged_photorec(), request);
  EXPECT_TRUE(launched.ok()) << launched.error().text();
  // The failure is already recorded by the EXPECT above. Returning here keeps value() from being
  // taken from a failed result; the caller's own checks then run on an empty EngineRun.
  if (!launched.ok()) return run;
  PhotoRecProcess process = std::move(launched).value();
  photorec_test::CollectingSink sink{&run.files};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // Progress is read before the drain and its phase is looked at only after it. The turn that
    // first sees the engine ended therefore still drains what was there, and does not leave the
    // loop with a stale count.
    auto progress = process.read_progress();
    EXPECT_TRUE(progress.ok()) << progress.error().text();
    if (!progress.ok()) break;
    run.last_progress_files = progress->recovered_files;
    for (;;) {
      // An answer of true ends the batches for this turn, while false means the limit of 500 was
      // reached and more may be waiting. An error also breaks out, since asking again could loop
      // without end.
      auto drained = drain_recovered_files(process, 500, sink);
      EXPECT_TRUE(drained.ok());
      if (!drained.ok() || *drained) break;
    }
    // Any phase other than these two counts as ended, so a new phase in which the engine still
    // works has to be added here, or the loop would stop early.
    if (progress->phase != PhotoRecPhase::Starting && progress->phase != PhotoRecPhase::Recovering) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the engine did not end within a minute";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The process is moved into the finish and must not be used afterwards. The same sink goes
  // along, so files that became ready only with the engine's end are appended to run.files behind
  // the drained ones.
  auto outcome = finish_photorec_scan(std::move(process), sink);
  EXPECT_TRUE(outcome.ok());
  if (outcome.ok()) run.outcome = std::move(outcome).value();
  return run;
}

// Recovered files by marker letter, each with the SHA-256 of its content.
std::multimap<char, std::string> digests(const std::vector<CarvedFile>& files) {
  // Entries under one letter keep the order in which they were inserted, and comparing two
  // multimaps respects that order. Two runs are therefore equal only if files with the same letter
  // also came out in the same sequence. The lookup of the first letter needs a name that is not
  // empty.
  std::multimap<char, std::string> out;
  for (const CarvedFile& f : files) out.emplace(f.file_name[0], platform::sha256_hex(read_file(f.path)));
  return out;
}

std::string digest_of(const std::string& path) { return platform::sha256_hex(read_file(path)); }

TEST(PhotoRecEngine, AFatImageGivesBackBothFilesAndItsFreeSpaceOnlyTheDeletedOne) {
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "fat8");
  EngineRun whole = run_engine(photorec_test::image_request(image, dir.file("whole")));
  EXPECT_EQ(whole.outcome.status, PhotoRecRunStatus::Completed);
  auto found = digests(whole.files);
  EXPECT_EQ(found.count('f'), 2u);
  EXPECT_EQ(found.count('b'), 1u);
  // Both images are stored under the fixed key 'f', so this comparison is about content and order
  // alone: keep.png has to be handed out before lost.png. The letters were already counted through
  // digests.
  std::multimap<char, std::string> pngs;
  for (const CarvedFile& f : whole.files) {
    // The report is the engine's own record, not a recovered file. It must stay out of the list
    // although it exists on disk, which the access check below confirms.
    EXPECT_NE(f.file_name, "report.xml");
    if (f.extension == "png") pngs.emplace('f', digest_of(f.path));
  }
  EXPECT_EQ(pngs, (std::multimap<char, std::string>{{'f', digest_of(dir.file("keep.png"))},
                                                    {'f', digest_of(dir.file("lost.png"))}}));
  EXPECT_EQ(whole.outcome.recovered_files, whole.files.size());
  EXPECT_EQ(whole.last_progress_files, whole.files.size());
  EXPECT_TRUE(::access(dir.file("whole/recovered.1/report.xml").c_str(), F_OK) == 0);

  PhotoRecJobRequest free_only = photorec_test::image_request(image, dir.file("free"));
  free_only.free_space_only = true;
  EngineRun free = run_engine(free_only);
  // An ASSERT, because the next line reads files[0]. The deleted file alone is expected here:
  // keep.png still occupies its space in the file system.
  ASSERT_EQ(free.files.size(), 1u);
  EXPECT_EQ(digest_of(free.files[0].path), digest_of(dir.file("lost.png")));

  // With no partition at all, a table-less image is still carved in its
  // file system's free space only.
  free_only.output_directory = dir.file("free-none");
  free_only.partition = PhotoRecPartition::none();
  EngineRun free_none = run_engine(free_only);
  EXPECT_EQ(digests(free_none.files), digests(free.files));
}

TEST(PhotoRecEngine, ResultDirectoriesSwitchEvery500Files) {
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "fat16many");
  EngineRun run = run_engine(photorec_test::image_request(image, dir.file("out")));
  std::map<std::string, int> complete_per_directory;
  std::vector<std::string> order;
  for (const CarvedFile& f : run.files) {
    // An id looks like "photorec:recovered.1/f1.jpg". The prefix takes 9 characters and the slash
    // stands at index 20, so 11 characters, "recovered.1", are cut out.
    std::string directory = f.id.substr(9, f.id.find('/') - 9);
    // Only complete files are counted, so a damaged one would not disturb the 500, 500 and 200
    // expected below.
    if (f.marker == CarvedFileMarker::Complete) ++complete_per_directory[directory];
    order.push_back(directory + "/" + f.file_name);
  }
  EXPECT_EQ(complete_per_directory,
            (std::map<std::string, int>{{"recovered.1", 500}, {"recovered.2", 500}, {"recovered.3", 200}}));
  // Plain string order matches directory order only while the numbers have one digit, as with the
  // three directories here. With ten of them "recovered.10" would sort before "recovered.2" and
  // this check would fail on a correct run.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(order, sorted);
  EXPECT_EQ(run.outcome.recovered_files, run.files.size());
  EXPECT_EQ(run.last_progress_files, run.files.size());
  std::uint64_t bytes = 0;
  for (const CarvedFile& f : run.files) bytes += f.size;
  EXPECT_EQ(run.outcome.recovered_bytes, bytes);
}

TEST(PhotoRecEngine, AnExifThumbnailComesOutAsAnEmbeddedPreview) {
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "jpeg4");
  EngineRun run = run_engine(photorec_test::image_request(image, dir.file("out")));
  // The key is the first letter of the name: f for the photo itself and t for the thumbnail carved
  // out of it. Each must match its source byte for byte, so a thumbnail cut from the wrong offset
  // would show.
  std::multimap<char, std::string> jpegs;
  for (const CarvedFile& f : run.files) {
    if (f.extension == "jpg") jpegs.emplace(f.file_name[0], digest_of(f.path));
  }
  EXPECT_EQ(jpegs, (std::multimap<char, std::string>{{'f', digest_of(dir.file("photo.jpg"))},
                                                     {'t', digest_of(dir.file("thumb.jpg"))}}));
}

TEST(PhotoRecEngine, APartitionedImageIsCarvedWholeOnlyWithoutAPartition) {
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "part64");
  std::string deep = digest_of(dir.file("deep.png"));
  // The file is looked for by digest, since its carved name is not known beforehand. The extension
  // test comes first and spares reading and hashing other files.
  auto has_deep = [&](const EngineRun& run) {
    for (const CarvedFile& f : run.files) {
      if (f.extension == "png" && digest_of(f.path) == deep) return true;
    }
    return false;
  };
  PhotoRecJobRequest request = photorec_test::image_request(image, dir.file("none"));
  request.partition = PhotoRecPartition::none();
  EXPECT_TRUE(has_deep(run_engine(request)));
  // The same request is used again with only the partition and the output directory changed, so
  // the differing answers come from the partition choice.
  request.partition = PhotoRecPartition::unspecified();
  request.output_directory = dir.file("unspecified");
  EXPECT_FALSE(has_deep(run_engine(request)));
}

TEST(PhotoRecEngine, AnUnknownFamilyFailsTheRun) {
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "fat8");
  PhotoRecJobRequest request = photorec_test::image_request(image, dir.file("out"));
  request.families = std::vector<std::string>{"png", "nosuchfamily"};
  EngineRun run = run_engine(request);
  EXPECT_EQ(run.outcome.status, PhotoRecRunStatus::Failed);
  // The engine exits with 0 even though it refused its command line, so the exit code alone cannot
  // tell a failed run. The status has to come from elsewhere, and the diagnostics must carry the
  // syntax error for the user to see.
  EXPECT_EQ(run.outcome.exit_code, 0);
  EXPECT_TRUE(run.files.empty());
  bool syntax_line = false;
  for (const std::string& line : run.outcome.diagnostics) {
    syntax_line = syntax_line || line.starts_with("PhotoRec: Syntax error in command line: nosuchfamily,enable");
  }
  EXPECT_TRUE(syntax_line) << ::testing::PrintToString(run.outcome.diagnostics);
}

// The engine stopped at a table of points on an image of thousands of
// files: no file handed out complete differs from what a finished run gives
// under its name, and a whole file goes out damaged only when the stop
// fell between its close and its record (at most one per stop).
TEST(PhotoRecEngine, AStoppedRunHandsOutNoCutFileAsComplete) {
  TempDir dir;
  ::setenv("HOLVEN_FILLER_MIB", "160", 1);
  ::setenv("HOLVEN_FILLER_PNGS", "4000", 1);
  // The builder takes its size and file count from the two environment variables. They are
  // process-wide, so they are removed right after this call and do not reach images built by later
  // tests.
  std::string image = photorec_test::build_image(dir, "filler");
  ::unsetenv("HOLVEN_FILLER_MIB");
  ::unsetenv("HOLVEN_FILLER_PNGS");
  PhotoRecJobRequest request = photorec_test::image_request(image, dir.file("finished"));
  request.partition = PhotoRecPartition::none();
  request.disabled_families = {"ext", "fat"};
  EngineRun finished = run_engine(request);
  ASSERT_EQ(finished.outcome.status, PhotoRecRunStatus::Completed);
  ASSERT_GE(finished.files.size(), 4000u);
  std::map<std::string, std::string> whole;  // by name below its result directory
  for (const CarvedFile& f : finished.files) {
    // The directory is dropped from the key: "photorec:recovered.2/f1.png" is stored as "f1.png".
    // Stopped runs look their files up by the same cut.
    if (f.marker == CarvedFileMarker::Complete) whole[f.id.substr(f.id.find('/') + 1)] = digest_of(f.path);
  }

  int cut_seen = 0;
  // The stops run from 5 ms, when the engine may have barely begun, up to 850 ms. Where a stop
  // falls depends on the machine, which is why cut_seen is printed at the end and not asserted.
  for (int stop_ms : {5, 40, 120, 250, 400, 600, 850}) {
    SCOPED_TRACE("stopped after " + std::to_string(stop_ms) + " ms");
    request.output_directory = dir.file("stopped" + std::to_string(stop_ms));
    auto launched = launch_photorec(Env::real(), photorec_test::packaged_photorec(), request);
    ASSERT_TRUE(launched.ok()) << launched.error().text();
    PhotoRecProcess process = std::move(launched).value();
    std::vector<CarvedFile> files;
    photorec_test::CollectingSink sink{&files};
    auto started = std::chrono::steady_clock::now();
    // One batch of at most 500 per turn is enough here, because whatever is still undelivered at
    // the stop goes through the same sink in the cancel below.
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(stop_ms)) {
      ASSERT_TRUE(process.read_progress().ok());
      auto drained = drain_recovered_files(process, 500, sink);
      ASSERT_TRUE(drained.ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto outcome = cancel_photorec_scan(std::move(process), sink);
    ASSERT_TRUE(outcome.ok());
    int whole_marked_damaged = 0;
    for (const CarvedFile& f : files) {
      std::string name = f.id.substr(f.id.find('/') + 1);
      auto found = whole.find(name);
      std::string digest = digest_of(f.path);
      if (f.marker == CarvedFileMarker::Complete) {
        // The lookup must succeed before found->second is read, so this is an ASSERT. It also
        // catches a complete file that the finished run does not know.
        ASSERT_NE(found, whole.end()) << f.id << " is not whole in the finished run";
        EXPECT_EQ(digest, found->second) << f.id << " handed out complete but cut";
      } else if (f.marker == CarvedFileMarker::Damaged && f.file_name[0] == 'f') {
        // These files bear the letter of a complete file but were handed out as damaged. Equal
        // content means the file was whole and only its record was missing; otherwise it really
        // was cut. Files named with b are left aside.
        if (found != whole.end() && digest == found->second) {
          ++whole_marked_damaged;
        } else {
          ++cut_seen;
        }
      }
    }
    EXPECT_LE(whole_marked_damaged, 1);
  }
  // The table is long enough to stop the engine mid-file at least once.
  std::printf("cut files handed out damaged: %d\n", cut_seen);
}

// A read-only loop device over an image, detached at the end.
class ReadOnlyLoop {
 public:
  // losetup takes the first free device, attaches the image read-only and prints the device path,
  // for example "/dev/loop0" with a line feed. On any failure device_ stays empty, which the test
  // checks before going on.
  explicit ReadOnlyLoop(const std::string& image) {
    std::string command = "losetup -r -f --show '" + image + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    std::array<char, 128> line{};
    if (std::fgets(line.data(), line.size(), pipe) != nullptr) device_ = line.data();
    ::pclose(pipe);
    while (!device_.empty() && (device_.back() == '\n' || device_.back() == ' ')) device_.pop_back();
  }
  ~ReadOnlyLoop() {
    // An empty name means nothing was attached, so there is nothing to detach.
    if (!device_.empty()) std::system(("losetup -d " + device_).c_str());
  }
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

TEST(RootPhotoRecEngine, AReadOnlyLoopDeviceIsCarvedAsADevice) {
  HOLVEN_REQUIRE_ROOT();
  TempDir dir;
  std::string image = photorec_test::build_image(dir, "fat8");
  // Declared after dir, so it is destroyed first: the loop device lets go of the image before the
  // temporary directory goes away.
  ReadOnlyLoop loop(image);
  ASSERT_FALSE(loop.device().empty()) << "losetup gave no device";
  PhotoRecJobRequest request = photorec_test::image_request(loop.device(), dir.file("out"));
  request.raw_device = true;
  request.partition = PhotoRecPartition::none();
  EngineRun run = run_engine(request);
  EXPECT_EQ(run.outcome.status, PhotoRecRunStatus::Completed);
  std::multimap<char, std::string> pngs;
  for (const CarvedFile& f : run.files) {
    if (f.extension == "png") pngs.emplace('f', digest_of(f.path));
  }
  EXPECT_EQ(pngs, (std::multimap<char, std::string>{{'f', digest_of(dir.file("keep.png"))},
                                                    {'f', digest_of(dir.file("lost.png"))}}));
}

}  // namespace
}  // namespace holven::engines
