#include "base/local_time.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "base/civil_days.h"

namespace base {

ZoneSetting ZoneSetting::FromEnvironment() {
  ZoneSetting setting;
  // Only read: nothing in the process sets the environment.
  if (const char* tz = std::getenv("TZ")) setting.tz = tz;
  return setting;
}

TimeZone ChooseZone(const ZoneSetting& setting) {
  if (!setting.tz) return TimeZone::Load(setting.localtime_path).value_or(TimeZone::Utc());
  std::string_view tz = *setting.tz;
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty() || tz == "UTC") return TimeZone::Utc();
  if (tz.starts_with('/')) {
    if (std::optional<TimeZone> zone = TimeZone::Load(std::string(tz))) return *zone;
  } else {
    for (const std::string& dir : setting.zone_dirs) {
      if (std::optional<TimeZone> zone = TimeZone::Load(dir + std::string(tz))) return *zone;
    }
  }
  if (std::optional<ZoneRule> rule = ZoneRule::Parse(tz)) return TimeZone::FromRule(*rule);
  return TimeZone::Utc();
}

const TimeZone& ProcessZone() {
  static std::once_flag once;
  static std::optional<TimeZone> zone;
  std::call_once(once, [] { zone = ChooseZone(ZoneSetting::FromEnvironment()); });
  return *zone;
}

std::string FormatHeader(int64_t unix_seconds, const TimeZone& zone) {
  // Far beyond any clock, but keeps the arithmetic below from overflowing.
  constexpr int64_t kLimit = int64_t{1} << 50;
  const int64_t t = std::clamp(unix_seconds, -kLimit, kLimit);
  const int64_t local = t + zone.OffsetAt(t);
  // Floor, not truncation, keeps secs within 0 to 86399 before 1970: local -1 gives day -1 and
  // secs 86399, shown as 1969/12/31 23:59:59.
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const CivilDate date = CivilFromDays(days);
  char buf[64];
  // The clamp above holds the year to eight digits, so the text fits buf.
  int n = std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d ",
                        static_cast<long long>(date.year), date.month, date.day,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                        static_cast<int>(secs % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace base
