#pragma once

// A real 6-node Redis Cluster (3 masters with a replica each) on 127.0.0.1,
// run by scripts/cluster.sh for as long as the object lives.
//
//   LocalCluster cluster(21300, "pw");
//   ASSERT_TRUE(cluster.ok()) << cluster.error();
//   int master = *cluster.MasterForKey("PLW");
//   cluster.Kill(master);
//   EXPECT_TRUE(cluster.WaitFor([&] { return cluster.MasterForKey("PLW") != master; }, 30s));
//
// The destructor stops every node and removes every file, also when the test
// failed. The password reaches the script in a mode-600 file and redis-cli
// through REDISCLI_AUTH, never on a command line.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/subprocess.h"

namespace testing_support {

// Where the nodes listen, and the command prefix (such as ip netns exec NAME)
// that every script, redis-cli and redis-server run of the cluster goes
// through.
struct ClusterHost {
  std::string address = "127.0.0.1";
  std::vector<std::string> run_in;
};

class LocalCluster {
 public:
  // Starts nodes on base_port .. base_port + 5 (see ok()); an empty password
  // means none.
  explicit LocalCluster(int base_port, std::string password = "", ClusterHost host = {});
  ~LocalCluster();  // Stop()

  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  bool ok() const { return ok_; }
  // The script's output when the start failed.
  const std::string& error() const { return error_; }

  std::vector<int> Ports() const;
  const std::string& dir() const { return dir_; }
  static std::string Address(int port) { return "127.0.0.1:" + std::to_string(port); }
  const std::string& address() const { return host_.address; }

  // Ends every node and removes every file; idempotent. Whether it succeeded.
  bool Stop();

  // redis-cli against one node, with the password when the cluster has one.
  Outcome Cli(int port, const std::vector<std::string>& args) const;
  Outcome CliWithoutPassword(int port, const std::vector<std::string>& args) const;
  // Standard output of Cli, without the line ends at its end.
  std::string CliText(int port, const std::vector<std::string>& args) const;

  // The master serving the key's slot, as the first node that answers sees it.
  std::optional<int> MasterForKey(std::string_view key) const;
  // A replica of that master, as the master sees it.
  std::optional<int> ReplicaOf(int master_port) const;
  // CLUSTER FAILOVER on a replica of that master; waits until every node has
  // seen it. The replica's port.
  std::optional<int> Failover(int master_port) const;

  // Signals a node's process (by its pidfile): SIGKILL, SIGSTOP, SIGCONT.
  bool Kill(int port) const;
  bool Pause(int port) const;
  bool Resume(int port) const;
  std::optional<int> Pid(int port) const;
  // Starts a node that was killed again, on its own files (it keeps its
  // place in the cluster); whether it answers within 10 s.
  bool Restart(int port) const;

  // Polls `condition` until it holds or `timeout` passes; whether it held.
  static bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

 private:
  Outcome Script(std::vector<std::string> args, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Argv(std::vector<std::string> command) const;
  Outcome RunCli(int port, const std::vector<std::string>& args, bool with_password) const;
  bool Signal(int port, int signal) const;

  int base_port_;
  std::string password_;
  ClusterHost host_;
  std::string temp_;           // private directory holding the two below
  std::string dir_;            // the script's directory
  std::string password_file_;  // empty without a password
  bool ok_ = false;
  bool stopped_ = false;
  std::string error_;
};

}  // namespace testing_support
