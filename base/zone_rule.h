#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// A POSIX TZ rule such as "CET-1CEST,M3.5.0,M10.5.0/3": the form zone files
// carry in their footer for instants after their last transition.
class ZoneRule {
 public:
  // nullopt when the text is not a rule. A daylight-saving name without the
  // dates of its changes is refused rather than guessed.
  static std::optional<ZoneRule> Parse(std::string_view text);

  // Seconds east of UTC in force at the instant.
  int32_t OffsetAt(int64_t unix_seconds) const;

 private:
  // One change of the year: Jn, n or Mm.w.d, at `time` seconds after the
  // local midnight of that day (negative and beyond 24 h allowed).
  struct Change {
    enum class Form { kJulian, kZeroBased, kMonthWeekDay } form = Form::kMonthWeekDay;
    int day = 0;  // Jn, n, or the weekday d of Mm.w.d (0 is Sunday)
    int week = 0;
    int month = 0;
    int32_t time = 7200;
  };

  static int64_t UtcDay(int64_t year, const Change& change);

  int32_t std_east_ = 0;
  int32_t dst_east_ = 0;
  bool has_dst_ = false;
  Change start_;
  Change end_;
};

}  // namespace base
