// The probe as an operator runs it: the real binary, its exit status and its
// two streams, against a fake node or a closed loopback port.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_node.h"
#include "tests/support/loopback.h"
#include "tests/support/probe_run.h"
#include "tests/support/resp_bytes.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Action;
using testing_support::FakeNode;
using testing_support::Outcome;
using testing_support::RunOptions;

// Options are listed by letter. Descriptions start in column 20; an option text too long for that
// moves its description to the next line, as with --min-backoff, while " -p, --port=value" just
// fits. Non-empty value defaults appear in brackets, so host and password show none.
const char kUsage[] =
    " -a, --password=value\n"
    "                   cluster password\n"
    " -h, --help        display help\n"
    " -i, --min-backoff=value\n"
    "                   ms to start backoff [500]\n"
    " -m, --message-count=value\n"
    "                   Message count [10000]\n"
    " -p, --port=value  port for the cluster node [6379]\n"
    " -s, --host=value  name or IP of any cluster node\n"
    " -x, --max-backoff=value\n"
    "                   ms to start backoff [1000]\n";

// The program name varies with the first argument, while the rest of the text is fixed.
std::string Usage(const std::string& program = "probe") {
  return "Usage: " + program +
         " [-h] [-a value] [-i value] [-m value] [-p value] [-s value] [-x value] "
         "[parameters ...]\n" +
         kUsage;
}

int ClosedPort() {
  const int port = testing_support::ClosedLoopbackPort();
  EXPECT_NE(port, 0);
  return port;
}

// A one-node cluster: the node serves every slot, knows no command table
// (so the client logs no look-up lines), and answers PING and SET, each reply
// `delay` after its command, within the client's 4 ms read time-out.
class OneNodeCluster {
 public:
  explicit OneNodeCluster(std::chrono::microseconds delay = 0us) {
    node_.Script("command", Action::Send("-ERR unknown command\r\n"));
    const std::string port = std::to_string(node_.Port());
    node_.Script("cluster", Action::Send("*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:" +
                                         port + "\r\n$2\r\nn0\r\n"));
    node_.Script("ping", Action::Send("+PONG\r\n").Delayed(delay));
    node_.Script("set", Action::Send("+OK\r\n").Delayed(delay));
    node_.Script("auth", Action::Send("+OK\r\n"));
  }
  FakeNode& node() { return node_; }
  std::string port() const { return std::to_string(node_.Port()); }

 private:
  FakeNode node_;
};

Outcome Probe(const std::vector<std::string>& args, RunOptions options = {}) {
  options.timeout = 60s;
  return testing_support::Run(testing_support::ProbeOptions(args, std::move(options)));
}

// Replaces each "PORT" argument, or "PORT" inside one, by the port given.
std::vector<std::string> WithPort(std::vector<std::string> args, const std::string& port) {
  // Only the first PORT in an argument is replaced, which also covers the joined form: -pPORT
  // becomes -p followed by the number.
  for (std::string& a : args)
    if (auto at = a.find("PORT"); at != std::string::npos) a.replace(at, 4, port);
  return args;
}

TEST(ProbeBinaryTest, CommandLineTable) {
  // Rows that run make no write, so they only send the start-up PING, to the
  // fake node ("PORT") or to a loopback port of the row's own; the hosts of
  // the table's rows are loopback here so that nothing leaves the machine.
  const struct {
    std::vector<std::string> args;
    const char* message;  // null: the command line reads without fault
    // With a null message this tells the two clean outcomes apart: true means a run that exits
    // with 0 in silence, false means the usage text and status 1, as for -h or a missing host.
    bool runs;
  } cases[] = {
      {{}, nullptr, false},
      {{"-h"}, nullptr, false},
      {{"--help"}, nullptr, false},
      {{"--h"}, nullptr, false},
      {{"--help=on"}, nullptr, false},
      {{"-hs", "127.0.0.1"}, nullptr, false},
      {{"-s", "127.0.0.1", "-h"}, nullptr, false},
      {{"-p", "7000", "-h"}, nullptr, false},  // the defaults, not the values, show
      {{"-m", "5", "--help"}, nullptr, false},
      {{"-p", "7000"}, nullptr, false},
      {{"-h", "--help=false", "-s", "127.0.0.1", "-p", "PORT", "-m", "0"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "PORT", "-m", "0"}, nullptr, true},
      {{"-s127.0.0.1", "-pPORT", "-m0"}, nullptr, true},
      {{"--host=127.0.0.1", "--port", "PORT", "--message-count=0"}, nullptr, true},
      {{"--p", "PORT", "-s", "127.0.0.1", "-m", "0"}, nullptr, true},
      {{"-s", "10.0.0.1", "-s", "127.0.0.1", "-p", "PORT", "-m", "0"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "010", "-m", "0"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "0x_18eb", "-m", "-1"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "-5", "-m", "0"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p-5", "-m", "0"}, nullptr, true},
      {{"-s", "127.0.0.1", "-m", "-10_000", "-p", "PORT"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "PORT", "-m", "0", "x", "-p", "1"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "PORT", "-m", "0", "--", "-z"}, nullptr, true},
      {{"-s", "127.0.0.1", "-p", "PORT", "-m", "0", "-", "-z"}, nullptr, true},
      {{"x", "-s", "127.0.0.1"}, nullptr, false},
      {{"-", "-s", "127.0.0.1"}, nullptr, false},
      {{"--", "-s", "127.0.0.1"}, nullptr, false},
      {{"", "-s", "127.0.0.1"}, nullptr, false},
      {{"-s", ""}, nullptr, false},
      {{"--host="}, nullptr, false},
      {{"-s", "h", "-p", "abc"}, "not a valid number: abc", false},
      {{"-s", "h", "-p", "06379"}, "not a valid number: 06379", false},
      {{"-s", "h", "-p", "1__0"}, "not a valid number: 1__0", false},
      {{"-s", "h", "-p=7000"}, "not a valid number: =7000", false},
      {{"-s", "h", "--port="}, "not a valid number: ", false},
      {{"-s", "h", "--port", "--host"}, "not a valid number: --host", false},
      {{"-s", "h", "-p", "99999999999999999999"},
       "value out of range: 99999999999999999999",
       false},
      {{"-s", "h", "-p", "9223372036854775808"}, "value out of range: 9223372036854775808", false},
      {{"-s", "h", "-p"}, "missing parameter for -p", false},
      {{"-s", "h", "--port"}, "missing parameter for --port", false},
      {{"-s", "h", "--p"}, "missing parameter for --port", false},
      {{"-s", "h", "-z"}, "unknown option: -z", false},
      {{"-hz", "-s", "h"}, "unknown option: -z", false},
      {{"-h", "-z"}, "unknown option: -z", false},
      {{"-s", "h", "--zzz=1"}, "unknown option: --zzz", false},
      {{"-s", "h", "--mess", "5"}, "unknown option: --mess", false},
      {{"-s", "h", "--HOST", "k"}, "unknown option: --HOST", false},
      {{"-s", "h", "-h=false"}, "unknown option: -=", false},
      {{"-s", "h", "-h-"}, "unknown option: -", false},
      {{"-s", "h", "--=1"}, "unknown option: --", false},
      {{"-s", "h", "---"}, "unknown option: ---", false},
      {{"-s", "h", "--help=maybe"}, "invalid value for bool --help: \"maybe\"", false},
      {{"-s", "h", "--h=YES"}, "invalid value for bool --help: \"YES\"", false},
      {{"-a", "secret", "-z"}, "unknown option: -z", false},
  };
  // One fake node serves the whole table, so the check after the loop covers every row.
  OneNodeCluster cluster;
  for (const auto& c : cases) {
    std::vector<std::string> args = WithPort(c.args, cluster.port());
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = Probe(args);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.out, "");
    if (c.runs) {
      EXPECT_EQ(o.exit_status, 0);
      // This also holds for rows whose port cannot work, such as -5: a failed start-up PING is
      // neither printed nor reflected in the exit status.
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.exit_status, 1);
      // A fault puts its message on a line of its own before the usage text; without a fault the
      // usage text stands alone.
      EXPECT_EQ(o.err, (c.message ? std::string(c.message) + "\n" : "") + Usage());
    }
  }
  // The running rows have counts of zero or less, so no write may have reached the node.
  EXPECT_TRUE(cluster.node().CommandsNamed("set").empty());
}

// Runs the probe with an argument vector whose first element is not its path.
Outcome ProbeNamed(const std::vector<std::string>& argv) {
  return testing_support::Run({.argv = argv, .program = testing_support::ProbePath()});
}

TEST(ProbeBinaryTest, ProgramNameIsTheLastPathElementOfTheFirstArgument) {
  const struct {
    const char* argv0;
    const char* name;
  } cases[] = {
      {"/usr/local/bin/probe", "probe"},
      {"./probe", "probe"},
      {"tools/probe/", "probe"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"fail over", "fail over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv0);
    // The -h makes the probe print its usage, the only place where this test can see the name.
    Outcome o = ProbeNamed({c.argv0, "-h"});
    EXPECT_EQ(o.exit_status, 1);
    EXPECT_EQ(o.err, Usage(c.name));
  }
}

TEST(ProbeBinaryTest, CountZeroStillPingsAndEachPassWritesOnce) {
  for (int count : {0, 1, 3}) {
    SCOPED_TRACE(count);
    OneNodeCluster cluster;
    Outcome o = Probe({"-s", "127.0.0.1", "-p", cluster.port(), "-m", std::to_string(count)});
    EXPECT_EQ(o.exit_status, 0);
    const testing_support::WithoutReadTimeouts out(o.out);
    EXPECT_EQ(out.rest, "");
    // A reply later than 4 ms is sent again on another connection; more than
    // a couple in a handful of commands is no loaded machine but a fault.
    const auto ping_count = cluster.node().CommandsNamed("ping").size();
    EXPECT_GE(ping_count, 1u);
    auto sets = cluster.node().CommandsNamed("set");
    EXPECT_GE(sets.size(), static_cast<std::size_t>(count));
    EXPECT_LE(ping_count + sets.size(), static_cast<std::size_t>(count) + 2);
    for (const auto& set : sets) EXPECT_EQ(set, (testing_support::Command{"set", "PLW", "PLW"}));
  }
}

TEST(ProbeBinaryTest, AnUnreachableNodeFailsEveryWriteAndTheRunStillEndsWithZero) {
  const std::string port = std::to_string(ClosedPort());
  // The short back-off limits of 1 and 2 ms keep the repeated attempts from slowing the test.
  Outcome o = Probe({"-s", "127.0.0.1", "-p", port, "-m", "3", "-i", "1", "-x", "2"});
  EXPECT_EQ(o.exit_status, 0);
  const std::string line = "dial tcp 127.0.0.1:" + port + ": connect: connection refused\n";
  // Errors of writes go to standard output, one line each. There are three lines and not four
  // because the failed start-up PING prints nothing.
  EXPECT_EQ(o.out, line + line + line);
}

TEST(ProbeBinaryTest, PasswordReachesTheNodesButLeavesTheProcessList) {
  OneNodeCluster cluster(1ms);
  std::string cmdline;
  RunOptions options;
  options.on_start = [&](int pid) {
    // Once a write has arrived the command line has been read, so the arguments should be masked
    // by now. The 1 ms replies and 50 writes keep the process alive while its entry under /proc is
    // read.
    ASSERT_TRUE(cluster.node().WaitForCommands("set", 1, 20s));
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), {});
  };
  Outcome o =
      Probe({"-s", "127.0.0.1", "-p", cluster.port(), "-a", "s3cr3t!", "-m", "50"}, options);
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(cmdline.find("s3cr3t!"), std::string::npos);
  // The arguments in cmdline are separated by zero bytes, so the length 11 is given explicitly: 2
  // for -a, 1, 7 for the mask, 1. The mask has as many characters as the password, so the argument
  // keeps its length.
  EXPECT_NE(cmdline.find(std::string("-a\0xxxxxxx\0", 11)), std::string::npos);
  auto auths = cluster.node().CommandsNamed("auth");
  // Stops here if nothing was recorded, since the next line reads the first element.
  ASSERT_FALSE(auths.empty());
  EXPECT_EQ(auths[0], (testing_support::Command{"auth", "s3cr3t!"}));
  EXPECT_EQ(o.out.find("s3cr3t!"), std::string::npos);
  EXPECT_EQ(o.err.find("s3cr3t!"), std::string::npos);
}

TEST(ProbeBinaryTest, SignalsMidLoop) {
  const struct {
    const char* name;
    int sent;
    std::vector<int> ignored_at_start;
    int killed_by;    // 0: it exits
    int exit_status;  // when it exits
    const char* err_starts;
  } cases[] = {
      {"interrupt", SIGINT, {}, SIGINT, -1, ""},
      {"termination", SIGTERM, {}, SIGTERM, -1, ""},
      {"termination ignored at start", SIGTERM, {SIGTERM}, SIGTERM, -1, ""},
      {"hang-up ignored at start", SIGHUP, {SIGHUP}, 0, 0, ""},
      {"interrupt ignored at start", SIGINT, {SIGINT}, 0, 0, ""},
      {"user signal", SIGUSR1, {}, 0, 0, ""},
      {"quit", SIGQUIT, {}, 0, 2, "SIGQUIT: quit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneNodeCluster cluster(1ms);
    RunOptions options;
    options.ignored_signals = c.ignored_at_start;
    std::size_t sets_at_signal = 0;
    options.on_start = [&](int pid) {
      ASSERT_TRUE(cluster.node().WaitForCommands("set", 1, 20s));
      sets_at_signal = cluster.node().CommandsNamed("set").size();
      kill(pid, c.sent);
    };
    // Long enough that the signal lands mid-loop: each write waits for its
    // delayed reply.
    Outcome o = Probe({"-s", "127.0.0.1", "-p", cluster.port(), "-m", "300"}, options);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, c.killed_by);
    if (c.killed_by == 0) {
      EXPECT_EQ(o.exit_status, c.exit_status) << o.err;
    }
    const testing_support::WithoutReadTimeouts out(o.out);
    EXPECT_EQ(out.rest, "");
    EXPECT_LE(out.read_timeouts, testing_support::kRareReadTimeouts);
    EXPECT_EQ(o.err.substr(0, std::string(c.err_starts).size()), c.err_starts);
    if (c.sent == SIGQUIT) {
      // Frames of the binary carry their names, whichever thread took it.
      EXPECT_TRUE(std::regex_search(o.err, std::regex(R"(/probe\((main|_Z\w+)\+0x)"))) << o.err;
    }
    if (c.killed_by == 0 && c.exit_status == 0) {
      // A reply slower than 4 ms on a loaded machine is tried again, so a
      // write can reach the node more than once.
      EXPECT_EQ(o.err.find("SIG"), std::string::npos) << o.err;
      EXPECT_GE(cluster.node().CommandsNamed("set").size(), 300u);
    } else {
      EXPECT_LT(cluster.node().CommandsNamed("set").size(), 300u) << sets_at_signal;
    }
  }
}

TEST(ProbeBinaryTest, ClosedStandardOutputEndsTheRunBySigpipeEvenWhenIgnored) {
  RunOptions options;
  options.close_stdout_early = true;
  // The probe inherits SIGPIPE as ignored, and a plain write to the closed pipe would then just
  // fail with EPIPE. The test requires death by the signal regardless.
  options.ignored_signals = {SIGPIPE};
  const std::string port = std::to_string(ClosedPort());
  // Each refused write prints a line to standard output, so 1000 of them make sure that output is
  // attempted after the reader has gone. The 1 ms back-offs keep the attempts short.
  Outcome o = Probe({"-s", "127.0.0.1", "-p", port, "-m", "1000", "-i", "1", "-x", "1"}, options);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.signal, SIGPIPE);
  EXPECT_EQ(o.err, "");
}

}  // namespace

TEST(ProbeBinaryTest, ClosedStandardDescriptorsDropTheOutputInsteadOfSendingIt) {
  const struct {
    const char* name;
    std::vector<int> closed;
  } cases[] = {
      {"none closed", {}},          {"input closed", {0}},     {"output closed", {1}},
      {"error output closed", {2}}, {"all closed", {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each write fails with an error line on standard output, and each
    // look-up in the empty command table logs a line on standard error.
    OneNodeCluster cluster;
    cluster.node().Script("command", Action::Send("*0\r\n"));
    cluster.node().Script("set", Action::Send("-ERR boom\r\n"));
    RunOptions options;
    options.closed_fds = c.closed;
    Outcome o = Probe({"-s", "127.0.0.1", "-p", cluster.port(), "-m", "5"}, options);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.exit_status, 0);
    const bool out_open = std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end();
    const bool err_open = std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end();
    const testing_support::WithoutReadTimeouts out(o.out);
    EXPECT_LE(out.read_timeouts, testing_support::kRareReadTimeouts);
    std::string lines;
    for (int i = out.read_timeouts; i < 5; ++i) lines += "ERR boom\n";
    EXPECT_EQ(out.rest, out_open ? lines : "");
    EXPECT_EQ(o.err.find("info for cmd=set not found") != std::string::npos, err_open) << o.err;
    // Nothing but well-formed commands: the fake node closes a connection on
    // anything else, and records what it parsed.
    std::size_t commands = 0;
    for (const auto& connection : cluster.node().Connections()) {
      std::string resent;
      for (const auto& command : connection.commands)
        resent += testing_support::CommandBytes(command);
      EXPECT_EQ(connection.received, resent);
      commands += connection.commands.size();
    }
    EXPECT_GE(cluster.node().CommandsNamed("set").size(), 5u);
    EXPECT_GT(commands, 5u);
  }
}
