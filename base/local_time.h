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

// TZ unset: the localtime file. TZ set, as the C library reads it: a leading
// ":" is dropped; then empty or "UTC" is UTC; an absolute path is the zone
// file itself, any other name the file of that name in the first zone
// directory where one loads; a value that loads no file is read as a POSIX
// rule ("CET-1CEST,M3.5.0,M10.5.0/3"). UTC whenever none of these holds.
TimeZone ChooseZone(const ZoneSetting& setting);

// The zone of every header of the run: chosen from the environment at the
// first call, then kept. Safe from any thread; never touches the environment.
const TimeZone& ProcessZone();

// "YYYY/MM/DD HH:MM:SS " for the instant in the zone: 20 bytes for the years
// 1000 to 9999, more year digits beyond.
std::string FormatHeader(int64_t unix_seconds, const TimeZone& zone);

}  // namespace base
