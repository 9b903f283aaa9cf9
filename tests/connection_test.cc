#include "probe/cluster/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/cluster/dialer.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/fake_node.h"
#include "tests/support/loopback.h"
#include "tests/support/manual_clock.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;

// A reply this late misses the 4 ms read deadline by a margin that no
// scheduling delay on a busy machine can make up.
constexpr auto kLate = 40ms;
using testing::MatchesRegex;
using testing_support::Action;
using testing_support::FakeNode;

// Exchange deadlines that a loaded machine never meets, for the tests that
// are not about them.
constexpr DialSettings kPatient{2s, 2s, 2s};

// A failed dial is recorded with EXPECT, which does not stop the test, and yields null. Callers
// must therefore assert the pointer before using it.
std::unique_ptr<Connection> DialOrDie(const std::string& address,
                                      const base::Clock& clock = base::Clock::Real(),
                                      DialSettings settings = kPatient) {
  auto r = Dialer(clock, settings).Dial(address);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? std::move(r).value() : nullptr;
}

base::Result<std::string> Exchange(Connection& c, std::string_view command) {
  c.out().Append({command});
  base::Status sent = c.Flush();
  if (!sent.ok()) return std::move(sent).error();
  auto reply = c.reader().ReadText();
  if (!reply.ok()) return std::move(reply).error();
  return std::string(reply.value());
}

// "<op> tcp 127.0.0.1:<any port>->127.0.0.1:<port>: <cause>", as a pattern.
std::string TcpPattern(std::string_view op, int port, std::string_view cause) {
  return std::string(op) + " tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:" + std::to_string(port) +
         ": " + std::string(cause);
}

TEST(ConnectionTest, ExchangesCommandsAndPipelinedReplies) {
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  auto c = DialOrDie(node.Address());
  ASSERT_TRUE(c);
  c->out().Append({"ping"});
  c->out().Append({"ping"});
  ASSERT_TRUE(c->Flush().ok());
  for (int i = 0; i < 2; ++i) {
    auto reply = c->reader().ReadText();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply.value(), "PONG");
  }
  // Two whole frames back to back: "*1" announces one argument and "$4" the four bytes of "ping".
  EXPECT_EQ(node.Received(0), "*1\r\n$4\r\nping\r\n*1\r\n$4\r\nping\r\n");
  // Nothing may be left over once both replies are read, or the next command would be paired with
  // stale bytes.
  EXPECT_EQ(c->reader().Buffered(), 0u);
}

TEST(ConnectionTest, ReadFailuresHaveTheirTexts) {
  struct Case {
    const char* name;
    Action action;
    std::string pattern;  // "read:<cause>" for a socket error on the read
  };
  const Case cases[] = {
      {"late reply", Action::Send("+PONG\r\n").Delayed(kLate), "read:i/o timeout"},
      {"peer closes", Action::Close(), "EOF"},
      {"peer resets", Action::Reset(), "read:read: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    node.Script("ping", c.action);
    auto conn = DialOrDie(node.Address(), base::Clock::Real(), DialSettings{});
    ASSERT_TRUE(conn);
    auto r = Exchange(*conn, "ping");
    ASSERT_FALSE(r.ok());
    std::string want = c.pattern;
    if (want.starts_with("read:")) {
      want = TcpPattern("read", node.Port(), want.substr(5));
      EXPECT_THAT(r.error().text(), MatchesRegex(want));
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kSocket);
      EXPECT_EQ(r.error().Unwrapped().text(), c.pattern.substr(5));
    } else {
      EXPECT_EQ(r.error().text(), want);
      EXPECT_EQ(r.error(), base::Error::Eof());
    }
  }
}

TEST(ConnectionTest, ReadDeadlineCountsFromTheSend) {
  // The read deadline counts from the end of each send, not from the dial.
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  auto c = DialOrDie(node.Address(), base::Clock::Real(), DialSettings{2s, 100ms, 100ms});
  ASSERT_TRUE(c);
  // Twice the 100 ms deadlines: one counted from the dial would have run out before the command
  // was sent.
  std::this_thread::sleep_for(200ms);
  auto r = Exchange(*c, "ping");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), "PONG");
}

TEST(ConnectionTest, ReplyThatNeverEndsStopsAtTheReadDeadline) {
  // Bytes flat out, read in small pieces, so the socket never runs dry and
  // no read ever has to wait.
  FakeNode node;
  node.Script("ping", Action::Send("*2\r\n").ThenStream(std::string(4096, 'x'), 3s));
  constexpr auto kDeadline = 50ms;
  auto c = DialOrDie(node.Address(), base::Clock::Real(), DialSettings{2s, kDeadline, 2s});
  ASSERT_TRUE(c);
  c->out().Append({"ping"});
  ASSERT_TRUE(c->Flush().ok());
  const auto start = std::chrono::steady_clock::now();
  char piece[16];
  base::Result<std::size_t> read = std::size_t{0};
  while (read.ok()) read = c->ReadSome(piece, sizeof piece);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(read.error().text(), MatchesRegex(TcpPattern("read", node.Port(), "i/o timeout")));
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, 1s);  // the stream itself goes on for 3 s
}

TEST(ConnectionTest, ReplyIsJudgedByWhenItArrivedNotWhenItIsRead) {
  // The thread gets to the reply only after the deadline, as a busy machine
  // may make it: a reply the kernel took in before the deadline counts. Unix
  // sockets give no arrival time, so there the clock alone decides.
  struct Case {
    const char* name;
    bool unix_socket;
    std::chrono::milliseconds reply_after;
    bool accepted;
  };
  const Case cases[] = {
      {"tcp, in time", false, 0ms, true},
      {"tcp, late", false, 150ms, false},
      {"unix, late", true, 150ms, false},
  };
  // Wide, so that the in-time reply is in time on a loaded machine too.
  constexpr auto kDeadline = 100ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node(FakeNode::Options{.unix_socket = c.unix_socket});
    node.Script("ping", Action::Send("+PONG\r\n").Delayed(c.reply_after));
    auto conn = DialOrDie(node.Address(), base::Clock::Real(), DialSettings{2s, kDeadline, 2s});
    ASSERT_TRUE(conn);
    conn->out().Append({"ping"});
    ASSERT_TRUE(conn->Flush().ok());
    std::this_thread::sleep_for(250ms);
    auto reply = conn->reader().ReadText();
    if (c.accepted) {
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_EQ(reply.value(), "PONG");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_TRUE(reply.error().IsTimeout()) << reply.error().text();
    }
  }
}

TEST(ConnectionTest, WriteToClosedPeerFailsWithBrokenPipeAndNoSignal) {
  FakeNode node;
  node.Script("ping", Action::Close());
  auto c = DialOrDie(node.Address());
  ASSERT_TRUE(c);
  auto first = Exchange(*c, "ping");
  ASSERT_FALSE(first.ok());
  ASSERT_EQ(first.error(), base::Error::Eof());
  // The first send after the peer's close is taken by the kernel and answered
  // with a reset; the one after it fails.
  base::Status sent;
  for (int i = 0; i < 100 && sent.ok(); ++i) {
    c->out().Append({"ping"});
    sent = c->Flush();
    if (sent.ok()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().text(),
              MatchesRegex(TcpPattern("write", node.Port(), "write: broken pipe")));
  EXPECT_EQ(sent.error().Unwrapped().text(), "write: broken pipe");
}

TEST(ConnectionTest, WriteThatCannotFinishTimesOut) {
  // A peer that never reads: the command outgrows both socket buffers.
  const testing_support::LoopbackPort listener(/*listen=*/true, /*backlog=*/4);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const int port = listener.port();
  auto c = DialOrDie("127.0.0.1:" + std::to_string(port), base::Clock::Real(), DialSettings{});
  ASSERT_TRUE(c);
  const std::string value(64 << 20, 'v');
  c->out().Append({"set", "k", value});
  base::Status sent = c->Flush();
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.error().text(), MatchesRegex(TcpPattern("write", port, "i/o timeout")));
  EXPECT_TRUE(sent.error().IsTimeout());
  EXPECT_EQ(c->out().bytes().size(), 0u);
}

TEST(ConnectionTest, UnixSocketErrorsNameThePath) {
  FakeNode node(FakeNode::Options{.unix_socket = true});
  node.Script("ping", Action::Send("+PONG\r\n").Delayed(kLate));
  auto c = DialOrDie(node.Address(), base::Clock::Real(), DialSettings{});
  ASSERT_TRUE(c);
  auto r = Exchange(*c, "ping");
  ASSERT_FALSE(r.ok());
  // The local end has no name and shows as "@". With no ephemeral port in the text, it can be
  // compared exactly.
  EXPECT_EQ(r.error().text(), "read unix @->" + node.Address() + ": i/o timeout");
}

TEST(ConnectionTest, StampsLastUseAtCreationAndAtEachDeadline) {
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  testing_support::ManualClock clock(1'000);
  auto c = DialOrDie(node.Address(), clock);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->last_use(), 1'000);
  // Moving the clock alone must not touch the stamp. The exchange then sets it to 1'000 + 25 =
  // 1'025, so the stamp counts seconds.
  clock.JumpWall(25s);
  EXPECT_EQ(c->last_use(), 1'000);
  ASSERT_TRUE(Exchange(*c, "ping").ok());
  EXPECT_EQ(c->last_use(), 1'025);
}

TEST(ConnectionTest, HealthyExchangeAllocatesNothing) {
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  auto c = DialOrDie(node.Address());
  ASSERT_TRUE(c);
  ASSERT_TRUE(Exchange(*c, "ping").ok());  // warm-up
  // Counting starts after the warm-up, which leaves the first exchange free to allocate. The loop
  // avoids Exchange, since that builds a std::string for the reply.
  testing_support::AllocationCounter allocations;
  for (int i = 0; i < 10; ++i) {
    c->out().Append({"ping"});
    ASSERT_TRUE(c->Flush().ok());
    auto reply = c->reader().ReadText();
    ASSERT_TRUE(reply.ok()) << reply.error().text();
  }
  EXPECT_EQ(allocations.count(), 0u);
}

}  // namespace
}  // namespace cluster
