/*
 * Checks which host texts count as IP literals and as loopback addresses, and how a loopback node
 * address is replaced by the host of the address the client started from. The rewrite runs in two
 * steps: RewriteHost derives the substitute from the origin, and RewriteLoopback applies it to a
 * node.
 */
#include "probe/cluster/node_address.h"

#include <gtest/gtest.h>

namespace cluster {
namespace {

TEST(LoopbackTest, WhichHostsCount) {
  struct Case {
    std::string_view host;
    bool ip, loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.3.4", true, true},
      {"::1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:10.0.0.1", true, false},
      {"10.0.0.5", true, false},
      {"fd00::5", true, false},
      {"128.0.0.1", true, false},
      {"localhost", false, false},
      {"", false, false},
      {"127.0.0.1 ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsIpLiteral(c.host), c.ip);
    EXPECT_EQ(IsLoopbackIp(c.host), c.loopback);
  }
}

TEST(LoopbackRewriteTest, NodeAddressesFromOrigin) {
  struct Case {
    std::string_view origin, node, want;
  };
  const Case cases[] = {
      {"10.0.0.5:7000", "127.0.0.1:7003", "10.0.0.5:7003"},
      {"10.0.0.5:7000", "10.0.0.9:7003", "10.0.0.9:7003"},
      {"10.0.0.5:7000", "[::1]:7004", "10.0.0.5:7004"},
      {"10.0.0.5:7000", "[::ffff:127.0.0.1]:7004", "10.0.0.5:7004"},
      {"[fd00::5]:7000", "127.0.0.1:7001", "[fd00::5]:7001"},
      {"127.0.0.1:7000", "127.0.0.1:7001", "127.0.0.1:7001"},  // loopback origin: off
      {"[::1]:7000", "127.0.0.1:7001", "127.0.0.1:7001"},
      {"redis.local:7000", "127.0.0.1:7001", "127.0.0.1:7001"},  // a name: off
      {"fe80::1:7000", "127.0.0.1:7001", "127.0.0.1:7001"},      // does not split: off
      {"10.0.0.5:7000", "node-a:7001", "node-a:7001"},
      {"10.0.0.5:7000", "garbage", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + std::string(c.node));
    EXPECT_EQ(RewriteLoopback(c.node, RewriteHost(c.origin)), c.want);
  }
}

}  // namespace
}  // namespace cluster
