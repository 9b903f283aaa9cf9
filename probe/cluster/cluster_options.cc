/*
 * Replaces the special values in a client's settings by what they select.
 */
#include "probe/cluster/cluster_options.h"

namespace cluster {

namespace {

template <class T>
T Select(T value, T fallback) {
  // Resolving twice differs from resolving once: -1 becomes 0 here, and a second pass would turn
  // that 0 into the default.
  if (value == T(0)) return fallback;
  if (value == T(-1)) return T(0);
  return value;
}

}  // namespace

ClusterOptions ClusterOptions::Resolved() const {
  ClusterOptions o = *this;
  o.max_redirects = Select(max_redirects, kDefaultMaxRedirects);
  o.min_retry_backoff = Select(min_retry_backoff, kDefaultMinRetryBackoff);
  o.max_retry_backoff = Select(max_retry_backoff, kDefaultMaxRetryBackoff);
  if (o.pool_timeout == base::Duration(0)) o.pool_timeout = o.read_timeout + kPoolTimeoutOverRead;
  return o;
}

}  // namespace cluster
