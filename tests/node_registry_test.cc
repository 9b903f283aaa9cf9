/*
 * Checks how a NodeRegistry hands out nodes, lists addresses and drops nodes that newer cluster
 * maps leave out. The flow under test is Get, then RaiseGeneration on the nodes a map lists, then
 * Cleanup with that map's generation, which closes the pools of older nodes and leaves the rest
 * active. The fixture's factory builds the pools and counts them, so a test can see how many were
 * really made.
 */
#include "probe/cluster/node_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/scheduler.h"

namespace cluster {
namespace {

// Pools that never dial: nothing is held ready and nothing is asked of them
// but closing.
class RegistryTest : public ::testing::Test {
 protected:
  // The lambda holds this, so a registry must not outlive the fixture; the tests keep theirs as
  // locals.
  NodeRegistry::PoolFactory Factory() {
    return [this](const std::string& address) {
      PoolOptions o;
      o.address = address;
      o.min_idle_conns = 0;
      ++pools_made_;
      return std::make_unique<ConnectionPool>(o, base::Clock::Real(), scheduler_, dials_);
    };
  }

  // Declared before dials_, which is built from it and so is destroyed first.
  base::ThreadScheduler scheduler_;
  std::shared_ptr<DialService> dials_ = std::make_shared<ScheduledDials>(scheduler_);
  int pools_made_ = 0;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(RegistryTest, RegistersEachAddressTextOnce) {
  NodeRegistry registry({"10.0.0.1:7000"}, Factory());
  EXPECT_EQ(registry.NodeCount(), 0u);  // seeds are known, not registered
  auto a = registry.Get("10.0.0.1:7000");
  auto again = registry.Get("10.0.0.1:7000");
  auto other = registry.Get("localhost:7000");  // same server maybe, another node
  ASSERT_TRUE(a.ok() && again.ok() && other.ok());
  EXPECT_EQ(a.value(), again.value());
  EXPECT_NE(a.value(), other.value());
  EXPECT_EQ(a.value()->address(), "10.0.0.1:7000");
  EXPECT_EQ(a.value()->generation(), 0u);
  // Three calls to Get, two pools: the repeat reused the first node.
  EXPECT_EQ(pools_made_, 2);
  EXPECT_EQ(registry.KnownAddresses(),
            (std::vector<std::string>{"10.0.0.1:7000", "localhost:7000"}));
}

TEST_F(RegistryTest, UsableAddressesAreActiveOnesElseKnownOnes) {
  NodeRegistry none({}, Factory());
  auto empty = none.UsableAddresses();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "redis: cluster has no nodes");

  NodeRegistry registry({"s:1"}, Factory());
  EXPECT_EQ(registry.UsableAddresses().value(), (std::vector<std::string>{"s:1"}));
  auto a = registry.Get("a:1").value();
  // Generation 1 survives Cleanup(1) and makes a:1 active, which hides the seed. ClearActive
  // empties that list, and both known addresses come back.
  a->RaiseGeneration(registry.NextGeneration());
  registry.Cleanup(1);
  EXPECT_EQ(registry.UsableAddresses().value(), (std::vector<std::string>{"a:1"}));
  registry.ClearActive();
  EXPECT_EQ(Sorted(registry.UsableAddresses().value()), (std::vector<std::string>{"a:1", "s:1"}));
}

TEST_F(RegistryTest, CleanupDropsNodesBelowTheGenerationAndClosesThem) {
  NodeRegistry registry({"seed:1"}, Factory());
  auto seed = registry.Get("seed:1").value();  // listed by no map
  auto a = registry.Get("a:1").value();
  auto b = registry.Get("b:1").value();
  // The seed stays at 0, so Cleanup(1) drops it; b stays at 1 and goes with Cleanup(2); a, at 2,
  // survives both.
  const uint32_t g1 = registry.NextGeneration();
  a->RaiseGeneration(g1);
  b->RaiseGeneration(g1);
  const uint32_t g2 = registry.NextGeneration();
  a->RaiseGeneration(g2);  // the newer map lists a alone
  EXPECT_EQ(g1, 1u);
  EXPECT_EQ(g2, 2u);

  registry.Cleanup(g1);
  EXPECT_EQ(Sorted(registry.ActiveAddresses()), (std::vector<std::string>{"a:1", "b:1"}));
  // The node is still held here after the registry let go of it; its pool is closed and refuses.
  auto closed = seed->pool().Get();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().text(), "redis: client is closed");

  registry.Cleanup(g2);
  EXPECT_EQ(registry.ActiveAddresses(), (std::vector<std::string>{"a:1"}));
  EXPECT_EQ(registry.NodeCount(), 1u);
  EXPECT_FALSE(b->pool().Get().ok());

  // Known addresses never shrink; a dropped address comes back as a new node.
  EXPECT_EQ(registry.KnownAddresses().size(), 3u);
  // The old b is still held, so the new node cannot land at the same memory address and the
  // comparison means something.
  auto b2 = registry.Get("b:1").value();
  EXPECT_NE(b2, b);
  EXPECT_EQ(b2->generation(), 0u);
}

TEST_F(RegistryTest, GenerationsOnlyRise) {
  NodeRegistry registry({}, Factory());
  auto a = registry.Get("a:1").value();
  a->RaiseGeneration(5);
  a->RaiseGeneration(3);
  EXPECT_EQ(a->generation(), 5u);
  registry.Cleanup(5);  // a generation equal to the cleanup's stays
  EXPECT_EQ(registry.NodeCount(), 1u);
}

TEST_F(RegistryTest, ClosedRegistryRefusesEverything) {
  NodeRegistry registry({"a:1"}, Factory());
  auto a = registry.Get("a:1").value();
  // Close reaches nodes already handed out as well: a's pool refuses below.
  registry.Close();
  EXPECT_EQ(registry.Get("a:1").error().text(), "redis: client is closed");
  EXPECT_EQ(registry.Get("new:1").error().kind(), base::ErrorKind::kClosed);
  EXPECT_EQ(registry.UsableAddresses().error().kind(), base::ErrorKind::kClosed);
  EXPECT_FALSE(a->pool().Get().ok());
}

}  // namespace
}  // namespace cluster
