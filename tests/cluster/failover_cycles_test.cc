// The probe binary against a local six-node cluster through what follows a
// failover: the old master back as a replica, the key's slot moved live
// (ASK, then MOVED), and many hand-overs and kill/restart cycles in one run,
// after each of which the writes must come back clean and the probe's
// process no larger than before.
//
// Base ports 18100-18145, buses 28100-28145: apart from the other suites.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/failover_watch.h"
#include "tests/support/local_cluster.h"
#include "tests/support/probe_run.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const ProbeSide kLoopback;
constexpr int kKeySlot = 15485;  // of "PLW"

// Sanitizers hold freed memory back for a while, so the probe's RSS there
// says little about what it keeps.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CYCLES_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(CYCLES_TEST_SANITIZED)
constexpr long kRssSlackKb = 256 * 1024;
#else
constexpr long kRssSlackKb = 1024;
#endif

std::string NodeId(const LocalCluster& cluster, int port) {
  return cluster.CliText(port, {"cluster", "myid"});
}

// A master other than `port`.
std::optional<int> OtherMaster(const LocalCluster& cluster, int port) {
  for (int p : cluster.Ports())
    if (p != port && Look(cluster, p).master) return p;
  return std::nullopt;
}

bool InSync(const LocalCluster& cluster, int port) {
  const std::string info = cluster.CliText(port, {"info", "replication"});
  return info.find("role:slave") != std::string::npos &&
         info.find("master_link_status:up") != std::string::npos;
}

TEST(FailoverCyclesTest, TheOldMasterRestartedAfterThePromotionAnswersAsAReplica) {
  LocalCluster cluster(18100);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  Scenario s(cluster, kLoopback, 18100, *nodes, /*moved_expected=*/true);
  s.Run(
      CountFor(kLoopback, 18100, 4s, 5000), [&] { return cluster.Kill(nodes->master); },
      [&] { EXPECT_TRUE(cluster.Restart(nodes->master)); });
  if (HasFatalFailure()) return;
  const Figures& f = s.figures;
  f.Print("restarted old master");
  for (const auto& [kind, n] : f.errors)
    EXPECT_TRUE(kind == "EOF" || kind == "refused" || kind == "reset" || kind == "read timeout" ||
                kind == "MOVED")
        << kind << " " << n;
  EXPECT_TRUE(LocalCluster::WaitFor([&] { return InSync(cluster, nodes->master); }, 30s))
      << "the restarted master did not follow its old replica";
}

TEST(FailoverCyclesTest, ALiveMoveOfTheKeysSlotGoesThroughAskThenMoved) {
  constexpr int kBase = 18120;
  LocalCluster cluster(kBase);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto from = cluster.MasterForKey("PLW");
  ASSERT_TRUE(from);
  auto to = OtherMaster(cluster, *from);
  ASSERT_TRUE(to);
  const std::string from_id = NodeId(cluster, *from), to_id = NodeId(cluster, *to);
  const std::string slot = std::to_string(kKeySlot);

  const NodeView from_before = Look(cluster, *from), to_before = Look(cluster, *to);
  Subprocess probe(
      ProbeOptions(ProbeArgs(kLoopback.node_address, kBase, CountFor(kLoopback, kBase, 6s, 0))));
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(WatchNode(
      cluster, *from, [&](const NodeView& v) { return v.set_calls > from_before.set_calls; }, 30s));

  // While the slot is migrating the key still lives on its old master,
  // which serves it; once it has moved, the old master sends the writes on
  // with ASK, and after the hand-over of the slot with MOVED.
  ASSERT_EQ(cluster.CliText(*to, {"cluster", "setslot", slot, "importing", from_id}), "OK");
  ASSERT_EQ(cluster.CliText(*from, {"cluster", "setslot", slot, "migrating", to_id}), "OK");
  std::this_thread::sleep_for(500ms);
  const auto migrated_at = WatchClock::now();
  ASSERT_EQ(cluster.CliText(*from, {"migrate", "127.0.0.1", std::to_string(*to), "", "0", "5000",
                                    "keys", "PLW"}),
            "OK");
  auto asked = WatchNode(
      cluster, *to, [&](const NodeView& v) { return v.asking_calls > to_before.asking_calls; },
      10s);
  ASSERT_TRUE(asked) << "no write came with ASKING; " << State(probe);
  std::this_thread::sleep_for(500ms);

  const auto settled_at = WatchClock::now();
  for (int port : {*to, *from})
    ASSERT_EQ(cluster.CliText(port, {"cluster", "setslot", slot, "node", to_id}), "OK");
  // The old master refuses with MOVED until the client's map is reloaded.
  std::optional<long> to_direct_ms;
  NodeView last = Look(cluster, *from);
  while (WatchClock::now() - settled_at < 20s) {
    std::this_thread::sleep_for(300ms);
    const NodeView now = Look(cluster, *from);
    if (now.set_rejected == last.set_rejected) {
      to_direct_ms = Ms(WatchClock::now() - settled_at);
      break;
    }
    last = now;
  }
  const NodeView from_after = Look(cluster, *from), to_after = Look(cluster, *to);

  Outcome o = probe.Wait(90s);
  ASSERT_FALSE(o.timed_out);
  EXPECT_EQ(o.exit_status, 0);
  Figures f = CheckLines(o, /*healthy=*/false);
  std::ostringstream line;
  line << f.Line("live slot move") << "; migrate to first ASKING " << Ms(asked->at - migrated_at)
       << " ms; ASKING " << to_after.asking_calls - to_before.asking_calls
       << ", refused by the old master " << from_after.set_rejected - from_before.set_rejected
       << "; slot handed over to writes without MOVED "
       << (to_direct_ms ? std::to_string(*to_direct_ms) + " ms" : "never");
  PrintFigures(line.str());

  EXPECT_TRUE(to_direct_ms) << "writes still meet MOVED: the slot map was not reloaded";
  EXPECT_GT(from_after.set_rejected, from_before.set_rejected)
      << "no ASK or MOVED from the old master";
  // Redirections are followed, not reported; only a rare late reply may fail.
  for (const auto& [kind, n] : f.errors) EXPECT_EQ(kind, "read timeout") << n;
  EXPECT_LE(f.failed_writes, 3);
  EXPECT_EQ(cluster.CliText(*to, {"get", "PLW"}), "PLW");
  EXPECT_EQ(*cluster.MasterForKey("PLW"), *to);
}

// CLUSTER FAILOVER on the replica until it is the key's master as the
// cluster sees it; an attempt that lapses is asked again. Empty, or the
// last refusal.
std::string HandOver(const LocalCluster& cluster, int replica) {
  std::string reply;
  for (int attempt = 0; attempt < 10; ++attempt) {
    reply = cluster.CliText(replica, {"cluster", "failover"});
    if (reply == "OK" &&
        LocalCluster::WaitFor([&] { return cluster.MasterForKey("PLW") == replica; }, 10s))
      return "";
    std::this_thread::sleep_for(500ms);
  }
  return reply.empty() ? "no reply" : reply;
}

// What one cycle left behind, once the writes were clean again.
struct Cycle {
  std::string what;
  long to_clean_ms = 0;
  ProcessUse use;
};

TEST(FailoverCyclesTest, TenHandOversAndThreeKillsLeaveTheProbeAsItWas) {
  constexpr int kBase = 18140;
  LocalCluster cluster(kBase);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  Subprocess probe(ProbeOptions(ProbeArgs(kLoopback.node_address, kBase, 100000000)));
  ASSERT_TRUE(probe.started());

  // Clean: for a whole second the key's master carries out writes and the
  // probe reports no failure. The time until then.
  auto clean = [&](WatchClock::time_point since) -> std::optional<long> {
    while (WatchClock::now() - since < 40s) {
      auto master = cluster.MasterForKey("PLW");
      if (!master) {
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const NodeView before = Look(cluster, *master);
      const std::size_t failures = probe.OutLines().size();
      std::this_thread::sleep_for(1s);
      if (Look(cluster, *master).set_calls > before.set_calls &&
          probe.OutLines().size() == failures)
        return Ms(WatchClock::now() - since - 1s);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(clean(WatchClock::now())) << State(probe);
  auto base = UseOf(probe.pid());
  ASSERT_TRUE(base);

  std::vector<Cycle> cycles;
  std::map<int, WatchClock::time_point> voted;  // by the master failed over
  auto record = [&](const std::string& what, WatchClock::time_point since) {
    auto took = clean(since);
    ASSERT_TRUE(took) << what << ": the writes did not come back; " << State(probe);
    auto use = UseOf(probe.pid());
    ASSERT_TRUE(use);
    cycles.push_back({what, *took, *use});
  };
  for (int i = 0; i < 13; ++i) {
    // A node just restarted may still carry its fail flag in the master's
    // view for a while after it has caught up.
    std::optional<int> master;
    std::optional<int> replica;
    ASSERT_TRUE(LocalCluster::WaitFor(
        [&] {
          master = cluster.MasterForKey("PLW");
          replica = master ? cluster.ReplicaOf(*master) : std::nullopt;
          return replica.has_value();
        },
        30s))
        << "cycle " << i + 1 << ": the key's master has no healthy replica";
    // A replica still catching up would refuse the hand-over or, killed
    // under, leave the slots without a master.
    ASSERT_TRUE(LocalCluster::WaitFor([&] { return InSync(cluster, *replica); }, 30s))
        << "cycle " << i + 1 << ": the replica is not in sync";
    // The masters vote for a failover of the same master only once in twice
    // the node time-out (2 s here); asked sooner, a hand-over lapses after
    // pausing the writes.
    if (auto last = voted.find(*master); last != voted.end())
      std::this_thread::sleep_until(last->second + 4500ms);
    const auto start = WatchClock::now();
    voted[*master] = start;
    if (i % 4 != 3) {
      const std::string refused = HandOver(cluster, *replica);
      ASSERT_EQ(refused, "") << "hand-over " << i + 1;
      record("hand-over", start);
    } else {
      ASSERT_TRUE(cluster.Kill(*master));
      ASSERT_TRUE(
          LocalCluster::WaitFor([&] { return cluster.MasterForKey("PLW") == replica; }, 30s))
          << "kill " << i + 1 << ": the replica was not promoted";
      ASSERT_TRUE(cluster.Restart(*master));
      ASSERT_TRUE(LocalCluster::WaitFor([&] { return InSync(cluster, *master); }, 30s))
          << "kill " << i + 1 << ": the restarted master did not follow its replica";
      record("kill and restart", start);
    }
    if (HasFatalFailure()) return;
  }
  ::kill(probe.pid(), SIGTERM);
  Outcome o = probe.Wait(30s);
  EXPECT_EQ(o.signal, SIGTERM);
  Figures f = CheckLines(o, /*healthy=*/false);

  std::ostringstream line;
  line << f.Line("failover loop") << "; start: fds " << base->fds << ", threads " << base->threads
       << ", rss " << base->rss_kb << " kB; cycles:";
  for (const Cycle& c : cycles)
    line << " [" << c.what << " clean after " << c.to_clean_ms << " ms, fds " << c.use.fds
         << ", threads " << c.use.threads << ", rss " << c.use.rss_kb << " kB]";
  PrintFigures(line.str());
  ASSERT_EQ(cycles.size(), 13u);

  // No growth: once the pools of every node that served as a master have
  // filled (by the third cycle), the later cycles hold no more than that,
  // where a descriptor, thread or buffer left behind per cycle would add up.
  ProcessUse level;
  for (std::size_t i = 2; i < 6; ++i) {
    level.fds = std::max(level.fds, cycles[i].use.fds);
    level.threads = std::max(level.threads, cycles[i].use.threads);
    level.rss_kb = std::max(level.rss_kb, cycles[i].use.rss_kb);
  }
  for (std::size_t i = 6; i < cycles.size(); ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    EXPECT_LE(cycles[i].use.fds, level.fds + 5);
    EXPECT_LE(cycles[i].use.threads, level.threads + 1);
    EXPECT_LE(cycles[i].use.rss_kb, level.rss_kb + kRssSlackKb);
  }
}

}  // namespace
