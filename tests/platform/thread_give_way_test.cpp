/*
 * Checks that giving way weakens the priority of the calling thread alone and stops at 19.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/thread_name.h"

namespace holven::platform {
namespace {

TEST(ThreadGiveWay, RaisesTheCallingThreadsNiceValueAloneUpToTheCap) {
  const int main_before = current_thread_nice();
  int before = 0, once = 0, twice = 0, sibling = 0;
  // Runs on a short-lived thread because an unprivileged thread generally cannot lower its nice
  // value again, so the test's main thread would stay weakened for later tests.
  std::thread([&] {
    before = current_thread_nice();
    give_way_current_thread();
    once = current_thread_nice();
    give_way_current_thread();
    twice = current_thread_nice();
  }).join();
  std::thread([&] { sibling = current_thread_nice(); }).join();
  EXPECT_EQ(once, std::min(before + kGiveWayNiceSteps, 19));
  EXPECT_EQ(twice, 19) << "capped at the weakest nice value";
  EXPECT_EQ(current_thread_nice(), main_before) << "the process and its other threads keep theirs";
  EXPECT_EQ(sibling, main_before);
}

}  // namespace
}  // namespace holven::platform
