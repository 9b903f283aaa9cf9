#include "base/scheduler.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Makes every thread created meanwhile ask for a stack no address space can
// hold, so the system refuses it as it would under a pid or memory limit.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_getstacksize(&attr, &saved_);
    pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
    ok_ = pthread_setattr_default_np(&attr) == 0;
    pthread_attr_destroy(&attr);
  }
  ~NoNewThreads() {
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    pthread_attr_setstacksize(&attr, saved_);
    pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
  bool ok() const { return ok_; }

 private:
  std::size_t saved_ = 0;
  bool ok_ = false;
};

TEST(ThreadSchedulerTest, RefusedThreadIsAValueAndLeavesNothingBehind) {
  std::atomic<int> ran{0};
  {
    ThreadScheduler scheduler;
    {
      NoNewThreads limit;
      if (!limit.ok()) GTEST_SKIP() << "cannot change the default thread attributes";
      EXPECT_FALSE(scheduler.Spawn([&] { ++ran; }));
    }
    EXPECT_TRUE(scheduler.Spawn([&] { ++ran; }));
  }  // joins the one that started; the refused one left no worker to join
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadSchedulerTest, WithoutATimerThreadAfterRefuses) {
  NoNewThreads limit;
  if (!limit.ok()) GTEST_SKIP() << "cannot change the default thread attributes";
  ThreadScheduler scheduler;
  EXPECT_FALSE(scheduler.After(1ms, [] {}));
}

TEST(ThreadSchedulerTest, ManyShortTasksAllRunAndAreJoined) {
  std::atomic<int> ran{0};
  {
    ThreadScheduler scheduler;
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(scheduler.Spawn([&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 500);
}

TEST(ThreadSchedulerTest, TimersRunInOrderOfTheirDelay) {
  std::atomic<int> order{0};
  std::atomic<int> first{-1}, second{-1};
  ThreadScheduler scheduler;
  ASSERT_TRUE(scheduler.After(40ms, [&] { second = order++; }));
  ASSERT_TRUE(scheduler.After(1ms, [&] { first = order++; }));
  for (int i = 0; i < 400 && order.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(first.load(), 0);
  EXPECT_EQ(second.load(), 1);
}

}  // namespace
}  // namespace base
