/*
 * Builds each diagnostic line as one string and writes it to the current descriptor; Log and
 * Redirect share a mutex, so a line goes wholly to the old descriptor or wholly to the new one.
 */
#include "probe/cluster/client_logger.h"

#include <unistd.h>

#include "base/line_writer.h"
#include "base/local_time.h"

namespace cluster {

ClientLogger& ClientLogger::Default() {
  static ClientLogger logger(STDERR_FILENO, base::Clock::Real());
  return logger;
}

std::string ClientLogger::Line(int64_t unix_seconds, std::string_view message,
                               std::string_view file, int line_number) const {
  // Keeps the last path part: "a/b.cc" becomes "b.cc".
  if (std::size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  std::string line = "redis: ";
  line += base::FormatHeader(unix_seconds, zone_ ? *zone_ : base::ProcessZone());
  line += file;
  line += ':';
  line += std::to_string(line_number);
  line += ": ";
  line += message;
  // empty() is tested first because back() needs at least one character.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void ClientLogger::Log(std::string_view message, const char* file, int line) {
  // The time of the event, not of the moment the lock came free.
  const int64_t now = clock_.WallSeconds();
  std::lock_guard lock(mu_);
  base::WriteLine(fd_, Line(now, message, file, line));
}

int ClientLogger::Redirect(int fd) {
  std::lock_guard lock(mu_);
  int old = fd_;
  fd_ = fd;
  return old;
}

}  // namespace cluster
