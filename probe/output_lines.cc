#include "probe/output_lines.h"

#include "base/line_writer.h"

namespace probe {

std::string FormatPoolStats(const cluster::PoolStats& s) {
  return "&{Hits:" + std::to_string(s.Hits) + " Misses:" + std::to_string(s.Misses) +
         " Timeouts:" + std::to_string(s.Timeouts) + " TotalConns:" + std::to_string(s.TotalConns) +
         " IdleConns:" + std::to_string(s.IdleConns) +
         " StaleConns:" + std::to_string(s.StaleConns) + "}";
}

std::string FailoverMessage(int64_t ms, const cluster::PoolStats& stats) {
  // The newline is already part of the message, so the logger adds none.
  return "Failover: Client took " + std::to_string(ms) + " ms to complete operation " +
         FormatPoolStats(stats) + "\n";
}

std::string ErrorLine(const base::Error& error) {
  return error.text() + "\n";
}

void WriteErrorLine(const base::Error& error, int fd) {
  base::WriteLine(fd, ErrorLine(error));
}

void WriteFailoverLine(int64_t ms, const cluster::PoolStats& stats, StandardLogger& logger) {
  logger.Print(FailoverMessage(ms, stats));
}

}  // namespace probe
