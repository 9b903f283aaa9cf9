#pragma once

#include <cstdint>

namespace cluster {

// Connection-pool counters, one set per node, summed over the slot map.
struct PoolStats {
  uint32_t Hits = 0;        // requests served by an idle connection
  uint32_t Misses = 0;      // requests that had to dial (counted before the dial)
  uint32_t Timeouts = 0;    // waits for a free pool slot that ran out
  uint32_t TotalConns = 0;  // open connections
  uint32_t IdleConns = 0;   // idle connections plus background dials under way
  uint32_t StaleConns = 0;  // connections closed by a sweep (none runs)

  // Counter by counter, wrapping.
  PoolStats& operator+=(const PoolStats& o) {
    Hits += o.Hits;
    Misses += o.Misses;
    Timeouts += o.Timeouts;
    TotalConns += o.TotalConns;
    IdleConns += o.IdleConns;
    StaleConns += o.StaleConns;
    return *this;
  }
  bool operator==(const PoolStats&) const = default;
};

}  // namespace cluster
