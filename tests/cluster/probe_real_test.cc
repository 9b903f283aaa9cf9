// The probe binary against a real local Redis Cluster.

#include <signal.h>

#include <chrono>
#include <iostream>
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
using testing_support::LocalCluster;
using testing_support::Outcome;
using testing_support::RunOptions;

// The 120 s limit replaces whatever timeout the caller set; other fields, such as on_start, go
// through unchanged.
Outcome Probe(const std::vector<std::string>& args, RunOptions options = {}) {
  options.timeout = 120s;
  return testing_support::Run(testing_support::ProbeOptions(args, std::move(options)));
}

// Every line of standard error is a failover line.
void ExpectOnlyFailoverLines(const std::string& err) {
  // Timeouts and StaleConns are matched as a literal 0, so a line that counts either one fails.
  // regex_match needs the whole line to fit, and empty input passes without a check.
  static const std::regex kLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failover: Client took \d+ ms to complete operation )"
      R"(&\{Hits:\d+ Misses:\d+ Timeouts:0 TotalConns:\d+ IdleConns:\d+ StaleConns:0\})");
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
}

TEST(ProbeRealTest, ThousandsOfWritesToAHealthyClusterFailNone) {
  int base = 21600;
  // The first pass uses base port 21600 and the second 21610, so their clusters share no port. The
  // second password holds a space and must still arrive as one argument.
  for (std::string password : {"", "pr0be pass"}) {
    SCOPED_TRACE(password);
    LocalCluster cluster(base, password);
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    std::vector<std::string> args = {"-s", "127.0.0.1", "-p", std::to_string(base), "-m", "5000"};
    if (!password.empty()) args.insert(args.end(), {"-a", password});
    Outcome o = Probe(args);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_status, 0);
    const testing_support::WithoutReadTimeouts out(o.out);
    EXPECT_EQ(out.rest, "");
    EXPECT_LE(out.read_timeouts, testing_support::kRareReadTimeouts);
    std::cout << "[figures] healthy" << (password.empty() ? "" : ", password")
              << ": read time-outs " << out.read_timeouts << std::endl;
    ExpectOnlyFailoverLines(o.err);
    // Asking the key's own master matters, since another master would answer MOVED instead of the
    // value.
    EXPECT_EQ(cluster.CliText(*cluster.MasterForKey("PLW"), {"get", "PLW"}), "PLW");
    base += 10;
  }
}

TEST(ProbeRealTest, AWrongPasswordFailsEveryWriteWithTheServersReply) {
  LocalCluster cluster(21620, "right");
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  Outcome o =
      Probe({"-s", "127.0.0.1", "-p", "21620", "-a", "wrong", "-m", "3", "-i", "1", "-x", "2"});
  EXPECT_EQ(o.exit_status, 0);
  const testing_support::WithoutReadTimeouts out(o.out);
  std::string lines;
  // A write that timed out printed a different line, which WithoutReadTimeouts has already
  // counted. With one time-out, two WRONGPASS lines must remain.
  for (int i = out.read_timeouts; i < 3; ++i)
    lines += "WRONGPASS invalid username-password pair or user is disabled.\n";
  EXPECT_EQ(out.rest, lines);
}

TEST(ProbeRealTest, AKilledMasterShowsAsFailedWritesAndFailoverLines) {
  LocalCluster cluster(21630);
  ASSERT_TRUE(cluster.ok()) << cluster.error();
  const int master = *cluster.MasterForKey("PLW");
  RunOptions options;
  // The write count of 1000000000 is far more than the run can finish, so the SIGINT sent from
  // here is what ends the probe, and o.signal confirms it.
  options.on_start = [&](int pid) {
    std::this_thread::sleep_for(1s);  // well into the loop
    ASSERT_TRUE(cluster.Kill(master));
    ASSERT_TRUE(LocalCluster::WaitFor(
        [&] {
          // The lookup may give no master while the election runs, so the wait needs both a value
          // and a port other than the killed one.
          auto now = cluster.MasterForKey("PLW");
          return now && *now != master;
        },
        30s));
    std::this_thread::sleep_for(3s);  // the client finds the new master
    kill(pid, SIGINT);
  };
  Outcome o = Probe({"-s", "127.0.0.1", "-p", "21630", "-m", "1000000000"}, options);
  EXPECT_EQ(o.signal, SIGINT);
  EXPECT_NE(o.out, "");  // writes to the dead master failed
  EXPECT_NE(o.err.find("Failover: Client took "), std::string::npos);
  ExpectOnlyFailoverLines(o.err);
}

}  // namespace
