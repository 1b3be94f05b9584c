#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/storage/destination_checks.h"
#include "platform/crash_env.h"
#include "platform/fault_env.h"
#include "platform/filesystem_flush.h"
#include "src/json/utf8.h"
#include "src/recover/prepared_destination.h"
#include "src/recover/recover_item.h"
#include "src/recover/recovered_name.h"
#include "src/recover/staged_copy.h"
#include "tests/recovery/recovery_fixture.h"
#include "tests/support/deep_tree.h"
#include "tests/support/flush_rule_cases.h"

namespace holven::jobs::testing {
namespace {

using holven::RecoveryState;

constexpr std::uint64_t kReserve = storage::kDestinationSafetyReserve;

TEST_F(WorkerTest, CopiesEveryPendingResultRecordsItAndReportsFirstAndLast) {
  std::string a = add_file("IMG_0001.JPG", random_bytes(3 * recover::kRecoveryChunkBytes + 17, 1));
  std::string b = add_file("notes.txt", "short");
  std::string empty = add_file("empty.bin", "");
  queue_all();

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, 3u);
  EXPECT_EQ(result.value().failed_count, 0u);
  EXPECT_EQ(result.value().skipped_count, 0u);
  EXPECT_EQ(result.value().total_bytes, 3 * recover::kRecoveryChunkBytes + 17 + 5);
  EXPECT_FALSE(result.value().cancelled);
  EXPECT_EQ(result.value().destination_path, destination);
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"IMG_0001.JPG", "empty.bin", "notes.txt"}));
  EXPECT_EQ(sha256_of(destination + "/IMG_0001.JPG"), sha256_of(source + "/IMG_0001.JPG"));
  EXPECT_EQ(read_file(destination + "/notes.txt"), "short");
  for (const auto& id : {a, b, empty}) {
    EXPECT_EQ(entry(id).recovery.state, RecoveryState::Recovered) << id;
  }
  EXPECT_EQ(entry(a).recovery.destination_path, destination + "/IMG_0001.JPG");
  ASSERT_EQ(events.size(), 2u);  // the first, and the last (the clock stands still)
  EXPECT_EQ(events.front().completed, 1u);
  EXPECT_EQ(events.back().completed, 3u);
  EXPECT_EQ(events.back().total, 3u);
  // The copiers finish in either order: each event names the result just processed.
  const std::map<std::string, std::string> name_of = {{a, "IMG_0001.JPG"}, {b, "notes.txt"}, {empty, "empty.bin"}};
  for (const auto& e : events) {
    ASSERT_TRUE(name_of.contains(e.item_id)) << e.item_id;
    EXPECT_EQ(e.display_name, name_of.at(e.item_id));
  }
}

TEST_F(WorkerTest, AFileThatCannotBeCopiedFailsAloneAndTheRunGoesOn) {
  std::string good = add_file("a.jpg", "aaaa");
  std::string gone = add_file("b.jpg", "bbbb");
  fs::remove(source + "/b.jpg");
  fs::create_symlink(source + "/a.jpg", source + "/b.jpg");
  queue_all();

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, 1u);
  EXPECT_EQ(result.value().failed_count, 1u);
  EXPECT_EQ(entry(good).recovery.state, RecoveryState::Recovered);
  EXPECT_EQ(entry(gone).recovery.state, RecoveryState::Failed);
  EXPECT_EQ(entry(gone).recovery.error, "recovery source must be a regular file, not a link");
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"a.jpg"});
}

// Why a file failed is said in words a person can act on, the side that
// failed named, and the run goes on with the next file.
TEST_F(WorkerTest, WhyAFileFailedIsSaidInWordsAndTheRunGoesOn) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> before;  // the failing file's source
    int read_errno;
    int write_errno;
    std::string words;
  };
  const Case cases[] = {
      {"removed from the source after the scan", [](const std::string& path) { fs::remove(path); }, 0, 0,
       "The file is no longer on the source (it was removed or renamed after the scan)"},
      {"renamed on the source after the scan", [](const std::string& path) { fs::rename(path, path + ".old"); }, 0,
       0, "The file is no longer on the source (it was removed or renamed after the scan)"},
      {"a read error on the source", nullptr, EIO, 0,
       "The file could not be read from the source (a read error on the source)"},
      {"larger than the drive holds in one file", nullptr, 0, EFBIG,
       "The file is larger than this drive can hold in one file (FAT32 holds less than 4 GiB a file)"},
      {"a write error on the destination", nullptr, 0, EIO,
       "The file could not be written to the recovery destination (a write error on the drive)"},
  };
  // The faults follow the last file opened below the source: one copier,
  // so that the next file's open comes only after the failing one's copy.
  copiers = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "failing" + std::to_string(++n) + ".jpg";
    const std::string failing = add_file(name, random_bytes(40'000, n));
    const std::string next = add_file("next" + std::to_string(n) + ".jpg", "the next file");
    if (c.before) c.before(source + "/" + name);
    queue_all();
    env.on_open = [&](const std::string& path) {
      const bool the_failing_one = path == source + "/" + name;
      env.read_errno = the_failing_one ? c.read_errno : 0;
      env.write_errno = the_failing_one ? c.write_errno : 0;
    };

    auto result = run();
    env.on_open = nullptr;
    env.read_errno = 0;
    env.write_errno = 0;

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(entry(failing).recovery.state, RecoveryState::Failed);
    EXPECT_EQ(entry(failing).recovery.error, c.words);
    EXPECT_EQ(entry(next).recovery.state, RecoveryState::Recovered);
    EXPECT_FALSE(fs::exists(destination + "/" + name));
  }
}

TEST_F(WorkerTest, CancelInsideALargeCopyKeepsWhatFinishedAndReturnsTheRestToPending) {
  std::string first = add_file("first.jpg", "done before the cancel");
  std::string large = add_file("large.mov", random_bytes(8 * recover::kRecoveryChunkBytes, 2));
  std::string last = add_file("last.jpg", "never reached");
  queue_all();
  copiers = 1;  // chunks counted one copy after another
  env.on_chunk = [&](int chunk) {
    if (chunk == 3) cancel->store(true);  // the first file is one chunk; two of the large one
  };

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(result.value().cancelled);
  EXPECT_EQ(result.value().recovered_count, 1u);
  EXPECT_EQ(entry(first).recovery.state, RecoveryState::Recovered);
  EXPECT_EQ(entry(large).recovery.state, RecoveryState::Pending);
  EXPECT_EQ(entry(last).recovery.state, RecoveryState::Pending);
  EXPECT_EQ(summary().claimed, 0u);
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"first.jpg"});
}

// The batch after the first is claimed while the first is copied: a cancel
// then returns both batches' uncopied results to pending, and a second run
// copies each of them once.
TEST_F(WorkerTest, CancelWhileTheNextBatchIsClaimedReturnsEveryUncopiedResultToPending) {
  for (std::size_t n : {std::size_t{1}, kRecoveryCopiers}) {
    SCOPED_TRACE(std::to_string(n) + " copiers");
    const std::string stem = "c" + std::to_string(n) + "-";
    const std::size_t total = kRecoveryClaimBatch + 7;
    const std::uint64_t recovered_before = summary().recovered;
    const std::size_t named_before = names_in(destination).size();
    for (std::size_t i = 0; i < total; ++i) add_file(stem + std::to_string(i) + ".jpg", "photo " + std::to_string(i));
    queue_all();
    copiers = n;
    std::atomic<int> chunks{0};
    env.on_chunk = [&](int) {
      if (++chunks == 5) cancel->store(true);  // stops the copy of the fifth chunk before its end is read
    };

    auto first = run();

    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(first.value().cancelled);
    const std::uint64_t copied = first.value().recovered_count;
    // One copier copied the four files before the fifth whole; two copied at
    // most those, each whole, and left no part of any other.
    if (n == 1) {
      EXPECT_EQ(copied, 4u);
    }
    EXPECT_LE(copied, 4u);
    EXPECT_EQ(summary().recovered - recovered_before, copied);
    EXPECT_EQ(summary().claimed, 0u);
    EXPECT_EQ(summary().pending, total - copied);
    EXPECT_EQ(names_in(destination).size(), named_before + copied);

    env.on_chunk = nullptr;
    cancel->store(false);
    auto second = run();

    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value().recovered_count, total - copied);
    EXPECT_EQ(summary().pending, 0u);
    EXPECT_EQ(names_in(destination).size(), named_before + total);  // no file copied twice under a second name
  }
}

// A record that fails ends the run as a failure; its results wait again
// (pending, not read as being copied) and the copies it had named stay
// planned, and the next run records them where they
// are and copies none of them again. Where the folder will not flush when
// they are repaired, they are not recorded and they go: the next run copies
// them again, and the folder holds each file once either way.
TEST_F(WorkerTest, AFailedRecordEndsTheRunAndTheNextRunRecordsWhatWasNamed) {
  for (bool flush_fails : {false, true}) {
    SCOPED_TRACE(flush_fails ? "the repair's folder flush fails" : "the repair's folder flush succeeds");
    std::vector<std::string> names, ids;
    for (int i = 0; i < 5; ++i) {
      names.push_back((flush_fails ? "s" : "r") + std::to_string(i) + ".jpg");
      ids.push_back(add_file(names.back(), "photo " + std::to_string(i)));
    }
    with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, ids)); });
    with_catalog([&](catalog::Connection& c) {
      must(c.execute_batch("CREATE TEMP TRIGGER refuse_records BEFORE UPDATE OF recovery_state ON results "
                           "WHEN new.recovery_state = 'recovered' BEGIN SELECT RAISE(ABORT, 'database is full'); END"),
           "trigger");
    });
    const std::vector<std::string> before = names_in(destination);
    const std::uint64_t recovered_before = summary().recovered;

    auto first = run();

    ASSERT_FALSE(first.ok());
    EXPECT_NE(first.error().find("database is full"), std::string::npos) << first.error();
    EXPECT_EQ(summary().recovered, recovered_before);
    EXPECT_EQ(summary().claimed, 0u);
    EXPECT_EQ(summary().pending, ids.size());
    std::vector<std::string> named;
    for (const std::string& name : names_in(destination)) {
      if (std::find(before.begin(), before.end(), name) == before.end()) named.push_back(name);
    }
    EXPECT_FALSE(named.empty());
    for (const std::string& name : named) EXPECT_FALSE(recover::is_partial_name(name)) << name;

    platform::FaultEnv faults(env);
    if (flush_fails) faults.fail_from(platform::FaultOp::Flush, 1, EIO);
    with_catalog([&](catalog::Connection& c) {
      must(c.execute_batch("DROP TRIGGER refuse_records"), "drop trigger");
      EXPECT_EQ(must(repair_interrupted_copies(c, volumes.access(faults), kJob), "repair"),
                flush_fails ? 0u : named.size());
      must(catalog::reset_recovery_claims(c, kJob, std::nullopt, std::nullopt, 1000), "reset");
    });
    if (flush_fails) {
      EXPECT_EQ(names_in(destination), before) << "no copy stays that no row records";
    }
    auto second = run();

    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value().recovered_count, ids.size() - (flush_fails ? 0 : named.size()));
    std::vector<std::string> now = before;
    now.insert(now.end(), names.begin(), names.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(names_in(destination), now);  // each once, under its own name
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(entry(ids[i]).recovery.state, RecoveryState::Recovered) << names[i];
      EXPECT_EQ(read_file(destination + "/" + names[i]), "photo " + std::to_string(i));
    }
  }
}

// What repairs a plan a killed run left: the file at its target, on the
// volume the plan names by its UUID, with the facts the copy had when it was
// written, whatever device number that volume has now (a replug, every
// ntfs-3g mount). A plan of an earlier build ("device:inode:time:size")
// proves its copy only under the device number it names. Another volume in
// the destination's place, a folder no listed volume holds, a file rewritten
// since, or no identity at all proves nothing: the plan goes, the file at
// the target is left alone, and the result is copied again. A plan that
// records its copy's bytes (a drive that numbers files afresh at each mount)
// is repaired by a file holding those bytes on its volume, and by no other,
// not even one of the same size.
TEST_F(WorkerTest, APlannedCopyIsRepairedOnItsVolumeUnderAnyDeviceNumberAndNowhereElse) {
  const std::string own = volumes.facts.volume_uuid.value();
  const std::string other = "5b1d0c9e-2222-4333-8444-555566667777";
  using Planned = std::function<std::string(const platform::FileInfo&, const std::string& bytes)>;
  auto written = [](const std::string& volume) -> Planned {
    return [volume](const platform::FileInfo& f, const std::string&) { return recover::copy_identity(volume, f); };
  };
  auto by_bytes = [](const std::string& volume) -> Planned {
    return [volume](const platform::FileInfo& f, const std::string& bytes) {
      return recover::content_identity(volume, f.size, platform::sha256_hex(bytes));
    };
  };
  Planned earlier_build = [](const platform::FileInfo& f, const std::string&) {
    return std::to_string(f.device) + ":" + std::to_string(f.inode) + ":" + std::to_string(f.modified_ns) + ":" +
           std::to_string(f.size);
  };
  enum class Since { Nothing, Rewritten, OtherBytesOfItsSize };
  struct Case {
    const char* name;
    Planned planned;                          // from the copy as it was written
    std::uint64_t shift;                      // added to the device numbers read when repairing
    std::optional<std::string> volume_now;    // the UUID listed for the folder then; none: no volume holds it
    Since since = Since::Nothing;             // what became of the file at the target after the plan
    bool repaired = false;
  };
  const Case cases[] = {
      {"its volume, the device number it was written under", written(own), 0, own, Since::Nothing, true},
      {"its volume mounted again under another device number", written(own), 0x100, own, Since::Nothing, true},
      {"another volume in the destination's place, the same device number", written(own), 0, other},
      {"another volume in the destination's place, another device number", written(own), 0x100, other},
      {"a folder no listed volume holds", written(own), 0, std::nullopt},
      {"its volume, the file rewritten since", written(own), 0, own, Since::Rewritten},
      {"an earlier build's plan, the device number it names", earlier_build, 0, own, Since::Nothing, true},
      {"an earlier build's plan, another device number", earlier_build, 0x100, own},
      {"by its bytes, its volume under another device number", by_bytes(own), 0x100, own, Since::Nothing, true},
      {"by its bytes, another volume in the destination's place", by_bytes(own), 0, other},
      {"by its bytes, the file rewritten since", by_bytes(own), 0, own, Since::Rewritten},
      {"by its bytes, other bytes of its size there now", by_bytes(own), 0, own, Since::OtherBytesOfItsSize},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "planned" + std::to_string(++n) + ".jpg";
    const std::string id = add_file(name, "photo " + std::to_string(n));
    const std::string target = destination + "/" + name;
    const std::string bytes = "photo " + std::to_string(n);
    std::ofstream(target, std::ios::binary) << bytes;
    const platform::FileInfo copy = must(platform::Env::real().stat_no_follow(target));
    with_catalog([&](catalog::Connection& conn) {
      must(catalog::queue_items_for_recovery(conn, kJob, {id}));
      must(catalog::claim_recovery_batch(conn, kJob, "killed:1", 10));
      must(catalog::plan_recovery_targets(conn, kJob, "killed:1", {{id, target, c.planned(copy, bytes)}}));
    });
    if (c.since == Since::Rewritten) std::ofstream(target, std::ios::binary | std::ios::app) << "!";
    if (c.since == Since::OtherBytesOfItsSize) std::ofstream(target, std::ios::binary) << std::string(bytes.size(), 'x');
    env.device_shift = c.shift;
    if (c.volume_now) {
      volumes.facts.volume_uuid = c.volume_now;
    } else {
      volumes.failure = storage::StorageError{"no listed volume holds the folder", storage::StorageErrorKind::UnsupportedVolume};
    }
    const std::uint64_t repaired = with_catalog([&](catalog::Connection& conn) {
      return must(repair_interrupted_copies(conn, volumes.access(env), kJob), "repair");
    });
    env.device_shift = 0;
    volumes.facts.volume_uuid = own;
    volumes.failure.reset();

    EXPECT_EQ(repaired, c.repaired ? 1u : 0u);
    const catalog::ItemRecoveryStatus now = entry(id).recovery;
    EXPECT_EQ(now.state, c.repaired ? RecoveryState::Recovered : RecoveryState::Claimed);
    EXPECT_EQ(now.destination_path, c.repaired ? std::optional<std::string>(target) : std::nullopt);
    EXPECT_TRUE(fs::exists(target)) << "the file at the target is left alone";
    with_catalog([&](catalog::Connection& conn) {
      must(catalog::reset_recovery_claims(conn, kJob, std::nullopt, std::nullopt, 1000));
      must(catalog::unqueue_pending_items(conn, kJob, 1000));
    });
  }
}

// A large copy is written back in windows while it is copied; the kernel
// reports a window that failed to reach the disk to that wait alone (a later
// flush no longer sees it), and the pages that failed may hold the disk's
// old blocks. Such a copy fails with its temporary gone; a file that cannot
// be written back this way is copied whole all the same. Calls counted: the
// start of each window, then from the second on the wait for those before.
TEST_F(WorkerTest, AFailedWriteBackWindowFailsItsLargeCopyAndNothingOfItStays) {
  struct Case {
    const char* what;
    int nth;  // start 1, start 2, wait 3, start 4, wait 5, ...
    int code;
    bool recovered;
  };
  const Case cases[] = {
      {"a wait reports EIO", 5, EIO, false},
      {"the first wait reports EIO", 3, EIO, false},
      {"a start reports EIO", 4, EIO, false},
      {"the file cannot be written back early", 3, ENOTSUP, true},
  };
  const std::string big = random_bytes(32 * recover::kRecoveryChunkBytes + 3, 11);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string stem = "clip" + std::to_string(&k - cases);
    std::string before = add_file(stem + "a.jpg", "small before");
    std::string large = add_file(stem + ".mov", big);
    std::string after = add_file(stem + "b.jpg", "small after");
    with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, {before, large, after})); });
    platform::FaultEnv faults(env);
    faults.fail_nth(platform::FaultOp::Writeback, k.nth, k.code);
    RecoveryWorkerContext c = context();
    c.access.env = &faults;

    auto result = run_recovery_worker(c);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_GE(faults.calls(platform::FaultOp::Writeback), k.nth);
    EXPECT_EQ(entry(before).recovery.state, RecoveryState::Recovered);
    EXPECT_EQ(entry(after).recovery.state, RecoveryState::Recovered);
    if (k.recovered) {
      EXPECT_EQ(entry(large).recovery.state, RecoveryState::Recovered);
      EXPECT_EQ(read_file(destination + "/" + stem + ".mov"), big);
    } else {
      EXPECT_EQ(entry(large).recovery.state, RecoveryState::Failed);
      const std::string error = entry(large).recovery.error.value_or("");
      EXPECT_EQ(error, "The file could not be written to the recovery destination (a write error on the drive)");
      EXPECT_FALSE(fs::exists(destination + "/" + stem + ".mov"));
    }
    for (const std::string& name : names_in(destination)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
  }
}

// A source on a drive that holds longer names than this machine's (NTFS:
// 255 UTF-16 units a name): each long path is read from the real file it
// stands for; `fat` makes the destination's file system FAT.
class LongNamesAndFatEnv : public platform::ForwardingEnv {
 public:
  using ForwardingEnv::ForwardingEnv;
  std::map<std::string, std::string> real_of;  // long path -> real path
  bool fat = false;

  Result<platform::FileInfo, platform::IoError> stat_no_follow(const std::string& path) override {
    return base_.stat_no_follow(real(path));
  }
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    return base_.open(real(path), options);
  }
  Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd& fd) override {
    if (fat) return platform::kMsdosFilesystemMagic;
    return base_.filesystem_type(fd);
  }

 private:
  std::string real(const std::string& path) const {
    auto it = real_of.find(path);
    return it == real_of.end() ? path : it->second;
  }
};

// A 264- and a 396-byte Cyrillic name go under their shortened form (the
// second numbered, as the two are alike in what is kept), recorded there,
// and so listed as renamed for this drive.
TEST_F(WorkerTest, NamesLongerThanTheDriveHoldsAreShortenedAndRecordedUnderTheirNewNames) {
  std::string ya;
  for (int i = 0; i < 130; ++i) ya += "\xd1\x8f";
  const std::string names[] = {ya + ".jpg", ya + ya.substr(0, 132) + ".jpg"};
  ASSERT_EQ(names[0].size(), 264u);
  ASSERT_EQ(names[1].size(), 396u);
  LongNamesAndFatEnv long_names(env);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const std::string real_name = "long" + std::to_string(i) + ".jpg";
    dir.write("source/" + real_name, "photo " + std::to_string(i));
    ids.push_back("long-" + std::to_string(i));
    const std::string long_path = source + "/" + names[i];
    long_names.real_of[long_path] = source + "/" + real_name;
    with_catalog([&](catalog::Connection& c) {
      must(catalog::insert_results(c, kJob, {item_named(ids.back(), long_path, 7)}), "insert");
    });
  }
  queue_all();
  RecoveryWorkerContext c = context();
  c.access.env = &long_names;

  auto result = run_recovery_worker(c);

  ASSERT_TRUE(result.ok()) << result.error();
  // Which of the two is shortened first depends on which copier gets there.
  const std::string shortened = recover::shortened_name(names[0], recover::kMaxFileNameBytes);
  const std::set<std::string> expected = {destination + "/" + shortened,
                                          destination + "/" + recover::collision_name(shortened, 1)};
  std::set<std::string> given;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto recovery = entry(ids[i]).recovery;
    EXPECT_EQ(recovery.state, RecoveryState::Recovered) << recovery.error.value_or("");
    const std::string path = recovery.destination_path.value_or("");
    given.insert(path);
    EXPECT_EQ(read_file(path), "photo " + std::to_string(i));
  }
  EXPECT_EQ(given, expected);
  EXPECT_EQ(names_in(destination).size(), 2u);
}

// A file FAT cannot hold (4 GiB or more) fails before anything of it is
// written, in words that say the limit; the run goes on.
TEST_F(WorkerTest, AFileLargerThanFatHoldsFailsBeforeItIsCopied) {
  const std::uint64_t too_large = 0x1'0000'0000ull;  // one byte past FAT's largest file
  const std::string big = add_file("film.mov", "", too_large);
  fs::resize_file(source + "/film.mov", too_large);  // sparse: no room taken
  const std::string small = add_file("still.jpg", "a still");
  queue_all();
  env.free_bytes = 1ull << 50;
  LongNamesAndFatEnv fat(env);
  fat.fat = true;
  int chunks = 0;
  env.on_chunk = [&](int) { ++chunks; };
  RecoveryWorkerContext c = context();
  c.access.env = &fat;

  auto result = run_recovery_worker(c);
  env.on_chunk = nullptr;

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(entry(big).recovery.state, RecoveryState::Failed);
  EXPECT_EQ(entry(big).recovery.error,
            "The file is larger than this drive can hold in one file (FAT32 holds less than 4 GiB a file)");
  EXPECT_EQ(entry(small).recovery.state, RecoveryState::Recovered);
  EXPECT_EQ(chunks, 1) << "only the small file was copied";
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"still.jpg"});
}

TEST_F(WorkerTest, FreeSpaceOfReservePlusSizeIsEnoughAndOneByteLessIsNot) {
  std::string bytes = random_bytes(70'000, 3);
  add_file("photo.jpg", bytes);
  queue_all();
  env.free_bytes = kReserve + bytes.size() - 1;

  auto refused = run();

  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("The recovery destination is low on space")) << refused.error();
  EXPECT_EQ(summary().pending, 1u);
  EXPECT_EQ(summary().claimed, 0u);  // Finish released the claim
  EXPECT_TRUE(names_in(destination).empty());

  env.free_bytes = kReserve + bytes.size();
  auto accepted = run();
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted.value().recovered_count, 1u);
}

// Another program takes the destination's space between two checks: the
// copy that runs out (ENOSPC, EDQUOT) measures the space at once. Below the
// reserve the run ends with the low-space message, that file and the rest
// pending with nothing of theirs left, and a run with room copies them. Where
// the space still measures enough (a quota the free space does not show),
// the file fails alone and the run goes on. A name that finds no room (the
// folder needs a new block) is measured the same way by the flusher: the
// copies it could not name stay pending too, never failed.
TEST_F(WorkerTest, ADestinationFilledMidRunEndsItWithTheLowSpaceMessageAndTheRestPending) {
  struct Case {
    const char* what;
    platform::FaultOp op;
    int code;
    bool space_gone;
  };
  const Case cases[] = {
      {"no space left", platform::FaultOp::Write, ENOSPC, true},
      {"over quota, the disk below its reserve", platform::FaultOp::Write, EDQUOT, true},
      {"over quota, the disk with room", platform::FaultOp::Write, EDQUOT, false},
      {"no room for a name", platform::FaultOp::Rename, ENOSPC, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string stem = "f" + std::to_string(&k - cases) + "-";
    std::vector<std::string> ids, names;
    for (int i = 0; i < 10; ++i) {
      names.push_back(stem + std::to_string(i) + ".jpg");
      ids.push_back(add_file(names.back(), "photo " + names.back()));
    }
    with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, ids)); });
    // The free space another program leaves, read by the copier and the flusher.
    class Filling : public platform::ForwardingEnv {
     public:
      using ForwardingEnv::ForwardingEnv;
      std::atomic<bool> full{false};
      Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
        auto real = base_.free_space(path);
        if (real.ok() && full) real.value().free_bytes = kReserve - 1;
        return real;
      }
    };
    Filling filling(env);
    platform::FaultEnv faults(filling);
    env.on_open = [&](const std::string& path) {
      if (!path.ends_with("/" + names[4])) return;
      faults.fail_from(k.op, 1, k.code);
      if (k.space_gone) filling.full = true;
    };
    RecoveryWorkerContext c = context();
    c.access.env = &faults;
    c.copiers = 1;  // the space goes at a chosen file, one copy after another

    auto result = run_recovery_worker(c);

    env.on_open = nullptr;
    faults.clear();
    for (const std::string& name : names_in(destination)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
    // Copied before the space went; named unless the names found no room.
    for (int i = 0; i < 4; ++i) {
      const RecoveryState state = entry(ids[i]).recovery.state;
      if (k.op == platform::FaultOp::Write || state != RecoveryState::Pending) {
        EXPECT_EQ(state, RecoveryState::Recovered) << names[i];
      }
    }
    if (!k.space_gone) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value().recovered_count, 4u);
      EXPECT_EQ(result.value().failed_count, 6u);
      EXPECT_EQ(entry(ids[4]).recovery.state, RecoveryState::Failed);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("The recovery destination is low on space")) << result.error();
    for (int i = 4; i < 10; ++i) {
      EXPECT_EQ(entry(ids[i]).recovery.state, RecoveryState::Pending) << names[i];
      EXPECT_FALSE(fs::exists(destination + "/" + names[i])) << names[i];
    }
    EXPECT_EQ(summary().claimed, 0u);

    const std::uint64_t left = summary().pending;
    auto later = run();

    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later.value().recovered_count, left);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(entry(ids[i]).recovery.state, RecoveryState::Recovered) << names[i];
      EXPECT_EQ(read_file(destination + "/" + names[i]), "photo " + names[i]);
    }
  }
}

TEST_F(WorkerTest, ACopyLargerThanTheMeasuredBudgetIsKeptAndEndsTheRun) {
  // The catalog thinks the file is 10 bytes; it has grown since the scan.
  std::string grown = add_file("grown.jpg", random_bytes(4096, 4), 10);
  std::string next = add_file("next.jpg", "x");
  queue_all();
  copiers = 1;  // a second copier may have copied next.jpg meanwhile, within its own budget
  env.free_bytes = kReserve + 100;

  auto result = run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kBudgetExceeded);
  EXPECT_EQ(entry(grown).recovery.state, RecoveryState::Recovered);
  EXPECT_EQ(sha256_of(destination + "/grown.jpg"), sha256_of(source + "/grown.jpg"));
  EXPECT_EQ(entry(next).recovery.state, RecoveryState::Pending);
}

// Waits, for a test's hook, until `reached` holds, at most a minute: long
// enough for any machine, short enough that a run that never gets there
// (one copier where two were asked for) fails instead of hanging.
template <class Reached>
bool wait_until(std::mutex& mutex, std::condition_variable& changed, Reached reached) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, std::chrono::minutes(1), reached);
}

// The second copier copies small files while the run's own thread copies a
// large one: here the first large file's copy waits until two small files
// claimed after it are copied, flushed and named. Names still follow the
// claim order, the large files are copied one after the other, never side by
// side, and every file arrives whole.
TEST_F(WorkerTest, TheSecondCopierCopiesSmallFilesBesideALargeOneAndNamesFollowTheClaimOrder) {
  const std::string large = random_bytes(recover::kWritebackWindowBytes + 5, 21);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/same.jpg", large}, {"b/same.jpg", "small b"}, {"c/same.jpg", "small c"},
      {"d/same.jpg", random_bytes(recover::kWritebackWindowBytes + 7, 22)}, {"e/same.jpg", "small e"}};
  std::vector<std::string> ids;
  for (const auto& [name, bytes] : files) ids.push_back(add_file(name, bytes));
  queue_all();
  // Which source each chunk was copied from, in order; renames counted.
  class Watching : public platform::ForwardingEnv {
   public:
    using ForwardingEnv::ForwardingEnv;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, std::string> open_sources;
    std::vector<std::string> chunks;
    int renames = 0;
    bool waited_for_small = false;
    bool small_named_first = false;
    Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& o) override {
      auto opened = base_.open(path, o);
      std::lock_guard lock(mutex);
      if (opened.ok()) open_sources[opened.value().get()] = path;
      return opened;
    }
    Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                           std::size_t len) override {
      return chunk(in, base_.copy_file_range(in, out, len));
    }
    Result<std::size_t, platform::IoError> read(const platform::Fd& fd, void* buffer, std::size_t len) override {
      return chunk(fd, base_.read(fd, buffer, len));
    }
    Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                              const platform::Fd& to_dir, const std::string& to) override {
      auto renamed = base_.rename_no_replace_flag_at(dir, from, to_dir, to);
      if (recover::is_partial_name(to)) return renamed;
      {
        std::lock_guard lock(mutex);
        ++renames;
      }
      changed.notify_all();
      return renamed;
    }

   private:
    Result<std::size_t, platform::IoError> chunk(const platform::Fd& fd, Result<std::size_t, platform::IoError> n) {
      std::string path;
      bool first_of_a = false;
      {
        std::lock_guard lock(mutex);
        auto at = open_sources.find(fd.get());
        if (at == open_sources.end() || !n.ok() || n.value() == 0) return n;
        path = at->second;
        chunks.push_back(path);
        first_of_a = path.ends_with("/a/same.jpg") && !waited_for_small;
        waited_for_small = waited_for_small || first_of_a;
      }
      if (first_of_a) small_named_first = wait_until(mutex, changed, [&] { return renames >= 2; });
      return n;
    }
  };
  Watching watching(env);
  RecoveryWorkerContext c = context();
  c.access.env = &watching;

  auto result = run_recovery_worker(c);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, files.size());
  EXPECT_TRUE(watching.small_named_first) << "no small file was copied beside the large one";
  const std::vector<std::string> names = {"same.jpg", "same (recovered 1).jpg", "same (recovered 2).jpg",
                                          "same (recovered 3).jpg", "same (recovered 4).jpg"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(entry(ids[i]).recovery.destination_path, destination + "/" + names[i]) << files[i].first;
    EXPECT_EQ(read_file(destination + "/" + names[i]), files[i].second) << names[i];
  }
  auto first_d = std::find_if(watching.chunks.begin(), watching.chunks.end(),
                              [](const std::string& p) { return p.ends_with("/d/same.jpg"); });
  EXPECT_EQ(std::find_if(first_d, watching.chunks.end(), [](const std::string& p) { return p.ends_with("/a/same.jpg"); }),
            watching.chunks.end())
      << "the two large files were copied side by side";
}

// Onto a drive that takes names differing only by case as one, of
// "Camera/Photo.JPG", "Camera/photo.jpg" and "Camera/PHOTO.jpg" the first
// listed keeps its name and the others are numbered in listing order,
// whichever copier finishes first: the large one is copied by the run's own
// thread while the second copier goes on with the small ones around it.
TEST_F(WorkerTest, OfNamesThatDifferOnlyByCaseTheFirstListedKeepsItsNameOnADriveThatFoldsCase) {
  env.folds_case = true;
  const std::vector<std::string> clashing = {"Photo.JPG", "photo.jpg", "PHOTO.jpg"};
  const std::vector<std::string> saved_as = {"Photo.JPG", "photo (recovered 1).jpg", "PHOTO (recovered 2).jpg"};
  const std::string large = random_bytes(recover::kWritebackWindowBytes + 5, 31);
  // Per round, which of the three is the large one (none in the last).
  const std::optional<std::size_t> large_at[] = {0, 1, 2, std::nullopt, 0};
  for (std::size_t round = 0; round < std::size(large_at); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = "round-" + std::to_string(round);
    std::vector<std::string> ids;
    std::vector<std::string> own;  // of the three, each one's bytes
    for (int i = 0; i < 15; ++i) ids.push_back(add_file(folder + "/before-" + std::to_string(i) + ".jpg", "b" + std::to_string(i)));
    for (std::size_t i = 0; i < clashing.size(); ++i) {
      own.push_back(large_at[round] == i ? large : random_bytes(2'000 + i, 40 + static_cast<unsigned>(i)));
      ids.push_back(add_file(folder + "/Camera/" + clashing[i], own.back()));
    }
    for (int i = 0; i < 15; ++i) ids.push_back(add_file(folder + "/after-" + std::to_string(i) + ".jpg", "a" + std::to_string(i)));
    with_catalog([&](catalog::Connection& conn) { must(catalog::queue_items_for_recovery(conn, kJob, ids)); });
    const std::string into = fs::canonical(dir.mkdir("dest-" + folder)).string();
    RecoveryWorkerContext c = context();
    c.destination = must(storage::capture_destination_identity(access, into));
    c.destination_path = into;

    auto result = run_recovery_worker(c);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().recovered_count, ids.size());
    for (std::size_t i = 0; i < clashing.size(); ++i) {
      const std::string& id = ids[15 + i];
      EXPECT_EQ(entry(id).recovery.destination_path, into + "/" + saved_as[i]) << clashing[i];
      EXPECT_TRUE(read_file(into + "/" + saved_as[i]) == own[i]) << saved_as[i] << " holds another file's bytes";
    }
    EXPECT_EQ(names_in(into).size(), ids.size()) << "one file a result, no temporary left";
  }
}

// What a copy throws on the second copier (a source whose reads throw)
// leaves the worker on the run's own thread, as it does where one copier
// copies everything, instead of ending the process; the copy it stopped
// leaves no temporary behind.
TEST_F(WorkerTest, WhatTheSecondCopierThrowsIsThrownByTheRun) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) ids.push_back(add_file("t" + std::to_string(i) + ".jpg", random_bytes(5'000, 30 + i)));
  queue_all();
  class ThrowsBeside : public platform::ForwardingEnv {
   public:
    ThrowsBeside(platform::Env& base, std::thread::id run_thread) : ForwardingEnv(base), run_thread_(run_thread) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool thrown = false;
    Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                           std::size_t len) override {
      if (std::this_thread::get_id() != run_thread_) {
        {
          std::lock_guard lock(mutex);
          thrown = true;
        }
        changed.notify_all();
        throw std::runtime_error("the disk went away");
      }
      // The run's own thread copies once the second copier has thrown.
      EXPECT_TRUE(wait_until(mutex, changed, [&] { return thrown; })) << "no second copier";
      return base_.copy_file_range(in, out, len);
    }

   private:
    std::thread::id run_thread_;
  };
  ThrowsBeside throws(env, std::this_thread::get_id());
  RecoveryWorkerContext c = context();
  c.access.env = &throws;

  try {
    (void)run_recovery_worker(c);
    ADD_FAILURE() << "the run did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the disk went away");
  }

  EXPECT_TRUE(throws.thrown);
  // What the run's own thread copied may have been named and recorded
  // meanwhile, whole; the copy that threw was not.
  std::size_t recorded = 0;
  for (const std::string& id : ids) {
    catalog::ResultPageEntry e = entry(id);
    if (e.recovery.state != RecoveryState::Recovered) continue;
    ++recorded;
    EXPECT_EQ(sha256_of(e.recovery.destination_path.value_or("")), sha256_of(e.item.source_path));
  }
  EXPECT_LT(recorded, ids.size());
  EXPECT_EQ(names_in(destination).size(), recorded);
  for (const std::string& name : names_in(destination)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
}

// Two copies in flight are measured together: a small file taken while a
// large one is copied finds the free space short of both (by one byte) and
// ends the run with the low-space message, instead of the two together
// taking a byte of the reserve. The large copy in flight is kept.
TEST_F(WorkerTest, CopiesInFlightTogetherNeverTakeTheReserve) {
  const std::string large = random_bytes(recover::kWritebackWindowBytes + 9, 23);
  const std::string small = random_bytes(70'000, 24);
  std::string big_id = add_file("big.mov", large);
  std::string small_id = add_file("small.jpg", small);
  queue_all();
  env.free_bytes = kReserve + large.size() + small.size() - 1;
  // The large copy waits at its first chunk until the second copier has
  // measured the space for the small file.
  class Measured : public platform::ForwardingEnv {
   public:
    Measured(platform::Env& base, std::thread::id copier) : ForwardingEnv(base), copier_(copier) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool by_second = false;
    bool waited = false;
    bool measured_first = false;
    Result<platform::SpaceInfo, platform::IoError> free_space(const std::string& path) override {
      auto space = base_.free_space(path);
      if (std::this_thread::get_id() != copier_) {
        std::lock_guard lock(mutex);
        by_second = true;
      }
      changed.notify_all();
      return space;
    }
    Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                           std::size_t len) override {
      auto n = base_.copy_file_range(in, out, len);
      if (n.ok() && n.value() > 0 && std::this_thread::get_id() == copier_ && !waited) {
        waited = true;
        measured_first = wait_until(mutex, changed, [&] { return by_second; });
      }
      return n;
    }

   private:
    std::thread::id copier_;
  };
  Measured measured(env, std::this_thread::get_id());
  RecoveryWorkerContext c = context();
  c.access.env = &measured;

  auto result = run_recovery_worker(c);

  ASSERT_TRUE(measured.measured_first) << "the small file was not taken while the large one was copied";
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("The recovery destination is low on space")) << result.error();
  EXPECT_NE(result.error().find(std::to_string(large.size() + small.size()) + " bytes plus"), std::string::npos)
      << result.error();
  EXPECT_EQ(entry(big_id).recovery.state, RecoveryState::Recovered);
  EXPECT_EQ(read_file(destination + "/big.mov"), large);
  EXPECT_EQ(entry(small_id).recovery.state, RecoveryState::Pending);
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"big.mov"});
  EXPECT_EQ(summary().claimed, 0u);
}

TEST_F(WorkerTest, DestinationReplacedBetweenFilesStopsTheRunWithNothingOfTheBatchLeft) {
  std::string one = add_file("one.jpg", "1");
  std::string two = add_file("two.jpg", "2");
  queue_all();
  std::string moved = dir.file("dest-moved");
  // Replaced once one.jpg is copied, before two.jpg is checked.
  env.on_chunk = [&](int chunk) {
    if (chunk != 1) return;
    fs::rename(destination, moved);
    fs::create_directory(destination);
  };

  auto result = run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), storage::kDestinationDirectoryChanged);
  EXPECT_TRUE(names_in(destination).empty());
  EXPECT_TRUE(names_in(moved).empty()) << "the staged copy was not removed";
  // The batch was not recorded; its results wait for the next run.
  EXPECT_EQ(entry(one).recovery.state, RecoveryState::Pending);
  EXPECT_EQ(entry(two).recovery.state, RecoveryState::Pending);
}

// The landed copy checked the destination by path and then copied by path:
// a destination swapped in between for a link into the scanned folder put the
// copy into the source.
TEST_F(WorkerTest, DestinationSwappedForALinkIntoTheSourceMidCopyWritesNothingThere) {
  add_file("photo.jpg", random_bytes(2 * recover::kRecoveryChunkBytes, 5));
  add_file("photo2.jpg", "second");
  queue_all();
  auto before = listing_of(source);
  std::string moved = dir.file("dest-moved");
  env.on_open = [&](const std::string& path) {
    if (!path.ends_with("/photo.jpg")) return;
    fs::rename(destination, moved);
    fs::create_directory_symlink(source, destination);
  };

  auto result = run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), storage::kNotARealDirectory);
  EXPECT_EQ(listing_of(source), before);
  EXPECT_TRUE(names_in(moved).empty());
}

TEST_F(WorkerTest, OneThousandResultsReportTheFirstEveryTenthAndTheLast) {
  for (int i = 0; i < 1000; ++i) add_file("f" + std::to_string(i) + ".bin", std::to_string(i));
  queue_all();
  copiers = 1;  // the clock moves at each open, one copy after another
  env.clock_step_per_open = 10;

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, 1000u);
  std::vector<std::uint64_t> completed;
  for (const auto& e : events) completed.push_back(e.completed);
  std::vector<std::uint64_t> expected{1};
  for (std::uint64_t k = 11; k <= 991; k += 10) expected.push_back(k);
  expected.push_back(1000);
  EXPECT_EQ(completed, expected);
  EXPECT_EQ(events.back().total, 1000u);
}

TEST_F(WorkerTest, OrphanedTemporariesAreRemovedWhenNoRunHoldsTheDestination) {
  add_file("a.jpg", "a");
  queue_all();
  dir.write("dest/.old.jpg.holven-partial", "left by a dead run");
  dir.write("dest/.holven-partial", "not a temporary name");
  dir.write("dest/keep.jpg", "someone's file");
  fs::create_directory(destination + "/.dir.holven-partial");
  fs::create_symlink(source + "/a.jpg", destination + "/.link.holven-partial");

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{".dir.holven-partial", ".holven-partial",
                                                             ".link.holven-partial", "a.jpg", "keep.jpg"}));
}

// Names up to the file-name limit are recovered, though their temporary in
// its plain form would be longer than the limit; a dead run's temporary of
// such a name is swept like any other.
TEST_F(WorkerTest, NamesUpToTheLimitAreRecoveredAndTheirStaleTemporariesSwept) {
  std::string cjk;  // 3-byte characters: the shortened temporary must cut between them
  while (cjk.size() + 3 <= 251) cjk += "\xe5\x86\x99";
  std::vector<std::string> names = {std::string(251, 'a') + ".jpg", std::string(240, 'b') + ".txt",
                                    cjk + ".jpg", std::string(250, 'c') + "1.png", std::string(250, 'c') + "2.png"};
  for (std::size_t i = 0; i < names.size(); ++i) add_file(names[i], random_bytes(70'000 + i, 40 + i));
  queue_all();
  std::string stale = recover::partial_name_for(names[0]);
  ASSERT_LE(stale.size(), 255u);
  ASSERT_TRUE(stale.ends_with(".holven-partial"));
  dir.write("dest/" + stale, "left by a dead run");

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, names.size());
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(destination), sorted);
  for (const std::string& name : names) {
    EXPECT_EQ(sha256_of(destination + "/" + name), sha256_of(source + "/" + name)) << name.size();
  }
  // Long names alike in their first bytes get apart temporaries, each one a
  // whole UTF-8 text within the limit.
  EXPECT_NE(recover::partial_name_for(names[3]), recover::partial_name_for(names[4]));
  EXPECT_TRUE(json::is_valid_utf8(recover::partial_name_for(names[2])));
  EXPECT_LE(recover::partial_name_for(names[2]).size(), 255u);
}

// Names that are not UTF-8, copied together into an empty folder (so staged
// in one flush group), each come back under their own bytes: none shares a
// temporary with another, and none takes a collision name.
TEST_F(WorkerTest, NamesThatAreNotUtf8KeepTheirOwnBytesInAnEmptyFolder) {
  const std::vector<std::string> names = {"caf\xe9.txt", "r\xe9sum\xe9.txt", "\xe9t\xe9",       "na\xefve.JPG",
                                          "photo.\xe9",  "img\xff",          "\xe9t\xe9.txt"};
  std::map<std::string, std::string> bytes_of;  // by name
  for (std::size_t i = 0; i < names.size(); ++i) {
    bytes_of[names[i]] = random_bytes(1'000 + i, 60 + i);
    add_file(names[i], bytes_of[names[i]]);
  }
  // And one below a path longer than one call takes.
  const std::string deep_name = "d\xe9j\xe0 vu.jpg";
  bytes_of[deep_name] = random_bytes(3'000, 70);
  holven::testing::DeepTree deep(source, 18, deep_name, bytes_of[deep_name]);
  ASSERT_GT(deep.path().size(), 4096u);
  with_catalog([&](catalog::Connection& c) {
    must(catalog::insert_results(c, kJob, {item_named("item-deep", deep.path(), bytes_of[deep_name].size())}));
  });
  queue_all();

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, bytes_of.size());
  EXPECT_EQ(result.value().failed_count, 0u);
  std::vector<std::string> expected;
  for (const auto& [name, bytes] : bytes_of) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(destination), expected);
  for (const auto& [name, bytes] : bytes_of) {
    if (!fs::exists(destination + "/" + name)) continue;  // named above
    EXPECT_EQ(sha256_of(destination + "/" + name), platform::sha256_hex(bytes)) << json::to_valid_utf8(name);
  }
  EXPECT_EQ(entry("item-deep").recovery.destination_path, json::to_valid_utf8(destination + "/" + deep_name));
  EXPECT_EQ(summary().recovered, bytes_of.size());
}

// Names of the longest length, already present in the destination: each copy
// gets a collision name of at most 255 bytes, cut between characters, that
// keeps the extension, and the present files stay as they were.
TEST_F(WorkerTest, LongestNamesAlreadyPresentGetCollisionNamesWithinTheLimit) {
  const std::string cjk = "\xe5\x86\x99", camera = "\xf0\x9f\x93\xb7", e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  struct Case {
    std::string name;
    std::string extension;  // with its dot; empty for none
  };
  const std::vector<Case> cases = {
      {std::string(251, 'a') + ".jpg", ".jpg"},
      {std::string(255, 'b'), ""},
      {repeat(cjk, 84) + ".md", ".md"},
      {repeat(cjk, 85), ""},
      {e_acute + repeat(camera, 62) + ".png", ".png"},
      {repeat(e_acute, 125) + ".mov", ".mov"},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_GE(cases[i].name.size(), 254u);
    ASSERT_LE(cases[i].name.size(), 255u);
    dir.write("dest/" + cases[i].name, "someone's own file");
    ids.push_back(add_file(cases[i].name, random_bytes(2'000 + i, 80 + i)));
  }
  queue_all();

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().recovered_count, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(read_file(destination + "/" + c.name), "someone's own file");
    ASSERT_EQ(entry(ids[i]).recovery.state, RecoveryState::Recovered) << entry(ids[i]).recovery.error.value_or("");
    std::string path = entry(ids[i]).recovery.destination_path.value_or("");
    ASSERT_TRUE(path.starts_with(destination + "/"));
    std::string name = path.substr(destination.size() + 1);
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(json::is_valid_utf8(name)) << name;
    std::string ending = " (recovered 1)" + c.extension;
    ASSERT_TRUE(name.ends_with(ending)) << name;
    std::string stem = name.substr(0, name.size() - ending.size());
    EXPECT_FALSE(stem.empty());
    EXPECT_TRUE(c.name.starts_with(stem)) << name;
    EXPECT_EQ(sha256_of(path), sha256_of(source + "/" + c.name)) << name;
  }
  EXPECT_EQ(names_in(destination).size(), 2 * cases.size());
}

TEST_F(WorkerTest, TemporariesOfALiveRunAreLeftAlone) {
  add_file("a.jpg", "a");
  queue_all();
  dir.write("dest/.live.jpg.holven-partial", "another run is writing this");
  // Another run (another open of the directory) holds its shared lock.
  platform::OpenOptions o;
  o.directory = true;
  auto other = must(platform::Env::real().open(destination, o));
  must(platform::Env::real().lock_shared(other));

  auto result = run();

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{".live.jpg.holven-partial", "a.jpg"}));
}

// A deep job's output directory checked after each copy: a copy made while it
// was replaced is not recorded, and so it is not kept either.
TEST_F(WorkerTest, ACopyDroppedByTheOutputCheckIsRemoved) {
  std::string output = fs::canonical(dir.mkdir("output")).string();
  std::string carved = dir.write("output/f0001.jpg", "carved bytes");
  std::string id = "item-carved";
  with_catalog([&](catalog::Connection& c) {
    must(catalog::insert_results(c, kJob, {item_named(id, carved, 12)}));
  });
  queue_all();
  RecoveryWorkerContext c = context();
  c.output = must(storage::capture_destination_identity(access, output));
  c.scanned_source_root = output;
  c.resolve_carved = [&](const std::string& stored) -> Result<std::string, std::string> {
    fs::rename(output, dir.file("output-moved"));
    fs::create_directory(output);
    return stored == carved ? Result<std::string, std::string>(dir.file("output-moved/f0001.jpg"))
                            : Err(std::string("unexpected path"));
  };

  auto result = run_recovery_worker(c);

  // The copy's own check stops the run; the output check at its end then
  // fails too, and the result waits for the next run.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), storage::kDestinationChanged);
  EXPECT_TRUE(names_in(destination).empty());
  EXPECT_EQ(entry(id).recovery.state, RecoveryState::Pending);
}

// Replaced in the instant between its checks by path and the open that holds
// it: the held directory is not the bound one, and the run writes nothing.
TEST_F(WorkerTest, HeldDestinationMustBeTheBoundDirectory) {
  add_file("a.jpg", "a");
  queue_all();
  std::string old = dir.file("dest-old");
  env.watched = fs::canonical(dir.path()).string();
  int opens = 0;  // the first is the re-check of the bound destination, the second holds it
  env.on_open = [&](const std::string& path) {
    if (path != destination || ++opens != 2) return;
    fs::rename(destination, old);
    fs::create_directory(destination);
  };

  auto result = run();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kNotVerifiedAfterOpening);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(summary().pending, 1u);
  EXPECT_TRUE(names_in(destination).empty());
  EXPECT_TRUE(names_in(old).empty());
}

// The flushes a run makes, in order, with hooks at each: "syncfs", "rename"
// (a copy named) and "flush" (off FUSE, the directory's). It counts the
// names known durable: those given before the start of a flush that has
// since succeeded.
class FlushLog : public RecoveryEnv {
 public:
  std::function<Result<void, platform::IoError>(int n)> at_syncfs;  // before the n-th, counted from 1
  std::function<void()> at_flush;                                   // before each, syncfs or directory
  std::function<void()> at_rename;                                  // before each

  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("syncfs");
      n = ++syncs_;
    }
    if (at_flush) at_flush();
    std::size_t given = renames();
    if (at_syncfs) HOLVEN_TRY(at_syncfs(n));
    return made_durable(RecoveryEnv::sync_filesystem(fd), given);
  }
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    if (recover::is_partial_name(to)) return RecoveryEnv::rename_no_replace_flag_at(dir, from, to_dir, to);
    if (at_rename) at_rename();
    auto renamed = RecoveryEnv::rename_no_replace_flag_at(dir, from, to_dir, to);
    log("rename");
    renamed_.notify_all();
    return renamed;
  }
  Result<void, platform::IoError> flush(const platform::Fd& fd) override {
    log("flush");
    if (at_flush) at_flush();
    std::size_t given = renames();
    return made_durable(RecoveryEnv::flush(fd), given);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t renames() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), std::string("rename")));
  }
  // Whether a name is given within `limit`.
  bool wait_for_a_rename(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return renamed_.wait_for(lock, limit, [&] { return std::count(calls_.begin(), calls_.end(), "rename") > 0; });
  }
  std::size_t durable_names() {
    std::lock_guard lock(mutex_);
    return durable_;
  }

 private:
  void log(const char* call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }
  Result<void, platform::IoError> made_durable(Result<void, platform::IoError> flushed, std::size_t given) {
    if (flushed.ok()) {
      std::lock_guard lock(mutex_);
      durable_ = std::max(durable_, given);
    }
    return flushed;
  }
  std::mutex mutex_;
  std::condition_variable renamed_;
  std::vector<std::string> calls_;
  int syncs_ = 0;
  std::size_t durable_ = 0;
};

// Groups waiting behind each other: the first is named while the second's
// syncfs runs, off the flush's path, and no copy is recorded recovered
// before a flush that began once its name was given has succeeded (checked
// at the start of every flush). When the second syncfs fails, its copies
// fail and leave nothing behind, and the first group is recorded all the
// same once a later flush makes its names durable.
TEST_F(WorkerTest, AGroupIsRecordedOnlyOnceItsNamesAreDurable) {
  for (bool second_flush_fails : {false, true}) {
    SCOPED_TRACE(second_flush_fails ? "the second syncfs fails" : "the second syncfs succeeds");
    std::string into = fs::canonical(dir.mkdir(second_flush_fails ? "dest-failed" : "dest-flushed")).string();
    std::vector<std::string> names, ids;
    for (int i = 1; i <= 6; ++i) {
      names.push_back((second_flush_fails ? "x" : "y") + std::to_string(i) + ".jpg");
      ids.push_back(add_file(names.back(), random_bytes(3'000 * static_cast<std::size_t>(i), 50 + i)));
    }
    with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, ids)); });
    std::uint64_t recorded_before = summary().recovered;

    // The copier stops before the third file until the first group's syncfs
    // has begun, which in turn lasts until the fourth file is opened (the
    // third staged): the first group holds the first file (and the second,
    // unless the copier was slow), and a group waits behind it.
    FlushLog log;
    log.watched = source;
    std::mutex m;
    std::condition_variable cv;
    bool first_sync = false, fourth_opened = false, second_sync = false;
    log.on_open = [&](const std::string& path) {
      std::unique_lock lock(m);
      if (path.ends_with("/" + names[2])) cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_sync; });
      if (path.ends_with("/" + names[3])) fourth_opened = true;
      cv.notify_all();
    };
    std::size_t named_as_second_began = 99;
    bool named_during_second = false;
    std::uint64_t recorded_at_second = 99;
    std::vector<std::string> recorded_too_early;
    log.at_flush = [&] {
      std::uint64_t recorded = summary().recovered - recorded_before;
      if (recorded > log.durable_names()) {
        recorded_too_early.push_back(std::to_string(recorded) + " recorded, " +
                                     std::to_string(log.durable_names()) + " names durable");
      }
    };
    // The first name waits for the second syncfs to begin: given before it,
    // it would be made durable by it.
    bool first_name = true;
    log.at_rename = [&] {
      std::unique_lock lock(m);
      if (std::exchange(first_name, false)) cv.wait_for(lock, std::chrono::seconds(20), [&] { return second_sync; });
    };
    log.at_syncfs = [&](int n) -> Result<void, platform::IoError> {
      if (n == 1) {
        std::unique_lock lock(m);
        first_sync = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return fourth_opened; });
      }
      if (n != 2) return {};
      named_as_second_began = log.renames();
      {
        std::lock_guard lock(m);
        second_sync = true;
      }
      cv.notify_all();
      named_during_second = log.wait_for_a_rename(std::chrono::seconds(20));
      recorded_at_second = summary().recovered;
      if (second_flush_fails) return Err(platform::IoError::of(platform::IoErrorKind::Other, "syncfs: I/O error"));
      return {};
    };
    RecoveryWorkerContext c = context();
    c.access.env = &log;
    c.destination = must(storage::capture_destination_identity(c.access, into));
    c.destination_path = into;
    c.total = ids.size();
    c.copiers = 1;  // the files reach the flusher in the order the hooks hold them

    auto result = run_recovery_worker(c);

    ASSERT_TRUE(result.ok()) << result.error();
    // The first group was named while the second syncfs ran, and not recorded then.
    EXPECT_EQ(named_as_second_began, 0u);
    EXPECT_TRUE(named_during_second);
    EXPECT_EQ(recorded_at_second, recorded_before);
    EXPECT_TRUE(recorded_too_early.empty()) << recorded_too_early.front();
    std::vector<std::string> calls = log.calls();
    auto second = std::find(std::find(calls.begin(), calls.end(), "syncfs") + 1, calls.end(), "syncfs");
    ASSERT_NE(second, calls.end());
    auto flushes_before = std::count(calls.begin(), second, std::string("flush"));
    EXPECT_EQ(flushes_before, 0) << "the first group's names were flushed on their own";
    // The last group waits for nothing: its names are flushed with the directory.
    auto last_rename = std::find(calls.rbegin(), calls.rend(), "rename");
    EXPECT_NE(std::find(calls.rbegin(), last_rename, "flush"), last_rename);
    if (!second_flush_fails) {
      EXPECT_EQ(result.value().recovered_count, ids.size());
      EXPECT_EQ(names_in(into), (std::vector<std::string>(names.begin(), names.end())));
    } else {
      EXPECT_EQ(entry(ids[2]).recovery.state, RecoveryState::Failed);
      EXPECT_EQ(entry(ids[2]).recovery.error.value_or(""), "syncfs: I/O error");
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      SCOPED_TRACE(names[i]);
      bool there = fs::exists(into + "/" + names[i]);
      if (i == 0) {
        EXPECT_EQ(entry(ids[i]).recovery.state, RecoveryState::Recovered);
      }
      if (entry(ids[i]).recovery.state == RecoveryState::Recovered) {
        ASSERT_TRUE(there);
        EXPECT_EQ(entry(ids[i]).recovery.destination_path, into + "/" + names[i]);
        EXPECT_EQ(sha256_of(into + "/" + names[i]), sha256_of(source + "/" + names[i]));
      } else {
        EXPECT_EQ(entry(ids[i]).recovery.state, RecoveryState::Failed);
        EXPECT_FALSE(there);
      }
    }
    for (const std::string& name : names_in(into)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
  }
}

// Two copiers under the crash model, the power cut at every step in turn
// (each later step failing as if the machine were already gone): every
// result recorded recovered still has its name with its source's bytes
// once the disk keeps only what was flushed, and no copy takes its name
// before its planned target is in the catalog. The run's own thread holds
// its first copy until the second copier has started one beside it.
TEST_F(WorkerTest, APowerCutAtAnyStepOfTwoCopiersLeavesEveryRecordedFileWhole) {
  class BesideCrash : public platform::ForwardingEnv {
   public:
    BesideCrash(platform::Env& base, std::thread::id run_thread, std::function<bool(const std::string&)> planned)
        : ForwardingEnv(base), run_thread_(run_thread), planned_(std::move(planned)) {}
    std::mutex mutex;
    std::condition_variable changed;
    bool second_started = false;  // this run
    bool held = false;            // this run's first copy waited for the second copier
    std::vector<std::string> named_unplanned;
    Result<platform::Fd, platform::IoError> open_at(const platform::Fd& dir, const std::string& name,
                                                    const platform::OpenOptions& options) override {
      if (options.create_new && std::this_thread::get_id() != run_thread_) {
        std::lock_guard lock(mutex);
        second_started = true;
      }
      changed.notify_all();
      return base_.open_at(dir, name, options);
    }
    Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                           std::size_t len) override {
      if (std::this_thread::get_id() == run_thread_ && !std::exchange(held, true)) {
        EXPECT_TRUE(wait_until(mutex, changed, [&] { return second_started; })) << "no second copier";
      }
      return base_.copy_file_range(in, out, len);
    }
    Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                              const platform::Fd& to_dir, const std::string& to) override {
      if (!recover::is_partial_name(to) && !planned_(to)) named_unplanned.push_back(to);
      return base_.rename_no_replace_flag_at(dir, from, to_dir, to);
    }

   private:
    std::thread::id run_thread_;
    std::function<bool(const std::string&)> planned_;
  };

  platform::CrashEnv disk(env);
  bool finished = false;
  for (std::uint64_t stop = 1; !finished && stop < 400; ++stop) {
    SCOPED_TRACE("power cut at mutating call " + std::to_string(stop));
    const std::string into = fs::canonical(dir.mkdir("cut-" + std::to_string(stop))).string();
    std::map<std::string, std::string> source_of;  // by id
    for (int i = 1; i <= 6; ++i) {
      std::string name = "s" + std::to_string(stop) + "-" + std::to_string(i) + ".jpg";
      source_of[add_file(name, random_bytes(900 * static_cast<std::size_t>(i), static_cast<unsigned>(stop * 10 + i)))] =
          source + "/" + name;
    }
    queue_all();
    auto planned = [&](const std::string& name) {
      auto plans = with_catalog([&](catalog::Connection& c) { return must(catalog::planned_recoveries(c, kJob, 1000)); });
      return std::any_of(plans.begin(), plans.end(), [&](const auto& p) { return p.path == into + "/" + name; });
    };
    BesideCrash beside(disk, std::this_thread::get_id(), planned);
    RecoveryWorkerContext c = context();
    c.access.env = &beside;
    c.destination = must(storage::capture_destination_identity(c.access, into));
    c.destination_path = into;
    disk.stop_after(stop);

    (void)run_recovery_worker(c);

    finished = !disk.stopped();
    EXPECT_TRUE(beside.named_unplanned.empty()) << beside.named_unplanned.front() << " named before it was planned";
    ASSERT_TRUE(disk.crash().ok());
    std::size_t recorded = 0;
    for (const auto& [id, from] : source_of) {
      catalog::ResultPageEntry e = entry(id);
      if (e.recovery.state != RecoveryState::Recovered) continue;
      ++recorded;
      const std::string at = e.recovery.destination_path.value_or("");
      ASSERT_TRUE(fs::exists(at)) << at << " is recorded recovered and gone after the power cut";
      EXPECT_EQ(sha256_of(at), sha256_of(from)) << at;
    }
    if (finished) {
      EXPECT_EQ(recorded, source_of.size());
    }
  }
  EXPECT_TRUE(finished) << "the run never got past its 400th mutating call";
}

// A syncfs that fails while the next group's copies are being written: the
// kernel reports the write-back error to it alone, so a page of those copies
// lost with it would pass the next syncfs unreported. Each copy started
// before the failed syncfs returned is flushed on its own first; the one
// whose own flush reports the lost page fails and leaves no file, and none
// of them is recorded recovered without such a flush.
TEST_F(WorkerTest, CopiesWrittenBeforeAFailedSyncfsReturnedAreFlushedOnTheirOwn) {
  std::vector<std::string> names, ids;
  for (int i = 1; i <= 6; ++i) {
    names.push_back("p" + std::to_string(i) + ".jpg");
    ids.push_back(add_file(names.back(), random_bytes(2'000 * static_cast<std::size_t>(i), 70 + i)));
  }
  with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, ids)); });

  class LostPage : public RecoveryEnv {
   public:
    std::function<Result<void, platform::IoError>(int n)> at_syncfs;
    std::string lost;  // the temporary whose own flush reports the lost page
    Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
      HOLVEN_TRY(at_syncfs(++syncs_));
      return RecoveryEnv::sync_filesystem(fd);
    }
    Result<void, platform::IoError> flush_data(const platform::Fd& fd) override {
      std::string name = platform::file_name(base_.final_path(fd).value_or(""));
      {
        std::lock_guard lock(mutex_);
        flushed_alone_.push_back(name);
      }
      if (name == lost) return Err(platform::IoError::from_errno(EIO, "fdatasync"));
      return RecoveryEnv::flush_data(fd);
    }
    bool flushed_alone(const std::string& name) {
      std::lock_guard lock(mutex_);
      return std::find(flushed_alone_.begin(), flushed_alone_.end(), name) != flushed_alone_.end();
    }

   private:
    std::atomic<int> syncs_{0};
    std::mutex mutex_;
    std::vector<std::string> flushed_alone_;
  };
  LostPage env;
  env.watched = source;
  env.lost = recover::partial_name_for(names[2]);
  // The copier waits before the third file until the first syncfs has
  // begun; that syncfs fails once the fourth file is opened, the third
  // copy written meanwhile.
  std::mutex m;
  std::condition_variable cv;
  bool first_sync = false, fourth_opened = false;
  env.on_open = [&](const std::string& path) {
    std::unique_lock lock(m);
    if (path.ends_with("/" + names[2])) cv.wait_for(lock, std::chrono::seconds(20), [&] { return first_sync; });
    if (path.ends_with("/" + names[3])) fourth_opened = true;
    cv.notify_all();
  };
  env.at_syncfs = [&](int n) -> Result<void, platform::IoError> {
    if (n != 1) return {};
    std::unique_lock lock(m);
    first_sync = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return fourth_opened; });
    return Err(platform::IoError::from_errno(EIO, "syncfs"));
  };
  RecoveryWorkerContext c = context();
  c.access.env = &env;
  c.copiers = 1;  // the files reach the flusher in the order the hooks hold them

  auto result = run_recovery_worker(c);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(entry(ids[0]).recovery.state, RecoveryState::Failed);
  EXPECT_EQ(entry(ids[2]).recovery.state, RecoveryState::Failed);
  EXPECT_TRUE(env.flushed_alone(recover::partial_name_for(names[2])));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool there = fs::exists(destination + "/" + names[i]);
    if (entry(ids[i]).recovery.state != RecoveryState::Recovered) {
      EXPECT_FALSE(there);
      continue;
    }
    ASSERT_TRUE(there);
    EXPECT_EQ(sha256_of(destination + "/" + names[i]), sha256_of(source + "/" + names[i]));
    if (i == 3) {
      EXPECT_TRUE(env.flushed_alone(recover::partial_name_for(names[i]))) << "started before the failed syncfs returned";
    }
  }
  for (const std::string& name : names_in(destination)) EXPECT_FALSE(recover::is_partial_name(name)) << name;
}

// Onto FAT or exFAT, whose syncfs sends the disk no cache flush, every
// syncfs is followed by an fsync of the destination directory on the same
// thread, before the group is named or recorded; onto ext4 it is not.
TEST_F(WorkerTest, WhereSyncfsLeavesTheDiskCacheADirectoryFsyncFollowsIt) {
  for (const holven::testing::FlushRuleCase& k : holven::testing::kFlushRuleCases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; ++i) {
      ids.push_back(add_file(std::string(k.what) + std::to_string(i) + ".jpg", random_bytes(1'500, 30 + i)));
    }
    with_catalog([&](catalog::Connection& c) { must(catalog::queue_items_for_recovery(c, kJob, ids)); });

    class TypedDisk : public RecoveryEnv {
     public:
      std::uint64_t type = 0;
      Result<std::uint64_t, platform::IoError> filesystem_type(const platform::Fd&) override { return type; }
      Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
        log("syncfs");
        return RecoveryEnv::sync_filesystem(fd);
      }
      Result<void, platform::IoError> flush(const platform::Fd& fd) override {
        auto info = base_.stat(fd);
        log(info.ok() && info->is_directory() ? "directory fsync" : "file fsync");
        return RecoveryEnv::flush(fd);
      }
      Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                                const platform::Fd& to_dir, const std::string& to) override {
        if (!recover::is_partial_name(to)) log("rename");
        return RecoveryEnv::rename_no_replace_flag_at(dir, from, to_dir, to);
      }
      // Per thread, its calls in order.
      std::map<std::thread::id, std::vector<std::string>> calls;

     private:
      void log(const char* call) {
        std::lock_guard lock(mutex_);
        calls[std::this_thread::get_id()].push_back(call);
      }
      std::mutex mutex_;
    };
    TypedDisk env;
    env.type = k.type;
    RecoveryWorkerContext c = context();
    c.access.env = &env;

    auto result = run_recovery_worker(c);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().recovered_count, ids.size());
    int syncs = 0;
    for (const auto& [thread, calls] : env.calls) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "syncfs") continue;
        ++syncs;
        const bool followed = i + 1 < calls.size() && calls[i + 1] == "directory fsync";
        EXPECT_EQ(followed, k.fsync_follows) << "syncfs " << syncs;
      }
    }
    EXPECT_GE(syncs, 1);
  }
}

// A clock handed to the run sums its steps where the caller reads them (the
// recovery bench): every copy named and the time of the steps that made it.
TEST_F(WorkerTest, TheClockHandedToARunCountsTheCopiesItNamed) {
  add_file("a.jpg", "one");
  add_file("b.jpg", "two");
  queue_all();
  RecoveryWorkerContext c = context();
  c.steps = std::make_shared<RecoveryStepClock>();

  auto result = run_recovery_worker(c);

  ASSERT_TRUE(result.ok()) << result.error();
  const RecoveryStepTimes times = c.steps->times();
  EXPECT_EQ(times.files, 2u);
  EXPECT_GT(times.copy_ns, 0u);
  EXPECT_GT(times.catalog_ns, 0u);
}

}  // namespace
}  // namespace holven::jobs::testing
