/*
 * Checks a randomised retry delay and a sleep call against known bounds. The delay tests run
 * tables of tries, min and max through RetryBackoff with a seeded RandomSource, and check either a
 * range or one exact result. The sleep tests time SleepFor on the steady clock.
 */
#include "probe/cluster/retry_backoff.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <csignal>
#include <cstdint>
#include <limits>
#include <thread>

namespace cluster {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(RetryBackoffTest, StaysWithinMinAndMinShiftedByTries) {
  RandomSource random(1);
  struct Case {
    int tries;
    milliseconds min, max;
    milliseconds below;  // exclusive upper bound before the cap
  };
  // The bound is min plus min shifted left by tries: 8 + (8 << 1) = 24, 8 + (8 << 2) = 40, 8 + (8
  // << 3) = 72. From 500 the sum passes max, so the cap of 1000 gives 1001.
  const Case cases[] = {
      {1, milliseconds(8), milliseconds(512), milliseconds(24)},
      {2, milliseconds(8), milliseconds(512), milliseconds(40)},
      {3, milliseconds(8), milliseconds(512), milliseconds(72)},
      {1, milliseconds(500), milliseconds(1000), milliseconds(1001)},
      {3, milliseconds(500), milliseconds(1000), milliseconds(1001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tries);
    for (int i = 0; i < 200; ++i) {
      auto d = RetryBackoff(c.tries, c.min, c.max, random);
      EXPECT_GE(d, c.min);
      EXPECT_LT(d, c.below);
      EXPECT_LE(d, c.max);
    }
  }
}

TEST(RetryBackoffTest, EdgeBoundsGiveFixedResults) {
  RandomSource random(1);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int tries;
    int64_t min, max;
    int64_t want;
  };
  // In the "shift wraps" row kMax / 2 is 2^62 - 1, and shifting it by 3 leaves -8 in 64 bits. In
  // the last row 2^62 shifted by 1 is 2^63, the sign bit. Both must end at max.
  const Case cases[] = {
      {"min 0 means no sleep", 2, 0, 512'000'000, 0},
      {"min above max", 1, 2'000'000'000, 1'000'000'000, 1'000'000'000},
      {"min above max, later try", 3, 2'000'000'000, 1'000'000'000, 1'000'000'000},
      {"negative min", 1, -1'000'000, 1'000'000'000, 1'000'000'000},
      {"negative max", 1, 8'000'000, -1'000'000, -1'000'000},
      {"negative both", 2, -5, -1, -1},
      {"shift wraps", 3, kMax / 2, kMax, kMax},
      {"shift of 64 or more", 64, 1, 77, 77},
      {"shift reaches the sign bit", 1, kMax / 2 + 1, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RetryBackoff(c.tries, nanoseconds(c.min), nanoseconds(c.max), random),
              nanoseconds(c.want));
  }
}

TEST(RetryBackoffTest, SumThatWrapsGivesMax) {
  // min + r passes the signed range for about half the draws here.
  RandomSource random(1);
  const auto min = nanoseconds((int64_t{1} << 62) - 1);
  const auto max = nanoseconds(std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 64; ++i) {
    auto d = RetryBackoff(1, min, max, random);
    // A wrapped sum would be negative and so fall below min.
    EXPECT_GE(d, min);
  }
}

TEST(SleepForTest, NonPositiveReturnsAtOnce) {
  auto start = std::chrono::steady_clock::now();
  SleepFor(nanoseconds(0));
  SleepFor(nanoseconds(-1'000'000'000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

void NoOp(int) {}

TEST(SleepForTest, SignalsDoNotCutItShort) {
  struct sigaction action {};
  struct sigaction old {};
  action.sa_handler = NoOp;
  sigemptyset(&action.sa_mask);
  // The default action of SIGUSR1 ends the process, so the handler must be in place before the
  // thread starts sending.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  pthread_t sleeper = pthread_self();
  std::thread poker([sleeper] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(milliseconds(5));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  auto start = std::chrono::steady_clock::now();
  SleepFor(milliseconds(60));
  auto slept = std::chrono::steady_clock::now() - start;
  // Joined before the old action returns, so that no late signal meets it.
  poker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, milliseconds(60));
}

}  // namespace
}  // namespace cluster
