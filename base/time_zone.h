#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone_rule.h"

namespace base {

// A time zone as a TZif zone file (versions 1 to 4) describes it: its
// transitions, and the footer rule for instants after the last of them.
class TimeZone {
 public:
  static TimeZone Utc() { return TimeZone(); }

  // nullopt when the bytes are not a valid zone file.
  static std::optional<TimeZone> FromTzif(std::string_view data);
  // nullopt when the path is no readable regular file or not a valid one.
  static std::optional<TimeZone> Load(const std::string& path);
  // The rule alone, as for a TZ value that names no file.
  static TimeZone FromRule(const ZoneRule& rule);

  // Seconds east of UTC in force at the instant.
  int32_t OffsetAt(int64_t unix_seconds) const;

 private:
  TimeZone() = default;

  std::vector<int64_t> transitions_;       // ascending
  std::vector<uint8_t> transition_types_;  // index into offsets_, one per transition
  std::vector<int32_t> offsets_{0};        // per local time type; type 0 rules before the first
  std::optional<ZoneRule> footer_;
};

}  // namespace base
