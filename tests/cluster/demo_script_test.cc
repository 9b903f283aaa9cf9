// The demo and cluster scripts as an operator runs them, each demo on ports
// of its own (nodes 16100-16105, a password cluster on 16200-16205; buses
// 10000 above) and with TMPDIR in a private directory, so that its lock file
// and cluster directory can be looked at.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/local_cluster.h"
#include "tests/support/loopback.h"
#include "tests/support/probe_run.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LocalCluster;
using testing_support::Outcome;
using testing_support::RunOptions;

// Keep this a multiple of ten: ProcessesOnDemoPorts drops the last digit, 16100 / 10 = 1610, and
// matches the six node ports as 1610[0-5]. The second-demo test also spells out 16100-16105 in the
// message it expects.
constexpr int kDemoBase = 16100;
constexpr int kPasswordBase = 16200;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// NUL bytes become spaces because /proc separates the arguments in a cmdline by NUL, and a search
// for "-p 16100" spans two of them. A file that can't be opened, say of a process that has just
// ended, gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<int> Processes() {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (std::all_of(name.begin(), name.end(), ::isdigit)) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Every process below `root`, children before grandchildren.
std::vector<int> DescendantsOf(int root) {
  std::vector<std::pair<int, int>> parents;  // pid, ppid
  for (int pid : Processes()) {
    // Fields after the command name, which is in parentheses: state, ppid.
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself contain spaces and parentheses, so the last ')' ends it: "42 (a)
    // b) S 7" leaves " S 7". With an empty stat rfind gives npos, npos + 1 wraps to 0, and the
    // extraction below fails, which drops the process.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    int ppid = 0;
    if (rest >> state >> ppid) parents.emplace_back(pid, ppid);
  }
  // Breadth first: the list grows while the loop walks it, hence an index, as push_back may
  // invalidate iterators. With root 10 and the links 11 to 10 and 12 to 11 it becomes 10, 11, 12;
  // the root is then removed.
  std::vector<int> found = {root};
  for (size_t i = 0; i < found.size(); ++i)
    for (auto [pid, ppid] : parents)
      if (ppid == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Command lines of live processes that mention the demo's node ports.
std::vector<std::string> ProcessesOnDemoPorts() {
  // For base 16100 the pattern is ":1610[0-5]\b|-p 16100\b": an address with one of the six ports,
  // or the base port as a -p argument. The word boundary keeps 161001 from matching.
  static const std::regex kPorts(":" + std::to_string(kDemoBase / 10) + "[0-5]\\b|-p " +
                                 std::to_string(kDemoBase) + "\\b");
  std::vector<std::string> found;
  for (int pid : Processes()) {
    std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    if ((Contains(cmdline, "redis-server") || Contains(cmdline, testing_support::ProbePath())) &&
        std::regex_search(cmdline, kPorts))
      found.push_back(cmdline);
  }
  return found;
}

// Only the text PONG counts, so a refused connection, a run cut off after 5 s and a node that asks
// for a password all read as not answering.
bool Answers(int port) {
  RunOptions run;
  run.argv = {"/usr/bin/env", "redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "ping"};
  run.env["REDISCLI_AUTH"] = std::nullopt;
  run.timeout = 5s;
  return Contains(testing_support::Run(run).out, "PONG");
}

// A loopback port with nothing behind it.
int ClosedPort() {
  return testing_support::ClosedLoopbackPort();
}

class DemoScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X in place, so it needs a writable buffer; tmp_ is set only once
    // that has worked.
    std::string templ = (std::filesystem::temp_directory_path() / "demo-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(tmp_, ignored);
  }

  RunOptions Options(const std::string& script, std::vector<std::string> args) const {
    RunOptions run;
    run.argv = {"/bin/bash", testing_support::SourceDir() + "/" + script};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env["TMPDIR"] = tmp_;
    run.env["REDISCLI_AUTH"] = std::nullopt;
    run.env["DEMO_PROBE"] = testing_support::ProbePath();
    run.env["DEMO_BASE_PORT"] = std::to_string(kDemoBase);
    // A short run: about 4 s of writes, the kill after 2 s.
    run.env["DEMO_SECONDS"] = "4";
    run.env["DEMO_KILL_AFTER"] = "2";
    run.timeout = 180s;
    return run;
  }
  Outcome Script(const std::string& script, std::vector<std::string> args) const {
    return testing_support::Run(Options(script, std::move(args)));
  }

  // What a finished demo must leave: no node, no probe, no cluster directory.
  void ExpectNothingLeft() const {
    for (int port = kDemoBase; port < kDemoBase + 6; ++port) EXPECT_FALSE(Answers(port)) << port;
    for (const std::string& cmdline : ProcessesOnDemoPorts()) ADD_FAILURE() << "left: " << cmdline;
    // The lock file may stay behind but need not: an empty directory passes, and an entry other
    // than probe-demo-16100.lock is reported by its path.
    for (const auto& entry : std::filesystem::directory_iterator(tmp_)) {
      EXPECT_EQ(entry.path().filename(), "probe-demo-" + std::to_string(kDemoBase) + ".lock")
          << "left: " << entry.path();
    }
  }

  std::string tmp_;
};

TEST_F(DemoScriptTest, HelpIsAUsageTextAndAMistakeAnError) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"scripts/demo.sh", {"-h"}, 0},
                                         {"scripts/demo.sh", {"--help"}, 0},
                                         {"scripts/demo.sh", {"-x"}, 2},
                                         {"scripts/cluster.sh", {"-h"}, 0},
                                         {"scripts/cluster.sh", {"--help"}, 0},
                                         {"scripts/cluster.sh", {"start", "--help"}, 0},
                                         {"scripts/cluster.sh", {}, 2},
                                         {"scripts/cluster.sh", {"restart"}, 2},
                                         {"bench/run.sh", {"-h"}, 0},
                                         {"bench/run.sh", {"--writes"}, 2},
                                         {"bench/run.sh", {"--fast"}, 2}}) {
    SCOPED_TRACE(c.script + " " + (c.args.empty() ? "" : c.args[0]));
    Outcome o = Script(c.script, c.args);
    EXPECT_EQ(o.exit_status, c.status);
    const std::string& usage = c.status == 0 ? o.out : o.err;
    const std::string name = c.script.substr(c.script.find('/') + 1);
    EXPECT_TRUE(Contains(usage, name + " -h | --help")) << usage;
    EXPECT_EQ(c.status == 0 ? o.err : o.out, "");
  }
}

// Only start binds ports, so only start holds the bus ports below 32768.
TEST_F(DemoScriptTest, ClusterScriptChecksTheBasePortWhereItMatters) {
  // 22762 is the largest base that start takes, since the sixth node's bus is then on 22762 + 5 +
  // 10000 = 32767. 65531 is refused even where no port is bound, as the sixth node would need port
  // 65536.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string dir = tmp_ + "/none";
  for (const Case& c : std::vector<Case>{
           {{"master-for-key", "PLW", "--base-port", "30000"}, 1, "no node answers"},
           {{"stop", "--base-port", "30000", "--dir", dir}, 0, ""},
           {{"start", "--base-port", "30000", "--dir", dir},
            1,
            "start needs a base port in 1024..22762"},
           {{"master-for-key", "PLW", "--base-port", "65531"}, 1, "bad base port: 65531"},
           {{"master-for-key", "PLW", "--base-port", "x"}, 1, "bad base port: x"}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() > 3 ? 3 : 2]);
    Outcome o = Script("scripts/cluster.sh", c.args);
    EXPECT_EQ(o.exit_status, c.status);
    EXPECT_TRUE(Contains(o.err, c.err)) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

TEST_F(DemoScriptTest, AddressesAreCheckedBeforeTheProbeRuns) {
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::string address;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:7000:", 2, "bad address: 127.0.0.1:7000:"},
           {"10.0.0.5:7000:1", 2, "bad address: 10.0.0.5:7000:1"},
           {"[::1", 2, "bad address: [::1"},
           {"host:99999", 2, "bad port in host:99999"},
           {"127.0.0.1:" + closed, 1, "demo: 127.0.0.1:" + closed + " does not answer: "},
           {"[::1]:" + closed, 1, "demo: [::1]:" + closed + " does not answer: "}}) {
    SCOPED_TRACE(c.address);
    Outcome o = Script("scripts/demo.sh", {c.address, "-m", "0"});
    EXPECT_EQ(o.exit_status, c.status);
    EXPECT_TRUE(Contains(o.err, c.err)) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // A bare IPv6 literal takes the default port. With -m 0 a node that
  // happens to answer there gets a PING and nothing else.
  Outcome o = Script("scripts/demo.sh", {"::1", "-m", "0"});
  EXPECT_FALSE(Contains(o.err, "too many colons")) << o.err;
  // Whether something listens on ::1 port 6379 depends on the machine, so success is accepted; a
  // failure has to name the address with brackets and the default port.
  if (o.exit_status != 0) {
    EXPECT_TRUE(Contains(o.err, "demo: [::1]:6379 ")) << o.err;
  }
}

// The node takes the connection and never answers, which holds the wrapper
// and its redis-cli in place long enough to read their command lines.
TEST_F(DemoScriptTest, APasswordStaysOutOfEveryCommandLineOfTheWrapper) {
  // Takes connections and never says a word.
  const testing_support::LoopbackPort node;
  ASSERT_TRUE(node.ok()) << node.error();
  RunOptions run = Options("scripts/demo.sh", {"127.0.0.1:" + std::to_string(node.port()), "-m",
                                               "0", "-a", "s3cret-pass"});
  std::vector<std::string> seen;  // the wrapper's command line, then those below it
  std::thread watcher;
  run.on_start = [&](int pid) {
    // Run is still busy with the script while this looks on, hence a thread. It copies pid, a
    // parameter gone once the callback returns, and refers to seen, which outlives it thanks to
    // the join.
    watcher = std::thread([pid, &seen] {
      for (auto end = std::chrono::steady_clock::now() + 10s;
           seen.empty() && std::chrono::steady_clock::now() < end;
           std::this_thread::sleep_for(20ms)) {
        std::vector<std::string> below;
        bool cli = false;
        for (int child : DescendantsOf(pid)) {
          below.push_back(ReadFile("/proc/" + std::to_string(child) + "/cmdline"));
          cli = cli || (Contains(below.back(), "redis-cli") && Contains(below.back(), "ping"));
        }
        // A snapshot taken before redis-cli is up would prove nothing about its arguments, so the
        // poll goes on, every 20 ms for up to 10 s, until one includes the ping.
        if (!cli) continue;
        seen = {ReadFile("/proc/" + std::to_string(pid) + "/cmdline")};
        seen.insert(seen.end(), below.begin(), below.end());
      }
    });
  };
  Outcome o = testing_support::Run(run);
  watcher.join();
  EXPECT_EQ(o.exit_status, 1);
  EXPECT_TRUE(Contains(o.err, "did not answer PING within 5 s")) << o.err;
  ASSERT_FALSE(seen.empty()) << "no redis-cli seen";
  const std::string& wrapper = seen.front();
  EXPECT_TRUE(Contains(wrapper, "demo.sh")) << wrapper;
  // The wrapper was itself started with -a s3cret-pass, so this also demands that its own command
  // line no longer shows the value while redis-cli runs.
  for (const std::string& cmdline : seen) EXPECT_FALSE(Contains(cmdline, "s3cret")) << cmdline;
}

TEST_F(DemoScriptTest, ThePasswordReachesTheNodeCheckAndTheProbe) {
  // The space in the password matters: a script that passed it on unquoted would split it into two
  // arguments, and the first two cases would fail.
  LocalCluster cluster(kPasswordBase, "right pass");
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  const std::string address = "127.0.0.1:" + std::to_string(kPasswordBase);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{{{address, "-m", "50", "-a", "right pass"}, 0, ""},
                                         {{address, "--password=right pass", "-m", "50"}, 0, ""},
                                         {{address, "-a", "wrong", "-m", "50"},
                                          1,
                                          "refuses the password: AUTH failed: WRONGPASS"},
                                         {{address, "-m", "50"}, 1, "needs a password"}}) {
    SCOPED_TRACE(c.args[1]);
    // Removes what the previous case wrote. Otherwise the value left by a good password would
    // still be there after the wrong one, and the last check could not tell whether the probe
    // wrote.
    cluster.Cli(*cluster.MasterForKey("PLW"), {"del", "PLW"});
    Outcome o = Script("scripts/demo.sh", c.args);
    EXPECT_EQ(o.exit_status, c.status);
    EXPECT_TRUE(Contains(o.err, c.err)) << o.err;
    EXPECT_EQ(o.out, "");  // no failed write
    EXPECT_EQ(cluster.CliText(*cluster.MasterForKey("PLW"), {"get", "PLW"}),
              c.status == 0 ? "PLW" : "");
  }
}

// One timeline row: "demo:   1234  what".
struct Row {
  long ms;
  std::string what;
};
std::vector<Row> Timeline(const std::string& err) {
  // Matched against the whole line, so messages without a number and two spaces, such as "demo:
  // stopped the cluster", are skipped. "demo:   1234  port 16103" gives {1234, "port 16103"}.
  static const std::regex kRow(R"(demo: +(-?\d+)  (.*))");
  std::vector<Row> rows;
  std::istringstream lines(err);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_match(line, m, kRow)) rows.push_back({std::stol(m[1]), m[2]});
  return rows;
}
// Finds the first row whose text starts with what: rfind from position 0 can match only there. So
// "port " doesn't hit the row "SIGKILL to the master on port 16100".
std::optional<long> At(const std::vector<Row>& rows, const std::string& what) {
  for (const Row& r : rows)
    if (r.what.rfind(what, 0) == 0) return r.ms;
  return std::nullopt;
}

TEST_F(DemoScriptTest, TheMainJobShowsItsTimelineAndASecondDemoLeavesItAlone) {
  Outcome first;
  std::thread run([&] { first = Script("scripts/demo.sh", {}); });
  // Once its nodes answer, the first demo holds the lock.
  bool up = LocalCluster::WaitFor([] { return Answers(kDemoBase); }, 120s);
  Outcome second = up ? Script("scripts/demo.sh", {}) : Outcome{};
  // Asked before the join, while the first demo should still be running; once it has finished, its
  // nodes are expected to be gone.
  const bool still_up = up && Answers(kDemoBase);
  run.join();
  // Checked only now because a fatal assertion returns from the test, and destroying a thread that
  // has not been joined ends the process.
  ASSERT_TRUE(up) << first.err;

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_TRUE(Contains(second.err, "demo: another demo is running on 127.0.0.1:16100-16105"))
      << second.err;
  EXPECT_FALSE(Contains(second.err, "stopped the cluster")) << second.err;
  EXPECT_TRUE(still_up);

  EXPECT_EQ(first.exit_status, 0) << first.err;
  const std::vector<Row> rows = Timeline(first.err);
  const auto kill = At(rows, "SIGKILL to the master on port ");
  const auto promotion = At(rows, "port ");
  const auto recovery = At(rows, "first SET on the new master");
  ASSERT_TRUE(kill && promotion && recovery) << first.err;
  EXPECT_EQ(*kill, 0);
  EXPECT_GT(*promotion, 0);
  EXPECT_GT(*recovery, *promotion);
  // Every error line the probe printed was timed; the first one is the row's.
  const long errors = std::count(first.out.begin(), first.out.end(), '\n');
  // The closing semicolon makes the count exact: "error lines: 1;" is not found in "error lines:
  // 12;".
  EXPECT_TRUE(Contains(first.err, "error lines: " + std::to_string(errors) + ";")) << first.err;
  if (errors > 0) {
    const auto first_error =
        At(rows, "first error line: " + first.out.substr(0, first.out.find('\n')));
    EXPECT_TRUE(first_error) << first.err;
  }
  // The failover lines' sum, from the probe's own lines.
  static const std::regex kFailover(R"(Failover: Client took (\d+) ms)");
  // Two failover lines of 120 ms and 30 ms must give "failover lines: 2, together 150 ms"; with
  // none, both numbers are 0.
  long sum = 0, lines = 0;
  for (std::sregex_iterator i(first.err.begin(), first.err.end(), kFailover), end; i != end; ++i) {
    sum += std::stol((*i)[1]);
    ++lines;
  }
  EXPECT_TRUE(Contains(first.err, "failover lines: " + std::to_string(lines) + ", together " +
                                      std::to_string(sum) + " ms"))
      << first.err;
  EXPECT_TRUE(Contains(first.err, "demo: stopped the cluster\n")) << first.err;
  ExpectNothingLeft();
}

// `demo.sh 2>&1 | head -3`: the reader leaves after three lines, and every
// later line meets a closed pipe, in the clean-up too.
TEST_F(DemoScriptTest, AClosedOutputStopsTheDemoAndItsCluster) {
  RunOptions run = Options("scripts/demo.sh", {});
  // bash -c takes the argument after the command as $0, here the script's path, so the path needs
  // no quoting inside the command. The list is built before the assignment, so run.argv[1] is
  // still the old element.
  run.argv = {"/bin/bash", "-c", "bash \"$0\" 2>&1 | head -3", run.argv[1]};
  Outcome o = testing_support::Run(run);
  // The exit status is that of head, the last command of the pipe, and says nothing about the
  // demo, so it isn't checked. bash waits for both commands, so the demo has ended before
  // ExpectNothingLeft looks.
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 3) << o.out;
  ExpectNothingLeft();
}

}  // namespace
