/*
 * Tests FakeNode, a scripted server that speaks the Redis wire format, over real loopback and Unix
 * sockets. A test scripts actions by command name, connects one or more Peer clients, sends raw
 * request bytes and compares the raw replies and the way the stream ended. It then looks at what
 * the node recorded for each connection, numbered in accept order. The node works concurrently
 * with the test, so the WaitFor calls come before checks on state that the client side can't see
 * settle.
 */
#include "tests/support/fake_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/resp_bytes.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// A bare blocking client, so the node is tested through nothing of ours.
class Peer {
 public:
  // kOpen also covers a read that stopped because it had enough bytes or ran out of time; it says
  // that no end was seen, not that more data will come.
  enum class End { kOpen, kEof, kReset };
  struct Read {
    std::string bytes;
    End end = End::kOpen;
  };

  // A failed connect still returns a Peer. The caller reads connect_errno(), which is 0 on
  // success, so refusal can be tested as an ordinary result.
  static Peer Tcp(int port) {
    Peer p(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    p.Connect(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return p;
  }
  static Peer Unix(const std::string& path) {
    Peer p(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated; a longer
    // path would be cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    p.Connect(reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return p;
  }

  // The source is left with -1, which its destructor skips, so the descriptor is closed once.
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connect_errno_(o.connect_errno_) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  int connect_errno() const { return connect_errno_; }

  // ASSERT returns from this function alone: after a failed send the test is marked as failed but
  // carries on.
  void Send(std::string_view bytes) { ASSERT_TRUE(SendAll(fd_, bytes)) << std::strerror(errno); }

  // Reads until `want` bytes have come, the stream ends, or `timeout` passes.
  Read ReadUpTo(size_t want, std::chrono::milliseconds timeout) {
    Read r;
    // One deadline for the whole call, so bytes that trickle in can't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (r.bytes.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond left counts as time up.
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      // A timeout (0) leaves end at kOpen, which is how a silent but living connection is
      // reported.
      if (n <= 0) break;
      char buf[4096];
      // Never takes more than was asked for. With "+OK\r\n+PONG\r\n" waiting and a want of 5, the
      // PONG stays in the socket for the next call.
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, want - r.bytes.size()), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        // Bytes read before the error stay in the result, so a test can check both the partial
        // reply and the reset.
        r.end = errno == ECONNRESET ? End::kReset : End::kEof;
        break;
      }
      if (got == 0) {
        r.end = End::kEof;
        break;
      }
      r.bytes.append(buf, static_cast<size_t>(got));
    }
    return r;
  }
  // Everything up to the end of the stream.
  Read ReadToEnd() { return ReadUpTo(SIZE_MAX, 5s); }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  void Connect(const sockaddr* addr, socklen_t len) {
    int rc;
    do rc = ::connect(fd_, addr, len);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) connect_errno_ = errno;
  }

  int fd_;
  int connect_errno_ = 0;
};

// The next bytes from `peer` are exactly `want`.
::testing::AssertionResult Replies(Peer& peer, const std::string& want) {
  // Reads just as many bytes as expected. Surplus bytes aren't noticed here but turn up in the
  // next read, and a reply that is too short costs the full 5 s unless the stream ends.
  Peer::Read r = peer.ReadUpTo(want.size(), 5s);
  if (r.bytes == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "read \"" << r.bytes << "\"";
}

std::string Frame(const Command& args) {
  return CommandBytes(args);
}

TEST(FakeNodeTest, RepliesByCommandNameIgnoringCase) {
  FakeNode node;
  node.Script("PING", Action::Send("+PONG\r\n"));
  node.Script("get", Action::Send("$-1\r\n"));
  struct Case {
    Command request;
    std::string reply;
  };
  // Scripts and requests differ in case both ways: "get" is scripted in lower case and asked for
  // as "GET".
  const Case cases[] = {
      {{"ping"}, "+PONG\r\n"},
      {{"PiNg", "hello"}, "+PONG\r\n"},
      {{"GET", "k"}, "$-1\r\n"},
      {{"set", "k", "v"}, "+OK\r\n"},  // unscripted: the default
  };
  Peer peer = Peer::Tcp(node.Port());
  for (const auto& c : cases) {
    peer.Send(Frame(c.request));
    EXPECT_TRUE(Replies(peer, c.reply)) << c.request[0];
  }
  node.SetDefault(Action::Send("-ERR unknown\r\n"));
  peer.Send(Frame({"del", "k"}));
  EXPECT_TRUE(Replies(peer, "-ERR unknown\r\n"));
}

TEST(FakeNodeTest, SequencesAreSharedByConnectionsAndEndInLastOrFallback) {
  FakeNode node;
  // With no fallback given, the last action of the sequence goes on repeating; the "get" sequence
  // below has a fallback, which takes over once its single step is used.
  node.ScriptSequence("set", {Action::Send("-MOVED 1 127.0.0.1:1\r\n"), Action::Send("+A\r\n")});
  node.ScriptSequence("get", {Action::Send("+first\r\n")}, Action::Send("+then\r\n"));
  Peer a = Peer::Tcp(node.Port());
  Peer b = Peer::Tcp(node.Port());
  a.Send(Frame({"set", "k", "v"}));
  EXPECT_TRUE(Replies(a, "-MOVED 1 127.0.0.1:1\r\n"));
  // The step that a used up is gone for b as well: the position belongs to the command, not to the
  // connection.
  b.Send(Frame({"set", "k", "v"}));
  EXPECT_TRUE(Replies(b, "+A\r\n"));
  a.Send(Frame({"set", "k", "v"}));
  EXPECT_TRUE(Replies(a, "+A\r\n"));  // the last one repeats

  b.Send(Frame({"get", "k"}) + Frame({"get", "k"}) + Frame({"get", "k"}));
  EXPECT_TRUE(Replies(b, "+first\r\n+then\r\n+then\r\n"));
}

TEST(FakeNodeTest, HandlersSeeArgumentsAndKeepStatePerConnection) {
  // Declared before node and so destroyed after it, because a handler in node keeps a reference to
  // it.
  FakeNode other;
  FakeNode node;
  node.ScriptHandler("auth", [](const Command& c, ConnectionInfo& info) {
    // c[0] is the command name, so a password alone makes two elements.
    if (c.size() != 2 || c[1] != "secret") return Action::Send("-WRONGPASS no\r\n");
    info.state["user"] = "in";
    return Action::Send("+OK\r\n");
  });
  node.ScriptHandler("set", [&other](const Command&, ConnectionInfo& info) {
    // A key that was never set reads as an empty string, which counts as not logged in.
    if (info.state["user"] != "in") return Action::Send("-NOAUTH Authentication required.\r\n");
    return Action::Send("-MOVED 7 " + other.Address() + "\r\n");
  });
  const std::string moved = "-MOVED 7 127.0.0.1:" + std::to_string(other.Port()) + "\r\n";

  Peer a = Peer::Tcp(node.Port());
  a.Send(Frame({"auth", "secret"}) + Frame({"set", "k", "v"}));
  EXPECT_TRUE(Replies(a, "+OK\r\n" + moved));

  // A new connection starts with empty state, although a has logged in on the same node.
  Peer b = Peer::Tcp(node.Port());
  b.Send(Frame({"set", "k", "v"}));
  EXPECT_TRUE(Replies(b, "-NOAUTH Authentication required.\r\n"));
  b.Send(Frame({"auth", "nope"}));
  EXPECT_TRUE(Replies(b, "-WRONGPASS no\r\n"));
}

TEST(FakeNodeTest, ParsesPipelinedAndSplitRequestsAndRecordsExactBytes) {
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  const std::string pipeline =
      Frame({"auth", "pw"}) + Frame({"ping"}) + Frame({"set", "PLW", "PLW"});
  const std::string split = Frame({"set", "a\r\nb", ""});  // CR LF inside a bulk, empty bulk

  Peer p = Peer::Tcp(node.Port());
  p.Send(pipeline);
  EXPECT_TRUE(Replies(p, "+OK\r\n+PONG\r\n+OK\r\n"));
  // Sends the request one byte at a time. The count before each byte stays at 1, the "set" from
  // the pipeline, so a partial request is never recorded as a command.
  for (char c : split) {
    EXPECT_EQ(node.CommandsNamed("set").size(), 1u);  // none until the last byte
    p.Send(std::string_view(&c, 1));
  }
  EXPECT_TRUE(Replies(p, "+OK\r\n"));

  // The raw record joins the bytes as they came, whatever pieces they were sent in.
  EXPECT_EQ(node.Received(0), pipeline + split);
  EXPECT_EQ(node.Commands(0),
            (std::vector<Command>{
                {"auth", "pw"}, {"ping"}, {"set", "PLW", "PLW"}, {"set", "a\r\nb", ""}}));
  EXPECT_EQ(node.CommandsNamed("SET").size(), 2u);
  // Asking for a connection that never came gives an empty string.
  EXPECT_EQ(node.Received(1), "");
}

TEST(FakeNodeTest, EmptyArraysAreIgnored) {
  FakeNode node;
  Peer p = Peer::Tcp(node.Port());
  // Neither empty array gets a reply or a record, so the first bytes back belong to the ping.
  p.Send("*0\r\n*-1\r\n" + Frame({"ping"}));
  EXPECT_TRUE(Replies(p, "+OK\r\n"));
  EXPECT_EQ(node.Commands(0), std::vector<Command>{{"ping"}});
}

TEST(FakeNodeTest, MalformedRequestClosesTheConnection) {
  const std::string cases[] = {
      "PING\r\n",                        // inline command
      "*1\r\n:5\r\n",                    // not a bulk string
      "*1\r\n$4\r\npingXX",              // bulk without its CR LF
      "*x\r\n",                          // bad count
      "*1\r\n$-4\r\n",                   // negative length
      "*1\r\n$" + std::string(40, '9'),  // a length line that never ends
  };
  // A fresh node for each case, so the connection is number 0 every time.
  for (const auto& bytes : cases) {
    FakeNode node;
    Peer p = Peer::Tcp(node.Port());
    p.Send(bytes);
    Peer::Read r = p.ReadToEnd();
    EXPECT_EQ(r.end, Peer::End::kEof) << bytes;
    // The node closes without sending an error reply, and the rejected bytes still show up in its
    // record.
    EXPECT_EQ(r.bytes, "") << bytes;
    EXPECT_TRUE(node.WaitForClosed(0, 5s));
    EXPECT_EQ(node.Received(0), bytes);
  }
}

TEST(FakeNodeTest, DelayedReplyHoldsBackItsConnectionOnly) {
  FakeNode node;
  node.Script("slow", Action::Send("+slow\r\n").Delayed(300ms));
  node.Script("ping", Action::Send("+PONG\r\n"));
  Peer a = Peer::Tcp(node.Port());
  Peer b = Peer::Tcp(node.Port());
  auto start = std::chrono::steady_clock::now();
  a.Send(Frame({"slow"}) + Frame({"ping"}));
  // Once a's ping is recorded, both of a's requests have reached the node before b sends its own.
  ASSERT_TRUE(node.WaitForCommands("ping", 1, 5s));
  b.Send(Frame({"ping"}));
  EXPECT_TRUE(Replies(b, "+PONG\r\n"));
  EXPECT_TRUE(Replies(a, "+slow\r\n+PONG\r\n"));  // in order
  // The clock started before the send, so the measured time includes the whole delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(FakeNodeTest, ActionEndsTheConversationAsAsked) {
  struct Case {
    const char* name;
    Action action;
    std::string bytes;
    Peer::End end;
  };
  const Case cases[] = {
      {"close", Action::Close(), "", Peer::End::kEof},
      {"reply then close", Action::Send("+OK\r\n").ThenClose(), "+OK\r\n", Peer::End::kEof},
      {"delayed close", Action::Send("+OK\r\n").Delayed(20ms).ThenClose(), "+OK\r\n",
       Peer::End::kEof},
      {"reset", Action::Reset(), "", Peer::End::kReset},
      {"mute", Action::Mute(), "", Peer::End::kOpen},
      {"half a reply then mute", Action::Send("$5\r\nhel").ThenMute(), "$5\r\nhel",
       Peer::End::kOpen},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.Script("get", c.action);
    Peer p = Peer::Tcp(node.Port());
    // The second command must never be answered: the first ended the talk.
    p.Send(Frame({"get", "k"}) + Frame({"ping"}));
    // Silence can only be shown by waiting, so the mute cases cost the full 200 ms. The others
    // return as soon as the stream ends, and 5 s is merely their limit.
    Peer::Read r = p.ReadUpTo(SIZE_MAX, c.end == Peer::End::kOpen ? 200ms : 5000ms);
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
    // Commands sent along with the one that ended the talk are still recorded, though not
    // answered.
    EXPECT_EQ(node.Commands(0).size(), 2u) << c.name;
  }
}

TEST(FakeNodeTest, SendsPartsApartAndStreamsUntilTheTimeIsUp) {
  FakeNode node;
  node.Script("get", Action::Send("$5\r\nhe").ThenSend("llo\r\n", 100ms));
  node.Script("scan", Action::Send("*9\r\n").ThenStream("+ab\r\n", 100ms));
  Peer p = Peer::Tcp(node.Port());
  p.Send(Frame({"get", "k"}) + Frame({"ping"}) + Frame({"scan"}) + Frame({"ping"}));
  // The later part, and the replies behind it, wait their turn.
  EXPECT_EQ(p.ReadUpTo(SIZE_MAX, 50ms).bytes, "$5\r\nhe");
  // The order is the rest of the get reply, the default reply to the first ping, then the opening
  // of the scan reply.
  EXPECT_TRUE(Replies(p, "llo\r\n+OK\r\n*9\r\n"));
  // Then the chunk again and again, until the node closes; nothing answers
  // the command after the stream.
  EXPECT_TRUE(Replies(p, "+ab\r\n+ab\r\n"));
  const auto start = std::chrono::steady_clock::now();
  Peer::Read r;
  // The 3 s limit makes a stream that never stops fail at the check below rather than hang the
  // test.
  while (r.end == Peer::End::kOpen && std::chrono::steady_clock::now() - start < 3s) {
    r = p.ReadUpTo(64 * 1024, 100ms);  // a piece at a time: the stream is large
    EXPECT_EQ(r.bytes.find("OK"), std::string::npos);
  }
  EXPECT_EQ(r.end, Peer::End::kEof);
}

TEST(FakeNodeTest, RecordsConnectionsInAcceptOrderAndTheirClosing) {
  FakeNode node;
  {
    Peer a = Peer::Tcp(node.Port());
    // Waiting for each accept before the next connect fixes the numbering: a is 0 and b is 1. The
    // commands are then sent in the opposite order, to show that traffic doesn't affect it.
    ASSERT_TRUE(node.WaitForConnections(1, 5s));
    Peer b = Peer::Tcp(node.Port());
    ASSERT_TRUE(node.WaitForConnections(2, 5s));
    b.Send(Frame({"b"}));
    a.Send(Frame({"a"}));
    ASSERT_TRUE(node.WaitForCommands("a", 1, 5s));
    ASSERT_TRUE(node.WaitForCommands("b", 1, 5s));
    EXPECT_FALSE(node.Connections()[0].closed);
  }
  // Leaving the block destroyed both peers, which closed their sockets.
  EXPECT_TRUE(node.WaitForClosed(0, 5s));
  EXPECT_TRUE(node.WaitForClosed(1, 5s));
  auto records = node.Connections();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].commands, std::vector<Command>{{"a"}});
  EXPECT_EQ(records[1].commands, std::vector<Command>{{"b"}});
  EXPECT_FALSE(node.WaitForConnections(3, 50ms));
}

TEST(FakeNodeTest, StopsListeningAndStartsAgainOnTheSamePort) {
  FakeNode node;
  const int port = node.Port();
  Peer old = Peer::Tcp(port);
  node.StopListening();
  EXPECT_EQ(Peer::Tcp(port).connect_errno(), ECONNREFUSED);
  old.Send(Frame({"ping"}));  // open connections carry on
  EXPECT_TRUE(Replies(old, "+OK\r\n"));

  node.StartListening();
  EXPECT_EQ(node.Port(), port);
  Peer fresh = Peer::Tcp(port);
  EXPECT_EQ(fresh.connect_errno(), 0);
  fresh.Send(Frame({"ping"}));
  EXPECT_TRUE(Replies(fresh, "+OK\r\n"));
  // The old and the fresh connection; the refused attempt isn't counted.
  EXPECT_EQ(node.ConnectionCount(), 2u);
}

TEST(FakeNodeTest, ClosesOrResetsEveryOpenConnection) {
  for (bool reset : {false, true}) {
    FakeNode node;
    // Leaves a with a muted command while b is idle, so the closing is tried on both kinds of
    // connection.
    node.Script("get", Action::Mute());
    Peer a = Peer::Tcp(node.Port());
    Peer b = Peer::Tcp(node.Port());
    a.Send(Frame({"get", "k"}));
    ASSERT_TRUE(node.WaitForCommands("get", 1, 5s));
    // A connect can succeed while the connection still sits in the kernel's queue. Without this
    // wait the node might not know of b yet when told to close its connections.
    ASSERT_TRUE(node.WaitForConnections(2, 5s));
    reset ? node.ResetAll() : node.CloseAll();
    Peer::End want = reset ? Peer::End::kReset : Peer::End::kEof;
    EXPECT_EQ(a.ReadToEnd().end, want);
    EXPECT_EQ(b.ReadToEnd().end, want);
    // The node still listens.
    Peer c = Peer::Tcp(node.Port());
    c.Send(Frame({"ping"}));
    EXPECT_TRUE(Replies(c, "+OK\r\n"));
  }
}

TEST(FakeNodeTest, DestructorClosesConnectionsWithRepliesStillPending) {
  // The optional lets the test destroy the node while the client is still there to see what
  // happens.
  std::optional<FakeNode> node(std::in_place);
  // An hour is far beyond any wait here, so the destructor has to drop the pending reply instead
  // of waiting for it.
  node->Script("get", Action::Send("+late\r\n").Delayed(1h));
  Peer p = Peer::Tcp(node->Port());
  p.Send(Frame({"get", "k"}));
  ASSERT_TRUE(node->WaitForCommands("get", 1, 5s));
  node.reset();
  Peer::Read r = p.ReadToEnd();
  EXPECT_EQ(r.end, Peer::End::kEof);
  EXPECT_EQ(r.bytes, "");
}

TEST(FakeNodeTest, ServesAUnixSocketAndRemovesItAfterwards) {
  std::string path;
  {
    FakeNode node(FakeNode::Options{.unix_socket = true});
    path = node.Address();
    EXPECT_EQ(node.Port(), 0);
    ASSERT_EQ(path.front(), '/');
    Peer p = Peer::Unix(path);
    p.Send(Frame({"ping"}));
    EXPECT_TRUE(Replies(p, "+OK\r\n"));
    node.StopListening();
    // Refused rather than ENOENT: the socket file is still there, but nobody listens on it.
    EXPECT_EQ(Peer::Unix(path).connect_errno(), ECONNREFUSED);
    node.StartListening();
    EXPECT_EQ(Peer::Unix(path).connect_errno(), 0);
  }
  // The directory that held the socket goes too, not just the socket file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

}  // namespace
}  // namespace testing_support
