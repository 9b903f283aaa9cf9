/*
 * Reads the system's real-time clock and hands out one process-wide clock object.
 */
#include "base/clock.h"

#include <ctime>

namespace base {

int64_t Clock::WallSeconds() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

Clock& Clock::Real() {
  static Clock real;
  return real;
}

}  // namespace base
