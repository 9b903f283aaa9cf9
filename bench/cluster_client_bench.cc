// A healthy SET through the whole client against a plain blocking loop on one
// socket to the same master (a one-node cluster started here), and the
// statistics read over maps of 6, 60 and 600 nodes (no network once loaded).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "bench/loopback_socket.h"
#include "probe/client_settings.h"
#include "probe/cluster/cluster_client.h"
#include "tests/support/manual_clock.h"
#include "tests/support/resp_bytes.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Arr;
using testing_support::Bulk;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One redis-server in cluster mode holding every slot, in a temp directory.
class OneNodeCluster {
 public:
  OneNodeCluster() {
    char dir[] = "/tmp/cluster_bench.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    port_ = FreePort();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1",
               "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--dir", dir,
               "--cluster-announce-ip", "127.0.0.1", "--save", "", "--appendonly", "no",
               "--logfile", "redis.log", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && fd_ < 0; ++i) {
      std::this_thread::sleep_for(25ms);
      fd_ = bench::ConnectLoopback(port_);
    }
    if (fd_ < 0) return;
    std::string reply;
    bench::SendAll(fd_,
                   "*4\r\n$7\r\ncluster\r\n$13\r\naddslotsrange\r\n$1\r\n0\r\n$5\r\n16383\r\n");
    bench::ReadUntil(fd_, "\r\n");
    for (int i = 0; i < 200; ++i) {
      bench::SendAll(fd_, "*2\r\n$7\r\ncluster\r\n$4\r\ninfo\r\n");
      if (!bench::ReadUntil(fd_, "cluster_stats_messages", &reply)) break;
      if (reply.find("cluster_state:ok") != std::string::npos) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  ~OneNodeCluster() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
};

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
  int64_t failed = 0;
  for (auto _ : state) {
    if (!client.Set(cluster::Context::Background(), "PLW", "PLW", 0s).ok()) ++failed;
  }
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_SetThroughClient)->UseRealTime();

void BM_SetPlainSocket(benchmark::State& state) {
  if (!Cluster().ready()) {
    state.SkipWithError("no redis-server cluster node");
    return;
  }
  int fd = bench::ConnectLoopback(Cluster().port());
  const std::string_view set = "*3\r\n$3\r\nset\r\n$3\r\nPLW\r\n$3\r\nPLW\r\n";
  char reply[5];
  for (auto _ : state) {
    if (!bench::SendAll(fd, set)) break;
    std::size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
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
    out += "*4\r\n:" + std::to_string(first) + "\r\n:" + std::to_string(last) + "\r\n";
    for (int k = 0; k < 2; ++k) {
      out += "*3\r\n" + Bulk("127.0.0.1") + Bulk(std::to_string(20000 + 2 * r + k)) +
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
