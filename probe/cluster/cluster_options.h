#pragma once

#include <string>
#include <vector>

#include "base/clock.h"

namespace cluster {

// Settings of a cluster client. Each field starts at its default. A zero in
// the redirect limit, the back-off bounds or the pool wait also selects the
// default, and -1 (-1 ns) selects none; Resolved() applies these when the
// client is made. Any other zero is taken as it is.
struct ClusterOptions {
  static constexpr int kDefaultMaxRedirects = 3;
  static constexpr base::Duration kDefaultMinRetryBackoff = std::chrono::milliseconds(8);
  static constexpr base::Duration kDefaultMaxRetryBackoff = std::chrono::milliseconds(512);
  // The pool wait by default: this much beyond the read time-out.
  static constexpr base::Duration kPoolTimeoutOverRead = std::chrono::seconds(1);

  std::vector<std::string> addrs;            // seed addresses
  int max_redirects = kDefaultMaxRedirects;  // at most this many + 1 tries
  std::string password;                      // AUTH on each new connection if set
  int pool_size = 8;                         // per node
  base::Duration min_retry_backoff = kDefaultMinRetryBackoff;
  base::Duration max_retry_backoff = kDefaultMaxRetryBackoff;
  int min_idle_conns = 5;          // per node, held ready in the background
  base::Duration pool_timeout{0};  // 0: the read time-out + 1 s
  base::Duration read_timeout = std::chrono::milliseconds(4);
  base::Duration write_timeout = std::chrono::milliseconds(4);
  base::Duration idle_timeout = std::chrono::seconds(20);  // an idle connection older is stale
  base::Duration dial_timeout = std::chrono::seconds(2);   // name resolution included

  // These settings with every zero and -1 above replaced by what it selects.
  ClusterOptions Resolved() const;
};

}  // namespace cluster
