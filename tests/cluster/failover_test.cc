// The probe binary through real failovers of a local six-node cluster: what
// it prints while the key's master is killed, handed over, frozen, and what
// the nodes themselves saw of its writes. Each scenario prints its figures
// (failed writes, failover lines, longest stall, promotion to first write on
// the new master) so that ctest -V shows them.
//
// Base ports 18000-18080, buses 28000-28085: apart from the other suites.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/local_cluster.h"
#include "tests/support/probe_run.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::LocalCluster;
using testing_support::Outcome;
using testing_support::Subprocess;

const std::string kFailoverLine =
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failover: Client took (\d+) ms to complete operation )"
    R"(&\{Hits:(\d+) Misses:\d+ Timeouts:0 TotalConns:\d+ IdleConns:\d+ StaleConns:0\}$)";

// What a failed write may print while a master goes away, by kind.
const std::vector<std::pair<std::string, std::regex>>& ErrorKinds() {
  static const std::string kConn = R"(tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: )";
  static const std::vector<std::pair<std::string, std::regex>> kinds = {
      {"EOF", std::regex(R"(^(unexpected )?EOF$)")},
      {"refused", std::regex(R"(^dial tcp 127\.0\.0\.1:\d+: connect: connection refused$)")},
      {"dial timeout", std::regex(R"(^dial tcp 127\.0\.0\.1:\d+: i/o timeout$)")},
      {"read timeout", std::regex("^read " + kConn + "i/o timeout$")},
      {"AUTH timeout", std::regex("^i/o timeout$")},
      {"write timeout", std::regex("^write " + kConn + "i/o timeout$")},
      {"reset", std::regex("^(read|write) " + kConn + "(read|write): connection reset by peer$")},
      {"broken pipe", std::regex("^write " + kConn + "write: broken pipe$")},
      {"CLUSTERDOWN", std::regex(R"(^CLUSTERDOWN .+$)")},
      {"TRYAGAIN", std::regex(R"(^TRYAGAIN .+$)")},
      {"MOVED", std::regex(R"(^MOVED \d+ 127\.0\.0\.1:\d+$)")},
      {"READONLY", std::regex(R"(^READONLY .+$)")},
  };
  return kinds;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a scenario showed, for the record.
struct Figures {
  std::map<std::string, int> errors;  // failed writes by kind
  int failed_writes = 0;
  int failover_lines = 0;
  int late_failover_lines = 0;  // in a healthy run, after start-up
  long longest_stall_ms = 0;
  std::optional<long> failure_to_promotion_ms;
  std::optional<long> promotion_to_first_write_ms;
  std::optional<long> promotion_to_direct_writes_ms;  // MOVED no longer met
  std::optional<long> promotion_to_last_failure_ms;   // negative: failures ended before
  double writes_per_second = 0;

  void Print(const std::string& scenario) const {
    std::ostringstream kinds;
    for (const auto& [kind, n] : errors) kinds << (kinds.tellp() ? ", " : "") << kind << " " << n;
    std::ostringstream line;
    line << "[figures] " << scenario << ": failed writes " << failed_writes << " ("
         << (failed_writes ? kinds.str() : "none") << "); failover lines " << failover_lines;
    if (late_failover_lines) line << " (" << late_failover_lines << " after start-up)";
    line << "; longest stall " << longest_stall_ms << " ms";
    if (failure_to_promotion_ms)
      line << "; failure to promotion " << *failure_to_promotion_ms << " ms";
    if (promotion_to_first_write_ms)
      line << "; promotion to first write on the new master " << *promotion_to_first_write_ms
           << " ms";
    if (promotion_to_last_failure_ms)
      line << "; promotion to last failed write " << *promotion_to_last_failure_ms << " ms";
    if (promotion_to_direct_writes_ms)
      line << "; promotion to writes without MOVED " << *promotion_to_direct_writes_ms << " ms";
    if (writes_per_second > 0) line << "; " << static_cast<long>(writes_per_second) << " writes/s";
    std::cout << line.str() << std::endl;
    ::testing::Test::RecordProperty("figures", line.str());
  }
};

// A sanitizer's report in what the probe wrote on standard error (the
// sanitizer builds run these tests too), from its first line on.
std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    auto at = err.find(mark);
    if (at != std::string::npos) return err.substr(err.rfind('\n', at) + 1, 6000);
  }
  return "";
}

// Checks every line the probe wrote and gathers the figures from them.
// Standard output may hold only the texts of ErrorKinds; standard error only
// failover lines. Where `healthy`, the only failed writes are the rare read
// time-outs of a loaded machine, and the failover lines are those of the
// first writes, while the pools' first dials are still under way (a handful
// of hits at most), but for as few later ones as such time-outs can cause
// (a write whose tries all time out can empty its pool's idle list).
Figures CheckLines(const Outcome& o, bool healthy) {
  Figures f;
  int unknown = 0;
  for (const auto& line : Lines(o.out)) {
    ++f.failed_writes;
    auto kind = std::find_if(ErrorKinds().begin(), ErrorKinds().end(),
                             [&](const auto& k) { return std::regex_match(line, k.second); });
    if (kind != ErrorKinds().end()) {
      ++f.errors[kind->first];
    } else if (++unknown <= 5) {
      ADD_FAILURE() << "unexpected error line: " << line;
    }
  }
  EXPECT_EQ(unknown, 0);
  if (std::string report = SanitizerReport(o.err); !report.empty()) {
    ADD_FAILURE() << report;
    return f;
  }
  static const std::regex kLine(kFailoverLine);
  for (const auto& line : Lines(o.err)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) {
      ADD_FAILURE() << "not a failover line: " << line;
      continue;
    }
    ++f.failover_lines;
    f.longest_stall_ms = std::max(f.longest_stall_ms, std::stol(m[1]));
    if (healthy && std::stoul(m[2]) > 3u) {
      if (++f.late_failover_lines > testing_support::kRareReadTimeouts)
        ADD_FAILURE() << "after start-up: " << line;
    }
  }
  if (healthy) {
    for (const auto& [kind, n] : f.errors)
      EXPECT_TRUE(kind == "read timeout" || kind == "AUTH timeout") << kind << " " << n;
    EXPECT_LE(f.failed_writes, testing_support::kRareReadTimeouts);
  }
  return f;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One node as INFO shows it: its role and the SETs it carried out (its own
// clients' and, on a replica, those replicated to it) or refused (MOVED,
// CLUSTERDOWN, ...).
struct NodeView {
  bool answered = false;
  bool master = false;
  std::uint64_t set_calls = 0;
  std::uint64_t set_rejected = 0;
};

std::uint64_t Field(const std::string& text, const std::string& name) {
  auto at = text.find(name + "=");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
}

NodeView Look(const LocalCluster& cluster, int port) {
  Outcome o = cluster.Cli(port, {"info", "replication", "commandstats"});
  NodeView v;
  v.answered = o.exit_status == 0 && o.out.find("role:") != std::string::npos;
  v.master = o.out.find("role:master") != std::string::npos;
  if (auto at = o.out.find("cmdstat_set:"); at != std::string::npos) {
    std::string line = o.out.substr(at, o.out.find('\n', at) - at);
    v.set_calls = Field(line, "calls");
    v.set_rejected = Field(line, "rejected_calls");
  }
  return v;
}

// Looks at a node until `condition` holds or the timeout passes; the view
// and time of the first look at which it held.
struct Seen {
  Clock::time_point at;
  NodeView view;
};
template <typename Condition>
std::optional<Seen> WatchNode(const LocalCluster& cluster, int port, Condition condition,
                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    NodeView v = Look(cluster, port);
    const auto at = Clock::now();
    if (v.answered && condition(v)) return Seen{at, v};
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::vector<std::string> ProbeArgs(int port, long count) {
  // A small back-off keeps a failed write short; 4 tries still mean 3 sleeps.
  return {"-s", "127.0.0.1", "-p", std::to_string(port), "-m", std::to_string(count), "-i",
          "1",  "-x",        "2"};
}

Outcome RunProbe(const std::vector<std::string>& args) {
  return testing_support::Run(testing_support::ProbeOptions(args, {.timeout = 90s}));
}

// A message count that keeps the probe writing for about `healthy` of
// healthy writes at this machine's rate, measured here, plus `failing`
// writes for the outage (a failed write takes some milliseconds, so these
// cost little time when the outage is short).
long CountFor(int port, std::chrono::seconds healthy, long failing) {
  constexpr long kSample = 3000;
  const auto start = Clock::now();
  Outcome o = RunProbe(ProbeArgs(port, kSample));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(o.exit_status, 0);
  return static_cast<long>(kSample / seconds * static_cast<double>(healthy.count())) + failing;
}

struct Failover {
  int master = 0;
  int replica = 0;
};

std::optional<Failover> KeyNodes(const LocalCluster& cluster) {
  auto master = cluster.MasterForKey("PLW");
  if (!master) return std::nullopt;
  auto replica = cluster.ReplicaOf(*master);
  if (!replica) return std::nullopt;
  return Failover{*master, *replica};
}

TEST(FailoverTest, AHealthyClusterTakesThousandsOfWritesSilently) {
  LocalCluster cluster(18000);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  const NodeView master_before = Look(cluster, nodes->master);
  const NodeView replica_before = Look(cluster, nodes->replica);

  constexpr long kWrites = 5000;
  const auto start = Clock::now();
  Outcome o = RunProbe(ProbeArgs(18000, kWrites));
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

// For a failure message: how far the probe got.
std::string State(const Subprocess& probe) {
  const auto out = probe.OutLines();
  const auto err = probe.ErrLines();
  std::ostringstream s;
  s << (probe.Cmdline().empty() ? "the probe has ended" : "the probe still runs") << ", "
    << out.size() << " failed writes, " << err.size() << " lines on standard error";
  if (!out.empty()) s << "; last failed write: " << out.back().text;
  if (!err.empty()) s << "; last on standard error: " << err.back().text;
  return s.str();
}

// The part every failover scenario shares: the probe runs, the key's master
// is taken away by `fail`, the replica is promoted (`after_promotion` runs
// then), and the writes must come back on the promoted replica before the
// probe ends on its own.
struct Scenario {
  // `moved_expected`: the old master answers again, as a replica, while the
  // client still routes by its old slot map.
  Scenario(LocalCluster& cluster, int port, Failover nodes, bool moved_expected)
      : cluster(cluster), port(port), nodes(nodes), moved_expected(moved_expected) {}

  LocalCluster& cluster;
  int port;
  Failover nodes;
  bool moved_expected;
  Figures figures;
  std::optional<Outcome> outcome;
  std::optional<Seen> promoted;
  std::optional<Seen> first_write;

  template <typename Fail, typename AfterPromotion>
  void Run(long count, Fail fail, AfterPromotion after_promotion) {
    const NodeView before = Look(cluster, nodes.master);
    Subprocess probe(testing_support::ProbeOptions(ProbeArgs(port, count)));
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(WatchNode(
        cluster, nodes.master, [&](const NodeView& v) { return v.set_calls > before.set_calls; },
        30s))
        << "the probe's writes never reached the key's master";
    std::this_thread::sleep_for(1s);  // well into the loop

    const auto failed_at = Clock::now();
    ASSERT_TRUE(fail());
    promoted = WatchNode(
        cluster, nodes.replica, [](const NodeView& v) { return v.master; }, 30s);
    ASSERT_TRUE(promoted) << "the replica was not promoted";
    figures.failure_to_promotion_ms = Ms(promoted->at - failed_at);
    after_promotion();

    // The promoted replica gets no replicated writes any more, so a SET
    // that it carries out now is the probe's.
    const auto baseline = promoted->view.set_calls;
    first_write = WatchNode(
        cluster, nodes.replica, [&](const NodeView& v) { return v.set_calls > baseline; }, 40s);
    ASSERT_TRUE(first_write) << "no write reached the promoted replica; " << State(probe) << "\n"
                             << SanitizerReport(probe.Wait(10s).err);
    figures.promotion_to_first_write_ms = Ms(first_write->at - promoted->at);
    AfterFirstWrite();

    outcome = probe.Wait(90s);
    const auto failures = probe.OutLines();
    ASSERT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->exit_status, 0);
    EXPECT_EQ(outcome->signal, 0);
    Figures lines = CheckLines(*outcome, /*healthy=*/false);
    lines.failure_to_promotion_ms = figures.failure_to_promotion_ms;
    lines.promotion_to_first_write_ms = figures.promotion_to_first_write_ms;
    lines.promotion_to_direct_writes_ms = figures.promotion_to_direct_writes_ms;
    if (!failures.empty())
      lines.promotion_to_last_failure_ms = Ms(failures.back().at - promoted->at);
    figures = lines;
    EXPECT_EQ(cluster.CliText(nodes.replica, {"get", "PLW"}), "PLW");
  }

  // Until the client reloads its slot map, writes routed by the old one are
  // refused by the demoted master with MOVED; after the reload none reach it.
  void AfterFirstWrite() {
    if (!moved_expected) return;
    const auto start = Clock::now();
    NodeView old_master = Look(cluster, nodes.master);
    NodeView promoted_now = Look(cluster, nodes.replica);
    while (Clock::now() - start < 30s) {
      std::this_thread::sleep_for(500ms);
      NodeView o = Look(cluster, nodes.master);
      NodeView p = Look(cluster, nodes.replica);
      const bool direct =
          o.set_rejected == old_master.set_rejected && p.set_calls > promoted_now.set_calls;
      old_master = o;
      promoted_now = p;
      if (direct) {
        figures.promotion_to_direct_writes_ms = Ms(Clock::now() - promoted->at);
        break;
      }
    }
    EXPECT_TRUE(figures.promotion_to_direct_writes_ms)
        << "writes still meet MOVED: the slot map was not reloaded";
    EXPECT_GT(old_master.set_rejected, 0u) << "no write met MOVED";
  }
};

TEST(FailoverTest, AKilledMasterIsReplacedAndTheWritesResumeOnItsReplica) {
  LocalCluster cluster(18020);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  auto nodes = KeyNodes(cluster);
  ASSERT_TRUE(nodes);
  Scenario s(cluster, 18020, *nodes, /*moved_expected=*/false);
  s.Run(
      CountFor(18020, 4s, 5000), [&] { return cluster.Kill(nodes->master); }, [] {});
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
  Scenario s(cluster, 18040, *nodes, /*moved_expected=*/true);
  s.Run(
      CountFor(18040, 4s, 8000),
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
  Scenario s(cluster, 18060, *nodes, /*moved_expected=*/true);  // the thawed master
  s.Run(
      CountFor(18060, 4s, 8000), [&] { return cluster.Pause(nodes->master); },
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
    auto args = ProbeArgs(18080, 20000);
    args.insert(args.end(), {"-a", password});
    Subprocess probe(testing_support::ProbeOptions(args));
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
    auto args = ProbeArgs(18080, 3);
    args.insert(args.end(), c.password_args.begin(), c.password_args.end());
    Outcome o = RunProbe(args);
    EXPECT_EQ(o.exit_status, 0);
    const testing_support::WithoutReadTimeouts out(o.out);
    std::string lines;
    for (int i = out.read_timeouts; i < 3; ++i) lines += c.line + "\n";
    EXPECT_EQ(out.rest, lines);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ((o.out + o.err).find("s3cret"), std::string::npos);
  }
}

}  // namespace
