// The cluster client against a real six-node cluster on 127.0.0.1 (three
// masters, a replica each).

#include <gtest/gtest.h>

#include "probe/client_settings.h"
#include "probe/cluster/cluster_client.h"
#include "tests/support/local_cluster.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using testing_support::LocalCluster;

constexpr int kBasePort = 13100;

// CLUSTER SLOTS lists a replica only once it has synced with its master.
int ListedNodes(const LocalCluster& cluster) {
  std::string slots = cluster.CliText(kBasePort, {"cluster", "slots"});
  int n = 0;
  for (std::size_t at = slots.find("127.0.0.1"); at != std::string::npos;
       at = slots.find("127.0.0.1", at + 1)) {
    ++n;
  }
  return n;
}

TEST(RealClusterTest, PingAndSetsSucceedAndSixPoolsAreSummed) {
  LocalCluster cluster(kBasePort);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  ASSERT_TRUE(LocalCluster::WaitFor([&] { return ListedNodes(cluster) == 6; }, 30s));

  // The probe's own settings, with deadlines a busy machine can meet.
  auto options = probe::ClientSettings(LocalCluster::Address(kBasePort), "", 0, 0);
  options.read_timeout = 1s;
  options.write_timeout = 1s;
  ClusterClient client(options);
  const Context& ctx = Context::Background();
  base::Status ping = client.Ping(ctx);
  ASSERT_TRUE(ping.ok()) << ping.error().text();

  // Every node's pool holds five idle connections ready (dials under way count).
  PoolStats stats = client.Stats();
  EXPECT_GE(stats.IdleConns, 30u);
  EXPECT_LE(stats.IdleConns, 32u);

  for (int i = 0; i < 200; ++i) {
    base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().text();
  }
  for (const char* key : {"a", "b", "c", "{user}:1", "{user}:2"}) {
    base::Status s = client.Set(ctx, key, "v", 0s);
    EXPECT_TRUE(s.ok()) << key << ": " << s.error().text();
  }
  stats = client.Stats();
  EXPECT_GE(stats.Hits, 200u);
  EXPECT_EQ(stats.Timeouts, 0u);
  EXPECT_EQ(stats.StaleConns, 0u);
}

}  // namespace
}  // namespace cluster
