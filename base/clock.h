#pragma once

#include <chrono>
#include <cstdint>

namespace base {

using Duration = std::chrono::nanoseconds;
using MonoTime = std::chrono::steady_clock::time_point;

// The two clocks the client's rules read. Tests substitute their own to move
// time past 10 s, 20 s or 60 s without sleeping; socket deadlines always use
// the real monotonic clock.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime Now() const { return std::chrono::steady_clock::now(); }
  // Whole seconds of the wall clock since 1970-01-01 00:00 UTC, truncated.
  virtual int64_t WallSeconds() const;

  // The process's real clocks.
  static Clock& Real();
};

}  // namespace base
