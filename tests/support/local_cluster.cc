/*
 * Brings up a six-node Redis Cluster through a shell script and lets a test query, disturb and end
 * it. The script handles start, stop, key lookup and failover; redis-cli carries commands; signals
 * go to the pid in a node's pidfile. Argv puts the host's command prefix before each program
 * started here. The constructor sets the paths the other calls build on, and Stop deletes what
 * lies under them, so nodes are to be used only in between.
 */
#include "tests/support/local_cluster.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/probe_run.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

std::optional<int> ParsePort(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Five digits at most keep the sum below from overflowing an int. Empty text gives nullopt, not
  // port 0.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  return port;
}

// One line of CLUSTER NODES: id, ip:port@bus, flags, master id, ...
struct NodeLine {
  std::string id;
  int port = 0;
  std::string flags;
  std::string master_id;
};

std::vector<NodeLine> ParseNodes(const std::string& table) {
  std::vector<NodeLine> nodes;
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    NodeLine n;
    std::string addr;
    if (!(fields >> n.id >> addr >> n.flags >> n.master_id)) continue;
    auto colon = addr.rfind(':', addr.find('@'));
    if (colon == std::string::npos) continue;
    auto port = ParsePort(addr.substr(colon + 1, addr.find('@') - colon - 1));
    if (!port) continue;
    n.port = *port;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

}  // namespace

LocalCluster::LocalCluster(int base_port, std::string password, ClusterHost host)
    : base_port_(base_port), password_(std::move(password)), host_(std::move(host)) {
  std::string templ = (std::filesystem::temp_directory_path() / "local-cluster-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    error_ = "mkdtemp failed";
    stopped_ = true;
    return;
  }
  temp_ = templ;
  dir_ = temp_ + "/cluster";
  std::vector<std::string> args = {"start", "--base-port", std::to_string(base_port_), "--dir",
                                   dir_};
  if (!password_.empty()) {
    password_file_ = temp_ + "/password";
    // The temporary stream closes with this statement, so the password is written out before the
    // script starts.
    std::ofstream(password_file_) << password_ << '\n';
    ::chmod(password_file_.c_str(), 0600);
    args.insert(args.end(), {"--password-file", password_file_});
  }
  Outcome started = Script(args, 120s);
  ok_ = started.exit_status == 0;
  // stopped_ stays false, so the destructor still runs the stop script for nodes a partial start
  // may have left.
  if (!ok_) error_ = started.out + started.err + (started.timed_out ? "(timed out)" : "");
}

LocalCluster::~LocalCluster() {
  Stop();
}

std::vector<int> LocalCluster::Ports() const {
  std::vector<int> ports;
  for (int i = 0; i < 6; ++i) ports.push_back(base_port_ + i);
  return ports;
}

bool LocalCluster::Stop() {
  if (stopped_) return true;
  Outcome stopped = Script({"stop", "--base-port", std::to_string(base_port_), "--dir", dir_}, 60s);
  // Removal comes after the script, which is given this directory. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(temp_, ignored);
  stopped_ = stopped.exit_status == 0;
  return stopped_;
}

std::vector<std::string> LocalCluster::Argv(std::vector<std::string> command) const {
  std::vector<std::string> argv = host_.run_in;
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Outcome LocalCluster::Script(std::vector<std::string> args,
                             std::chrono::milliseconds timeout) const {
  RunOptions run;
  args.insert(args.begin(), SourceDir() + "/scripts/cluster.sh");
  args.insert(args.end(), {"--bind", host_.address});
  run.argv = Argv(std::move(args));
  run.env["REDISCLI_AUTH"] = std::nullopt;  // the script takes it from the file
  run.timeout = timeout;
  return Run(run);
}

Outcome LocalCluster::RunCli(int port, const std::vector<std::string>& args,
                             bool with_password) const {
  RunOptions run;
  std::vector<std::string> command = {"/usr/bin/env", "redis-cli", "-h",
                                      host_.address,  "-p",        std::to_string(port)};
  command.insert(command.end(), args.begin(), args.end());
  run.argv = Argv(std::move(command));
  run.env["REDISCLI_AUTH"] =
      with_password && !password_.empty() ? std::optional(password_) : std::nullopt;
  run.timeout = 5s;  // a paused node never answers
  return Run(run);
}

Outcome LocalCluster::Cli(int port, const std::vector<std::string>& args) const {
  return RunCli(port, args, true);
}

Outcome LocalCluster::CliWithoutPassword(int port, const std::vector<std::string>& args) const {
  return RunCli(port, args, false);
}

std::string LocalCluster::CliText(int port, const std::vector<std::string>& args) const {
  std::string out = Cli(port, args).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<int> LocalCluster::MasterForKey(std::string_view key) const {
  std::vector<std::string> args = {"master-for-key", std::string(key), "--base-port",
                                   std::to_string(base_port_)};
  if (!password_file_.empty()) args.insert(args.end(), {"--password-file", password_file_});
  Outcome found = Script(args, 30s);
  if (found.exit_status != 0) return std::nullopt;
  // The script has to print the port alone: other text gives nullopt.
  return ParsePort(found.out);
}

std::optional<int> LocalCluster::ReplicaOf(int master_port) const {
  auto nodes = ParseNodes(Cli(master_port, {"cluster", "nodes"}).out);
  std::string master_id;
  // Rows name their master by id, not by port, so a first pass finds the id. A failed command that
  // prints no rows ends in nullopt.
  for (const auto& n : nodes)
    if (n.port == master_port) master_id = n.id;
  if (master_id.empty()) return std::nullopt;
  // If 21300 has id a1, a row for 21303 with a1 as its fourth field gives 21303. The master's own
  // row has '-' there. The search also skips "fail?", a replica only suspected to be down.
  for (const auto& n : nodes)
    if (n.master_id == master_id && n.flags.find("fail") == std::string::npos) return n.port;
  return std::nullopt;
}

std::optional<int> LocalCluster::Failover(int master_port) const {
  std::vector<std::string> args = {"failover", std::to_string(master_port)};
  if (!password_file_.empty()) args.insert(args.end(), {"--password-file", password_file_});
  Outcome done = Script(args, 60s);
  if (done.exit_status != 0) return std::nullopt;
  return ParsePort(done.out);
}

std::optional<int> LocalCluster::Pid(int port) const {
  std::ifstream in(dir_ + "/" + std::to_string(port) + "/redis.pid");
  int pid = 0;
  // To kill(), 0 and negative numbers mean process groups, or every process for -1, so they must
  // not reach Signal.
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

// Reads the pidfile on each call, so a restarted node is found under its new pid. True means the
// signal was sent, not that the process has reacted.
bool LocalCluster::Signal(int port, int signal) const {
  auto pid = Pid(port);
  return pid && ::kill(*pid, signal) == 0;
}

bool LocalCluster::Kill(int port) const {
  return Signal(port, SIGKILL);
}
bool LocalCluster::Pause(int port) const {
  return Signal(port, SIGSTOP);
}
bool LocalCluster::Resume(int port) const {
  return Signal(port, SIGCONT);
}

bool LocalCluster::Restart(int port) const {
  RunOptions run;
  run.argv =
      Argv({"/usr/bin/env", "redis-server", dir_ + "/" + std::to_string(port) + "/redis.conf"});
  run.timeout = 10s;
  // redis-server itself has to exit with 0 here, as it does after moving to the background; in the
  // foreground it would hit the timeout.
  if (Run(run).exit_status != 0) return false;
  return WaitFor(
      [&] {
        // No password is needed: NOAUTH also proves that the node handles commands. A reply such
        // as LOADING keeps the wait going.
        const std::string reply = CliWithoutPassword(port, {"ping"}).out;
        return reply.starts_with("PONG") || reply.starts_with("NOAUTH");
      },
      10s);
}

bool LocalCluster::WaitFor(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the deadline, so a timeout of 0 still tries once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace testing_support
