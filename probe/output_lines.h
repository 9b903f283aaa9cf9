#pragma once

#include <unistd.h>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "probe/cluster/pool_stats.h"
#include "probe/standard_logger.h"

namespace probe {

// "&{Hits:1 Misses:2 Timeouts:0 TotalConns:6 IdleConns:5 StaleConns:0}"
std::string FormatPoolStats(const cluster::PoolStats& stats);

// "Failover: Client took <ms> ms to complete operation <stats>\n"
std::string FailoverMessage(int64_t ms, const cluster::PoolStats& stats);

// The error's text, unchanged, and a newline.
std::string ErrorLine(const base::Error& error);

// The error line on standard output, in one write.
void WriteErrorLine(const base::Error& error, int fd = STDOUT_FILENO);

// The failover line through the standard logger, which adds the header.
void WriteFailoverLine(int64_t ms, const cluster::PoolStats& stats,
                       StandardLogger& logger = StandardLogger::Default());

}  // namespace probe
