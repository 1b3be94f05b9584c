#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "app/catalog/startup_repair.h"
#include "app/shell/setup.h"
#include "src/recover/prepared_destination.h"
#include "src/recover/recover_item.h"
#include "tests/recovery/host_fixture.h"

#if defined(__SANITIZE_THREAD__)
// The killed run is a forked child of this threaded test, and the worker
// starts its flusher thread there.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace holven::jobs::testing {
namespace {

class CrashTest : public HostTest {
 protected:
  // Runs the worker over the job's queued results in a forked child with its
  // own catalog connection and `env`, which must block the child for good
  // once it has written to `ready`; kills it there. True when the child got
  // there.
  bool run_and_kill(RecoveryEnv& child_env, int ready[2], std::uint64_t total) {
    std::string catalog_path = host->data_directory() + "/" + std::string(shell::kCatalogFileName);
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::close(ready[0]);
      auto conn = catalog::open_catalog(catalog_path);
      if (!conn.ok()) ::_exit(2);
      storage::DestinationAccess access = storage::destination_access(storage);
      access.env = &child_env;
      auto bound = storage::capture_destination_identity(access, destination);
      if (!bound.ok()) ::_exit(3);
      RecoveryWorkerContext c;
      c.destination = bound.value();
      c.destination_path = bound.value().canonical_path;
      c.job_id = kJob;
      c.scanned_source_root = source;
      c.cancel = new_cancel_flag();
      c.catalog = std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn).value());
      c.total = total;
      c.access = access;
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

  // Queued, and the job recovering, as the killed run finds them.
  void queue_for_the_killed_run(const std::vector<std::string>& ids) {
    with_catalog([&](catalog::Connection& c) {
      must(catalog::queue_items_for_recovery(c, kJob, ids));
      must(catalog::update_job_status(c, kJob, JobStatus::Recovering, std::nullopt));
    });
  }

  RecoveryState state_of(const std::string& id) {
    return with_catalog([&](catalog::Connection& c) {
      return must(catalog::get_result_by_item_id(c, kJob, id))->recovery.state;
    });
  }
};

// Blocks for good in the directory flush that follows a group's data flush:
// the group's copies are durable and named, and not yet recorded.
class BlockAfterNamesFlushed : public RecoveryEnv {
 public:
  explicit BlockAfterNamesFlushed(int ready) : ready_(ready) {}
  Result<void, platform::IoError> sync_filesystem(const platform::Fd& fd) override {
    data_flushed_ = true;
    return RecoveryEnv::sync_filesystem(fd);
  }
  Result<void, platform::IoError> flush(const platform::Fd& fd) override {
    auto flushed = RecoveryEnv::flush(fd);
    if (data_flushed_) {
      (void)!::write(ready_, "x", 1);
      for (;;) ::pause();
    }
    return flushed;
  }

 private:
  int ready_;
  bool data_flushed_ = false;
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
  ASSERT_EQ(names_in(destination), std::vector<std::string>{".big.mov.holven-partial"});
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
// before their names), none is recorded recovered, and the next run, after
// the start-up repair, leaves them alone, sweeps any temporary and records
// only its own results.
TEST_F(CrashTest, AKillBetweenAFlushAndItsRecordLeavesWholeUnrecordedCopies) {
  std::string bytes = random_bytes(3 * recover::kRecoveryChunkBytes + 5, 8);
  std::string a = add_file("a.jpg", bytes);
  std::string b = add_file("b.jpg", "second of the killed run");
  std::string next = add_file("next.jpg", "the next run's");
  queue_for_the_killed_run({a, b});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  BlockAfterNamesFlushed blocking(ready[1]);

  ASSERT_TRUE(run_and_kill(blocking, ready, 2)) << "the child never flushed a group";

  // The copier may have been staging the next file: its temporary is swept
  // by the next run.
  std::vector<std::string> left;
  for (const std::string& name : names_in(destination)) {
    if (!recover::is_partial_name(name)) left.push_back(name);
  }
  ASSERT_FALSE(left.empty());
  for (const std::string& name : left) {
    EXPECT_EQ(sha256_of(destination + "/" + name), sha256_of(source + "/" + name)) << name;
  }
  EXPECT_EQ(summary().claimed, 2u);
  EXPECT_EQ(summary().recovered, 0u);

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {next}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  std::vector<std::string> expected = left;
  expected.push_back("next.jpg");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(destination), expected);
  EXPECT_EQ(state_of(a), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(b), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(next), RecoveryState::Recovered);
  EXPECT_EQ(summary().recovered, 1u);
  EXPECT_EQ(job().status, JobStatus::Completed);
}

}  // namespace
}  // namespace holven::jobs::testing
