/*
 * Puts a time header before a message and writes the result as one line, under a lock that keeps
 * threads sharing a logger from mixing output.
 */
#include "probe/standard_logger.h"

#include <unistd.h>

#include "base/line_writer.h"
#include "base/local_time.h"

namespace probe {

StandardLogger& StandardLogger::Default() {
  static StandardLogger logger(STDERR_FILENO, base::Clock::Real());
  return logger;
}

std::string StandardLogger::Line(int64_t unix_seconds, std::string_view message) const {
  std::string line = base::FormatHeader(unix_seconds, zone_ ? *zone_ : base::ProcessZone());
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void StandardLogger::Print(std::string_view message) {
  // Read before the lock, so waiting for another thread does not shift the time shown.
  const int64_t now = clock_.WallSeconds();
  std::lock_guard lock(mu_);
  base::WriteLine(fd_, Line(now, message));
}

}  // namespace probe
