#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>

#include "app/catalog/recovery_queue.h"
#include "app/catalog/startup_repair.h"
#include "app/shell/setup.h"
#include "app/storage/linux_inventory.h"
#include "src/recover/prepared_destination.h"
#include "platform/crash_env.h"
#include "src/recover/recover_item.h"
#include "src/recover/recovered_name.h"
#include "src/recover/staged_copy.h"
#include "tests/recovery/host_fixture.h"
#include "tests/support/crash_vfs.h"
#include "tests/support/loop_mount.h"
#include "tests/support/mounted_drive.h"
#include "tests/support/root_guard.h"

#if defined(__SANITIZE_THREAD__)
// The killed run is a forked child of this threaded test, and the worker
// starts its flusher thread there.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace holven::jobs::testing {
namespace {

class CrashTest : public HostTest {
 protected:
  using HostTest::HostTest;
  // Runs the worker over the job's queued results in a forked child with its
  // own catalog connection and `env`, which must block the child for good
  // once it has written to `ready`; kills it there. True when the child got
  // there.
  // In a forked child: the worker's context over its own catalog connection,
  // through `env` when given; a step that fails ends the child (2, 3).
  RecoveryWorkerContext context_in_child(platform::Env* env, const std::string& job_id, const std::string& from,
                                         const std::string& into, std::uint64_t total) {
    auto conn = catalog::open_catalog(catalog_path());
    if (!conn.ok()) ::_exit(2);
    storage::DestinationAccess access = storage::destination_access(storage);
    if (env != nullptr) access.env = env;
    auto bound = storage::capture_destination_identity(access, into);
    if (!bound.ok()) ::_exit(3);
    RecoveryWorkerContext c;
    c.destination = bound.value();
    c.destination_path = bound.value().canonical_path;
    c.job_id = job_id;
    c.scanned_source_root = from;
    c.cancel = new_cancel_flag();
    c.catalog = std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn).value());
    c.total = total;
    c.access = access;
    return c;
  }
  bool run_and_kill(RecoveryEnv& child_env, int ready[2], std::uint64_t total) {
    return run_and_kill(child_env, ready, total, kJob, source, destination);
  }
  bool run_and_kill(RecoveryEnv& child_env, int ready[2], std::uint64_t total, const std::string& job_id,
                    const std::string& from, const std::string& into) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::close(ready[0]);
      RecoveryWorkerContext c = context_in_child(&child_env, job_id, from, into, total);
      (void)run_recovery_worker(c);
      ::_exit(4);
    }
    ::close(ready[1]);
    pollfd wait_for{ready[0], POLLIN, 0};
    int polled = ::poll(&wait_for, 1, 60'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    return polled == 1 && WIFSIGNALED(status);
  }

  std::string catalog_path() const { return host->data_directory() + "/" + std::string(shell::kCatalogFileName); }

  // Queued, and the job recovering, as the killed run finds them.
  void queue_for_the_killed_run(const std::vector<std::string>& ids) { queue_for_the_killed_run(kJob, ids); }
  void queue_for_the_killed_run(const std::string& job_id, const std::vector<std::string>& ids) {
    with_catalog([&](catalog::Connection& c) {
      must(catalog::queue_items_for_recovery(c, job_id, ids));
      must(catalog::update_job_status(c, job_id, JobStatus::Recovering, std::nullopt));
    });
  }

  catalog::ItemRecoveryStatus recovery_of(const std::string& id, const std::string& job_id) {
    return with_catalog([&](catalog::Connection& c) {
      return must(catalog::get_result_by_item_id(c, job_id, id))->recovery;
    });
  }
  RecoveryState state_of(const std::string& id, const std::string& job_id = kJob) {
    return recovery_of(id, job_id).state;
  }
  std::string destination_of(const std::string& id, const std::string& job_id = kJob) {
    return recovery_of(id, job_id).destination_path.value_or("<none>");
  }

  // The names in a destination that are not temporaries.
  std::vector<std::string> named_in_destination(const std::string& dir) {
    std::vector<std::string> named;
    for (const std::string& name : names_in(dir)) {
      if (!recover::is_partial_name(name)) named.push_back(name);
    }
    return named;
  }
  std::vector<std::string> named_in_destination() { return named_in_destination(destination); }

  // A recovery of every result of `id_of` (item ids by name) from `from`
  // into `into` answered: each recovered and recorded once, under its own
  // name, with its source's bytes, and nothing else in the folder.
  void expect_each_result_once(const Answer& got, const std::map<std::string, std::string>& id_of,
                               const std::string& job_id, const std::string& from, const std::string& into) {
    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), id_of.size());
    std::vector<std::string> all;
    for (const auto& [name, id] : id_of) all.push_back(name);
    EXPECT_EQ(names_in(into), all) << "each result once, under its own name";
    for (const auto& [name, id] : id_of) {
      ASSERT_EQ(state_of(id, job_id), RecoveryState::Recovered) << name;
      ASSERT_EQ(destination_of(id, job_id), into + "/" + name);
      ASSERT_EQ(sha256_of(into + "/" + name), sha256_of(from + "/" + name)) << name;
    }
  }
};

// The steps of a group's close at which the killed run stops for good.
enum class Step {
  BeforeFlush,         // its targets recorded, its bytes not yet flushed
  BeforeRenames,       // its bytes flushed, no copy named
  AfterSomeRenames,    // two copies named
  BeforeNamesFlushed,  // every copy named, the names not flushed
  AfterNamesFlushed,   // names durable, the group not recorded
  AfterRecord,         // a group of three recorded, the next copy about to start
  AfterReservation,    // a drive that names by reservation: the first name reserved, its copy not yet moved over it
};

// Stops the run for good at `step` (writing to `ready` first), as a kill
// there would find it.
class KillAt : public RecoveryEnv {
 public:
  KillAt(Step step, int ready, std::string catalog_path, std::string job_id, std::string fourth_source)
      : step_(step), ready_(ready), catalog_path_(std::move(catalog_path)), job_id_(std::move(job_id)) {
    if (step_ != Step::AfterRecord) return;
    watched = std::filesystem::path(fourth_source).parent_path().string();
    on_open = [this, fourth_source](const std::string& path) {
      if (path == fourth_source) {
        wait_for_recorded(3);
        stop();
      }
    };
  }
  std::function<void()> at_flush;  // run at the first group's flush

  // A group's syncfs also makes the names of the group named before it durable.
  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    if (step_ == Step::BeforeFlush || (renames_ > 0 && step_ == Step::BeforeNamesFlushed)) stop();
    if (at_flush && !data_flushed_) at_flush();
    data_flushed_ = true;
    auto synced = RecoveryEnv::sync_filesystem(fd);
    if (renames_ > 0 && step_ == Step::AfterNamesFlushed) stop();
    return synced;
  }
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    if (!recover::is_partial_name(to)) naming();
    return RecoveryEnv::rename_no_replace_flag_at(dir, from, to_dir, to);
  }
  // Where names are taken by reservation, a naming starts with the
  // reservation's create.
  Result<platform::Fd, platform::IoError> open_at(const platform::Fd& dir, const std::string& name,
                                                  const platform::OpenOptions& options) override {
    if (options.create_new && !recover::is_partial_name(name)) naming();
    return RecoveryEnv::open_at(dir, name, options);
  }
  // The move of a copy over its reservation (the way's question moves one
  // scratch temporary over another).
  Result<void, platform::IoError> rename_at(const platform::Fd& dir, const std::string& from, const platform::Fd& to_dir,
                                            const std::string& to) override {
    if (step_ == Step::AfterReservation && !recover::is_partial_name(to)) stop();
    return RecoveryEnv::rename_at(dir, from, to_dir, to);
  }
  // Off FUSE, the one flush after a group's syncfs is the directory's.
  Result<void, platform::IoError> flush(const platform::Fd& fd) override {
    if (renames_ > 0 && step_ == Step::BeforeNamesFlushed) stop();
    auto flushed = RecoveryEnv::flush(fd);
    if (renames_ > 0 && step_ == Step::AfterNamesFlushed) stop();
    return flushed;
  }

 private:
  void naming() {
    ++renames_;
    if ((step_ == Step::BeforeRenames && renames_ == 1) || (step_ == Step::AfterSomeRenames && renames_ == 3)) stop();
  }
  [[noreturn]] void stop() {
    (void)!::write(ready_, "x", 1);
    for (;;) ::pause();
  }
  // Through a connection of its own: the run's is the worker's.
  void wait_for_recorded(std::uint64_t n) {
    auto conn = catalog::open_catalog(catalog_path_);
    for (int i = 0; conn.ok() && i < 6'000; ++i) {
      auto totals = catalog::summarize_recovery(conn.value(), job_id_);
      if (totals.ok() && totals.value().recovered >= n) return;
      ::usleep(10'000);
    }
    ::_exit(5);
  }

  Step step_;
  int ready_;
  std::string catalog_path_;
  std::string job_id_;
  std::atomic<bool> data_flushed_{false};
  std::atomic<int> renames_{0};
};

// A run killed in the middle of a copy leaves its claims, its job in
// recovering and a temporary in the destination. After the start-up repair,
// the next recovery of other results copies only those: the killed run's
// results go back to not requested, and its temporary is swept.
TEST_F(CrashTest, AKilledRunsResultsAreNotCopiedByTheNextRunAndItsTemporaryIsRemoved) {
  std::string big = add_file("big.mov", random_bytes(6 * recover::kRecoveryChunkBytes, 7));
  std::string small = add_file("small.jpg", "killed run's too");
  std::string one = add_file("one.jpg", "first of the next run");
  std::string two = add_file("two.jpg", "second of the next run");
  queue_for_the_killed_run({big, small});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The killed run: blocked for good after its first chunk.
  RecoveryEnv blocking;
  blocking.on_chunk = [&](int) {
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  };
  ASSERT_TRUE(run_and_kill(blocking, ready, 2)) << "the child never copied its first chunk";
  // Both copiers may have started, each stopped at its first chunk.
  std::vector<std::string> partials = names_in(destination);
  ASSERT_FALSE(partials.empty());
  for (const std::string& name : partials) {
    EXPECT_TRUE(name == ".big.mov.holven-partial" || name == ".small.jpg.holven-partial") << name;
  }
  EXPECT_EQ(summary().claimed, 2u);

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {one, two}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"one.jpg", "two.jpg"}));
  EXPECT_EQ(state_of(big), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(small), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(one), RecoveryState::Recovered);
  EXPECT_EQ(state_of(two), RecoveryState::Recovered);
  EXPECT_EQ(job().status, JobStatus::Completed);
}

// Killed after a group's copies were named and their names flushed, before
// the group was recorded: the copies are whole (their bytes were durable
// before their names). The next run, after the start-up repair, records them
// recovered whatever it was asked for, copies none of them again, sweeps any
// temporary and copies its own results.
TEST_F(CrashTest, CopiesNamedBeforeAKillAreRecordedByTheNextRunWhateverItSelects) {
  std::string bytes = random_bytes(3 * recover::kRecoveryChunkBytes + 5, 8);
  std::map<std::string, std::string> id_of = {{"a.jpg", add_file("a.jpg", bytes)},
                                              {"b.jpg", add_file("b.jpg", "second of the killed run")}};
  std::string next = add_file("next.jpg", "the next run's");
  // a.jpg has grown since the scan: its copy is whole at the source's size.
  with_catalog([&](catalog::Connection& c) {
    must(c.execute_batch("UPDATE results SET size = 5 WHERE item_id = '" + id_of["a.jpg"] + "'"));
  });
  queue_for_the_killed_run({id_of["a.jpg"], id_of["b.jpg"]});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::AfterNamesFlushed, ready[1], catalog_path(), kJob, "");

  ASSERT_TRUE(run_and_kill(blocking, ready, 2)) << "the child never flushed a group";

  // The copier may have been staging the next file: its temporary is swept
  // by the next run.
  std::vector<std::string> named = named_in_destination();
  ASSERT_FALSE(named.empty());
  for (const std::string& name : named) {
    EXPECT_EQ(sha256_of(destination + "/" + name), sha256_of(source + "/" + name)) << name;
  }
  EXPECT_EQ(summary().claimed, 2u);
  EXPECT_EQ(summary().recovered, 0u);

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {next}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  // The copies it repaired count with the one it made, in its reply and in
  // the progress that ends it.
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), 1u + named.size());
  std::vector<json::Value> progress = client->events("recovery-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().find("completed")->as_number().as_unsigned(), 1u + named.size());
  EXPECT_EQ(progress.back().find("total")->as_number().as_unsigned(), 1u + named.size());
  std::vector<std::string> expected = named;
  expected.push_back("next.jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(destination), expected);
  for (const auto& [name, id] : id_of) {
    bool was_named = std::find(named.begin(), named.end(), name) != named.end();
    EXPECT_EQ(state_of(id), was_named ? RecoveryState::Recovered : RecoveryState::NotRequested) << name;
  }
  EXPECT_EQ(destination_of(id_of["a.jpg"]), destination + "/a.jpg");
  EXPECT_EQ(state_of(next), RecoveryState::Recovered);
  EXPECT_EQ(job().status, JobStatus::Completed);
}

// A file that takes a copy's name while its group is flushed moves the copy
// on to the next name, and that name is what a kill leaves for the next run:
// it records the copy there and leaves the other file alone.
TEST_F(CrashTest, ACopyMovedOnToAnotherNameBeforeAKillIsFoundThere) {
  std::string a = add_file("a.jpg", random_bytes(5'000, 9));
  queue_for_the_killed_run({a});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::AfterNamesFlushed, ready[1], catalog_path(), kJob, "");
  blocking.at_flush = [&] { std::ofstream(destination + "/a.jpg") << "someone else's"; };

  ASSERT_TRUE(run_and_kill(blocking, ready, 1)) << "the child never flushed a group";
  ASSERT_EQ(named_in_destination(), (std::vector<std::string>{"a (recovered 1).jpg", "a.jpg"}));

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {a}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), 1u);  // repaired; nothing left to copy
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"a (recovered 1).jpg", "a.jpg"}));
  EXPECT_EQ(read_file(destination + "/a.jpg"), "someone else's");
  EXPECT_EQ(state_of(a), RecoveryState::Recovered);
  EXPECT_EQ(destination_of(a), destination + "/a (recovered 1).jpg");
  EXPECT_EQ(sha256_of(destination + "/a (recovered 1).jpg"), sha256_of(source + "/a.jpg"));
}

// A kill at every step of a group's close, then the start-up repair and the
// same recovery again: at the kill nothing is recorded recovered that is not
// whole on disk, and afterwards every file is there once, under its own name,
// whole and recorded, the copies named before the kill not copied again. The
// same on a drive that takes names by reservation (exFAT, FAT), killed also
// between a name's reservation and the move of its copy over it: the empty
// file left under the name is that reservation, and the next run finishes
// the naming instead of copying the file again beside it. And the same on
// such a drive through FUSE, mounted again after the kill: its files are
// numbered afresh, its times are whole seconds, and the group's files have
// one size, so a copy is known by its bytes or not at all: one copy per
// result with its own source's bytes, and no empty file at any name.
TEST_F(CrashTest, AKillAtAnyStepOfAGroupCopiesNoFileTwice) {
  struct Row {
    Step step;
    const char* label;
    bool by_reservation;
    bool remounted_fuse = false;
    bool temporaries_swept = false;  // by another run in the folder before this job's next one
  };
  const Row rows[] = {
      {Step::BeforeFlush, "before the flush", false},
      {Step::BeforeRenames, "after the flush", false},
      {Step::AfterSomeRenames, "after some renames", false},
      {Step::BeforeNamesFlushed, "before the names' flush", false},
      {Step::AfterNamesFlushed, "after the names' flush", false},
      {Step::AfterRecord, "after the record", false},
      {Step::BeforeRenames, "by reservation, after the flush", true},
      {Step::AfterSomeRenames, "by reservation, after some names", true},
      {Step::AfterReservation, "by reservation, between a reservation and its move", true},
      {Step::BeforeNamesFlushed, "by reservation, before the names' flush", true},
      {Step::AfterRecord, "by reservation, after the record", true},
      {Step::BeforeRenames, "FUSE mounted again, after the flush", true, true},
      {Step::AfterSomeRenames, "FUSE mounted again, after some names", true, true},
      {Step::AfterReservation, "FUSE mounted again, between a reservation and its move", true, true},
      {Step::BeforeNamesFlushed, "FUSE mounted again, before the names' flush", true, true},
      {Step::AfterNamesFlushed, "FUSE mounted again, after the names' flush", true, true},
      {Step::AfterRecord, "FUSE mounted again, after the record", true, true},
      {Step::AfterReservation, "FUSE mounted again, the reservation's copy swept", true, true, true},
  };
  int n = 0;
  for (const auto& [step, label, by_reservation, remounted_fuse, temporaries_swept] : rows) {
    SCOPED_TRACE(label);
    ++n;
    std::string folder = std::string("run-") + std::to_string(n);
    std::string from = source + "/" + folder;
    std::string into = destination + "/" + folder;
    fs::create_directory(from);
    fs::create_directory(into);
    std::string job_id = std::string(kJob).substr(0, std::string(kJob).size() - 2) + (n < 10 ? "1" : "2") +
                         std::to_string(n % 10);
    add_folder_job(job_id, from);
    std::map<std::string, std::string> id_of;  // by name
    for (int i = 1; i <= 6; ++i) {
      std::string name = "f" + std::to_string(i) + ".jpg";
      std::size_t size = i == 2 ? 2 * recover::kRecoveryChunkBytes + 9 : 1'000 * static_cast<std::size_t>(i);
      if (remounted_fuse && i != 2) size = 3'000;
      id_of[name] = add_file(job_id, from, name, random_bytes(size, 90 + i));
    }
    std::vector<std::string> ids;
    for (const auto& [name, id] : id_of) ids.push_back(id);
    queue_for_the_killed_run(job_id, ids);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(step, ready[1], catalog_path(), job_id, from + "/f4.jpg");
    if (by_reservation) blocking.way = naming::NoReplaceWay::Reservation;
    blocking.fuse_numbering = remounted_fuse;
    env.fuse_numbering = remounted_fuse;

    ASSERT_TRUE(run_and_kill(blocking, ready, ids.size(), job_id, from, into)) << "the child never reached the step";
    if (step == Step::AfterReservation) {
      // One name holds the empty reservation, its copy still beside it.
      std::size_t empty = 0;
      for (const std::string& name : named_in_destination(into)) empty += fs::file_size(into + "/" + name) == 0;
      EXPECT_EQ(empty, 1u);
    }

    std::vector<std::string> named = named_in_destination(into);
    for (const auto& [name, id] : id_of) {
      if (state_of(id, job_id) != RecoveryState::Recovered) continue;
      EXPECT_EQ(destination_of(id, job_id), into + "/" + name);
      EXPECT_EQ(sha256_of(into + "/" + name), sha256_of(from + "/" + name)) << name;
    }
    if (step == Step::AfterRecord) {
      EXPECT_GE(summary(job_id).recovered, 3u);
    }
    if (step == Step::BeforeFlush || step == Step::BeforeRenames) {
      EXPECT_TRUE(named.empty());
    }
    if (step == Step::AfterSomeRenames) {
      EXPECT_GE(named.size(), 2u);
    }

    std::uint64_t recorded_at_kill = summary(job_id).recovered;
    if (temporaries_swept) {
      for (const std::string& name : names_in(into)) {
        if (recover::is_partial_name(name)) fs::remove(into + "/" + name);
      }
    }
    env.remount();
    env.way = by_reservation ? std::optional(naming::NoReplaceWay::Reservation) : std::nullopt;
    with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
    Answer got = call("recover_selected", explicit_request(job_id, ids, into));
    env.fuse_numbering = false;
    env.way.reset();

    ASSERT_TRUE(got.replied) << got.text;
    // What it repaired and what it copied: all but those recorded before the kill.
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), id_of.size() - recorded_at_kill);
    std::vector<std::string> all;
    for (const auto& [name, id] : id_of) all.push_back(name);
    EXPECT_EQ(names_in(into), all);
    for (const auto& [name, id] : id_of) {
      EXPECT_EQ(state_of(id, job_id), RecoveryState::Recovered) << name;
      EXPECT_EQ(destination_of(id, job_id), into + "/" + name);
      EXPECT_EQ(sha256_of(into + "/" + name), sha256_of(from + "/" + name)) << name;
    }
    EXPECT_EQ(summary(job_id).recovered, id_of.size());
  }
}

// A run killed once its group's names are flushed, before it recorded them;
// the destination then comes back as the same file system under another
// device number (unplugged and plugged again; ntfs-3g gives every mount a
// new one). Recovering the same results again repairs every copy the killed
// run named where it is: one copy of each result, each recorded, none
// copied again beside itself.
TEST_F(CrashTest, CopiesNamedBeforeAKillAreFoundWhenTheDestinationComesBackUnderAnotherDeviceNumber) {
  std::map<std::string, std::string> id_of;  // by name
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "f" + std::to_string(i) + ".jpg";
    id_of[name] = add_file(name, random_bytes(1'500 * static_cast<std::size_t>(i), 60 + i));
  }
  std::vector<std::string> ids;
  for (const auto& [name, id] : id_of) ids.push_back(id);
  queue_for_the_killed_run(ids);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::AfterNamesFlushed, ready[1], catalog_path(), kJob, "");
  ASSERT_TRUE(run_and_kill(blocking, ready, ids.size())) << "the child never flushed a group";
  const std::vector<std::string> named = named_in_destination();
  ASSERT_FALSE(named.empty());
  ASSERT_EQ(summary().recovered, 0u);

  env.device_shift = 0x100;
  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, ids, destination));

  ASSERT_NO_FATAL_FAILURE(expect_each_result_once(got, id_of, kJob, source, destination));
}

// Real destinations: a run killed once its first group is named and flushed,
// before it recorded it; the destination's disk is then unplugged and
// plugged again, attached under another loop number, and mounted at its
// place (ext4 numbered by its new node; ntfs-3g, like any FUSE mount,
// numbered anew at every mount). Recovering the same results again repairs
// every copy the killed run named where it is and copies the rest: one copy
// of each result, each recorded, none beside itself.
class RootRecoveryCrash : public CrashTest {
 protected:
  // `drive` stands for volume C from now on; the folder made on it for the
  // copies.
  std::string destination_on(const holven::testing::MountedDrive& drive) {
    machine.inventory.volumes[0].platform.mount_path = drive.mount_point();
    machine.save();
    const std::string into = drive.mount_point() + "/recovered";
    fs::create_directory(into);
    return into;
  }
  // A new job `job_id` over the new folder `from` with forty results of
  // 3,000 bytes ("IMG_1000.JPG" on), queued for the run to be killed; their
  // item ids by name.
  std::map<std::string, std::string> forty_queued(const std::string& job_id, const std::string& from, unsigned seed) {
    fs::create_directory(from);
    add_folder_job(job_id, from);
    std::map<std::string, std::string> id_of;
    std::vector<std::string> ids;
    for (unsigned i = 0; i < 40; ++i) {
      const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
      id_of[name] = add_file(job_id, from, name, random_bytes(3'000, seed + i));
      ids.push_back(id_of[name]);
    }
    queue_for_the_killed_run(job_id, ids);
    return id_of;
  }
};

TEST_F(RootRecoveryCrash, AKilledRunsCopiesAreFoundOnItsDestinationPluggedInAgainUnderAnotherNumber) {
  HOLVEN_REQUIRE_ROOT();
  struct Destination {
    const char* name;
    bool ntfs;
    char letter;
  };
  const Destination destinations[] = {{"ext4", false, 'D'}, {"ntfs-3g", true, 'G'}};
  int job = 20;
  for (const Destination& d : destinations) {
    SCOPED_TRACE(d.name);
    TempDir work;
    const std::string image = holven::testing::make_image(work.file("dest.img"), 128);
    if (d.ntfs) {
      holven::testing::run_or_fail("mkntfs", {"-q", "-F", "-f", image});
    } else {
      holven::testing::run_or_fail("mkfs.ext4", {"-q", "-F", image});
    }
    auto loop = std::make_unique<holven::testing::LoopDevice>(image);
    ASSERT_FALSE(loop->path().empty());
    const std::string mount_dir = work.file("dest");
    auto mount = std::make_unique<holven::testing::Mount>(loop->path(), mount_dir, d.ntfs);
    ASSERT_TRUE(mount->mounted());
    storage::WindowsVolumeRecord volume = machine.volume_on(machine.inventory.devices.front(), d.letter);
    volume.platform.mount_path = mount_dir;
    const std::string uuid = holven::testing::run_or_fail("blkid", {"-p", "-s", "UUID", "-o", "value", loop->path()});
    volume.volume_uuid = storage::volume_uuid_from_ids(uuid.substr(0, uuid.find_first_of("\n")), "");
    machine.inventory.volumes.push_back(volume);
    machine.save();
    const std::string into = mount_dir + "/recovered";
    fs::create_directory(into);

    const std::string from = source + "/" + d.name;
    fs::create_directory(from);
    const std::string job_id = std::string(kJob).substr(0, std::string(kJob).size() - 2) + std::to_string(++job);
    add_folder_job(job_id, from);
    std::map<std::string, std::string> id_of;  // by name
    for (int i = 0; i < 300; ++i) {
      const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
      id_of[name] = add_file(job_id, from, name, random_bytes(3'000 + 13 * static_cast<std::size_t>(i), 300 + i));
    }
    std::vector<std::string> ids;
    for (const auto& [name, id] : id_of) ids.push_back(id);
    queue_for_the_killed_run(job_id, ids);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(Step::AfterNamesFlushed, ready[1], catalog_path(), job_id, "");
    ASSERT_TRUE(run_and_kill(blocking, ready, ids.size(), job_id, from, into)) << "the child never flushed a group";
    const std::vector<std::string> named = named_in_destination(into);
    ASSERT_FALSE(named.empty());
    ASSERT_EQ(summary(job_id).recovered, 0u);

    // Unplugged and plugged in again: its old node held by a placeholder,
    // as when another drive took it meanwhile.
    struct ::stat before {};
    ASSERT_EQ(::stat(mount_dir.c_str(), &before), 0);
    const std::string old_node = loop->path();
    mount.reset();
    loop.reset();
    const std::string spare = holven::testing::make_image(work.file("placeholder.img"), 1);
    std::vector<std::unique_ptr<holven::testing::LoopDevice>> placeholders;
    for (int i = 0; i < 64; ++i) {
      placeholders.push_back(std::make_unique<holven::testing::LoopDevice>(spare));
      if (placeholders.back()->path().empty() || placeholders.back()->path() == old_node) break;
    }
    loop = std::make_unique<holven::testing::LoopDevice>(image);
    ASSERT_FALSE(loop->path().empty());
    ASSERT_NE(loop->path(), old_node);
    mount = std::make_unique<holven::testing::Mount>(loop->path(), mount_dir, d.ntfs);
    ASSERT_TRUE(mount->mounted());
    struct ::stat after {};
    ASSERT_EQ(::stat(mount_dir.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << "the same file system under another device number";

    with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
    Answer got = call("recover_selected", explicit_request(job_id, ids, into));

    ASSERT_NO_FATAL_FAILURE(expect_each_result_once(got, id_of, job_id, from, into));
    mount.reset();
    loop.reset();
    machine.inventory.volumes.pop_back();
    machine.save();
  }
}

// Real drives unplugged and plugged in again after a kill: killed between a
// name's reservation and its move (where names are taken so), while copies
// are named, and once the first outcomes are recorded; then the drive is
// unmounted, mounted again and the same results recovered again. On exFAT
// through FUSE every file is numbered anew at the mount and its times are
// whole seconds, and the files here share one size, so only what a copy
// holds tells it from the others. Every drive ends with one copy of each
// result, each holding its own source's bytes, recorded, and no empty file.
TEST_F(RootRecoveryCrash, AKilledRunOnADriveMountedAgainLeavesOneWholeCopyOfEachResult) {
  HOLVEN_REQUIRE_ROOT();
  using holven::testing::DriveKind;
  struct Row {
    DriveKind kind;
    Step step;
    const char* label;
  };
  const Row rows[] = {
      {DriveKind::ExfatFuse, Step::AfterReservation, "exfat-fuse, at a reservation"},
      {DriveKind::ExfatFuse, Step::AfterSomeRenames, "exfat-fuse, while naming"},
      {DriveKind::ExfatFuse, Step::AfterRecord, "exfat-fuse, after the first outcomes"},
      {DriveKind::Ext4, Step::AfterSomeRenames, "ext4, while naming"},
      {DriveKind::Ext4, Step::AfterRecord, "ext4, after the first outcomes"},
      {DriveKind::Ntfs, Step::AfterSomeRenames, "ntfs-3g, while naming"},
      {DriveKind::Ntfs, Step::AfterRecord, "ntfs-3g, after the first outcomes"},
  };
  int job = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir work;
    holven::testing::MountedDrive drive(row.kind, work.path(), 128);
    ASSERT_TRUE(drive.ok()) << drive.error();
    const std::string into = destination_on(drive);

    const std::string from = source + "/remount-" + std::to_string(++job);
    const std::string job_id = std::string(kJob).substr(0, std::string(kJob).size() - 2) + std::to_string(job);
    const std::map<std::string, std::string> id_of = forty_queued(job_id, from, 500);  // by name
    std::vector<std::string> ids;
    for (const auto& [name, id] : id_of) ids.push_back(id);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(row.step, ready[1], catalog_path(), job_id, from + "/IMG_1020.JPG");
    ASSERT_TRUE(run_and_kill(blocking, ready, ids.size(), job_id, from, into)) << "the child never reached the step";

    drive.unmount();
    ASSERT_TRUE(drive.mount()) << drive.error();
    with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
    Answer got = call("recover_selected", explicit_request(job_id, ids, into));

    ASSERT_TRUE(got.replied) << got.text;
    std::vector<std::string> all;
    for (const auto& [name, id] : id_of) all.push_back(name);
    EXPECT_EQ(names_in(into), all) << "each result once, under its own name, nothing else";
    for (const auto& [name, id] : id_of) {
      EXPECT_EQ(state_of(id, job_id), RecoveryState::Recovered) << name;
      EXPECT_EQ(destination_of(id, job_id), into + "/" + name);
      EXPECT_EQ(sha256_of(into + "/" + name), sha256_of(from + "/" + name)) << name;
    }
    // What a person finds after the drive is plugged in once more.
    drive.unmount();
    ASSERT_TRUE(drive.mount()) << drive.error();
    for (const auto& [name, id] : id_of) {
      EXPECT_EQ(sha256_of(into + "/" + name), sha256_of(from + "/" + name)) << name << " after another mount";
    }
  }
}

// Cuts the power (through `cut`, once) right after the first names a run
// gave are flushed: by the directory's fsync, or by the syncfs of the next
// group.
class CutAfterNames : public platform::ForwardingEnv {
 public:
  explicit CutAfterNames(platform::Env& base) : ForwardingEnv(base) {}
  std::function<void()> cut;

  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    auto renamed = base_.rename_no_replace_flag_at(dir, from, to_dir, to);
    if (renamed.ok() && !recover::is_partial_name(to)) named_ = true;
    return renamed;
  }
  Result<void, platform::IoError> flush(const platform::Fd& fd) override { return after(base_.flush(fd)); }
  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    const bool names_given = named_.load();
    auto synced = base_.sync_filesystem(fd);
    return names_given ? after(std::move(synced)) : synced;
  }

 private:
  Result<void, platform::IoError> after(Result<void, platform::IoError> flushed) {
    if (flushed.ok() && named_.load() && !done_.exchange(true) && cut) cut();
    return flushed;
  }
  std::atomic<bool> named_{false};
  std::atomic<bool> done_{false};
};

// The catalog's disk and the destination's, both under the crash model.
// Plans an earlier build wrote by file numbers, on exFAT through FUSE: a
// run killed after the first group of copies was recorded, its plans of the
// next group rewritten to that form as this mount numbers the copies, and
// the drive mounted again, which numbers its files afresh in lookup order.
// The next recovery proves each planned copy by its source's bytes: one copy
// of each result, none copied twice, none taken for another.
TEST_F(RootRecoveryCrash, EarlierPlansByFileNumbersOnExfatMountedAgainAreProvedByTheirSourcesBytes) {
  HOLVEN_REQUIRE_ROOT();
  TempDir work;
  holven::testing::MountedDrive drive(holven::testing::DriveKind::ExfatFuse, work.path(), 128);
  ASSERT_TRUE(drive.ok()) << drive.error();
  const std::string into = destination_on(drive);
  const std::string from = source + "/numbered-earlier";
  const std::string job_id = std::string(kJob).substr(0, std::string(kJob).size() - 2) + "60";
  const std::map<std::string, std::string> id_of = forty_queued(job_id, from, 700);  // by name
  std::vector<std::string> ids;
  for (const auto& [name, id] : id_of) ids.push_back(id);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::AfterSomeRenames, ready[1], catalog_path(), job_id, "");
  ASSERT_TRUE(run_and_kill(blocking, ready, ids.size(), job_id, from, into)) << "the child never named a copy";

  std::size_t rewritten = 0;
  with_catalog([&](catalog::Connection& conn) {
    for (const catalog::PlannedRecovery& plan : must(catalog::planned_recoveries(conn, job_id, 1000))) {
      auto named = platform::Env::real().stat_no_follow(plan.path);
      if (!named.ok() || named.value().size == 0 || !plan.copy) continue;
      const std::string uuid = plan.copy->substr(0, plan.copy->find(':'));
      auto update = must(conn.prepare("UPDATE results SET recovery_planned_copy = ?1 WHERE item_id = ?2"));
      must(update.bind(1, recover::copy_identity(uuid, named.value())));
      must(update.bind(2, plan.item_id));
      must(update.step());
      ++rewritten;
    }
    must(catalog::reconcile_interrupted_jobs(conn));
  });
  ASSERT_GT(rewritten, 0u);
  drive.unmount();
  ASSERT_TRUE(drive.mount()) << drive.error();

  Answer got = call("recover_selected", explicit_request(job_id, ids, into));

  ASSERT_NO_FATAL_FAILURE(expect_each_result_once(got, id_of, job_id, from, into));
}

struct TwoCrashDisks {
  holven::testing::CrashVfs catalog_disk;
  platform::CrashEnv disk{platform::Env::real()};
  CutAfterNames cutting{disk};
};

class PlansPowerCutTest : public TwoCrashDisks, public CrashTest {
 protected:
  PlansPowerCutTest() : CrashTest(cutting) {}
  // The power comes back: the application starts again over what both
  // disks kept.
  void power_back() {
    state = shell::AppState{};
    host = nullptr;
    client.reset();
    ASSERT_TRUE(disk.crash().ok());
    catalog_disk.restore(true);
    client = std::make_unique<holven::testing::CommandHostClient>(
        shell::CommandHost::Options{data.path(), &env, {}, {}, storage},
        holven::testing::CommandHostClient::Calls{{}, std::chrono::seconds(60)});
    host = &client->host();
    state = host->app().state("tests").value();
  }
};

// The power goes once a group's copies are named and their names flushed,
// before their outcomes are recorded; the catalog's disk keeps only what
// was synced. The group's plans were made durable before any of its names:
// the next recovery finds every copy named there and records it where it
// is. One copy of each result, each recorded; no file that no row names.
TEST_F(PlansPowerCutTest, APowerCutAfterAGroupsNamesKeepsThePlansThatFindThem) {
  std::map<std::string, std::string> id_of;  // by name
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "g" + std::to_string(i) + ".jpg";
    id_of[name] = add_file(name, random_bytes(2'000 * static_cast<std::size_t>(i), 120 + i));
  }
  std::vector<std::string> ids;
  for (const auto& [name, id] : id_of) ids.push_back(id);
  // The scan's rows are on disk, as the scan's end left them.
  with_catalog([](catalog::Connection& c) { must(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)")); });
  cutting.cut = [this] {
    catalog_disk.cut();
    disk.stop_after(1);
  };
  Answer cut_short = call("recover_selected", explicit_request(kJob, ids, destination));
  ASSERT_FALSE(cut_short.replied) << "the run goes on into a dead disk: " << cut_short.text;
  ASSERT_NO_FATAL_FAILURE(power_back());
  const std::vector<std::string> named = named_in_destination();
  ASSERT_FALSE(named.empty()) << "the flushed names outlive the power cut";

  Answer got = call("recover_selected", explicit_request(kJob, ids, destination));

  ASSERT_NO_FATAL_FAILURE(expect_each_result_once(got, id_of, kJob, source, destination));
}

// Two cards from one camera hold files of the same names and sizes. A run of
// the first card's job killed with its group planned (temporaries written,
// none named), then the second card recovered into the same folder, which
// sweeps those temporaries and takes their names: the first job recovered
// again copies its own files anew under free names and repairs nothing onto
// the second card's copies, which stay as they were.
TEST_F(CrashTest, AnotherJobsCopiesAtPlannedNamesAreNotTakenForThisJobs) {
  const std::string job_b = "scan-0000000000001-0000001a-00000002";
  std::string card_b = source + "/card-b";
  fs::create_directory(card_b);
  add_folder_job(job_b, card_b);
  std::map<std::string, std::string> a_of, b_of;  // item id to its bytes
  std::vector<std::string> a_ids, b_ids;
  for (int i = 0; i < 8; ++i) {
    std::string name = "DSC_000" + std::to_string(i) + ".NEF";
    std::string a_bytes = random_bytes(30'002, 200 + i);
    std::string b_bytes = random_bytes(30'002, 300 + i);
    a_ids.push_back(add_file(name, a_bytes));
    a_of[a_ids.back()] = a_bytes;
    b_ids.push_back(add_file(job_b, card_b, name, b_bytes));
    b_of[b_ids.back()] = b_bytes;
  }
  queue_for_the_killed_run(a_ids);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::BeforeRenames, ready[1], catalog_path(), kJob, "");
  ASSERT_TRUE(run_and_kill(blocking, ready, a_ids.size())) << "the child never flushed a group";
  ASSERT_TRUE(named_in_destination().empty());
  std::size_t planned =
      with_catalog([&](catalog::Connection& c) { return must(catalog::planned_recoveries(c, kJob, 1000)).size(); });
  ASSERT_GT(planned, 0u);
  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });

  Answer b = call("recover_selected", explicit_request(job_b, b_ids, destination));
  ASSERT_TRUE(b.replied) << b.text;
  EXPECT_EQ(b.value.find("recoveredCount")->as_number().as_unsigned(), b_ids.size());

  Answer a = call("recover_selected", explicit_request(kJob, a_ids, destination));

  ASSERT_TRUE(a.replied) << a.text;
  EXPECT_EQ(a.value.find("recoveredCount")->as_number().as_unsigned(), a_ids.size());
  std::map<std::string, int> files_holding;  // bytes to how many files in the folder hold them
  for (const std::string& name : names_in(destination)) {
    if (fs::is_regular_file(destination + "/" + name)) ++files_holding[read_file(destination + "/" + name)];
  }
  for (const std::string& id : a_ids) {
    ASSERT_EQ(state_of(id), RecoveryState::Recovered) << id;
    EXPECT_TRUE(read_file(destination_of(id)) == a_of[id]) << destination_of(id) << " is not its own copy";
    EXPECT_EQ(files_holding[a_of[id]], 1) << id;
  }
  for (const std::string& id : b_ids) {
    EXPECT_EQ(state_of(id, job_b), RecoveryState::Recovered) << id;
    EXPECT_TRUE(read_file(destination_of(id, job_b)) == b_of[id]) << destination_of(id, job_b) << " was changed";
    EXPECT_EQ(files_holding[b_of[id]], 1) << id;
  }
  EXPECT_EQ(names_in(destination).size(), a_ids.size() + b_ids.size());
}

// A copy named before a kill and then changed at its name before the next
// run is not the copy that run made: the result is copied again under a free
// name, and the file found there is left as it is.
TEST_F(CrashTest, ACopyReplacedOrRewrittenAfterAKillIsNotAdopted) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path)> change;
  };
  const std::string same_size(5'000, 'z');
  const Case cases[] = {
      {"replaced by a file of its size",
       [&](const std::string& path) {
         std::ofstream(path + ".new", std::ios::binary) << same_size;
         fs::rename(path + ".new", path);
       }},
      {"rewritten in place at its size",
       [&](const std::string& path) {
         ::usleep(20'000);  // past the clock's grain, as any later write is
         std::fstream(path, std::ios::binary | std::ios::in | std::ios::out) << same_size;
       }},
      {"moved away, another file moved in",
       [&](const std::string& path) {
         fs::rename(path, path + ".moved");
         std::ofstream(path + ".other", std::ios::binary) << same_size;
         fs::rename(path + ".other", path);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    std::string from = source + "/changed-" + std::to_string(n);
    std::string into = destination + "/changed-" + std::to_string(n);
    fs::create_directory(from);
    fs::create_directory(into);
    std::string job_id = "scan-0000000000001-0000001a-0000003" + std::to_string(n);
    add_folder_job(job_id, from);
    std::string bytes = random_bytes(5'000, 400 + n);
    std::string id = add_file(job_id, from, "a.jpg", bytes);
    queue_for_the_killed_run(job_id, {id});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(Step::AfterNamesFlushed, ready[1], catalog_path(), job_id, "");
    ASSERT_TRUE(run_and_kill(blocking, ready, 1, job_id, from, into)) << "the child never flushed a group";
    ASSERT_TRUE(read_file(into + "/a.jpg") == bytes);
    c.change(into + "/a.jpg");
    with_catalog([&](catalog::Connection& conn) { must(catalog::reconcile_interrupted_jobs(conn)); });

    Answer got = call("recover_selected", explicit_request(job_id, {id}, into));

    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), 1u);
    EXPECT_EQ(state_of(id, job_id), RecoveryState::Recovered);
    EXPECT_EQ(destination_of(id, job_id), into + "/a (recovered 1).jpg");
    EXPECT_TRUE(read_file(into + "/a (recovered 1).jpg") == bytes);
    EXPECT_TRUE(read_file(into + "/a.jpg") == same_size);
  }
}

// A plan an earlier build wrote by file numbers ("{uuid}:{node}:{ns}:{size}")
// onto a drive that numbers files afresh at each mount and takes names by
// reservation: after the remount the copy at its name carries the number,
// second and size the plan records, but it may hold another copy's bytes.
// Such a plan is proved by its source's bytes, never by the number: the
// file holding other bytes is left and the result copied again beside it;
// its own copy is repaired where it is.
TEST_F(CrashTest, AnEarlierPlanByFileNumbersOnADriveThatNumbersAfreshIsProvedByItsSourcesBytes) {
  struct Case {
    const char* label;
    Step step;
    bool rewritten;  // a.jpg then holds b.jpg's bytes, its number and second kept
  };
  // Cut between a.jpg's reservation and its move, the plan records what the
  // drive now numbers b.jpg's temporary: the reservation is finished with
  // a.jpg's own temporary, not with that one.
  const Case cases[] = {{"holding another copy's bytes under the planned number", Step::AfterNamesFlushed, true},
                        {"its own copy", Step::AfterNamesFlushed, false},
                        {"its naming cut, another temporary under the planned number", Step::AfterReservation, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    const std::string from = source + "/numbered-" + std::to_string(n);
    const std::string into = destination + "/numbered-" + std::to_string(n);
    fs::create_directory(from);
    fs::create_directory(into);
    const std::string job_id = "scan-0000000000001-0000001a-0000004" + std::to_string(n);
    add_folder_job(job_id, from);
    const std::string a_bytes = random_bytes(5'000, 800 + n);
    const std::string b_bytes = random_bytes(5'000, 900 + n);
    const std::string a = add_file(job_id, from, "a.jpg", a_bytes);
    const std::string b = add_file(job_id, from, "b.jpg", b_bytes);
    queue_for_the_killed_run(job_id, {a, b});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(c.step, ready[1], catalog_path(), job_id, "");
    blocking.way = naming::NoReplaceWay::Reservation;
    blocking.fuse_numbering = true;
    env.fuse_numbering = true;
    ASSERT_TRUE(run_and_kill(blocking, ready, 2, job_id, from, into)) << "the child never reached the step";
    const bool cut = c.step == Step::AfterReservation;
    ASSERT_EQ(read_file(into + "/a.jpg").size(), cut ? 0u : a_bytes.size());

    env.remount();
    const std::string at_a = into + "/a.jpg";
    if (c.rewritten) {
      const auto modified = fs::last_write_time(at_a);
      std::fstream(at_a, std::ios::binary | std::ios::in | std::ios::out) << b_bytes;
      fs::last_write_time(at_a, modified);
    }
    // The plan as an earlier build wrote it, by what the drive numbers the
    // file at its name now.
    with_catalog([&](catalog::Connection& conn) {
      std::string planned;
      for (const catalog::PlannedRecovery& plan : must(catalog::planned_recoveries(conn, job_id, 10))) {
        if (plan.item_id == a) planned = plan.copy.value_or("");
      }
      ASSERT_TRUE(recover::is_identity_by_bytes(planned)) << planned;
      const std::string uuid = planned.substr(0, planned.find(':'));
      const std::string numbered = cut ? into + "/" + recover::partial_name_for("b.jpg") : at_a;
      const std::string by_number = recover::copy_identity(uuid, must(env.stat_no_follow(numbered)));
      auto update = must(conn.prepare("UPDATE results SET recovery_planned_copy = ?1 WHERE item_id = ?2"));
      must(update.bind(1, by_number));
      must(update.bind(2, a));
      must(update.step());
      must(catalog::reconcile_interrupted_jobs(conn));
    });
    env.way = naming::NoReplaceWay::Reservation;
    Answer got = call("recover_selected", explicit_request(job_id, {a, b}, into));
    env.fuse_numbering = false;
    env.way.reset();

    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(state_of(a, job_id), RecoveryState::Recovered);
    EXPECT_EQ(destination_of(b, job_id), into + "/b.jpg");
    EXPECT_TRUE(read_file(into + "/b.jpg") == b_bytes);
    if (c.rewritten) {
      EXPECT_EQ(destination_of(a, job_id), into + "/a (recovered 1).jpg");
      EXPECT_TRUE(read_file(into + "/a (recovered 1).jpg") == a_bytes);
      EXPECT_TRUE(read_file(at_a) == b_bytes) << "the file found at the name is left as it is";
      EXPECT_EQ(named_in_destination(into), (std::vector<std::string>{"a (recovered 1).jpg", "a.jpg", "b.jpg"}));
    } else {
      EXPECT_EQ(destination_of(a, job_id), at_a);
      EXPECT_TRUE(read_file(at_a) == a_bytes);
      EXPECT_EQ(named_in_destination(into), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    }
  }
}

// The copy of the file named `large` stops at its `chunk`-th chunk and the
// flusher at its `rename`-th name given; `ready` is written once both have
// stopped there. The other copier goes on with the small files.
class StopsTogether : public RecoveryEnv {
 public:
  StopsTogether(std::string large, int chunk, int rename, int ready)
      : large_(std::move(large)), chunk_(chunk), rename_(rename), ready_(ready) {}
  Result<platform::Fd, platform::IoError> open(const std::string& path, const platform::OpenOptions& options) override {
    auto opened = RecoveryEnv::open(path, options);
    if (opened.ok() && path.ends_with("/" + large_)) large_fd_ = opened.value().get();
    return opened;
  }
  Result<std::size_t, platform::IoError> copy_file_range(const platform::Fd& in, const platform::Fd& out,
                                                         std::size_t len) override {
    auto n = RecoveryEnv::copy_file_range(in, out, len);
    if (in.get() == large_fd_ && ++large_chunks_ == chunk_) arrive();
    return n;
  }
  Result<std::size_t, platform::IoError> read(const platform::Fd& fd, void* buffer, std::size_t len) override {
    auto n = RecoveryEnv::read(fd, buffer, len);
    if (fd.get() == large_fd_ && ++large_chunks_ == chunk_) arrive();
    return n;
  }
  Result<void, platform::IoError> rename_no_replace_flag_at(const platform::Fd& dir, const std::string& from,
                                                            const platform::Fd& to_dir, const std::string& to) override {
    if (!recover::is_partial_name(to) && ++renames_ == rename_) arrive();
    return RecoveryEnv::rename_no_replace_flag_at(dir, from, to_dir, to);
  }

 private:
  [[noreturn]] void arrive() {
    if (++arrived_ == 2) (void)!::write(ready_, "x", 1);
    for (;;) ::pause();
  }
  std::string large_;
  int chunk_;
  int rename_;
  int ready_;
  std::atomic<int> large_fd_{-1};
  std::atomic<int> large_chunks_{0};
  std::atomic<int> renames_{0};
  std::atomic<int> arrived_{0};
};

// A kill while a large file is half copied and a group of the small files
// before it is half named: the next run after the start-up repair repairs
// the named ones, copies the rest once each, the large file whole, and
// leaves no temporary.
TEST_F(CrashTest, AKillWithALargeCopyAndSmallFilesInFlightCopiesNoFileTwice) {
  std::vector<std::string> names = {"s1.jpg", "s2.jpg", "s3.jpg", "s4.jpg", "clip.mov", "s5.jpg", "s6.jpg"};
  std::map<std::string, std::string> id_of;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool large = names[i] == "clip.mov";
    std::size_t size = large ? 8 * recover::kRecoveryChunkBytes + 3 : 2'000 * (i + 1);
    ids.push_back(add_file(names[i], random_bytes(size, 600 + static_cast<unsigned>(i))));
    id_of[names[i]] = ids.back();
  }
  queue_for_the_killed_run(ids);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Stopped in the large file's second chunk, three names given: the group
  // of small files is half named.
  StopsTogether blocking("clip.mov", 2, 3, ready[1]);

  ASSERT_TRUE(run_and_kill(blocking, ready, ids.size())) << "the copier and the flusher never stopped together";

  std::vector<std::string> at_kill = names_in(destination);
  EXPECT_NE(std::find(at_kill.begin(), at_kill.end(), ".clip.mov.holven-partial"), at_kill.end());
  std::vector<std::string> named = named_in_destination();
  EXPECT_GE(named.size(), 2u);
  for (const std::string& name : named) {
    EXPECT_EQ(sha256_of(destination + "/" + name), sha256_of(source + "/" + name)) << name;
  }
  // A slow copier may have split the small files into two groups, the first recorded.
  std::uint64_t recorded_at_kill = summary().recovered;

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, ids, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size() - recorded_at_kill);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names_in(destination), sorted);
  for (const std::string& name : names) {
    EXPECT_EQ(state_of(id_of[name]), RecoveryState::Recovered) << name;
    EXPECT_EQ(destination_of(id_of[name]), destination + "/" + name);
    EXPECT_EQ(sha256_of(destination + "/" + name), sha256_of(source + "/" + name)) << name;
  }
}

// The destination's disk under the crash model: what the application does
// there lasts a power cut only once it is flushed.
struct CrashDisk {
  platform::CrashEnv disk{platform::Env::real()};
};

class PowerCutTest : public CrashDisk, public CrashTest {
 protected:
  PowerCutTest() : CrashTest(disk) {}
};

// A run killed after it named a group and before that flush leaves names the
// disk may not keep. The next start settles those copies, and then the power
// goes: every row recorded recovered still has its file with its source's
// bytes, whether the next run had nothing else to copy or went on copying.
TEST_F(PowerCutTest, CopiesAKilledRunNamedAreFlushedBeforeTheNextRunRecordsThem) {
  for (bool more_to_copy : {false, true}) {
    SCOPED_TRACE(more_to_copy ? "with more to copy" : "with nothing left to copy");
    const std::string folder = more_to_copy ? "more" : "none";
    const std::string from = source + "/" + folder;
    const std::string into = destination + "/" + folder;
    fs::create_directory(from);
    fs::create_directory(into);
    const std::string job_id = std::string(kJob).substr(0, std::string(kJob).size() - 1) + (more_to_copy ? "7" : "8");
    add_folder_job(job_id, from);
    std::map<std::string, std::string> name_of;  // by id
    std::vector<std::string> ids;
    for (int i = 1; i <= 6; ++i) {
      std::string name = "f" + std::to_string(i) + ".jpg";
      ids.push_back(add_file(job_id, from, name, random_bytes(700 * static_cast<std::size_t>(i), 40 + i)));
      name_of[ids.back()] = name;
    }
    queue_for_the_killed_run(job_id, ids);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    KillAt blocking(Step::BeforeNamesFlushed, ready[1], catalog_path(), job_id, from + "/f4.jpg");
    ASSERT_TRUE(run_and_kill(blocking, ready, ids.size(), job_id, from, into)) << "the child never reached the step";
    const std::vector<std::string> named = named_in_destination(into);
    ASSERT_FALSE(named.empty());
    for (const std::string& name : named) {
      disk.renamed_elsewhere(into + "/" + recover::partial_name_for(name), into + "/" + name);
    }
    if (more_to_copy) {
      ids.push_back(add_file(job_id, from, "late.jpg", random_bytes(5'000, 77)));
      name_of[ids.back()] = "late.jpg";
    }

    with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
    Answer got = call("recover_selected", explicit_request(job_id, ids, into));
    ASSERT_TRUE(got.replied) << got.text;
    EXPECT_EQ(got.value.find("recoveredCount")->as_number().as_unsigned(), ids.size());
    ASSERT_TRUE(disk.crash().ok());

    for (const std::string& id : ids) {
      SCOPED_TRACE(name_of[id]);
      ASSERT_EQ(state_of(id, job_id), RecoveryState::Recovered);
      const std::string at = destination_of(id, job_id);
      ASSERT_TRUE(fs::exists(at)) << at << " is recorded recovered and gone after the power cut";
      EXPECT_EQ(sha256_of(at), sha256_of(from + "/" + name_of[id]));
    }
  }
}

// A drive that names by reservation, the run killed between a reservation
// and the move of its copy over it; the next start finishes that naming,
// then the power goes: the copy recorded recovered is there whole, under
// its own name, and nothing else is.
TEST_F(PowerCutTest, ANamingCutShortAfterItsReservationIsFinishedDurablyByTheNextStart) {
  const std::string bytes = random_bytes(9'000, 55);
  const std::string id = add_file("card.jpg", bytes);
  queue_for_the_killed_run({id});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  KillAt blocking(Step::AfterReservation, ready[1], catalog_path(), kJob, "");
  blocking.way = naming::NoReplaceWay::Reservation;
  ASSERT_TRUE(run_and_kill(blocking, ready, 1)) << "the child never reserved a name";
  ASSERT_EQ(named_in_destination(), std::vector<std::string>{"card.jpg"});
  ASSERT_EQ(fs::file_size(destination + "/card.jpg"), 0u);

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {id}, destination));
  ASSERT_TRUE(got.replied) << got.text;
  ASSERT_TRUE(disk.crash().ok());

  EXPECT_EQ(state_of(id), RecoveryState::Recovered);
  EXPECT_EQ(destination_of(id), destination + "/card.jpg");
  EXPECT_TRUE(read_file(destination + "/card.jpg") == bytes);
  EXPECT_EQ(names_in(destination), std::vector<std::string>{"card.jpg"});
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A run that cannot start its threads (the address space is nearly full, so
// no thread stack fits) ends before copying anything, in words that say what
// happened and what to do, and every result stays pending for the next run.
TEST_F(CrashTest, ARunThatCannotStartItsThreadsSaysSoAndCopiesNothing) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs an unlimited address space";
  std::vector<std::string> ids = {add_file("a.jpg", "first"), add_file("b.jpg", "second")};
  queue_for_the_killed_run(ids);
  int said[2];
  ASSERT_EQ(::pipe(said), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    RecoveryWorkerContext c = context_in_child(nullptr, kJob, source, destination, ids.size());
    // Room for what the run allocates before its threads, not for a stack.
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages == 0) ::_exit(5);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (4u << 20);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(6);
    // Stacks of threads that ended are kept for reuse; threads that never
    // end take them all first.
    for (int started = 0;; ++started) {
      pthread_t idle{};
      if (started == 1'000) ::_exit(7);
      if (::pthread_create(&idle, nullptr, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0) break;
    }
    auto result = run_recovery_worker(c);
    std::string text = result.ok() ? "<the run succeeded>" : result.error();
    (void)!::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(said[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  EXPECT_EQ(text, std::string(kNoThreadForRecovery));
  EXPECT_EQ(summary().pending, ids.size());
  EXPECT_EQ(summary().claimed, 0u);
  EXPECT_TRUE(names_in(destination).empty());
}

}  // namespace
}  // namespace holven::jobs::testing
