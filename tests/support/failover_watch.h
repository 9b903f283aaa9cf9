#pragma once

// What the failover scenarios share: the probe run against a LocalCluster,
// the nodes watched through INFO, the probe's lines checked and summed up as
// one "[figures]" line per scenario (ctest -V shows them).
//
//   Scenario s(cluster, ProbeSide{}, port, *KeyNodes(cluster), /*moved_expected=*/false);
//   s.Run(count, [&] { return cluster.Kill(s.nodes.master); }, [] {});
//   s.figures.Print("killed master");

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/local_cluster.h"
#include "tests/support/probe_run.h"
#include "tests/support/subprocess.h"

namespace testing_support {

using WatchClock = std::chrono::steady_clock;

// Where the probe runs and which address its lines name for the nodes.
struct ProbeSide {
  std::string node_address = "127.0.0.1";
  std::string netns;  // a /run/netns/NAME file; empty: the test's own
};

// What a failed write may print while a master goes away, by kind.
const std::vector<std::pair<std::string, std::regex>>& ErrorKinds(const std::string& address);

std::vector<std::string> Lines(const std::string& text);

// What the probe's process holds, from /proc.
struct ProcessUse {
  int fds = 0;
  int threads = 0;
  long rss_kb = 0;
};
std::optional<ProcessUse> UseOf(pid_t pid);

// Prints a "[figures] ..." line and records it as the test's "figures"
// property.
void PrintFigures(const std::string& line);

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
  std::optional<ProcessUse> use_before;               // before the failure
  std::optional<ProcessUse> use_after;                // once the writes came back
  double writes_per_second = 0;

  std::string Line(const std::string& scenario) const;
  void Print(const std::string& scenario) const { PrintFigures(Line(scenario)); }
};

// A sanitizer's report in what the probe wrote on standard error (the
// sanitizer builds run these tests too), from its first line on.
std::string SanitizerReport(const std::string& err);

// Checks every line the probe wrote and gathers the figures from them.
// Standard output may hold only the texts of ErrorKinds; standard error only
// failover lines. Where `healthy`, the only failed writes are the rare read
// time-outs of a loaded machine, and the failover lines are those of the
// first writes, while the pools' first dials are still under way (a handful
// of hits at most), but for as few later ones as such time-outs can cause
// (a write whose tries all time out can empty its pool's idle list).
Figures CheckLines(const Outcome& o, bool healthy, const std::string& address = "127.0.0.1");

long Ms(WatchClock::duration d);

// One node as INFO shows it: its role and the SETs it carried out (its own
// clients' and, on a replica, those replicated to it) or refused (MOVED,
// CLUSTERDOWN, ...).
struct NodeView {
  bool answered = false;
  bool master = false;
  std::uint64_t set_calls = 0;
  std::uint64_t set_rejected = 0;
  std::uint64_t asking_calls = 0;
  std::uint64_t command_calls = 0;  // COMMAND without a subcommand
};
NodeView Look(const LocalCluster& cluster, int port);

// Looks at a node until `condition` holds or the timeout passes; the view
// and time of the first look at which it held.
struct Seen {
  WatchClock::time_point at;
  NodeView view;
};
std::optional<Seen> WatchNode(const LocalCluster& cluster, int port,
                              const std::function<bool(const NodeView&)>& condition,
                              std::chrono::milliseconds timeout);

std::vector<std::string> ProbeArgs(const std::string& address, int port, long count);
// The probe run to its end (at most 90 s).
Outcome RunProbe(const ProbeSide& side, const std::vector<std::string>& args);

// A message count that keeps the probe writing for about `healthy` of
// healthy writes at this machine's rate, measured here, plus `failing`
// writes for the outage (a failed write takes some milliseconds, so these
// cost little time when the outage is short).
long CountFor(const ProbeSide& side, int port, std::chrono::seconds healthy, long failing);

struct Failover {
  int master = 0;
  int replica = 0;
};
// The master of the probe's key and its replica.
std::optional<Failover> KeyNodes(const LocalCluster& cluster);

// For a failure message: how far the probe got.
std::string State(const Subprocess& probe);

// The part every failover scenario shares: the probe runs, the key's master
// is taken away by `fail`, the replica is promoted (`after_promotion` runs
// then), and the writes must come back on the promoted replica before the
// probe ends on its own.
struct Scenario {
  // `moved_expected`: the old master answers again, as a replica, while the
  // client still routes by its old slot map.
  Scenario(LocalCluster& cluster, ProbeSide side, int port, Failover nodes, bool moved_expected)
      : cluster(cluster),
        side(std::move(side)),
        port(port),
        nodes(nodes),
        moved_expected(moved_expected) {}

  LocalCluster& cluster;
  ProbeSide side;
  int port;
  Failover nodes;
  bool moved_expected;
  Figures figures;
  std::optional<Outcome> outcome;
  std::optional<Seen> promoted;
  std::optional<Seen> first_write;

  void Run(long count, const std::function<bool()>& fail,
           const std::function<void()>& after_promotion);

 private:
  void AfterFirstWrite();
};

}  // namespace testing_support
