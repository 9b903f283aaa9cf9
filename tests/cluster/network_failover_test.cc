// The probe on one host and the cluster on another, each in a network
// namespace of its own: a master whose host drops off the network, and a
// link slowed step by step to find the round trips up to which the probe's
// figures mean what they say. Skipped where namespaces cannot be made.
//
// Ports 18200-18205 inside the namespaces only.

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/failover_watch.h"
#include "tests/support/local_cluster.h"
#include "tests/support/net_namespace.h"
#include "tests/support/probe_run.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int kPort = 18200;

// The two hosts and the cluster on the second; a test returns at once
// where Start skipped or failed.
class NetworkFailoverTest : public ::testing::Test {
 protected:
  void Start(NetNamespaces::Link link) {
    net = std::make_unique<NetNamespaces>(link);
    if (!net->available()) GTEST_SKIP() << net->error();
    ASSERT_TRUE(net->ok()) << net->error();
    cluster = std::make_unique<LocalCluster>(kPort, "", net->ClusterSide());
    ASSERT_TRUE(cluster->ok()) << cluster->error();
    auto found = KeyNodes(*cluster);
    ASSERT_TRUE(found);
    nodes = *found;
    side = {NetNamespaces::kClusterAddress, net->probe_netns()};
  }
  bool Started() const { return !IsSkipped() && !HasFatalFailure(); }

  // The cluster ends before its namespaces go.
  std::unique_ptr<NetNamespaces> net;
  std::unique_ptr<LocalCluster> cluster;
  Failover nodes;
  ProbeSide side;
};

TEST_F(NetworkFailoverTest, AnUnreachableMasterTimesOutUntilItsReplicaTakesOver) {
  Start(NetNamespaces::Link::kDirect);
  if (!Started()) return;
  // The link itself, for the record: a fast one.
  auto rtt = net->MeasureRoundTrip(nodes.master, 20);
  auto command = net->MeasureFreshCommand(nodes.master, 5);
  ASSERT_TRUE(rtt && command);
  Scenario s(*cluster, side, kPort, nodes, /*moved_expected=*/false);
  // The host is gone: no reset, no refusal, for the probe; the replicas
  // still see the master die.
  s.Run(
      CountFor(side, kPort, 4s, 300),
      [&] { return net->Drop(nodes.master) && cluster->Kill(nodes.master); }, [] {});
  if (HasFatalFailure()) return;
  const Figures& f = s.figures;
  std::ostringstream line;
  line << f.Line("unreachable master") << std::fixed << std::setprecision(2) << "; link rtt "
       << rtt->median_ms << " ms, fresh COMMAND " << command->median_ms << " ms";
  PrintFigures(line.str());

  EXPECT_GT(f.failed_writes, 0);
  for (const auto& [kind, n] : f.errors)
    EXPECT_TRUE(kind == "dial timeout" || kind == "read timeout") << kind << " " << n;
  // A new connection to the lost host waits out the whole dial time-out.
  EXPECT_GT(f.errors.count("dial timeout"), 0u);
  EXPECT_GE(f.longest_stall_ms, 2000);
}

// What one probe run over the delayed link showed, with what the nodes saw.
struct Step {
  int added_ms = 0;
  double round_trip_ms = 0;
  double fresh_command_ms = 0;  // COMMAND's whole reply on a new connection
  long writes = 0;
  long command_loads = 0;  // COMMAND replies the nodes sent
  long moved = 0;          // SETs refused with MOVED (or else) by the other nodes
  long master_sets = 0;    // SETs the key's master carried out
  int failed = 0;
  int read_timeouts = 0;
  int failover_lines = 0;
  long took_ms = 0;
  int exit_status = -1;
};

std::string Describe(const Step& s) {
  std::ostringstream o;
  o << std::fixed << std::setprecision(2) << "rtt " << s.round_trip_ms << " ms, fresh COMMAND "
    << s.fresh_command_ms << " ms: " << s.writes << " writes, " << s.command_loads << " COMMAND, "
    << s.moved << " MOVED, " << s.master_sets << " SETs on the master, " << s.failed << " failed ("
    << s.read_timeouts << " read timeouts), " << s.failover_lines << " failover lines, "
    << s.took_ms << " ms";
  return o.str();
}

TEST_F(NetworkFailoverTest, ADelayedLinkShowsTheProbesWorkingRange) {
  Start(NetNamespaces::Link::kDelayable);
  if (!Started()) return;

  struct Case {
    int added_ms;
    long writes;  // fewer where each write pays time-outs
  };
  const std::vector<Case> cases = {{0, 500}, {1, 300}, {2, 200}, {3, 150},
                                   {4, 100}, {5, 100}, {6, 60},  {8, 40}};
  std::vector<Step> steps;
  std::size_t command_bytes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("added round trip " + std::to_string(c.added_ms) + " ms");
    ASSERT_TRUE(net->SetRoundTrip(c.added_ms)) << net->error();
    Step step{c.added_ms};
    auto rtt = net->MeasureRoundTrip(nodes.master, 20);
    ASSERT_TRUE(rtt) << "no PING round trip to the key's master";
    step.round_trip_ms = rtt->median_ms;
    auto command = net->MeasureFreshCommand(nodes.master, 5);
    ASSERT_TRUE(command) << "no COMMAND reply from the key's master";
    step.fresh_command_ms = command->median_ms;
    command_bytes = command->reply_bytes;
    step.writes = c.writes;

    std::vector<NodeView> before;
    for (int port : cluster->Ports()) before.push_back(Look(*cluster, port));
    const auto start = WatchClock::now();
    Outcome o = RunProbe(side, ProbeArgs(side.node_address, kPort, c.writes));
    step.took_ms = Ms(WatchClock::now() - start);
    ASSERT_FALSE(o.timed_out);
    step.exit_status = o.exit_status;
    Figures f = CheckLines(o, /*healthy=*/false, side.node_address);
    step.failed = f.failed_writes;
    step.read_timeouts = f.errors.count("read timeout") ? f.errors.at("read timeout") : 0;
    step.failover_lines = f.failover_lines;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const int port = cluster->Ports()[i];
      const NodeView after = Look(*cluster, port);
      step.command_loads += static_cast<long>(after.command_calls - before[i].command_calls);
      step.moved += static_cast<long>(after.set_rejected - before[i].set_rejected);
      if (port == nodes.master)
        step.master_sets = static_cast<long>(after.set_calls - before[i].set_calls);
    }
    std::cout << "[step] " << Describe(step) << std::endl;
    EXPECT_EQ(step.exit_status, 0) << o.err.substr(0, 2000);
    steps.push_back(step);
  }

  // (a): the command table no longer loads on a fresh connection, so every
  // write loads it again and routes by a random slot; (b): writes fail with
  // read time-outs, then all of them.
  std::optional<double> table_lost, writes_time_out, all_fail;
  std::optional<double> deadline_crossed;  // where a fresh COMMAND takes 4 ms
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (!table_lost && s.command_loads >= s.writes) table_lost = s.round_trip_ms;
    if (!writes_time_out && s.read_timeouts * 100 > s.writes) writes_time_out = s.round_trip_ms;
    if (!all_fail && s.failed == s.writes) all_fail = s.round_trip_ms;
    if (i > 0 && !deadline_crossed && s.fresh_command_ms >= 4 &&
        steps[i - 1].fresh_command_ms < 4) {
      const Step& p = steps[i - 1];
      deadline_crossed = p.round_trip_ms + (4 - p.fresh_command_ms) *
                                               (s.round_trip_ms - p.round_trip_ms) /
                                               (s.fresh_command_ms - p.fresh_command_ms);
    }
  }
  auto ms = [](const std::optional<double>& v) {
    std::ostringstream o;
    if (v)
      o << std::fixed << std::setprecision(2) << *v << " ms";
    else
      o << "none of the steps";
    return o.str();
  };
  std::ostringstream line;
  line << "[figures] delayed link: COMMAND reply " << command_bytes
       << " bytes; a fresh COMMAND takes 4 ms at a round trip of " << ms(deadline_crossed)
       << "; command table lost at " << ms(table_lost) << "; writes fail with read time-outs at "
       << ms(writes_time_out) << ", all of them at " << ms(all_fail) << "; steps: ";
  for (const Step& s : steps) line << "[" << Describe(s) << "] ";
  PrintFigures(line.str());

  // Robust at both ends: near loopback speed the writes are clean or nearly
  // (a rare reply later than 4 ms on a loaded machine is sent again), and at
  // twice the deadline none gets through, yet the probe ends in time.
  const Step& fast = steps.front();
  EXPECT_LE(fast.failed * 50, fast.writes) << Describe(fast);
  EXPECT_LT(fast.command_loads, fast.writes / 10) << Describe(fast);
  const Step& slow = steps.back();
  EXPECT_EQ(slow.failed, slow.writes) << Describe(slow);
  EXPECT_EQ(slow.read_timeouts, slow.writes) << Describe(slow);
  EXPECT_LT(slow.took_ms, 60000) << Describe(slow);
  EXPECT_TRUE(table_lost);
  EXPECT_TRUE(writes_time_out);
}

}  // namespace
