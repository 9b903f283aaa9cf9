// Whether the 4 ms read deadline is exact: a loopback server answers each
// PING a set time after the request reached its socket, and the client's
// connection either takes the reply or times out. Replies at 3.5 ms must all
// be taken, replies at 4.5 ms none. An early reply that a busy machine let
// leave the server well after its time is counted apart and not held against
// the goal.
// Other delays (in microseconds) may be given as arguments. Exits with 1 when
// a goal is missed.

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "probe/cluster/connection.h"
#include "probe/cluster/dialer.h"
#include "probe/cluster/stamped_receive.h"
#include "tests/support/loopback.h"
#include "tests/support/resp_bytes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTrialsPerDelay = 200;
constexpr auto kDeadline = 4ms;
// A reply that leaves the server later than asked by more than this was held
// up by the machine, not by the client.
constexpr auto kSendSlip = 250us;

// The wall clock, which the kernel's receive stamps follow.
std::chrono::nanoseconds WallNow() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Serves one connection at a time: reads a request, answers it `delay` after
// the kernel took it in, and drains the connection until the client closes it.
class LateServer {
 public:
  LateServer() {
    if (!listener_.ok()) {
      std::fprintf(stderr, "read_deadline_bench: %s\n", listener_.error().c_str());
      std::exit(2);
    }
    // The kernel stamps arriving data only while some socket asks for the
    // stamps, and turns that on and off a moment after the first asks and
    // the last stops. Each trial's connection closes before the next one
    // opens, so without a socket that asks all along, a request could arrive
    // unstamped and be answered late.
    const int on = 1;
    if (::setsockopt(listener_.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      std::perror("read_deadline_bench: SO_TIMESTAMPNS");
      std::exit(2);
    }
    std::this_thread::sleep_for(20ms);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LateServer() {
    listener_.Shutdown();  // ends the accept
    thread_.join();
  }

  int port() const { return listener_.port(); }
  void set_delay(std::chrono::microseconds d) { delay_us_.store(d.count()); }
  // From the last request's arrival to the end of the send of its reply.
  std::chrono::nanoseconds last_answer_after() const {
    return std::chrono::nanoseconds(answer_after_ns_.load());
  }
  // Waits, a second at most, until `n` requests have had their answers.
  void AwaitAnswers(int n) const {
    const auto give_up = Clock::now() + 1s;
    while (answered_.load() < n && Clock::now() < give_up) std::this_thread::sleep_for(50us);
  }

 private:
  void Serve() {
    while (base::UniqueFd fd = listener_.Accept()) {
      const int on = 1;
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0) Answer(fd.get());
    }
  }

  void Answer(int fd) {
    char buf[256];
    const cluster::StampedReceive got = cluster::ReceiveStamped(fd, buf, sizeof buf);
    if (got.bytes <= 0) return;
    std::chrono::nanoseconds arrival = WallNow();
    if (got.arrival) {
      arrival = std::chrono::seconds(got.arrival->tv_sec) +
                std::chrono::nanoseconds(got.arrival->tv_nsec);
    }
    const auto due = arrival + std::chrono::microseconds(delay_us_.load());
    // Sleep to just short of the moment, then spin: a wake-up can be late.
    const auto nap = due - 300us - WallNow();
    if (nap > 0us) std::this_thread::sleep_for(nap);
    while (WallNow() < due) {
    }
    (void)testing_support::SendAll(fd, kPong);
    answer_after_ns_.store((WallNow() - arrival).count());
    answered_.fetch_add(1);
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 || (n < 0 && errno == EINTR)) {
    }
  }

  const std::string kPong = testing_support::Status("PONG");
  testing_support::LoopbackPort listener_{/*listen=*/true, /*backlog=*/4};
  std::atomic<long long> delay_us_{0};
  std::atomic<int> answered_{0};
  std::atomic<long long> answer_after_ns_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the probe does at its start.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  std::vector<std::chrono::microseconds> delays;
  for (int i = 1; i < argc; ++i) delays.emplace_back(std::atoll(argv[i]));
  const bool goals = delays.empty();
  if (goals) delays = {3500us, 4500us};

  LateServer server;
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const cluster::Dialer dialer(base::Clock::Real(), {2s, kDeadline, kDeadline});
  std::vector<int> accepted(delays.size(), 0);
  std::vector<int> failed_dials(delays.size(), 0);
  std::vector<int> sent_late(delays.size(), 0);  // of early replies, by load
  int requests = 0;
  // Interleaved, so a spell of load falls on every delay alike.
  for (int trial = 0; trial < kTrialsPerDelay; ++trial) {
    for (std::size_t d = 0; d < delays.size(); ++d) {
      server.set_delay(delays[d]);
      auto conn = dialer.Dial(address);
      if (!conn.ok()) {
        ++failed_dials[d];
        continue;
      }
      conn.value()->out().Append({"ping"});
      const bool taken = conn.value()->Flush().ok() && conn.value()->reader().ReadText().ok();
      // The next request must not queue behind a late reply still to be sent.
      server.AwaitAnswers(++requests);
      if (delays[d] < kDeadline && server.last_answer_after() > delays[d] + kSendSlip) {
        ++sent_late[d];
      } else if (taken) {
        ++accepted[d];
      }
    }
  }

  bool met = true;
  for (std::size_t d = 0; d < delays.size(); ++d) {
    const bool early = delays[d] < kDeadline;
    const int counted = kTrialsPerDelay - failed_dials[d] - sent_late[d];
    std::printf("reply %.3f ms after the request: %d of %d accepted", delays[d].count() / 1000.0,
                accepted[d], counted);
    if (sent_late[d] > 0) std::printf(" (%d more left the server too late)", sent_late[d]);
    if (goals) {
      const bool ok = early ? accepted[d] == counted : accepted[d] == 0;
      met = met && ok && failed_dials[d] == 0;
      std::printf(" (goal %s: %s)", early ? "all" : "none", ok ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  return met ? 0 : 1;
}
