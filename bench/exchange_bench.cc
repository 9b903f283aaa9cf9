// One PING on a healthy pooled connection (take, frame, flush, read, give
// back) against a plain blocking write and read on one socket, both to the
// same redis-server, started here on 127.0.0.1 and stopped at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/scheduler.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/connection_pool.h"
#include "tests/support/loopback.h"
#include "tests/support/resp_bytes.h"
#include "tests/support/subprocess.h"

namespace {

using namespace std::chrono_literals;

const std::string kPing = testing_support::CommandBytes({"ping"});
const std::string kPong = testing_support::Status("PONG");

// Binds the port and lets it go at once, so true holds only for that moment: another process may
// take the port before redis-server binds it. Start therefore also watches for a child that exits
// early.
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
  return testing_support::Exchange(fd, kPing, kPong);
}

// A redis-server of its own, without persistence, on a free port below 32768.
class Server {
 public:
  Server() {
    std::mt19937 pick(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 50 && !server_; ++attempt) {
      int port = 20000 + static_cast<int>(pick() % 12000);
      if (!PortIsFree(port)) continue;
      if (Start(port)) port_ = port;
    }
  }
  ~Server() { Stop(); }
  int port() const { return port_; }

 private:
  bool Start(int port) {
    // Its output, shutdown notes included, is kept from the report.
    server_.emplace(testing_support::RunOptions{
        .argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save",
                 "", "--appendonly", "no", "--daemonize", "no", "--loglevel", "warning"}});
    for (int i = 0; i < 200 && server_->started(); ++i) {
      if (base::UniqueFd fd = testing_support::ConnectLoopback(port); fd && PlainPing(fd.get())) {
        return true;
      }
      if (server_->ended()) break;  // lost the port race
      std::this_thread::sleep_for(10ms);
    }
    Stop();
    return false;
  }
  void Stop() {
    if (!server_) return;
    server_->Signal(SIGTERM);
    (void)server_->Wait(10s);
    server_.reset();
  }

  std::optional<testing_support::Subprocess> server_;
  int port_ = 0;
};

// Points at the Server local to main, set before the benchmarks run and used only while they do.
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
  base::UniqueFd fd = testing_support::ConnectLoopback(server->port());
  if (!fd) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (!PlainPing(fd.get())) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BM_PlainPing)->MinTime(0.5)->Repetitions(8)->UseRealTime();

// Prints the two medians and their ratio after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  // May be called several times, so the medians are kept in members until Finalize. Any function
  // name other than BM_PooledPing lands in plain_, so a third benchmark would overwrite the
  // baseline. The times are in each run's own unit, nanoseconds by default, as the printed line
  // assumes.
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
    // A filter that leaves out one benchmark leaves its median at 0, and then no ratio is printed.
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
  // Placed right after the program name, so the same flag given by the user comes later and wins.
  // The vector holds a bare pointer into interleave, which must stay alive and unchanged while
  // args is in use.
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  // Created after Initialize, which exits the process on a help flag; exit would not run this
  // local's destructor and the child would be left running.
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
