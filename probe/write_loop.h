#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "probe/cluster/context.h"
#include "probe/cluster/pool_stats.h"

namespace probe {

// Where a pass's two kinds of line go.
class LoopOutput {
 public:
  virtual ~LoopOutput() = default;
  virtual void ErrorLine(const base::Error& error) = 0;
  virtual void FailoverLine(int64_t ms, const cluster::PoolStats& stats) = 0;
};

// Error lines on standard output, failover lines through the standard logger.
LoopOutput& StandardOutput();

// What the loop needs of the cluster client.
template <class C>
concept LoopClient = requires(C& c, const cluster::Context& ctx) {
  { c.Stats() } -> std::same_as<cluster::PoolStats>;
  {
    c.Set(ctx, std::string_view(), std::string_view(), base::Duration())
    } -> std::same_as<base::Status>;
};

inline constexpr std::string_view kWriteKey = "PLW";
inline constexpr std::string_view kWriteValue = "PLW";

// Whole milliseconds, truncated toward zero.
inline int64_t WholeMillis(base::Duration elapsed) {
  return elapsed.count() / 1'000'000;
}

// One timed write a pass, message_count passes (none for 0 or less). The span
// on the monotonic clock covers the first statistics read and the whole write;
// a pass whose misses grew and that took 2 ms or more logs a failover line
// with a third statistics read.
template <LoopClient Client>
void RunWriteLoop(Client& client, const cluster::Context& ctx, int64_t message_count,
                  const base::Clock& clock, LoopOutput& out) {
  for (int64_t pass = 0; pass < message_count; ++pass) {
    const base::MonoTime start = clock.Now();
    const uint32_t misses = client.Stats().Misses;
    const base::Status written = client.Set(ctx, kWriteKey, kWriteValue, base::Duration(0));
    const base::Duration elapsed = clock.Now() - start;
    if (!written.ok()) out.ErrorLine(written.error());
    if (client.Stats().Misses <= misses) continue;
    const int64_t ms = WholeMillis(elapsed);
    if (ms <= 1) continue;
    out.FailoverLine(ms, client.Stats());
  }
}

}  // namespace probe
