// A healthy SET through the whole client against a plain blocking loop on one
// socket to the same master (a one-node cluster started here), and the
// statistics read over maps of 6, 60 and 600 nodes (no network once loaded).

#include <signal.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/slots_server.h"
#include "probe/client_settings.h"
#include "probe/cluster/cluster_client.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"
#include "tests/support/resp_bytes.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Arr;
using testing_support::Bulk;
using testing_support::CommandBytes;
using testing_support::Int;

// One redis-server in cluster mode holding every slot, in a temp directory.
class OneNodeCluster {
 public:
  OneNodeCluster() {
    char dir[] = "/tmp/cluster_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    port_ = testing_support::ClosedLoopbackPort();
    server_.emplace(testing_support::RunOptions{
        .argv = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                 "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--dir", dir,
                 "--cluster-announce-ip", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--logfile", "redis.log"}});
    for (int i = 0; i < 200 && !fd_ && server_->started(); ++i) {
      std::this_thread::sleep_for(25ms);
      fd_ = testing_support::ConnectLoopback(port_);
    }
    if (!fd_) return;
    std::string reply;
    testing_support::SendAll(fd_.get(), CommandBytes({"cluster", "addslotsrange", "0", "16383"}));
    testing_support::ReadUntil(fd_.get(), "\r\n");
    for (int i = 0; i < 200; ++i) {
      testing_support::SendAll(fd_.get(), CommandBytes({"cluster", "info"}));
      if (!testing_support::ReadUntil(fd_.get(), "cluster_stats_messages", &reply)) break;
      if (reply.find("cluster_state:ok") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  ~OneNodeCluster() {
    fd_.reset();
    if (server_) {
      server_->Signal(SIGTERM);
      (void)server_->Wait(10s);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::optional<testing_support::Subprocess> server_;
  base::UniqueFd fd_;
  bool ready_ = false;
};

// Started on first use and shared by both SET benchmarks; stopped when statics are destroyed at
// exit.
OneNodeCluster& Cluster() {
  static OneNodeCluster cluster;
  return cluster;
}

void BM_SetThroughClient(benchmark::State& state) {
  if (!Cluster().ready()) {
    state.SkipWithError("no redis-server cluster node");
    return;
  }
  const std::string seed = "127.0.0.1:" + std::to_string(Cluster().port());
  // The probe's own settings; the default back-off bounds.
  auto options = probe::ClientSettings(seed, "", 0, 0);
  options.read_timeout = 1s;  // a busy machine must not turn into time-outs
  options.write_timeout = 1s;
  cluster::ClusterClient client(options);
  (void)client.Ping(cluster::Context::Background());
  // Failures are counted, not fatal, so a run that was not healthy shows in the report.
  int64_t failed = 0;
  for (auto _ : state) {
    if (!client.Set(cluster::Context::Background(), "PLW", "PLW", 0s).ok()) ++failed;
  }
  state.counters["failed"] = static_cast<double>(failed);
}
// Measured in wall time, since this process's CPU time would leave out the wait for the server's
// reply.
BENCHMARK(BM_SetThroughClient)->UseRealTime();

void BM_SetPlainSocket(benchmark::State& state) {
  if (!Cluster().ready()) {
    state.SkipWithError("no redis-server cluster node");
    return;
  }
  const base::UniqueFd fd = testing_support::ConnectLoopback(Cluster().port());
  const std::string set = CommandBytes({"set", "PLW", "PLW"});
  const std::string ok = testing_support::Status("OK");
  for (auto _ : state) {
    if (!testing_support::Exchange(fd.get(), set, ok)) break;
  }
}
BENCHMARK(BM_SetPlainSocket)->UseRealTime();

// Ranges of a master and a replica each, `nodes` nodes in all, on ports
// that are never dialled.
std::string SlotsReply(int nodes) {
  const int ranges = nodes / 2;
  std::string out = Arr(ranges);
  for (int r = 0; r < ranges; ++r) {
    const int first = r * 16384 / ranges;
    const int last = (r + 1) * 16384 / ranges - 1;
    out += Arr(4) + Int(first) + Int(last);
    for (int k = 0; k < 2; ++k) {
      out += Arr(3) + Bulk("127.0.0.1") + Bulk(std::to_string(20000 + 2 * r + k)) +
             Bulk("id" + std::to_string(2 * r + k));
    }
  }
  return out;
}

void BM_StatsRead(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  bench::SlotsServer server(SlotsReply(nodes));
  testing_support::ManualClock clock;  // the map never ages: no reload
  cluster::ClusterOptions o;
  o.addrs = {"127.0.0.1:" + std::to_string(server.port())};
  o.pool_size = 8;
  o.min_idle_conns = 0;  // registered pools dial nothing
  o.read_timeout = 1s;
  o.write_timeout = 1s;
  o.dial_timeout = 1s;
  o.idle_timeout = 20s;
  cluster::ClusterClient client(o, clock);
  (void)client.Stats();  // loads the map
  for (auto _ : state) {
    benchmark::DoNotOptimize(client.Stats());
  }
}
BENCHMARK(BM_StatsRead)->Arg(6)->Arg(60)->Arg(600);

}  // namespace

BENCHMARK_MAIN();
