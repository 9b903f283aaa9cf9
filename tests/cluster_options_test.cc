/*
 * Pins down how Resolved() turns the option values a caller sets into the ones in effect: which
 * stand for a default, which mean none and which pass through.
 */
#include "probe/cluster/cluster_options.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

using namespace std::chrono_literals;

TEST(ClusterOptionsTest, ZeroSelectsTheDefaultAndMinusOneSelectsNone) {
  const struct {
    int redirects;
    // Goes into both the minimum and the maximum, so the zero row shows their separate defaults, 8
    // ms and 512 ms.
    base::Duration backoff;
    int want_redirects;
    base::Duration want_min, want_max;
  } cases[] = {
      {0, 0ns, 3, 8ms, 512ms},
      {-1, -1ns, 0, 0ns, 0ns},
      {5, 20ms, 5, 20ms, 20ms},
      {-2, -1ms, -2, -1ms, -1ms},  // other negatives go through unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirects);
    ClusterOptions o;
    o.max_redirects = c.redirects;
    o.min_retry_backoff = c.backoff;
    o.max_retry_backoff = c.backoff;
    const ClusterOptions r = o.Resolved();
    EXPECT_EQ(r.max_redirects, c.want_redirects);
    EXPECT_EQ(r.min_retry_backoff, c.want_min);
    EXPECT_EQ(r.max_retry_backoff, c.want_max);
  }
}

TEST(ClusterOptionsTest, PoolWaitFollowsTheReadTimeOutUnlessSet) {
  ClusterOptions o;
  EXPECT_EQ(o.Resolved().pool_timeout, 1004ms);
  o.read_timeout = 2s;
  // Read time-out plus one second: 2 s gives 3 s. Resolving left o itself unchanged, or the
  // earlier 1004 ms would stick.
  EXPECT_EQ(o.Resolved().pool_timeout, 3s);
  o.pool_timeout = 7ms;
  EXPECT_EQ(o.Resolved().pool_timeout, 7ms);
  // Zeros elsewhere are taken as they are.
  o.pool_size = 0;
  o.min_idle_conns = 0;
  EXPECT_EQ(o.Resolved().pool_size, 0);
  EXPECT_EQ(o.Resolved().min_idle_conns, 0);
}

}  // namespace
}  // namespace cluster
