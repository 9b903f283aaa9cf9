/*
 * Parses a POSIX TZ rule and computes the offset it gives at an instant. A cursor consumes the
 * text left to right, and a mismatch or text left over makes the whole parse fail. The lookup
 * turns both yearly changes into UTC seconds for the instant's year and tests which side of them
 * it falls on.
 */
#include "base/zone_rule.h"

#include <cctype>

#include "base/civil_days.h"

namespace base {
namespace {

// A cursor over the rule text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  // An abbreviation: three or more letters, or <...> of letters, digits and
  // signs.
  bool Name() {
    std::size_t start = i_;
    if (Take('<')) {
      while (i_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '+' || s_[i_] == '-'))
        ++i_;
      // Minus one for the opening bracket: in <+03> the cursor stops 4 past start, which leaves 3
      // characters.
      if (i_ - start - 1 < 3) return false;
      return Take('>');
    }
    while (i_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ - start >= 3;
  }

  // A decimal number of at most `max_digits` digits, not above `max`.
  bool Number(int max_digits, int max, int& out) {
    int digits = 0;
    int value = 0;
    while (digits < max_digits && std::isdigit(static_cast<unsigned char>(Peek()))) {
      value = value * 10 + (s_[i_++] - '0');
      ++digits;
    }
    // A digit beyond max_digits fails the number instead of being left for the next field.
    if (digits == 0 || std::isdigit(static_cast<unsigned char>(Peek())) || value > max)
      return false;
    out = value;
    return true;
  }

  // [+-]h[:mm[:ss]] in seconds, hours up to `max_hours`.
  bool Clock(int max_hours, int32_t& out) {
    bool negative = false;
    if (Take('-')) {
      negative = true;
    } else {
      Take('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Number(3, max_hours, h)) return false;
    if (Take(':')) {
      if (!Number(2, 59, m)) return false;
      if (Take(':') && !Number(2, 59, sec)) return false;
    }
    int32_t v = h * 3600 + m * 60 + sec;
    out = negative ? -v : v;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<ZoneRule> ZoneRule::Parse(std::string_view text) {
  Scanner in(text);
  ZoneRule rule;
  int32_t west = 0;
  if (!in.Name() || !in.Clock(24, west)) return std::nullopt;
  // The rule text counts offsets west of UTC as positive, this class those east: CET-1 gives west
  // -3600 and std_east_ 3600.
  rule.std_east_ = -west;
  if (in.AtEnd()) return rule;

  if (!in.Name()) return std::nullopt;
  rule.has_dst_ = true;
  rule.dst_east_ = rule.std_east_ + 3600;
  if (in.Peek() != ',') {
    // An explicit offset replaces the default of one hour ahead of standard time. Text that ends
    // right after the name also comes here and is refused for lack of a number.
    if (!in.Clock(24, west)) return std::nullopt;
    rule.dst_east_ = -west;
  }

  for (Change* change : {&rule.start_, &rule.end_}) {
    if (!in.Take(',')) return std::nullopt;
    if (in.Take('M')) {
      change->form = Change::Form::kMonthWeekDay;
      if (!in.Number(2, 12, change->month) || change->month < 1 || !in.Take('.') ||
          !in.Number(1, 5, change->week) || change->week < 1 || !in.Take('.') ||
          !in.Number(1, 6, change->day))
        return std::nullopt;
    } else if (in.Take('J')) {
      change->form = Change::Form::kJulian;
      if (!in.Number(3, 365, change->day) || change->day < 1) return std::nullopt;
    } else {
      change->form = Change::Form::kZeroBased;
      if (!in.Number(3, 365, change->day)) return std::nullopt;
    }
    // Without a slash the time keeps its default of 7200 s, 02:00.
    if (in.Take('/') && !in.Clock(167, change->time)) return std::nullopt;
  }
  if (!in.AtEnd()) return std::nullopt;
  return rule;
}

int64_t ZoneRule::UtcDay(int64_t year, const Change& change) {
  switch (change.form) {
    case Change::Form::kJulian:
      // Jn never counts 29 February.
      return DaysFromCivil(year, 1, 1) + change.day - 1 +
             (IsLeapYear(year) && change.day >= 60 ? 1 : 0);
    case Change::Form::kZeroBased:
      // Counts 29 February, so day 59 is 29 February in a leap year and 1 March otherwise.
      return DaysFromCivil(year, 1, 1) + change.day;
    case Change::Form::kMonthWeekDay:
      break;
  }
  const int64_t first = DaysFromCivil(year, change.month, 1);
  // Days from the 1st to the first wanted weekday, then whole weeks. For M10.5.0 in 2024 the 1st
  // is a Tuesday, so 5 + 28 = 33, which is past the month's 31 days and drops to 26, the 27th.
  int day = (change.day - Weekday(first) + 7) % 7 + 7 * (change.week - 1);
  if (day >= DaysInMonth(year, change.month)) day -= 7;  // week 5: the last one
  return first + day;
}

int32_t ZoneRule::OffsetAt(int64_t t) const {
  if (!has_dst_) return std_east_;
  const int64_t year = CivilFromDays(FloorDiv(t + std_east_, 86400)).year;
  // The start is given in standard time, the end in daylight-saving time.
  const int64_t start = UtcDay(year, start_) * 86400 + start_.time - std_east_;
  const int64_t end = UtcDay(year, end_) * 86400 + end_.time - dst_east_;
  // Where daylight time spans New Year, as in southern zones, start comes after end, and the
  // standard period between them is what gets excluded.
  const bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? dst_east_ : std_east_;
}

}  // namespace base
