// The probe binary through real failovers of a local six-node cluster: what
// it prints while the key's master is killed, handed over, frozen, and what
// the nodes themselves saw of its writes. Each scenario prints its figures
// (failed writes, failover lines, longest stall, promotion to first write on
// the new master) so that ctest -V shows them.
//
// Base ports 18000-18080, buses 28000-28085: apart from the other suites.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/failover_watch.h"
#include "tests/support/local_cluster.h"
#include "tests/support/probe_run.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace testing_support;

const ProbeSide kLoopback;

TEST(FailoverTest, AHealthyClusterTakesThousandsOfWritesSilently) {
  LocalCluster cluster(18000);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  const NodeView master_before = Look(cluster, nodes->master);
  const NodeView replica_before = Look(cluster, nodes->replica);

  constexpr long kWrites = 5000;
  const auto start = Clock::now();
  Outcome o = RunProbe(kLoopback, ProbeArgs(kLoopback.node_address, 18000, kWrites));
  const auto took = Clock::now() - start;
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0);
  Figures f = CheckLines(o, /*healthy=*/true);

  // Every write reached the key's master and went on to its replica, also
  // one that timed out; a reply slower than 4 ms is sent again, so a few may
  // count twice.
  EXPECT_TRUE(LocalCluster::WaitFor(
      [&] { return Look(cluster, nodes->replica).set_calls >= replica_before.set_calls + kWrites; },
      10s));
  const NodeView master_after = Look(cluster, nodes->master);
  EXPECT_GE(master_after.set_calls - master_before.set_calls, static_cast<std::uint64_t>(kWrites));
  EXPECT_EQ(master_after.set_rejected, master_before.set_rejected);
  f.writes_per_second = kWrites / std::chrono::duration<double>(took).count();
  f.Print("healthy");
}

TEST(FailoverTest, AKilledMasterIsReplacedAndTheWritesResumeOnItsReplica) {
  LocalCluster cluster(18020);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  Scenario s(cluster, kLoopback, 18020, *nodes, /*moved_expected=*/false);
  s.Run(
      CountFor(kLoopback, 18020, 4s, 5000), [&] { return cluster.Kill(nodes->master); }, [] {});
  if (HasFatalFailure()) return;
  const Figures& f = s.figures;
  f.Print("killed master");

  EXPECT_GT(f.failed_writes, 0);
  // The dead master's connections end, and its port is closed.
  EXPECT_GT(f.errors.count("EOF") + f.errors.count("refused") + f.errors.count("reset"), 0u);
  // The writes that failed missed on the dead node's empty pool and took
  // their back-off sleeps.
  EXPECT_GE(f.failover_lines, 1);
  EXPECT_GE(f.longest_stall_ms, 2);
}

TEST(FailoverTest, AManualFailoverMovesTheWritesThroughMovedAndAReload) {
  LocalCluster cluster(18040);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  Scenario s(cluster, kLoopback, 18040, *nodes, /*moved_expected=*/true);
  s.Run(
      CountFor(kLoopback, 18040, 4s, 8000),
      [&] {
        return cluster.CliText(nodes->replica, {"cluster", "failover"}) == "OK";
      },
      [] {});
  if (HasFatalFailure()) return;
  s.figures.Print("manual failover");
  // A graceful hand-over loses at most the writes caught in the master's
  // short pause: they time out.
  for (const auto& [kind, n] : s.figures.errors)
    EXPECT_TRUE(kind == "read timeout" || kind == "MOVED") << kind << " " << n;
}

TEST(FailoverTest, AFrozenMasterTimesOutUntilItsReplicaTakesOver) {
  LocalCluster cluster(18060);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  Scenario s(cluster, kLoopback, 18060, *nodes, /*moved_expected=*/true);  // the thawed master
  s.Run(
      CountFor(kLoopback, 18060, 4s, 8000), [&] { return cluster.Pause(nodes->master); },
      [&] { EXPECT_TRUE(cluster.Resume(nodes->master)); });
  if (HasFatalFailure()) return;
  const Figures& f = s.figures;
  f.Print("frozen master");
  // The kernel still takes its connections; the replies never come.
  EXPECT_GT(f.errors.count("read timeout"), 0u);
  EXPECT_TRUE(LocalCluster::WaitFor([&] { return !Look(cluster, nodes->master).master; }, 30s))
      << "the thawed master did not rejoin as a replica";
}

TEST(FailoverTest, APasswordClusterAndThePasswordStaysOutOfSight) {
  const std::string password = "pr0be s3cret";
  LocalCluster cluster(18080, password);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);

  {
    SCOPED_TRACE("the right password");
    const NodeView before = Look(cluster, nodes->master);
    auto args = ProbeArgs(kLoopback.node_address, 18080, 20000);
    args.insert(args.end(), {"-a", password});
    Subprocess probe(ProbeOptions(args));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(WatchNode(
        cluster, nodes->master, [&](const NodeView& v) { return v.set_calls > before.set_calls; },
        30s));
    const std::string cmdline = probe.Cmdline();
    EXPECT_NE(cmdline.find("-a "), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    Outcome o = probe.Wait(90s);
    EXPECT_EQ(o.exit_status, 0);
    CheckLines(o, /*healthy=*/true).Print("password");
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos);
    EXPECT_GE(Look(cluster, nodes->master).set_calls - before.set_calls, 20000u);
  }

  struct Case {
    std::string name;
    std::vector<std::string> password_args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"none", {}, "NOAUTH Authentication required."},
      {"wrong",
       {"-a", "s3cret pr0be"},
       "WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = ProbeArgs(kLoopback.node_address, 18080, 3);
    args.insert(args.end(), c.password_args.begin(), c.password_args.end());
    Outcome o = RunProbe(kLoopback, args);
    EXPECT_EQ(o.exit_status, 0);
    const WithoutReadTimeouts out(o.out);
    std::string lines;
    for (int i = out.read_timeouts; i < 3; ++i) lines += c.line + "\n";
    EXPECT_EQ(out.rest, lines);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ((o.out + o.err).find("s3cret"), std::string::npos);
  }
}

}  // namespace
