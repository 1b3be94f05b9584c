#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/catalog/startup_repair.h"
#include "app/shell/setup.h"
#include "src/recover/recover_item.h"
#include "tests/recovery/host_fixture.h"

namespace holven::jobs::testing {
namespace {

// A run killed in the middle of a copy leaves its claims, its job in
// recovering and a temporary in the destination. After the start-up repair,
// the next recovery of other results copies only those: the killed run's
// results go back to not requested, and its temporary is swept.
TEST_F(HostTest, AKilledRunsResultsAreNotCopiedByTheNextRunAndItsTemporaryIsRemoved) {
  std::string big = add_file("big.mov", random_bytes(6 * recover::kRecoveryChunkBytes, 7));
  std::string small = add_file("small.jpg", "killed run's too");
  std::string one = add_file("one.jpg", "first of the next run");
  std::string two = add_file("two.jpg", "second of the next run");
  with_catalog([&](catalog::Connection& c) {
    must(catalog::queue_items_for_recovery(c, kJob, {big, small}));
    must(catalog::update_job_status(c, kJob, JobStatus::Recovering, std::nullopt));
  });
  std::string catalog_path = host->data_directory() + "/" + std::string(shell::kCatalogFileName);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed run: its own connection, blocked for good after its first chunk.
    ::close(ready[0]);
    auto conn = catalog::open_catalog(catalog_path);
    if (!conn.ok()) ::_exit(2);
    RecoveryEnv blocking;
    blocking.on_chunk = [&](int) {
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    };
    storage::DestinationAccess access = storage::destination_access(storage);
    access.env = &blocking;
    auto bound = storage::capture_destination_identity(access, destination);
    if (!bound.ok()) ::_exit(3);
    RecoveryWorkerContext c;
    c.destination = bound.value();
    c.destination_path = bound.value().canonical_path;
    c.job_id = kJob;
    c.scanned_source_root = source;
    c.cancel = new_cancel_flag();
    c.catalog = std::make_shared<PoisonableMutex<catalog::Connection>>(std::move(conn).value());
    c.total = 2;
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
  ASSERT_EQ(polled, 1) << "the child never copied its first chunk";
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(names_in(destination), std::vector<std::string>{".big.mov.holven-partial"});
  EXPECT_EQ(summary().claimed, 2u);

  with_catalog([&](catalog::Connection& c) { must(catalog::reconcile_interrupted_jobs(c)); });
  Answer got = call("recover_selected", explicit_request(kJob, {one, two}, destination));

  ASSERT_TRUE(got.replied) << got.text;
  EXPECT_EQ(names_in(destination), (std::vector<std::string>{"one.jpg", "two.jpg"}));
  auto state_of = [&](const std::string& id) {
    return with_catalog([&](catalog::Connection& c) {
      return must(catalog::get_result_by_item_id(c, kJob, id))->recovery.state;
    });
  };
  EXPECT_EQ(state_of(big), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(small), RecoveryState::NotRequested);
  EXPECT_EQ(state_of(one), RecoveryState::Recovered);
  EXPECT_EQ(state_of(two), RecoveryState::Recovered);
  EXPECT_EQ(job().status, JobStatus::Completed);
}

}  // namespace
}  // namespace holven::jobs::testing
