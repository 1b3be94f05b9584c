// Plain map files and the two-slot checkpoint journal on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "src/acquisition/copy_engine.h"
#include "src/acquisition/map_files.h"
#include "tests/imaging/imaging_fixtures.h"
#include "tests/support/temp_dir.h"

namespace holven::acquisition {
namespace {

using namespace testing;
using holven::testing::read_file;
using holven::testing::TempDir;
using platform::Env;

// Saves maps to real files in a temporary directory, damages or replaces those files, and checks
// what loading returns, mostly by the exact error text. load_acquisition_map reads both forms, a
// plain JSON file and the two-slot journal, so tests use it on either. Maps from sample_map differ
// only in generation, which tells a test which save it got back. Journal tests keep the checkpoint
// open and change bytes through a second handle from open_rw. The generation picks the slot: even
// ones go to the first, odd ones to the second.
std::string error_text(const LoadResult& r) { return r.ok() ? "ok" : r.error().text(); }

// The three extents hold one of each state and together cover the capacity of 12,288 bytes
// exactly, as validation demands.
AcquisitionMap sample_map(std::uint64_t generation) {
  AcquisitionMap m = new_map(3 * 4096, options_of(4096, 512, 4096, 3));
  m.generation = generation;
  m.extents = {{0, 4096, R()}, {4096, 4096, U(1)}, {8192, 4096, P()}};
  return m;
}

// Pass create for a file that does not exist yet, and false to reopen one for damage in place. A
// failed open is not handled here.
platform::Fd open_rw(const std::string& path, bool create) {
  platform::OpenOptions o;
  o.access = platform::Access::ReadWrite;
  o.create_new = create;
  return std::move(Env::real().open(path, o)).value();
}

// The path must be unused, since create_new refuses a file that already holds bytes.
AcquisitionCheckpoint new_journal(const std::string& path) {
  auto j = AcquisitionCheckpoint::create_new(Env::real(), open_rw(path, true));
  EXPECT_TRUE(j.ok());
  return std::move(j).value();
}

TEST(MapFile, SaveAndLoad) {
  TempDir dir;
  const std::string path = dir.file("img.map.json");
  // A missing file, or even a missing folder, is not an error: the load succeeds and holds no map.
  EXPECT_FALSE(load_acquisition_map(Env::real(), path)->has_value());
  EXPECT_FALSE(load_acquisition_map(Env::real(), dir.file("none/img.map.json"))->has_value());
  ASSERT_TRUE(persist_acquisition_map(Env::real(), path, sample_map(1)).ok());
  // The second save replaces the first under the same name, so generation 2 must come back.
  ASSERT_TRUE(persist_acquisition_map(Env::real(), path, sample_map(2)).ok());
  auto loaded = load_acquisition_map(Env::real(), path);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, sample_map(2));
  EXPECT_EQ(read_file(path), sample_map(2).encode());
  // No pending sibling stays behind.
  auto entries = Env::real().list_directory(dir.path());
  ASSERT_EQ(entries->size(), 1u);
}

TEST(MapFile, RefusedFilesAndPaths) {
  TempDir dir;
  const std::string valid = sample_map(0).encode();
  ASSERT_TRUE(persist_acquisition_map(Env::real(), dir.file("good.json"), sample_map(0)).ok());
  // The link points to a map that loads, so its refusal below can only come from its being a link.
  ASSERT_EQ(::symlink(dir.file("good.json").c_str(), dir.file("link.json").c_str()), 0);
  dir.mkdir("folder");
  const std::string kInvalid = "acquisition map is invalid: ";
  struct Case {
    std::string path;
    std::string expected;
  };
  // The size limit is inclusive: one byte over is refused, while a map padded to the limit with
  // leading spaces, which JSON allows, loads. The version digit sits at index 17, after the 17
  // characters of the opening brace, the quoted key and the colon.
  const Case cases[] = {
      {dir.write("empty", ""), kInvalid + "acquisition map is empty or exceeds the size limit"},
      {dir.write("big", std::string(kMapPayloadLimit + 1, ' ')), kInvalid + "acquisition map is empty or exceeds the size limit"},
      {dir.write("exact", std::string(kMapPayloadLimit - valid.size(), ' ') + valid), "ok"},
      {dir.file("link.json"), kInvalid + "acquisition map is not a regular non-link file"},
      {dir.file("folder"), kInvalid + "acquisition map is not a regular non-link file"},
      {dir.write("garbage", "{\"formatVersion\":1"), "acquisition map is not valid JSON: EOF while parsing an object at line 1 column 18"},
      {dir.write("v2", valid.substr(0, 17) + "2" + valid.substr(18)), "acquisition map version 2 is unsupported"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(load_acquisition_map(Env::real(), c.path)), c.expected) << c.path;

  struct SaveCase {
    std::string path;
    std::string expected;
  };
  const SaveCase saves[] = {
      {dir.file("missing/x.json"), kInvalid + "acquisition map parent is not an existing directory"},
      {dir.write("plain", "x") + "/x.json", kInvalid + "acquisition map parent is not an existing directory"},
      {"/", kInvalid + "acquisition map has no parent directory"},
      {dir.file("folder/.."), kInvalid + "acquisition map filename is invalid"},
  };
  for (const SaveCase& c : saves) {
    auto r = persist_acquisition_map(Env::real(), c.path, sample_map(0));
    EXPECT_EQ(r.ok() ? "ok" : r.error().text(), c.expected) << c.path;
  }
  // The refused save must not have created the missing folder.
  EXPECT_FALSE(Env::real().stat_no_follow(dir.file("missing")).ok());
  AcquisitionMap bad = sample_map(0);
  // Without its last extent the map leaves bytes 8192 to 12,288 uncovered.
  bad.extents.pop_back();
  EXPECT_EQ(persist_acquisition_map(Env::real(), dir.file("bad.json"), bad).error().message,
            "acquisition extents do not cover the complete source");
}

TEST(MapFile, FailedSaveKeepsThePreviousMapAndRemovesItsPendingFile) {
  TempDir dir;
  const std::string path = dir.file("img.map.json");
  ASSERT_TRUE(persist_acquisition_map(Env::real(), path, sample_map(1)).ok());
  // Fails the save at three successive stages: writing the pending file, flushing it and renaming
  // it over the map. In each case generation 1 must still load and be the only entry in the
  // folder.
  for (platform::FaultOp op : {platform::FaultOp::Write, platform::FaultOp::Flush, platform::FaultOp::Rename}) {
    platform::FaultEnv faults(Env::real());
    faults.fail_nth(op, 1, EIO);
    auto r = persist_acquisition_map(faults, path, sample_map(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, AcquisitionMapErrorKind::Io);
    // Reads through the real environment, so the planned fault cannot touch the check itself.
    EXPECT_EQ(**load_acquisition_map(Env::real(), path), sample_map(1));
    EXPECT_EQ(Env::real().list_directory(dir.path())->size(), 1u);
  }
}

TEST(MapFile, PendingNamesAreUniqueAndFormed) {
  TempDir dir;
  auto a = create_unique_pending_file(Env::real(), dir.path(), "x.map.json");
  auto b = create_unique_pending_file(Env::real(), dir.path(), "x.map.json");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  std::string name = platform::file_name(a->path);
  // The process id follows the map's own name, so files pending in two live processes cannot share
  // a name.
  EXPECT_EQ(name.rfind(".x.map.json." + std::to_string(::getpid()) + ".", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 8), ".pending");
}

// A kill between creating a pending file and renaming it leaves it behind;
// the store's first save clears exactly those of its own map.
TEST(MapFile, StalePendingSiblingsGoAtTheFirstSaveAndLookalikesStay) {
  TempDir dir;
  const std::string path = dir.file("x.map.json");
  // A stale name is a dot, the map's file name, three all-digit fields and the pending suffix.
  const std::string stale[] = {".x.map.json.123.1765500000123456789.7.pending", ".x.map.json.4.5.6.pending"};
  for (const std::string& name : stale) dir.write(name, "{\"half");
  // Each name misses the pattern in one way: two fields instead of three, a longer suffix, another
  // map, no leading dot, a letter in a field, an extra empty field.
  const std::string kept[] = {".x.map.json.123.456.pending", ".x.map.json.1.2.3.pending.old", ".y.map.json.1.2.3.pending",
                              "x.map.json.1.2.3.pending",    ".x.map.json.1.2.x.pending",     ".x.map.json..1.2.3.pending"};
  for (const std::string& name : kept) dir.write(name, "other");
  const std::string target = dir.write("target", "keep");
  // This link and the folder below have matching names but are not regular files, so the clean-up
  // must leave both, and the link's target as well.
  ASSERT_EQ(::symlink(target.c_str(), dir.file(".x.map.json.9.9.9.pending").c_str()), 0);
  dir.mkdir(".x.map.json.8.8.8.pending");

  MapFileStore store(Env::real(), path);
  ASSERT_TRUE(store.save(sample_map(0)).ok());
  for (const std::string& name : stale) EXPECT_FALSE(Env::real().stat_no_follow(dir.file(name)).ok()) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_file(dir.file(name)), "other") << name;
  EXPECT_TRUE(Env::real().stat_no_follow(dir.file(".x.map.json.9.9.9.pending"))->is_symlink());
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(Env::real().stat_no_follow(dir.file(".x.map.json.8.8.8.pending"))->is_directory());
  EXPECT_EQ(**load_acquisition_map(Env::real(), path), sample_map(0));
}

TEST(Journal, SlotsAlternateAndTheNewestValidWins) {
  TempDir dir;
  const std::string path = dir.file("j.map.bin");
  AcquisitionCheckpoint j = new_journal(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kJournalLength);
  // st_blocks counts units of 512 bytes, whatever the block size of the file system.
  EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, kJournalLength);  // reserved, not sparse
  // A journal never written to loads as holding no map, unlike one whose written slots are all
  // damaged, which is an error further down.
  EXPECT_FALSE(j.load()->has_value());
  EXPECT_FALSE(load_acquisition_map(Env::real(), path)->has_value());

  ASSERT_TRUE(j.store(sample_map(0)).ok());
  EXPECT_EQ(**j.load(), sample_map(0));
  ASSERT_TRUE(j.store(sample_map(1)).ok());
  EXPECT_EQ(**j.load(), sample_map(1));
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(0, 16), "HLM-MAP-SLOT-v1!");
  // Generation 1 went to the second slot, so generation 0 is still whole in the first. Each slot
  // has a 64-byte header that opens with the 16-byte marker, and the payload follows it.
  EXPECT_EQ(bytes.substr(kSlotStride, 16), "HLM-MAP-SLOT-v1!");
  EXPECT_EQ(bytes.substr(64, sample_map(0).encode().size()), sample_map(0).encode());
  EXPECT_EQ(**load_acquisition_map(Env::real(), path), sample_map(1));

  // One byte of the newest payload corrupted: the older slot answers.
  {
    platform::Fd fd = open_rw(path, false);
    char x = '#';
    ASSERT_EQ(::pwrite(fd.get(), &x, 1, static_cast<off_t>(kSlotStride + 64 + 5)), 1);
  }
  EXPECT_EQ(**load_acquisition_map(Env::real(), path), sample_map(0));
  {
    platform::Fd fd = open_rw(path, false);
    char x = '#';
    // Now the first slot is damaged too, so nothing is left to fall back on.
    ASSERT_EQ(::pwrite(fd.get(), &x, 1, 64 + 5), 1);
  }
  EXPECT_EQ(error_text(load_acquisition_map(Env::real(), path)),
            "acquisition map is invalid: the handle-bound acquisition checkpoint has no valid journal slot");
}

TEST(Journal, HeaderGenerationMustMatchThePayload) {
  TempDir dir;
  const std::string path = dir.file("j");
  AcquisitionCheckpoint j = new_journal(path);
  ASSERT_TRUE(j.store(sample_map(0)).ok());
  ASSERT_TRUE(j.store(sample_map(2)).ok());  // slot 0 again
  {
    platform::Fd fd = open_rw(path, false);
    unsigned char g = 4;  // header says 4, payload says 2, digest still matches
    // Offset 16 is just behind the marker and holds the low byte of the generation. As 4 is even
    // like 2, the number still suits the first slot, and only its mismatch with the payload can
    // give it away.
    ASSERT_EQ(::pwrite(fd.get(), &g, 1, 16), 1);
  }
  // Both stores went to the first slot, so the second is empty and cannot answer instead.
  EXPECT_EQ(error_text(j.load()), "acquisition map is invalid: the handle-bound acquisition checkpoint has no valid journal slot");
}

TEST(Journal, BindingAndLengthChecks) {
  TempDir dir;
  auto non_empty = AcquisitionCheckpoint::create_new(Env::real(), open_rw(dir.write("ne", "x"), false));
  EXPECT_EQ(non_empty.error().message, "a new handle-bound acquisition checkpoint must be empty");
  auto wrong = AcquisitionCheckpoint::open_existing(Env::real(), open_rw(dir.write("w", "xyz"), false));
  EXPECT_EQ(wrong.error().message, "the handle-bound acquisition checkpoint has an invalid length");
  platform::OpenOptions dir_open;
  dir_open.directory = true;
  auto folder = AcquisitionCheckpoint::open_existing(Env::real(), std::move(Env::real().open(dir.path(), dir_open)).value());
  EXPECT_EQ(folder.error().message, "the handle-bound acquisition checkpoint is not a regular non-link file");

  const std::string path = dir.file("j");
  AcquisitionCheckpoint j = new_journal(path);
  ASSERT_TRUE(j.store(sample_map(0)).ok());
  // The length is checked again at each store, not just on opening, so a file changed under an
  // open handle is noticed.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kJournalLength + 1)), 0);
  EXPECT_EQ(j.store(sample_map(1)).error().message, "the handle-bound acquisition checkpoint changed length");
  // The first slot is still whole, but only 10 bytes of the second remain. The load reports an I/O
  // error here and does not fall back to generation 0.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSlotStride + 10)), 0);
  auto cut = j.load();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, AcquisitionMapErrorKind::Io);
  EXPECT_EQ(cut.error().io.message, "checkpoint journal ended before the requested range");
}

TEST(Journal, OversizedMapLeavesBothSlotsUntouched) {
  TempDir dir;
  const std::string path = dir.file("j");
  AcquisitionCheckpoint j = new_journal(path);
  ASSERT_TRUE(j.store(sample_map(0)).ok());
  const std::uint64_t kCap = 1ull << 50;
  AcquisitionMap big = new_map(kCap, options_of(4096, 512, 4096, 3));
  // An odd generation is bound for the second slot, whose header must therefore still be all zeros
  // after the refusal.
  big.generation = 1;
  big.extents.clear();
  std::uint64_t pos = 0;
  // 990,000 extents and a tail stay under the count limit, so the map is valid and only its
  // encoded size can refuse it. The states alternate so that no two neighbours are equal.
  for (int i = 0; i < 990'000; ++i, pos += 1 << 20) big.extents.push_back({pos, 1 << 20, i % 2 ? U(1) : R()});
  big.extents.push_back({pos, kCap - pos, P()});
  ASSERT_TRUE(big.validate().ok());
  ASSERT_GT(big.encode().size(), kMapPayloadLimit);
  EXPECT_EQ(j.store(big).error().message, "acquisition map exceeds the handle-bound slot size");
  std::string bytes = read_file(path);
  EXPECT_EQ(bytes.substr(kSlotStride, 64), std::string(64, '\0'));
  EXPECT_EQ(**j.load(), sample_map(0));
}

// Seeded mutations never yield an invalid map: a plain file either loads a
// valid map or is refused; a journal with its newest slot damaged falls back
// to the older one.
TEST(MapMutation, SeededDamageIsRefusedOrHarmless) {
  TempDir dir;
  std::mt19937 rng(77);
  const std::string text = sample_map(3).encode();
  for (int i = 0; i < 400; ++i) {
    std::string damaged = text;
    // One to three edits a round: overwrite a byte, erase up to eight, or insert a character that
    // matters to JSON. At most 24 bytes go, fewer than the text has, so the modulus below is never
    // zero.
    for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
      std::size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = static_cast<char>(rng()); break;
        case 1: damaged.erase(at, 1 + rng() % 8); break;
        default: damaged.insert(at, 1, "{}[],:\"0"[rng() % 8]); break;
      }
    }
    auto r = load_acquisition_map(Env::real(), dir.write("m", damaged));
    // An edit can leave a readable map, for instance by changing a digit into another fitting
    // value, so the test asks only that what loads is valid, not that it equals the original.
    if (r.ok()) {
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE((*r)->validate().ok());
    }
  }
  const std::string path = dir.file("j");
  AcquisitionCheckpoint j = new_journal(path);
  ASSERT_TRUE(j.store(sample_map(0)).ok());
  ASSERT_TRUE(j.store(sample_map(1)).ok());
  const std::string payload1 = sample_map(1).encode();
  for (int i = 0; i < 200; ++i) {
    platform::Fd fd = open_rw(path, false);
    // Picks a byte in the header or payload of the second slot, which holds the newer generation
    // 1.
    std::uint64_t at = kSlotStride + rng() % (64 + payload1.size());
    unsigned char old = 0;
    ASSERT_EQ(::pread(fd.get(), &old, 1, static_cast<off_t>(at)), 1);
    // Flipping one bit is sure to change the byte, so no round passes without real damage.
    unsigned char bad = static_cast<unsigned char>(old ^ (1u << (rng() % 8)));
    ASSERT_EQ(::pwrite(fd.get(), &bad, 1, static_cast<off_t>(at)), 1);
    auto r = j.load();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(**r, sample_map(0)) << at;
    // Puts the old byte back, so the next round again starts from a whole slot with one bit to
    // break.
    ASSERT_EQ(::pwrite(fd.get(), &old, 1, static_cast<off_t>(at)), 1);
  }
}

}  // namespace
}  // namespace holven::acquisition
