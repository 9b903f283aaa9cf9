#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time_zone.h"

namespace base {

// Where the zone of the log headers comes from.
struct ZoneSetting {
  std::optional<std::string> tz;  // the TZ variable; nullopt when unset
  std::string localtime_path = "/etc/localtime";
  std::vector<std::string> zone_dirs = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                        "/usr/lib/locale/TZ/"};

  // The process's own: TZ as the environment holds it now.
  static ZoneSetting FromEnvironment();
};

// TZ unset: the localtime file; TZ empty or "UTC": UTC; else the first zone
// directory whose file of that name loads. UTC whenever nothing loads.
TimeZone ChooseZone(const ZoneSetting& setting);

// The zone of every header of the run: chosen from the environment at the
// first call, then kept. Safe from any thread; never touches the environment.
const TimeZone& ProcessZone();

// "YYYY/MM/DD HH:MM:SS " for the instant in the zone: 20 bytes for the years
// 1000 to 9999, more year digits beyond.
std::string FormatHeader(int64_t unix_seconds, const TimeZone& zone);

}  // namespace base
