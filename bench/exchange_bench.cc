// One PING on a healthy pooled connection (take, frame, flush, read, give
// back) against a plain blocking write and read on one socket, both to the
// same redis-server, started here on 127.0.0.1 and stopped at the end.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "bench/loopback_socket.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/connection_pool.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPing = "*1\r\n$4\r\nping\r\n";
constexpr std::string_view kPong = "+PONG\r\n";

bool PortIsFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return free;
}

// One blocking PING exchange; false on any failure.
bool PlainPing(int fd) {
  std::string_view out = kPing;
  while (!out.empty()) {
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  char buf[64];
  std::size_t got = 0;
  while (got < kPong.size()) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buf, got) == kPong;
}

// A redis-server of its own, without persistence, on a free port below 32768.
class Server {
 public:
  Server() {
    std::mt19937 pick(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 50 && pid_ <= 0; ++attempt) {
      int port = 20000 + static_cast<int>(pick() % 12000);
      if (!PortIsFree(port)) continue;
      if (Start(port)) port_ = port;
    }
  }
  ~Server() { Stop(); }
  int port() const { return port_; }

 private:
  bool Start(int port) {
    const std::string p = std::to_string(port);
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Its shutdown notes would land in the middle of the report.
      if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execlp("redis-server", "redis-server", "--port", p.c_str(), "--bind", "127.0.0.1", "--save",
               "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    for (int i = 0; i < 200; ++i) {
      if (int fd = bench::ConnectLoopback(port); fd >= 0) {
        bool up = PlainPing(fd);
        ::close(fd);
        if (up) return true;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;  // lost the port race
      std::this_thread::sleep_for(10ms);
    }
    Stop();
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

Server* server = nullptr;

void BM_PooledPing(benchmark::State& state) {
  base::ThreadScheduler scheduler;
  cluster::PoolOptions options;
  options.address = "127.0.0.1:" + std::to_string(server->port());
  // Generous deadlines: a scheduling hiccup must not end the run.
  options.read_timeout = 1s;
  options.write_timeout = 1s;
  cluster::ConnectionPool pool(options, base::Clock::Real(), scheduler,
                               std::make_shared<cluster::ScheduledDials>(scheduler));
  for (auto _ : state) {
    auto got = pool.Get();
    if (!got.ok()) {
      state.SkipWithError(got.error().text().c_str());
      break;
    }
    cluster::ConnectionPool::Lease c = std::move(got).value();
    c->out().Append({"ping"});
    base::Status sent = c->Flush();
    auto reply = sent.ok() ? c->reader().ReadText() : base::Result<std::string_view>(sent.error());
    if (!reply.ok()) {
      c.Remove();
      state.SkipWithError(reply.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.value().data());
    c.Put();
  }
}
BENCHMARK(BM_PooledPing)->MinTime(0.5)->Repetitions(8)->UseRealTime();

void BM_PlainPing(benchmark::State& state) {
  int fd = bench::ConnectLoopback(server->port());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!PlainPing(fd)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_PlainPing)->MinTime(0.5)->Repetitions(8)->UseRealTime();

// Prints the two medians and their ratio after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.aggregate_name == "median") {
        (r.run_name.function_name == "BM_PooledPing" ? pooled_ : plain_) = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (pooled_ <= 0 || plain_ <= 0) return;
    std::printf("median: pooled %.0f ns, plain %.0f ns, ratio %.3f (goal: at most 1.05)\n", pooled_,
                plain_, pooled_ / plain_);
  }

 private:
  double pooled_ = 0;
  double plain_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Repetitions of the two take turns, so a change in the machine's load
  // falls on both alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Server s;
  if (s.port() == 0) {
    std::fprintf(stderr, "could not start redis-server\n");
    return 1;
  }
  server = &s;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
