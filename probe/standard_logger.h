#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time_zone.h"

namespace probe {

// The logger of the failover lines: "YYYY/MM/DD HH:MM:SS " and the message on
// standard error, one write per line. Its lock is its own, apart from the
// client logger's.
class StandardLogger {
 public:
  // `zone` null: the process zone, chosen at the first line.
  StandardLogger(int fd, const base::Clock& clock, const base::TimeZone* zone = nullptr)
      : fd_(fd), clock_(clock), zone_(zone) {}

  // Standard error, the real clock.
  static StandardLogger& Default();

  // Adds a newline only when the message is empty or lacks one at its end.
  void Print(std::string_view message);

  // The whole line as Print writes it.
  std::string Line(int64_t unix_seconds, std::string_view message) const;

 private:
  std::mutex mu_;  // held from building a line until its write returns
  const int fd_;
  const base::Clock& clock_;
  const base::TimeZone* const zone_;
};

}  // namespace probe
