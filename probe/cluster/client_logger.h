#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time_zone.h"

namespace cluster {

// The client's diagnostic lines on standard error:
// "redis: YYYY/MM/DD HH:MM:SS file.cc:123: message\n", each in one write.
class ClientLogger {
 public:
  // `zone` null: the process zone, chosen at the first line.
  ClientLogger(int fd, const base::Clock& clock, const base::TimeZone* zone = nullptr)
      : fd_(fd), clock_(clock), zone_(zone) {}

  // The logger the client writes through: standard error, the real clock.
  static ClientLogger& Default();

  // The defaults name the caller's file and line (clang 14 has no
  // std::source_location, so the builtins stand in).
  void Log(std::string_view message, const char* file = __builtin_FILE(),
           int line = __builtin_LINE());

  // Sends later lines to fd instead; returns the descriptor used so far.
  // Lets tests read what the client logs.
  int Redirect(int fd);

 private:
  // The whole line as Log writes it.
  std::string Line(int64_t unix_seconds, std::string_view message, std::string_view file,
                   int line) const;
  std::mutex mu_;  // held from building a line until its write returns
  int fd_;
  const base::Clock& clock_;
  const base::TimeZone* zone_;
};

// Logs through the default logger, with the caller's position.
inline void LogClientLine(std::string_view message, const char* file = __builtin_FILE(),
                          int line = __builtin_LINE()) {
  ClientLogger::Default().Log(message, file, line);
}

}  // namespace cluster
