#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/scheduler.h"
#include "probe/cluster/cluster_options.h"
#include "probe/cluster/context.h"
#include "probe/cluster/pool_stats.h"

namespace cluster {

// A Redis Cluster client: discovers the cluster from its seeds at the first
// command, routes each key to its slot's master, follows MOVED and ASK, and
// retries with a randomised back-off. Construction sends nothing and starts
// no task. Safe to call from one thread while its own background tasks run.
class ClusterClient {
 public:
  // The clock and scheduler must outlive the client; tests pass their own.
  explicit ClusterClient(ClusterOptions options, base::Clock& clock = base::Clock::Real(),
                         base::Scheduler* scheduler = nullptr);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  base::Status Ping(const Context& ctx);
  // SET key value; an expiration of 0 sends none.
  base::Status Set(const Context& ctx, std::string_view key, std::string_view value,
                   base::Duration expiration);
  // Sums over the current slot map's masters then replicas; zeros without a map.
  PoolStats Stats();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cluster
