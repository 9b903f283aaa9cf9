/*
 * Has a script build a pair of network namespaces, and times Redis requests sent from one to the
 * other. The constructor checks for root and the tools, sweeps, then builds; the destructor takes
 * the pair down again. Measure enters the probe's namespace on a thread of its own and runs
 * Connect and Transact there. Script calls share error_, which keeps the text of the latest
 * failure.
 */
#include "tests/support/net_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "tests/support/probe_run.h"

namespace testing_support {

namespace {

using namespace std::chrono_literals;

bool Executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A connection to the node, from the calling thread's network namespace.
int Connect(const char* address, int port) {
  // A socket belongs to the namespace its thread is in at creation, so setns has to come first.
  // The guard closes it on each early return; release() hands it to the caller.
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return -1;
  const timeval limit = {2, 0};  // a dropped link must not hang the test
  // On Linux the send limit bounds connect() too. Both limits apply to each call, not to a whole
  // exchange.
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
    return -1;
  const int one = 1;
  if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address, &to.sin_addr) != 1) return -1;
  int connected;
  do {
    connected = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (connected != 0 && errno == EINTR);
  return connected == 0 ? sock.release() : -1;
}

// Sends the request and a PING after it, and reads up to PING's reply; the
// bytes before it, or nullopt on a failure.
std::optional<std::size_t> Transact(int fd, const std::string& request) {
  static constexpr std::string_view kPong = "+PONG\r\n";
  // The PING's reply marks the end, so the request's own reply needs no parsing. An empty request
  // reads 7 bytes and gives 0; a 5-byte +OK reply before the PONG would give 5. A node that
  // demands a password sends no PONG, and the read fails at its time limit.
  const std::string sent = request + "PING\r\n";
  if (!WriteAll(fd, sent.data(), sent.size())) return std::nullopt;
  std::string got;
  char buf[65536];
  // The size test comes first because the subtraction would wrap on fewer than 7 bytes.
  while (got.size() < kPong.size() ||
         std::string_view(got).substr(got.size() - kPong.size()) != kPong) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.size() - kPong.size();
}

}  // namespace

NetNamespaces::NetNamespaces(Link link) {
  static std::atomic<int> made{0};
  // The pid separates processes, the counter the objects within one.
  id_ = std::to_string(::getpid()) + "-" + std::to_string(++made);
  name_ = "probe-net-" + id_;
  if (::geteuid() != 0) {
    error_ = "network namespaces need root; not run";
    return;
  }
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft"}) {
    if (!Executable(tool)) {
      error_ = std::string(tool) + " is missing (iproute2, nftables); not run";
      return;
    }
  }
  if (link == Link::kDelayable &&
      (!Executable("/usr/bin/vde_switch") || !Executable("/usr/bin/wirefilter"))) {
    error_ = "vde_switch or wirefilter is missing (vde-switch, vde-wirefilter); not run";
    return;
  }
  // Set before the script runs, so that a failing script shows as available but not ok, which a
  // test can fail on, not skip.
  available_ = true;
  if (!Script({"sweep"})) return;
  // Cleared before "up", so that Down also removes what a failed "up" left half made.
  down_ = false;
  std::vector<std::string> up = {"up", id_};
  if (link == Link::kDelayable) up.push_back("--delay");
  ok_ = Script(up);
}

NetNamespaces::~NetNamespaces() {
  Down();
}

ClusterHost NetNamespaces::ClusterSide() const {
  // In process 4711 the first object gives probe-net-4711-1-c. The script is passed only the id,
  // so its naming has to agree with this prefix and suffix.
  return {kClusterAddress, {"/usr/sbin/ip", "netns", "exec", name_ + "-c"}};
}

std::optional<NetNamespaces::Exchange> NetNamespaces::MeasureRoundTrip(int port,
                                                                       int samples) const {
  return Measure(port, "", samples, /*fresh=*/false);
}

std::optional<NetNamespaces::Exchange> NetNamespaces::MeasureFreshCommand(int port,
                                                                          int samples) const {
  return Measure(port, "COMMAND\r\n", samples, /*fresh=*/true);
}

std::optional<NetNamespaces::Exchange> NetNamespaces::Measure(int port, const std::string& request,
                                                              int samples, bool fresh) const {
  std::vector<double> times;
  std::size_t bytes = 0;
  // setns moves only the calling thread: one of its own, then.
  std::thread([&] {
    base::UniqueFd ns(::open(probe_netns().c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0 || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
    std::optional<base::UniqueFd> conn;
    for (int i = 0; i < samples; ++i) {
      // Connecting happens before the clock starts, so fresh samples do not include the handshake.
      // emplace closes the previous connection.
      if (fresh || !conn) conn.emplace(Connect(kClusterAddress, port));
      if (conn->get() < 0) break;
      const auto start = std::chrono::steady_clock::now();
      auto got = Transact(conn->get(), request);
      if (!got) break;
      times.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      bytes = *got;
    }
  }).join();
  // One failed sample discards the whole measurement, as does failing to enter the namespace.
  // samples must be at least 1, since the median is indexed below.
  if (times.size() != static_cast<std::size_t>(samples)) return std::nullopt;
  std::sort(times.begin(), times.end());
  // Of 5 sorted times this takes the third, of 4 the upper middle one. The size is the last
  // sample's.
  return NetNamespaces::Exchange{times[times.size() / 2], bytes};
}

bool NetNamespaces::Down() {
  if (down_) return true;
  // A failed script leaves down_ false, so a later call or the destructor tries again.
  down_ = Script({"down", id_});
  return down_;
}

bool NetNamespaces::Script(std::vector<std::string> args) const {
  RunOptions run;
  run.argv = {SourceDir() + "/scripts/netns.sh"};
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.timeout = 60s;
  Outcome o = Run(run);
  if (o.exit_status == 0) return true;
  error_ = "netns.sh " + args[0] + ": " + o.out + o.err + (o.timed_out ? " (timed out)" : "");
  return false;
}

}  // namespace testing_support
