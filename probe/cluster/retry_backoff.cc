#include "probe/cluster/retry_backoff.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace cluster {

base::Duration RetryBackoff(int tries, base::Duration min, base::Duration max,
                            RandomSource& random) {
  const int64_t lo = min.count();
  const int64_t hi = max.count();
  if (lo == 0) return base::Duration(0);
  // Shifts in unsigned arithmetic so a wrap is defined; the result is read
  // back as signed, as the bound itself is.
  uint64_t shifted = 0;
  if (tries >= 0 && tries < 64) shifted = static_cast<uint64_t>(lo) << tries;
  const auto span = static_cast<int64_t>(shifted);
  if (span < lo) return max;
  const auto sum = static_cast<uint64_t>(lo) + static_cast<uint64_t>(random.Below(span));
  const auto d = static_cast<int64_t>(sum);
  if (d > hi || d < lo) return max;
  return base::Duration(d);
}

void SleepFor(base::Duration d) {
  if (d.count() <= 0) return;
  timespec until{};
  if (clock_gettime(CLOCK_MONOTONIC, &until) != 0) return;
  constexpr int64_t kNs = 1'000'000'000;
  const int64_t total = d.count();
  int64_t sec = until.tv_sec + total / kNs;
  int64_t nsec = until.tv_nsec + total % kNs;
  if (nsec >= kNs) {
    ++sec;
    nsec -= kNs;
  }
  until.tv_sec = static_cast<time_t>(sec);
  until.tv_nsec = static_cast<long>(nsec);
  // An absolute deadline, so a signal that interrupts the sleep costs nothing.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace cluster
