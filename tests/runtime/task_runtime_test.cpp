// The task runtime with real threads: what a faulting job reports and leaves
// behind, that released jobs still run, that long jobs do not hold back
// others, shutdown, and named threads.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "app/runtime/task_runtime.h"
#include "app/shell/setup.h"
#include "platform/thread_name.h"
#include "tests/support/shell_fixture.h"
#include "tests/support/temp_dir.h"

namespace holven::shell {
namespace {

using testing::Gate;
using testing::kGuard;
using testing::Slot;

using IntOutcome = Result<int, JoinFailure>;

// Awaits the outcome of `handle`, at most the guard.
template <class T>
std::optional<Result<T, JoinFailure>> outcome_of(JoinHandle<T> handle) {
  // The callback holds its own reference to the slot, so an outcome that arrives after this wait
  // has given up still has somewhere to go. An empty optional therefore means no outcome came in
  // time, which is different from a JoinFailure.
  auto slot = std::make_shared<Slot<Result<T, JoinFailure>>>();
  std::move(handle).on_complete([slot](Result<T, JoinFailure> outcome) { slot->set(std::move(outcome)); });
  return slot->wait();
}

TEST(TaskRuntime, AJobThrowingUnderTheCatalogGuardIsDescribedAndPoisonsOnlyThatLock) {
  holven::testing::TempDir dir;
  testing::TestEnv env;
  env.variables["XDG_DATA_HOME"] = dir.path();
  auto app = testing::make_app(env);
  ASSERT_TRUE(setup_app(app).ok());
  AppState state = app.state("x").value();

  // The throw leaves the job while conn is still in scope, so the lock is released by unwinding;
  // that is what later makes catalog->lock() fail. Had the lock failed here, the job would return
  // 0 and the ASSERT_FALSE below would catch it.
  auto outcome = outcome_of(app.runtime().run_blocking([catalog = state.catalog]() -> int {
    auto conn = catalog->lock();
    if (conn.ok()) throw std::runtime_error("disk vanished");
    return 0;
  }));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_TRUE(std::regex_match(outcome->error().description, std::regex("blocking job [0-9]+ faulted: disk vanished")))
      << outcome->error().description;
  EXPECT_FALSE(state.catalog->lock().ok());
  EXPECT_TRUE(state.operations->lock().ok());
  EXPECT_TRUE(state.sources->lock().ok());
  EXPECT_TRUE(state.analyses->lock().ok());

  // An int carries no what() text, so the description must stop after "faulted"; regex_match
  // covers the whole string and would reject a trailing colon or message.
  auto other = outcome_of(app.runtime().run_blocking([]() -> int { throw 7; }));
  ASSERT_TRUE(other.has_value() && !other->ok());
  EXPECT_TRUE(std::regex_match(other->error().description, std::regex("blocking job [0-9]+ faulted")))
      << other->error().description;
}

TEST(TaskRuntime, AReleasedHandlesJobStillRuns) {
  TaskRuntime runtime;
  Gate gate;
  std::atomic<bool> ran{false};
  {
    // The handle dies at the closing brace while the gate still holds the job, so the job cannot
    // have finished before its release.
    auto handle = runtime.run_blocking([&] {
      gate.wait();
      ran = true;
      return 1;
    });
  }
  gate.open();
  ASSERT_TRUE(runtime.wait_idle(kGuard));
  EXPECT_TRUE(ran);
}

TEST(TaskRuntime, JobsHeldOnALatchDoNotDelayAThird) {
  // With a single worker, two held jobs would block the third if blocking jobs ran on the workers.
  TaskRuntime runtime(RuntimeOptions{.workers = 1});
  Gate gate;
  auto held_a = runtime.run_blocking([&] { return gate.wait() ? 1 : 0; });
  auto held_b = runtime.run_blocking([&] { return gate.wait() ? 2 : 0; });
  auto slot_a = std::make_shared<Slot<IntOutcome>>();
  std::move(held_a).on_complete([slot_a](IntOutcome o) { slot_a->set(std::move(o)); });

  auto third = outcome_of(runtime.run_blocking([] { return 3; }));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->value(), 3);
  // Still empty, so the third job finished while the first was held, not after it.
  EXPECT_FALSE(slot_a->has_value());
  EXPECT_GE(runtime.blocking_threads(), 2u);

  gate.open();
  auto a = slot_a->wait();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value(), 1);
}

TEST(TaskRuntime, ShutdownCancelsJobsThatHaveNotStarted) {
  // One blocking thread means the second job has to queue behind the first.
  auto runtime = std::make_unique<TaskRuntime>(RuntimeOptions{.workers = 1, .max_blocking_threads = 1});
  Gate gate;
  Slot<bool> started;
  auto running = runtime->run_blocking([&] {
    started.set(true);
    return gate.wait() ? 1 : 0;
  });
  // Without this wait, shutdown could find the first job unstarted and cancel it too.
  ASSERT_TRUE(started.wait().has_value());
  auto queued = runtime->run_blocking([] { return 2; });
  auto running_slot = std::make_shared<Slot<IntOutcome>>();
  auto queued_slot = std::make_shared<Slot<IntOutcome>>();
  std::move(running).on_complete([running_slot](IntOutcome o) { running_slot->set(std::move(o)); });
  std::move(queued).on_complete([queued_slot](IntOutcome o) { queued_slot->set(std::move(o)); });

  // Shutdown runs on its own thread so that the gate can stay closed until the queued job reports.
  // Opening it earlier could free the only blocking thread to run that job and return 2.
  std::thread stopper([&] { runtime->shutdown(); });
  auto cancelled = queued_slot->wait();
  gate.open();
  stopper.join();

  // Checked only after the join: a failed ASSERT returns from the test, and destroying a joinable
  // std::thread terminates the process.
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->ok());
  EXPECT_TRUE(std::regex_match(cancelled->error().description, std::regex("blocking job [0-9]+ was cancelled")))
      << cancelled->error().description;
  auto finished = running_slot->wait();
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->value(), 1);

  // After shutdown no worker is left: a continuation or a task is dropped
  // unrun, which releases what it owns (a reply handle answers then).
  auto witness = std::make_shared<int>(0);
  // The continuation copies witness and the task takes the original, so two owners remain and none
  // is local. The weak pointer expires only if both closures have been destroyed.
  std::weak_ptr<int> watch = witness;
  std::move(runtime->run_blocking([] { return 3; })).on_complete([witness](IntOutcome) { ++*witness; });
  runtime->spawn([witness = std::move(witness)] { ++*witness; });
  EXPECT_TRUE(watch.expired());
}

TEST(TaskRuntime, NamedThreadsAreCutToFifteenBytesAndEndAloneWhenTheyThrow) {
  TaskRuntime runtime;
  Slot<std::string> seen;
  // An exception escaping a plain std::thread would end the whole process, so reaching the checks
  // below shows it was contained.
  ASSERT_TRUE(runtime.spawn_thread("holvenmarsh-broker-reaper", [&] {
                       seen.set(platform::current_thread_name());
                       throw std::runtime_error("the reaper failed");
                     })
                  .ok());
  // "holvenmarsh" is 11 bytes, and "-bro" brings it to 15.
  EXPECT_EQ(seen.wait(), std::optional<std::string>("holvenmarsh-bro"));
  ASSERT_TRUE(runtime.wait_idle(kGuard));
  auto after = outcome_of(runtime.run_blocking([] { return 4; }));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->value(), 4);
}

}  // namespace
}  // namespace holven::shell
