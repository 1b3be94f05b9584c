/*
 * Checks what poisons a mutex: an exception that leaves the scope holding a guard makes later
 * locks fail, while a normal release or an exception handled inside that scope does not.
 */
#include "src/core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace holven {
namespace {

TEST(PoisonableMutex, NormalReleaseKeepsTheValueAvailable) {
  PoisonableMutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    **g = 2;
  }
  auto again = m.lock();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, 2);
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonableMutex, ExceptionCaughtInsideTheGuardScopeDoesNotPoison) {
  PoisonableMutex<int> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g.ok());
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
  }
  EXPECT_TRUE(m.lock().ok());
}

TEST(PoisonableMutex, ExceptionEscapingAGuardOnAnotherThreadPoisonsEveryLaterLock) {
  PoisonableMutex<int> m;
  PoisonableMutex<int> other;
  std::thread t([&] {
    try {
      // The guard lives inside the try block, so unwinding destroys it before the handler runs;
      // the exception never leaves this thread and join returns normally.
      auto g = m.lock();
      **g = 7;
      throw std::runtime_error("mid-update");
    } catch (const std::exception&) {
    }
  });
  t.join();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.lock().ok());
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_TRUE(other.lock().ok()) << "mutexes are independent";
}

TEST(PoisonableMutex, GuardLockedDuringUnwindingPoisonsOnlyOnAFurtherException) {
  PoisonableMutex<int> m;
  struct LocksInDestructor {
    PoisonableMutex<int>* m;
    // Taken and released while the outer exception is already unwinding, so an exception that
    // predates the lock must not count against it.
    ~LocksInDestructor() { auto g = m->lock(); }
  };
  try {
    LocksInDestructor l{&m};
    throw std::runtime_error("outer");
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(m.lock().ok());
}

}  // namespace
}  // namespace holven
