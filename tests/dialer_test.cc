/*
 * Checks the path from an address string to an open connection or an exact error text. Address
 * formatting and splitting are tested as pure functions, then blocking dials against real loopback
 * ports and Unix sockets, then a loop that runs several dials at once. The kernel supplies the
 * failures: a port bound without listening refuses, and a listener with a full accept queue lets a
 * connect hang. Blocking dials give their result directly or as text through DialError; dials on
 * the loop report through callbacks that Outcomes records, so those tests wait for a number of
 * outcomes before they look.
 */
#include "probe/cluster/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "probe/cluster/socket_address.h"
#include "tests/support/fake_node.h"
#include "tests/support/loopback.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;

using testing_support::LoopbackPort;

// A loopback port held for the test, listening or only bound.
LoopbackPort Held(bool listen, int backlog = 16) {
  LoopbackPort port(listen, backlog);
  // EXPECT, since ASSERT can only return from a void function. A port that could not be had is
  // reported as a failure here and still handed to the caller.
  EXPECT_TRUE(port.ok()) << port.error();
  return port;
}

Dialer MakeDialer(base::Duration dial_timeout = 2s) {
  // Only the dial deadline varies between tests; the two exchange deadlines stay at 4 ms.
  return Dialer(base::Clock::Real(), DialSettings{dial_timeout, 4ms, 4ms});
}

std::string DialError(std::string_view address, base::Duration dial_timeout = 2s) {
  auto r = MakeDialer(dial_timeout).Dial(address);
  if (r.ok()) return "connected";
  // Holds for failures that come before there is a socket as well, such as a malformed address or
  // a failed lookup: they carry the same kind.
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kSocket);
  return r.error().text();
}

TEST(SocketAddressTest, FormatsAddressesAsErrorTextsShowThem) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(7000);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "10.1.2.3:7000");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(6379);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "[::1]:6379");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The ":6379" belongs to the path and is not split off as a port. The same struct is then
  // formatted with only the length of its family field: the path is still in memory, but the
  // length says there is none, so the result has to be "@".
  std::strcpy(un.sun_path, "/tmp/r.sock:6379");
  EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&un), sizeof un), "/tmp/r.sock:6379");
  // The local end of a dialled Unix socket has no name.
  EXPECT_EQ(FormatSocketAddress(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t)), "@");
}

TEST(SocketAddressTest, ErrnoTextIsLowerCase) {
  // The C library's own message starts with a capital, "Connection refused", so these texts are
  // not strerror's output as it stands.
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(SyscallCause("connect", ECONNREFUSED), "connect: connection refused");
}

TEST(SocketAddressTest, SplitsHostAndPort) {
  struct Case {
    std::string_view address;
    std::string_view host, port, error;
  };
  // An empty error marks a case that must split. A host with several colons needs brackets, as the
  // last colon alone would not settle where the port starts. Splitting does not judge the parts:
  // "host:" gives an empty port and ":6379" an empty host.
  const Case cases[] = {
      {"10.0.0.1:6379", "10.0.0.1", "6379", ""},
      {"[fe80::1]:6379", "fe80::1", "6379", ""},
      {"redis.local:7000", "redis.local", "7000", ""},
      {":6379", "", "6379", ""},
      {"host:", "host", "", ""},
      {"fe80::1:6379", "", "", "address fe80::1:6379: too many colons in address"},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:6379", "", "", "address [::1:6379: missing ']' in address"},
      {"[::1]::6379", "", "", "address [::1]::6379: too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SplitAddress s = SplitHostPort(c.address);
    if (c.error.empty()) {
      // ASSERT, because the next lines dereference the parts.
      ASSERT_TRUE(s.parts) << s.error;
      EXPECT_EQ(s.parts->host, c.host);
      EXPECT_EQ(s.parts->port, c.port);
    } else {
      EXPECT_FALSE(s.parts);
      EXPECT_EQ(s.error, c.error);
    }
  }
}

TEST(DialerTest, FailuresHaveTheirExactTexts) {
  // Bound but not listening: the kernel refuses connects, and holding the port keeps another
  // process from listening on it meanwhile.
  LoopbackPort closed = Held(/*listen=*/false);
  const std::string dir = std::filesystem::temp_directory_path() / "dialer_test_no_such_dir";
  // Owns its strings, since several are built at run time from the port and the directory; views
  // of those temporaries would dangle.
  struct Case {
    std::string address;
    std::string text;
  };
  // Port errors name the port alone, not the whole address. 65536 is the first value past the
  // 16-bit limit of 65535. An address that starts with a slash is a Unix path as a whole,
  // including ":6379".
  const Case cases[] = {
      {closed.address(), "dial tcp " + closed.address() + ": connect: connection refused"},
      // An empty label fails inside the resolver, so no query leaves the host.
      {"nonexistent..invalid:6379", "dial tcp: lookup nonexistent..invalid: no such host"},
      {"fe80::1:6379", "dial tcp: address fe80::1:6379: too many colons in address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "dial tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
      {dir + "/r.sock:6379",
       "dial unix " + dir + "/r.sock:6379: connect: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(DialError(c.address), c.text);
  }
}

TEST(DialerTest, RefusedDialUnwrapsToTheSystemCall) {
  LoopbackPort closed = Held(/*listen=*/false);
  auto r = MakeDialer().Dial(closed.address());
  ASSERT_FALSE(r.ok());
  // Unwrapping drops the "dial tcp <address>" layer and leaves the system call with its cause.
  EXPECT_EQ(r.error().Unwrapped().text(), "connect: connection refused");
  EXPECT_FALSE(r.error().IsTimeout());
}

TEST(DialerTest, ConnectThatNeverCompletesTimesOut) {
  // With the accept queue full and nobody accepting, the kernel drops
  // further handshakes, so a connect on loopback hangs as it would to a
  // host that has gone away.
  LoopbackPort listener = Held(/*listen=*/true, /*backlog=*/0);
  Dialer dialer = MakeDialer(100ms);
  std::vector<std::unique_ptr<Connection>> queued;
  // Even with a backlog of 0 the first connects may get through, so dials repeat until one fails.
  // Those that succeed stay open in `queued`, and the first failure is the one examined.
  for (int i = 0; i < 8; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = dialer.Dial(listener.address());
    if (r.ok()) {
      queued.push_back(std::move(r).value());
      continue;
    }
    EXPECT_EQ(r.error().text(), "dial tcp " + listener.address() + ": i/o timeout");
    EXPECT_TRUE(r.error().IsTimeout());
    // Shows that the dial used its whole 100 ms and did not give up early. There is no upper
    // bound, which a loaded machine could miss.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    return;
  }
  GTEST_SKIP() << "the kernel kept accepting handshakes on a full queue";
}

TEST(DialerTest, LookupIsAbandonedAtTheDeadline) {
  // A name goes to the resolver on a helper thread; a deadline that has
  // passed before it answers ends the dial without it.
  LoopbackPort listener = Held(/*listen=*/true);
  // The name matters, as a numeric host would skip the resolver. The port does listen, so a dial
  // that ignored its 1 ns deadline would return "connected" here.
  EXPECT_EQ(DialError("localhost:" + std::to_string(listener.port()), 1ns),
            "dial tcp: lookup localhost: i/o timeout");
}

TEST(DialerTest, NameAndNumericAddressesConnect) {
  LoopbackPort listener = Held(/*listen=*/true);
  // Nobody accepts these connections; the kernel completes the handshakes and the backlog of 16
  // has room for all three. An empty host reaches the loopback listener too.
  for (std::string host : {"127.0.0.1", "localhost", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(DialError(host + ":" + std::to_string(listener.port())), "connected");
  }
}

// The descriptor of our end of a connection to `port`, found by its peer.
int FindClientSocket(int port) {
  // Descriptors that are closed, not sockets or not connected make getpeername fail and are passed
  // over, the listener among them. The length is set anew in each round because the call
  // overwrites it.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(DialerTest, TcpSocketIsNonBlockingCloseOnExecWithKeepAlive) {
  LoopbackPort listener = Held(/*listen=*/true);
  auto r = MakeDialer().Dial(listener.address());
  ASSERT_TRUE(r.ok()) << r.error().text();
  int fd = FindClientSocket(listener.port());
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    // Starts at a value that no check below expects, so a failed getsockopt cannot pass for a
    // match.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Both times are in seconds: the first probe goes out after five idle minutes, and later ones
  // follow five minutes apart.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 300);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 300);
  // F_GETFL reads the flags of the open file, F_GETFD those of the descriptor; close-on-exec is
  // found only in the latter.
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(DialerTest, DialsUnixSocketByItsWholeAddress) {
  testing_support::FakeNode node(testing_support::FakeNode::Options{.unix_socket = true});
  node.Script("ping", testing_support::Action::Send("+PONG\r\n"));
  auto r = MakeDialer().Dial(node.Address());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Connection& c = *r.value();
  // Nothing is sent at dial time.
  ASSERT_TRUE(node.WaitForConnections(1, 2s));
  EXPECT_EQ(node.Received(0), "");
  c.out().Append({"ping"});
  ASSERT_TRUE(c.Flush().ok());
  c.reader().Reset();
  auto reply = c.reader().ReadText();
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply.value(), "PONG");
}

// Dial outcomes as they arrive from a background service, in order.
class Outcomes {
 public:
  std::function<void(Dialled)> For(std::string name) {
    return [this, name](Dialled d) {
      std::lock_guard lock(mu_);
      // Only the text is kept. `d` is taken by value and goes away when the callback returns.
      order_.push_back(name + ": " + (d.ok() ? "connected" : d.error().text()));
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The count is checked before the first sleep and after each wake-up, so outcomes that came in
    // earlier are not missed. False means that fewer than `n` had arrived when the time ran out.
    return cv_.wait_for(lock, timeout, [&] { return order_.size() >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the caller can go through it while further outcomes come in.
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> order_;
};

// Takes every job it is given and runs none: where a service's jobs went.
class KeepingDials final : public DialService {
 public:
  bool Start(DialJob job) override {
    // The job counts as accepted, but its `done` is never called, so it adds nothing to an
    // Outcomes.
    kept.push_back(std::move(job));
    return true;
  }
  std::vector<DialJob> kept;
};

DialJob Job(const Dialer& dialer, std::string address, std::function<void(Dialled)> done) {
  // The job points to the dialer without owning it, so the dialer has to outlive the loop; the
  // tests declare it first for that. `begin` agrees to the dial unless a test replaces it.
  return DialJob{&dialer, std::move(address), [] { return true; }, std::move(done)};
}

TEST(DialLoopTest, AConnectThatHangsHoldsUpNoOtherDial) {
  // A full accept queue that nobody serves: further handshakes hang.
  LoopbackPort hanging = Held(/*listen=*/true, /*backlog=*/0);
  Dialer probe = MakeDialer(100ms);
  std::vector<std::unique_ptr<Connection>> queued;
  bool hangs = false;
  // Fills the queue and proves that a connect now hangs, before the loop is tested against it.
  // Only a timeout counts as proof; another failure leads to one more try.
  for (int i = 0; i < 8 && !hangs; ++i) {
    auto r = probe.Dial(hanging.address());
    if (r.ok()) {
      queued.push_back(std::move(r).value());
    } else {
      hangs = r.error().IsTimeout();
    }
  }
  if (!hangs) GTEST_SKIP() << "the kernel kept accepting handshakes on a full queue";

  LoopbackPort open = Held(/*listen=*/true);
  LoopbackPort refused = Held(/*listen=*/false);
  Dialer dialer = MakeDialer(300ms);
  DialLoop loop(std::make_shared<KeepingDials>());
  Outcomes outcomes;
  const auto start = std::chrono::steady_clock::now();
  // The hanging dials start first on purpose. Run one after another they would take 5 x 300 ms,
  // and the two quick ones would come last.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(loop.Start(Job(dialer, hanging.address(), outcomes.For("hanging"))));
  }
  ASSERT_TRUE(loop.Start(Job(dialer, open.address(), outcomes.For("open"))));
  ASSERT_TRUE(loop.Start(Job(dialer, refused.address(), outcomes.For("refused"))));
  // Five hanging, one open and one refused make seven.
  ASSERT_TRUE(outcomes.WaitFor(7, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  const std::vector<std::string> order = outcomes.order();
  const std::string timeout = "hanging: dial tcp " + hanging.address() + ": i/o timeout";
  const std::string refusal =
      "refused: dial tcp " + refused.address() + ": connect: connection refused";
  // The two quick ones end first, in either order; the hanging ones at their deadline.
  EXPECT_EQ(std::set<std::string>(order.begin(), order.begin() + 2),
            (std::set<std::string>{"open: connected", refusal}));
  for (std::size_t i = 2; i < order.size(); ++i) EXPECT_EQ(order[i], timeout);
}

TEST(DialLoopTest, JobsAskJustBeforeTheDialAndNamesGoToTheLookups) {
  testing_support::FakeNode node;
  Dialer dialer = MakeDialer();
  auto lookups = std::make_shared<KeepingDials>();
  DialLoop loop(lookups);
  Outcomes outcomes;
  DialJob declined = Job(dialer, node.Address(), outcomes.For("declined"));
  // Start still accepts this job; the refusal comes when the loop asks, and then there is neither
  // a connection nor an outcome.
  declined.begin = [] { return false; };
  ASSERT_TRUE(loop.Start(std::move(declined)));
  ASSERT_TRUE(loop.Start(Job(dialer, "localhost:1", outcomes.For("name"))));
  ASSERT_TRUE(loop.Start(Job(dialer, node.Address(), outcomes.For("dialled"))));
  ASSERT_TRUE(outcomes.WaitFor(1, 2s));
  // The two jobs started earlier have reported nothing: one was declined, the other is held by
  // `lookups`.
  EXPECT_EQ(outcomes.order(), (std::vector<std::string>{"dialled: connected"}));
  ASSERT_TRUE(node.WaitForConnections(1, 2s));
  EXPECT_EQ(node.ConnectionCount(), 1u);  // the declined job made none
  ASSERT_EQ(lookups->kept.size(), 1u);
  EXPECT_EQ(lookups->kept[0].address, "localhost:1");
  // A stopped loop refuses further jobs.
  loop.Stop();
  EXPECT_FALSE(loop.Start(Job(dialer, node.Address(), outcomes.For("late"))));
}

TEST(DialLoopTest, KnowsWhichAddressesNeedTheResolver) {
  struct Case {
    std::string_view address;
    bool lookup;
  };
  // "nohost" has no port, so it fails at the split and there is no name to look up. Numeric hosts,
  // an empty host and Unix paths need no resolver either.
  const Case cases[] = {
      {"127.0.0.1:7000", false},  {"[::1]:7000", false}, {":7000", false},
      {"/tmp/r.sock", false},     {"nohost", false},     {"localhost:7000", true},
      {"redis.local:7000", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Dialer::NeedsLookup(c.address), c.lookup) << c.address;
}

}  // namespace
}  // namespace cluster
