// Discovery of a large cluster: one CLUSTER SLOTS reply of 16,384 ranges with
// 10,000 distinct masters, served from loopback, and the map built from it,
// first with pools that dial nothing, then as the probe runs. Every listed
// node is on a loopback port that nothing listens on, so each pool's
// background dials are refused; they run on the client's dial loop beside
// the build, and the time until the last has ended is told apart.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench/slots_server.h"
#include "probe/cluster/cluster_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/resp_bytes.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Arr;
using testing_support::Bulk;
using testing_support::Int;

constexpr int kRanges = 16384;
constexpr int kNodes = 10000;
constexpr int kFirstPort = 2000;  // below every port the suites and the kernel hand out

// Loopback TCP ports with a listener on them now, from /proc/net/tcp.
std::set<int> ListeningPorts() {
  std::set<int> ports;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A") ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// The reply: range r has one master, node r % kNodes.
std::string SlotsReply() {
  const std::set<int> busy = ListeningPorts();
  std::vector<int> ports;
  for (int port = kFirstPort; static_cast<int>(ports.size()) < kNodes; ++port) {
    if (!busy.contains(port)) ports.push_back(port);
  }
  std::string out = Arr(kRanges);
  for (int r = 0; r < kRanges; ++r) {
    out += Arr(3) + Int(r) + Int(r) + Arr(2) + Bulk("127.0.0.1") +
           Bulk(std::to_string(ports[static_cast<std::size_t>(r % kNodes)]));
  }
  return out;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One discovery through a fresh client; its pools hold `min_idle` ready.
void Measure(const std::string& reply, int min_idle) {
  bench::SlotsServer server(reply);
  testing_support::ManualClock clock;  // the map never ages: no reload
  cluster::ClusterOptions o;
  o.addrs = {"127.0.0.1:" + std::to_string(server.port())};
  o.pool_size = 8;
  o.min_idle_conns = min_idle;
  o.read_timeout = 2s;  // a reply of ~0.5 MB; the deadline is not what is measured
  o.write_timeout = 2s;
  o.dial_timeout = 2s;
  o.idle_timeout = 20s;
  cluster::ClusterClient client(o, clock);

  const auto start = std::chrono::steady_clock::now();
  const cluster::PoolStats first = client.Stats();  // loads the map
  const auto mapped = std::chrono::steady_clock::now();
  // Background dials under way count as idle; a refused one gives its count back.
  uint32_t idle = first.IdleConns;
  while (idle > 0 && std::chrono::steady_clock::now() - start < 60s) {
    std::this_thread::sleep_for(1ms);
    idle = client.Stats().IdleConns;
  }
  const auto dialled = std::chrono::steady_clock::now();

  std::printf("map of %d ranges, %d masters, %d dials per node: %.1f ms (goal < 100 ms: %s)\n",
              kRanges, kNodes, min_idle, Ms(mapped - start),
              Ms(mapped - start) < 100 ? "met" : "MISSED");
  if (min_idle > 0) {
    std::printf("  dials under way at the map: %u; all %d ended, refused, after %.1f ms%s\n",
                first.IdleConns, min_idle * kNodes, Ms(dialled - start),
                idle > 0 ? " (NOT ALL)" : "");
  }
}

}  // namespace

int main() {
  const std::string reply = SlotsReply();
  Measure(reply, 0);  // the map alone
  Measure(reply, 5);  // as the probe runs: the dials start while the map is built
  return 0;
}
