#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace cluster {

// Settings of a cluster client. Zero values take the client's defaults.
struct ClusterOptions {
  std::vector<std::string> addrs;       // seed addresses
  int max_redirects = 0;                // 0 gives 3; -1 gives 0
  std::string password;                 // sent with AUTH on each new connection when not empty
  int pool_size = 0;                    // per node
  base::Duration min_retry_backoff{0};  // 0 gives 8 ms; -1 ns gives none
  base::Duration max_retry_backoff{0};  // 0 gives 512 ms; -1 ns gives none
  int min_idle_conns = 0;               // per node, held ready by background dials
  base::Duration pool_timeout{0};       // 0 gives the read time-out plus 1 s
  base::Duration read_timeout{0};
  base::Duration write_timeout{0};
  base::Duration idle_timeout{0};
  base::Duration dial_timeout{0};
};

}  // namespace cluster
