/*
 * Runs a probe client against a local cluster, makes the master of its key fail, and measures how
 * the client gets through the failover. Scenario::Run drives the sequence: it polls the nodes with
 * Look and WatchNode, starts the probe as a Subprocess, and passes its output to CheckLines.
 * CheckLines sorts failed writes into ErrorKinds and matches standard error against the failover
 * line, and the results gather in a Figures that prints as one line. The probe's standard output
 * is taken as one failed write per line.
 */
#include "tests/support/failover_watch.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

// Group 1 is the stall in milliseconds and group 2 the pool's hit count; CheckLines reads them by
// number, so a new group before them would shift both. Timeouts and StaleConns must be 0 for a
// line to match.
const std::string kFailoverLine =
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failover: Client took (\d+) ms to complete operation )"
    R"(&\{Hits:(\d+) Misses:\d+ Timeouts:0 TotalConns:\d+ IdleConns:\d+ StaleConns:0\}$)";

// Escapes dots only, which suffices for a dotted IPv4 address; other regex characters pass through
// unchanged.
std::string Escaped(const std::string& address) {
  std::string out;
  for (char c : address) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Takes the first match, so "calls" finds the leading calls= of a stat line and not the later
// rejected_calls=. Parsing stops at the comma: "calls=12,usec=30" gives 12. A missing field, or an
// empty line from StatLine, gives 0.
std::uint64_t Field(const std::string& text, const std::string& name) {
  auto at = text.find(name + "=");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
}

// The calls=, rejected_calls= fields of one commandstats line.
std::string StatLine(const std::string& info, const std::string& command) {
  // The colon keeps "set" from matching longer command names such as setex.
  auto at = info.find("cmdstat_" + command + ":");
  return at == std::string::npos ? "" : info.substr(at, info.find('\n', at) - at);
}

// Counts the names that don't start with a dot, which leaves out "." and "..". Returns -1 if the
// directory can't be opened, for instance because the process is gone.
int Entries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

}  // namespace

// Compiles the patterns once per address and keeps them. References into a std::map stay valid
// when other addresses are added, so callers may hold on to the result.
const std::vector<std::pair<std::string, std::regex>>& ErrorKinds(const std::string& address) {
  static std::map<std::string, std::vector<std::pair<std::string, std::regex>>> by_address;
  auto found = by_address.find(address);
  if (found != by_address.end()) return found->second;
  const std::string a = Escaped(address);
  // Local address and port, then the node's.
  const std::string conn = R"(tcp \d+(\.\d+){3}:\d+->)" + a + R"(:\d+: )";
  std::vector<std::pair<std::string, std::regex>> kinds = {
      {"EOF", std::regex(R"(^(unexpected )?EOF$)")},
      {"refused", std::regex("^dial tcp " + a + R"(:\d+: connect: connection refused$)")},
      {"dial timeout", std::regex("^dial tcp " + a + R"(:\d+: i/o timeout$)")},
      {"read timeout", std::regex("^read " + conn + "i/o timeout$")},
      {"AUTH timeout", std::regex("^i/o timeout$")},
      {"write timeout", std::regex("^write " + conn + "i/o timeout$")},
      {"reset", std::regex("^(read|write) " + conn + "(read|write): connection reset by peer$")},
      {"broken pipe", std::regex("^write " + conn + "write: broken pipe$")},
      {"CLUSTERDOWN", std::regex(R"(^CLUSTERDOWN .+$)")},
      {"TRYAGAIN", std::regex(R"(^TRYAGAIN .+$)")},
      {"MOVED", std::regex(R"(^MOVED \d+ )" + a + R"(:\d+$)")},
      {"READONLY", std::regex(R"(^READONLY .+$)")},
  };
  return by_address.emplace(address, std::move(kinds)).first->second;
}

// A final line without a newline is included, and a trailing newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<ProcessUse> UseOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessUse use;
  use.fds = Entries(proc + "/fd");
  use.threads = Entries(proc + "/task");
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) use.rss_kb = std::stol(line.substr(6));
  // A process that has exited but isn't reaped yet has no VmRSS line, so a zero there counts as no
  // reading, like an unreadable directory.
  if (use.fds < 0 || use.threads < 0 || use.rss_kb == 0) return std::nullopt;
  return use;
}

std::string Figures::Line(const std::string& scenario) const {
  std::ostringstream kinds;
  // tellp() is 0 before the first entry, which leaves out the leading comma.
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
  if (use_before && use_after)
    line << "; probe fds " << use_before->fds << " -> " << use_after->fds << ", threads "
         << use_before->threads << " -> " << use_after->threads;
  if (writes_per_second > 0) line << "; " << static_cast<long>(writes_per_second) << " writes/s";
  return line.str();
}

// RecordProperty also puts the line into the test's XML report; a second call in the same test
// replaces the first value there.
void PrintFigures(const std::string& line) {
  std::cout << line << std::endl;
  ::testing::Test::RecordProperty("figures", line);
}

std::string SanitizerReport(const std::string& err) {
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                           "ERROR: LeakSanitizer", "runtime error:"}) {
    // The report starts at the beginning of the line holding the mark: with no newline before it,
    // rfind gives npos and adding 1 wraps to 0. It is cut at 6000 characters.
    auto at = err.find(mark);
    if (at != std::string::npos) return err.substr(err.rfind('\n', at) + 1, 6000);
  }
  return "";
}

Figures CheckLines(const Outcome& o, bool healthy, const std::string& address) {
  Figures f;
  int unknown = 0;
  const auto& kinds = ErrorKinds(address);
  for (const auto& line : Lines(o.out)) {
    ++f.failed_writes;
    auto kind = std::find_if(kinds.begin(), kinds.end(),
                             [&](const auto& k) { return std::regex_match(line, k.second); });
    if (kind != kinds.end()) {
      // At most five unknown lines are reported one by one, to keep a broken run readable; the
      // check after the loop gives the full number.
      ++f.errors[kind->first];
    } else if (++unknown <= 5) {
      ADD_FAILURE() << "unexpected error line: " << line;
    }
  }
  EXPECT_EQ(unknown, 0);
  if (std::string report = SanitizerReport(o.err); !report.empty()) {
    ADD_FAILURE() << report;
    // The lines of a sanitizer report would otherwise each fail as "not a failover line". The
    // figures returned here hold the failed writes but no failover lines.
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
    // In a healthy run a line with more than 3 pool hits counts as late, that is, after start-up.
    // Up to kRareReadTimeouts late lines are tolerated before they become failures.
    if (healthy && std::stoul(m[2]) > 3u) {
      if (++f.late_failover_lines > kRareReadTimeouts) ADD_FAILURE() << "after start-up: " << line;
    }
  }
  if (healthy) {
    for (const auto& [kind, n] : f.errors)
      EXPECT_TRUE(kind == "read timeout" || kind == "AUTH timeout") << kind << " " << n;
    EXPECT_LE(f.failed_writes, kRareReadTimeouts);
  }
  return f;
}

long Ms(WatchClock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

NodeView Look(const LocalCluster& cluster, int port) {
  Outcome o = cluster.Cli(port, {"info", "replication", "commandstats"});
  NodeView v;
  // A node that is down or doesn't reply leaves answered false and its counters at 0, so callers
  // must not read those zeros as measurements.
  v.answered = o.exit_status == 0 && o.out.find("role:") != std::string::npos;
  v.master = o.out.find("role:master") != std::string::npos;
  const std::string set = StatLine(o.out, "set");
  v.set_calls = Field(set, "calls");
  v.set_rejected = Field(set, "rejected_calls");
  v.asking_calls = Field(StatLine(o.out, "asking"), "calls");
  v.command_calls = Field(StatLine(o.out, "command"), "calls");
  return v;
}

std::optional<Seen> WatchNode(const LocalCluster& cluster, int port,
                              const std::function<bool(const NodeView&)>& condition,
                              std::chrono::milliseconds timeout) {
  const auto deadline = WatchClock::now() + timeout;
  while (WatchClock::now() < deadline) {
    NodeView v = Look(cluster, port);
    // The time is taken after the look, so it can lag the real change by about one look plus the 5
    // ms sleep. Views without an answer are skipped and don't reach the condition.
    const auto at = WatchClock::now();
    if (v.answered && condition(v)) return Seen{at, v};
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::vector<std::string> ProbeArgs(const std::string& address, int port, long count) {
  // A small back-off keeps a failed write short; 4 tries still mean 3 sleeps.
  return {"-s", address, "-p", std::to_string(port), "-m", std::to_string(count), "-i",
          "1",  "-x",    "2"};
}

Outcome RunProbe(const ProbeSide& side, const std::vector<std::string>& args) {
  return testing_support::Run(ProbeOptions(args, {.netns = side.netns, .timeout = 90s}));
}

// Picks a write count that lasts about the given healthy time, from the rate of a 3000-write
// sample. If the sample takes 1.5 s, the rate is 2000 per second, and 10 healthy seconds with 50
// failing writes give 20050. The probe's start-up is part of the measured time, which lowers the
// rate a little.
long CountFor(const ProbeSide& side, int port, std::chrono::seconds healthy, long failing) {
  constexpr long kSample = 3000;
  const auto start = WatchClock::now();
  Outcome o = RunProbe(side, ProbeArgs(side.node_address, port, kSample));
  const double seconds = std::chrono::duration<double>(WatchClock::now() - start).count();
  EXPECT_EQ(o.exit_status, 0);
  return static_cast<long>(kSample / seconds * static_cast<double>(healthy.count())) + failing;
}

// Empty if the key has no known master or that master has no replica, since there would be nothing
// to promote.
std::optional<Failover> KeyNodes(const LocalCluster& cluster) {
  auto master = cluster.MasterForKey("PLW");
  if (!master) return std::nullopt;
  auto replica = cluster.ReplicaOf(*master);
  if (!replica) return std::nullopt;
  return Failover{*master, *replica};
}

std::string State(const Subprocess& probe) {
  const auto out = probe.OutLines();
  const auto err = probe.ErrLines();
  std::ostringstream s;
  // An empty command line means that the child has ended.
  s << (probe.Cmdline().empty() ? "the probe has ended" : "the probe still runs") << ", "
    << out.size() << " failed writes, " << err.size() << " lines on standard error";
  if (!out.empty()) s << "; last failed write: " << out.back().text;
  if (!err.empty()) s << "; last on standard error: " << err.back().text;
  return s.str();
}

// The ASSERT macros only return from this method, so a caller that goes on must check for a fatal
// failure itself; the optional members may then still be empty.
void Scenario::Run(long count, const std::function<bool()>& fail,
                   const std::function<void()>& after_promotion) {
  // Taken before the probe starts, so that a higher SET count later shows its writes arriving at
  // this node.
  const NodeView before = Look(cluster, nodes.master);
  Subprocess probe(ProbeOptions(ProbeArgs(side.node_address, port, count), {.netns = side.netns}));
  ASSERT_TRUE(probe.started());
  ASSERT_TRUE(WatchNode(
      cluster, nodes.master, [&](const NodeView& v) { return v.set_calls > before.set_calls; },
      30s))
      << "the probe's writes never reached the key's master";
  std::this_thread::sleep_for(1s);  // well into the loop
  const auto use_before = UseOf(probe.pid());

  // Read before fail() is called, so the time to promotion includes what fail() itself takes.
  const auto failed_at = WatchClock::now();
  ASSERT_TRUE(fail());
  promoted = WatchNode(
      cluster, nodes.replica, [](const NodeView& v) { return v.master; }, 30s);
  ASSERT_TRUE(promoted) << "the replica was not promoted";
  figures.failure_to_promotion_ms = Ms(promoted->at - failed_at);
  after_promotion();

  // The promoted replica gets no replicated writes any more, so a SET
  // that it carries out now is the probe's.
  const auto baseline = promoted->view.set_calls;
  // The baseline comes from the view that showed the promotion, so a SET carried out during
  // after_promotion() counts as well, and that callback's duration is part of the measured time.
  first_write = WatchNode(
      cluster, nodes.replica, [&](const NodeView& v) { return v.set_calls > baseline; }, 40s);
  // The streamed values are evaluated only when the assertion fails, from left to right: State
  // describes the probe first, then Wait ends it and collects any sanitizer report.
  ASSERT_TRUE(first_write) << "no write reached the promoted replica; " << State(probe) << "\n"
                           << SanitizerReport(probe.Wait(10s).err);
  figures.promotion_to_first_write_ms = Ms(first_write->at - promoted->at);
  AfterFirstWrite();
  std::this_thread::sleep_for(1s);  // the pools settle on the new master
  const auto use_after = UseOf(probe.pid());

  outcome = probe.Wait(90s);
  const auto failures = probe.OutLines();
  ASSERT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_status, 0);
  EXPECT_EQ(outcome->signal, 0);
  Figures lines = CheckLines(*outcome, /*healthy=*/false, side.node_address);
  // CheckLines starts from an empty Figures, so the times measured so far are copied over before
  // it replaces the member.
  lines.failure_to_promotion_ms = figures.failure_to_promotion_ms;
  lines.promotion_to_first_write_ms = figures.promotion_to_first_write_ms;
  lines.promotion_to_direct_writes_ms = figures.promotion_to_direct_writes_ms;
  // Negative if the last failed write came before the promotion was seen.
  if (!failures.empty()) lines.promotion_to_last_failure_ms = Ms(failures.back().at - promoted->at);
  lines.use_before = use_before;
  lines.use_after = use_after;
  figures = lines;
  EXPECT_EQ(cluster.CliText(nodes.replica, {"get", "PLW"}), "PLW");
}

// Until the client reloads its slot map, writes routed by the old one are
// refused by the demoted master with MOVED; after the reload none reach it.
void Scenario::AfterFirstWrite() {
  // Needs promoted to be set, which Run has done by the time it calls this.
  if (!moved_expected) return;
  const auto start = WatchClock::now();
  NodeView old_master = Look(cluster, nodes.master);
  NodeView promoted_now = Look(cluster, nodes.replica);
  while (WatchClock::now() - start < 30s) {
    std::this_thread::sleep_for(500ms);
    NodeView o = Look(cluster, nodes.master);
    NodeView p = Look(cluster, nodes.replica);
    // Compares one interval with the previous look and needs both signs, because a stalled client
    // also causes no rejections. Rejections staying at 40 while the new master's SETs go from 900
    // to 1400 count as direct; a rise from 40 to 45 doesn't.
    const bool direct =
        o.set_rejected == old_master.set_rejected && p.set_calls > promoted_now.set_calls;
    old_master = o;
    promoted_now = p;
    if (direct) {
      figures.promotion_to_direct_writes_ms = Ms(WatchClock::now() - promoted->at);
      break;
    }
  }
  EXPECT_TRUE(figures.promotion_to_direct_writes_ms)
      << "writes still meet MOVED: the slot map was not reloaded";
  // Without a single refused write, the quiet interval above would say nothing about a reload of
  // the slot map.
  EXPECT_GT(old_master.set_rejected, 0u) << "no write met MOVED";
}

}  // namespace testing_support
