/*
 * Drives ClusterClient against scripted nodes on loopback and checks which requests reach which
 * node, how often, and what status or pool statistics come back. FakeCluster gives its nodes one
 * shared handler, which logs the request, lets the test's override answer first, and otherwise
 * replies from a common layout and command table under one mutex. Many tests send a Ping before
 * they install an override, so that the table and the slot map are already loaded and the counts
 * belong to the call under test. The tests of map age use a manual clock and scheduler, while the
 * replies themselves still travel in real time.
 */
#include "probe/cluster/cluster_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "probe/cluster/client_logger.h"
#include "probe/cluster/key_slot.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/fake_node.h"
#include "tests/support/manual_clock.h"
#include "tests/support/resp_bytes.h"

namespace cluster {
namespace {

using namespace std::chrono_literals;
using testing_support::Action;
using testing_support::Command;
using testing_support::ConnectionInfo;
using testing_support::FakeNode;

using testing_support::Arr;
using testing_support::Bulk;
using testing_support::Int;

// A COMMAND entry as Redis 7 sends it: ten elements.
std::string Entry(std::string_view name, int first_key) {
  // The elements are name, arity, flags, first key, last key, key step, ACL categories and three
  // empty arrays. Entry("set", 1) gives key positions 1, 1, 1; a first key of 0 means the command
  // takes no key, and the step becomes 0 with it.
  return Arr(10) + Bulk(name) + Int(-1) + Arr(1) + "+write\r\n" + Int(first_key) + Int(first_key) +
         Int(first_key == 0 ? 0 : 1) + Arr(1) + "+@write\r\n" + Arr(0) + Arr(0) + Arr(0);
}

// tolower is undefined for negative values, so each char goes through unsigned char first.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Both ends are inclusive. The nodes are indexes into the FakeCluster, not ports, and an empty
// list leaves the slots without an owner.
struct Range {
  int first, last;
  std::vector<int> nodes;  // master first
};

// Several fake nodes forming one cluster on loopback. Each answers COMMAND
// with a table, CLUSTER SLOTS with the layout, PING, ASKING and SET with
// success, and follows the layout with MOVED for keys it does not serve,
// unless a test's override decides first. Every request is logged in
// arrival order across the nodes.
class FakeCluster {
 public:
  using Override = std::function<std::optional<Action>(int node, const Command&)>;

  // An empty layout asks for an even split in which the last node takes the remainder. With 16384
  // slots and three nodes, per is 5461 and the ranges are 0-5460, 5461-10921 and 10922-16383.
  explicit FakeCluster(int n, std::vector<Range> layout = {})
      : nodes_(static_cast<std::size_t>(n)) {
    for (auto& node : nodes_) node = std::make_unique<FakeNode>();
    if (layout.empty()) {
      const int per = kSlotCount / n;
      for (int i = 0; i < n; ++i) {
        layout.push_back({i * per, i == n - 1 ? kSlotCount - 1 : (i + 1) * per - 1, {i}});
      }
    }
    layout_ = std::move(layout);
    table_ = Arr(3) + Entry("set", 1) + Entry("ping", 0) + Entry("asking", 0);
    // The handlers keep this pointer and the node's index, so the cluster must stay at its address
    // while its nodes answer.
    for (int i = 0; i < n; ++i) {
      for (const char* name : {"command", "cluster", "ping", "set", "asking", "auth"}) {
        nodes_[static_cast<std::size_t>(i)]->ScriptHandler(
            name, [this, i](const Command& c, ConnectionInfo&) { return Handle(i, c); });
      }
    }
  }

  FakeNode& node(int i) { return *nodes_[static_cast<std::size_t>(i)]; }
  std::string Address(int i) { return node(i).Address(); }

  // May be called while the nodes are serving: Handle copies the override under the same lock, so
  // a request uses either the old one or the new one in full.
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  void SetLayout(std::vector<Range> layout) {
    std::lock_guard lock(mu_);
    layout_ = std::move(layout);
  }
  void SetTable(std::string table) {
    std::lock_guard lock(mu_);
    table_ = std::move(table);
  }

  // (node, lower-case command name) for every request so far.
  std::vector<std::pair<int, std::string>> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Works on a copy of the log and sums over the nodes. The name must be in lower case, as the log
  // stores it.
  std::size_t Count(std::string_view name) {
    auto log = Log();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& e) { return e.second == name; }));
  }
  std::size_t CountAt(int node, std::string_view name) {
    auto log = Log();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
      return e.first == node && e.second == name;
    }));
  }

  // Gives the master of the first range that covers the slot, or -1 if no range with a node does.
  int OwnerOf(int slot) {
    std::lock_guard lock(mu_);
    for (const auto& r : layout_) {
      if (slot >= r.first && slot <= r.last && !r.nodes.empty()) return r.nodes[0];
    }
    return -1;
  }

  // Takes no lock itself: Handle calls it with mu_ held, and locking the non-recursive mutex again
  // would hang. A range {0, 8000, {0, 1}} becomes an array of four: first slot, last slot, and one
  // entry per node.
  std::string SlotsReply() {
    std::string out = Arr(static_cast<int>(layout_.size()));
    for (const auto& r : layout_) {
      out += Arr(2 + static_cast<int>(r.nodes.size())) + Int(r.first) + Int(r.last);
      for (int n : r.nodes) {
        // Redis 7 shape: IP, port, ID and a map of networking metadata.
        out += Arr(4) + Bulk("127.0.0.1") + Int(node(n).Port()) + Bulk("id" + std::to_string(n)) +
               Arr(0);
      }
    }
    return out;
  }

 private:
  // Logging comes first, so a request counts even when the override answers it or the reply is an
  // error.
  Action Handle(int i, const Command& c) {
    std::string name = Lower(c[0]);
    Override o;
    {
      // The lock ends before the override runs, so an override may call Log, Count or SetLayout
      // without a deadlock.
      std::lock_guard lock(mu_);
      log_.emplace_back(i, name);
      o = override_;
    }
    if (o) {
      // An override that returns nullopt passes the request on to the standard answers below.
      if (auto action = o(i, c)) return *action;
    }
    std::lock_guard lock(mu_);
    if (name == "command") return Action::Send(table_);
    if (name == "cluster") return Action::Send(SlotsReply());
    if (name == "ping") return Action::Send("+PONG\r\n");
    if (name == "set" && c.size() >= 2) {
      const int slot = KeySlot(c[1]);
      for (const auto& r : layout_) {
        // A range without nodes is skipped, so a SET for an uncovered slot ends at the +OK below
        // on whichever node it reached.
        if (slot < r.first || slot > r.last || r.nodes.empty()) continue;
        // Just the first node of a range takes writes; a replica in the same range redirects to it
        // like a stranger would.
        if (r.nodes[0] != i) {
          return Action::Send("-MOVED " + std::to_string(slot) + " 127.0.0.1:" +
                              std::to_string(nodes_[static_cast<std::size_t>(r.nodes[0])]->Port()) +
                              "\r\n");
        }
      }
    }
    return Action::Send("+OK\r\n");
  }

  std::vector<std::unique_ptr<FakeNode>> nodes_;
  std::mutex mu_;
  std::vector<Range> layout_;
  std::string table_;
  Override override_;
  std::vector<std::pair<int, std::string>> log_;
};

ClusterOptions Options(std::string seed) {
  ClusterOptions o;
  o.addrs = {std::move(seed)};
  // Three redirects on top of the first try make four tries, the number the MOVED and TRYAGAIN
  // tests count.
  o.max_redirects = 3;
  o.pool_size = 8;
  // Back-offs of 1 to 2 ms keep the retry tests quick while leaving a minimum that the MOVED test
  // can measure.
  o.min_retry_backoff = 1ms;
  o.max_retry_backoff = 2ms;
  o.min_idle_conns = 0;  // no background dials: counts stay exact
  // Generous deadlines: a loaded test machine must not turn into time-outs.
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  o.idle_timeout = 20s;
  o.dial_timeout = 2s;
  return o;
}

const Context& ctx = Context::Background();

TEST(ClusterClientTest, ConstructionSendsNothing) {
  // The client's scope closes before the counts are read, so a connection made by its destructor
  // would show as well.
  FakeCluster cluster(2);
  { ClusterClient client(Options(cluster.Address(0))); }
  EXPECT_EQ(cluster.node(0).ConnectionCount(), 0u);
  EXPECT_EQ(cluster.node(1).ConnectionCount(), 0u);
}

TEST(ClusterClientTest, FirstCommandLoadsTableThenMapThenPingsAMaster) {
  FakeCluster cluster(3);
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  auto log = cluster.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (std::pair<int, std::string>{0, "command"}));
  EXPECT_EQ(log[1], (std::pair<int, std::string>{0, "cluster"}));
  // The table and the map must come from node 0, the one seed, but the PING may go to any of the
  // three masters. Its node is therefore left open.
  EXPECT_EQ(log[2].second, "ping");
  EXPECT_EQ(cluster.node(0).CommandsNamed("cluster")[0], (Command{"cluster", "slots"}));
  EXPECT_EQ(cluster.node(0).Commands(0)[0], (Command{"command"}));

  // Table and map are in place: the next commands cost nothing else.
  ASSERT_TRUE(client.Ping(ctx).ok());
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_EQ(cluster.Count("command"), 1u);
  EXPECT_EQ(cluster.Count("cluster"), 1u);
}

TEST(ClusterClientTest, SetSendsItsExactBytesToTheSlotsMaster) {
  FakeCluster cluster(3);
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const int owner = cluster.OwnerOf(KeySlot("PLW"));
  // The PING went to a random master, so the owner may or may not have a connection already. The
  // SET may add one at most.
  const std::size_t before = cluster.node(owner).Connections().size();
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());

  EXPECT_EQ(cluster.Count("set"), 1u);
  EXPECT_EQ(cluster.CountAt(owner, "set"), 1u);
  // The SET can share a connection with earlier commands, so its bytes are searched for in the
  // joined traffic, not compared with a whole stream.
  std::string all;
  for (const auto& c : cluster.node(owner).Connections()) all += c.received;
  const std::string set = "*3\r\n$3\r\nset\r\n$3\r\nPLW\r\n$3\r\nPLW\r\n";
  // The header *3 takes 4 bytes and each of the three bulk strings 9, so 4 + 27 = 31.
  ASSERT_EQ(set.size(), 31u);
  EXPECT_NE(all.find(set), std::string::npos);
  EXPECT_LE(cluster.node(owner).Connections().size(), before + 1);
}

// The write loop's pass: a SET and two statistics reads on a healthy cluster.
TEST(ClusterClientTest, HealthyWritesAndStatisticsAllocateNothingOnceWarm) {
  FakeCluster cluster(3);
  ClusterClient client(Options(cluster.Address(0)));
  // The first passes load the table and the map, dial the master and let reused buffers reach
  // their size. The counter starts after them, since those one-time costs are allowed.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
    (void)client.Stats();
  }
  testing_support::AllocationCounter allocations;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
    (void)client.Stats();
    (void)client.Stats();
  }
  EXPECT_EQ(allocations.count(), 0u) << allocations.bytes() << " bytes";
}

TEST(ClusterClientTest, SetWithExpiryAddsIt) {
  FakeCluster cluster(1);
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Set(ctx, "k", "v", 5s).ok());
  // Whole seconds go out as ex, anything finer as px in milliseconds: 5s becomes "ex 5" and 1500ms
  // "px 1500". Elsewhere 0s adds no expiry argument at all.
  ASSERT_TRUE(client.Set(ctx, "k", "v", 1500ms).ok());
  auto sets = cluster.node(0).CommandsNamed("set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], (Command{"set", "k", "v", "ex", "5"}));
  EXPECT_EQ(sets[1], (Command{"set", "k", "v", "px", "1500"}));
}

TEST(ClusterClientTest, MovedGoesToTheNamedNodeAfterABackoff) {
  // Node 0 owns every slot in the map, so the first try must go there and node 1 can be reached
  // just by following the redirection.
  FakeCluster cluster(2, {{0, kSlotCount - 1, {0}}});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const std::string target = cluster.Address(1);
  cluster.SetOverride([&](int node, const Command& c) -> std::optional<Action> {
    if (c[0] != "set") return std::nullopt;
    if (node == 0) return Action::Send("-MOVED 1234 " + target + "\r\n");
    return Action::Send("+OK\r\n");
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);  // the minimum back-off
  EXPECT_EQ(cluster.CountAt(0, "set"), 1u);
  EXPECT_EQ(cluster.CountAt(1, "set"), 1u);
  // MOVED reloads nothing: the next write meets the same redirection.
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_EQ(cluster.CountAt(0, "set"), 2u);
  EXPECT_EQ(cluster.Count("cluster"), 1u);
}

// The node redirects to itself and numbers its replies, so the error's text tells which reply came
// back: number 4, after the first try and three redirects.
TEST(ClusterClientTest, MovedOnEveryTryReturnsTheFourth) {
  FakeCluster cluster(1);
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  int n = 0;
  cluster.SetOverride(
      [&, self = cluster.Address(0)](int, const Command& c) -> std::optional<Action> {
        if (c[0] != "set") return std::nullopt;
        return Action::Send("-MOVED " + std::to_string(++n) + " " + self + "\r\n");
      });
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "MOVED 4 " + cluster.Address(0));
  EXPECT_EQ(cluster.Count("set"), 4u);
}

TEST(ClusterClientTest, AskSendsAskingWithTheCommandOnce) {
  FakeCluster cluster(2, {{0, kSlotCount - 1, {0}}});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const std::string target = cluster.Address(1);
  // One ASK is enough: the second write then shows that the client did not remember the
  // redirection.
  bool asked = false;
  cluster.SetOverride([&](int node, const Command& c) -> std::optional<Action> {
    if (node == 0 && c[0] == "set" && !asked) {
      asked = true;
      return Action::Send("-ASK 1234 " + target + "\r\n");
    }
    // Without this answer node 1 would follow the layout and reply MOVED to node 0, which still
    // owns the slot.
    if (node == 1 && c[0] == "set") return Action::Send("+OK\r\n");  // it imports the slot
    return std::nullopt;
  });
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  const std::string pair = "*1\r\n$6\r\nasking\r\n*3\r\n$3\r\nset\r\n$3\r\nPLW\r\n$3\r\nPLW\r\n";
  ASSERT_EQ(cluster.node(1).Connections().size(), 1u);
  // Comparing the whole stream shows more than the order of the pair: node 1 received no COMMAND
  // or CLUSTER SLOTS before it.
  EXPECT_EQ(cluster.node(1).Received(0), pair);
  // The write after it goes by the map again, without ASKING.
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_EQ(cluster.CountAt(0, "set"), 2u);
  EXPECT_EQ(cluster.Count("asking"), 1u);
}

// The SET itself succeeds on node 1, yet its status carries the error from ASKING, and this error
// is not retried.
TEST(ClusterClientTest, ErrorReplyToAskingStillReadsTheCommandsReply) {
  FakeCluster cluster(2, {{0, kSlotCount - 1, {0}}});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const std::string target = cluster.Address(1);
  cluster.SetOverride([&](int node, const Command& c) -> std::optional<Action> {
    if (node == 0 && c[0] == "set") return Action::Send("-ASK 1 " + target + "\r\n");
    if (node == 1 && c[0] == "asking") return Action::Send("-ERR asking refused\r\n");
    if (node == 1 && c[0] == "set") return Action::Send("+OK\r\n");
    return std::nullopt;
  });
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "ERR asking refused");
  // Both replies were read, so the connection stayed in the pool.
  ASSERT_EQ(cluster.node(1).Connections().size(), 1u);
  EXPECT_FALSE(cluster.node(1).Connections()[0].closed);
}

TEST(ClusterClientTest, AskingReplyIsReadWithoutBuildingIt) {
  FakeCluster cluster(2, {{0, kSlotCount - 1, {0}}});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const std::string target = cluster.Address(1);
  // A million elements, each of which would take a reply object if built.
  constexpr int kElements = 1 << 20;
  // Each element "+x" with its line end takes 4 bytes, so the reply is a little over 4 MiB. The
  // client may allocate less than 1 MiB in total, which leaves no room to hold the reply, let
  // alone an object per element.
  std::string huge = Arr(kElements);
  huge.reserve(huge.size() + kElements * 4);
  for (int i = 0; i < kElements; ++i) huge += "+x\r\n";
  // Without this flag node 0 would answer every SET with ASK; one is enough to make the client
  // read the huge reply once.
  bool asked = false;
  cluster.SetOverride([&](int node, const Command& c) -> std::optional<Action> {
    if (node == 0 && c[0] == "set" && !asked) {
      asked = true;
      return Action::Send("-ASK 1234 " + target + "\r\n");
    }
    if (node == 1 && c[0] == "asking") return Action::Send(huge);
    if (node == 1 && c[0] == "set") return Action::Send("+OK\r\n");
    return std::nullopt;
  });
  testing_support::AllocationCounter allocations;
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  // Read at once, before the assertions and connection snapshots below can allocate anything
  // themselves.
  const std::size_t bytes = allocations.bytes();
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_LT(bytes, 1024u * 1024) << "the reply to ASKING had " << huge.size() << " bytes";
  ASSERT_EQ(cluster.node(1).Connections().size(), 1u);
  EXPECT_FALSE(cluster.node(1).Connections()[0].closed);
}

TEST(ClusterClientTest, ReplyLeftAtANestedErrorIsReadToItsEnd) {
  // The reply stops being of use at a nil or error element early on, while
  // its tail is still on the way; the next request on that connection must
  // get its own reply, not the tail.
  struct Case {
    const char* command;
    std::string head;
    std::string tail;
  };
  // Puts more than 10,000 bytes into the tail, which leaves 30 ms after the head. The parser has
  // met the bad element long before the rest arrives.
  const std::string long_text(10'000, 'z');
  // Head and tail together form one complete reply. In the first case the entry of seven has an
  // error as its name and the tail supplies its other six elements, then two more entries. In the
  // second the node's address is nil, and the tail brings its port and the second range.
  const Case cases[] = {
      {"command", Arr(3) + Arr(7) + "-ERR nested\r\n",
       Int(-1) + Arr(0) + Int(0) + Int(0) + Int(0) + Arr(0) + Entry(long_text, 1) +
           Entry("ping", 0)},
      {"cluster", Arr(2) + Arr(3) + Int(0) + Int(8000) + Arr(2) + "$-1\r\n",
       Int(7000) + Arr(3) + Int(8001) + Int(16383) + Arr(3) + Bulk("127.0.0.1") + Bulk("7000") +
           Bulk(long_text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FakeCluster cluster(1);
    bool first = true;
    cluster.SetOverride([&](int, const Command& cmd) -> std::optional<Action> {
      if (Lower(cmd[0]) != c.command || !first) return std::nullopt;
      // Later requests of this kind fall through to the regular reply, so a second load can
      // succeed.
      first = false;
      return Action::Send(c.head).ThenSend(c.tail, 30ms);
    });
    ClusterClient client(Options(cluster.Address(0)));
    (void)client.Ping(ctx);
    // The Ping's result is ignored because the broken load may fail it. This write must succeed,
    // which it could not do if leftover bytes of the tail were taken for a later reply.
    base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
    EXPECT_TRUE(s.ok()) << s.error().text();
    // The first reply failed the load, the second one loaded it for good.
    EXPECT_EQ(cluster.Count(c.command), 2u);
  }
}

TEST(ClusterClientTest, RetryableErrorsTryAgainOthersReturnAtOnce) {
  struct Case {
    Action first;
    bool retried;
    std::string error;  // returned when not retried
  };
  // The cases that are not retried sit close to those that are: a final dot after "reached", or
  // CLUSTERDOWN with no text after it, is enough to end the tries. A nil reply and an array where
  // a string is due also return at once.
  const Case cases[] = {
      {Action::Send("-CLUSTERDOWN The cluster is down\r\n"), true, ""},
      {Action::Send("-TRYAGAIN Multiple keys request during rehashing of slot\r\n"), true, ""},
      {Action::Send("-LOADING Redis is loading the dataset in memory\r\n"), true, ""},
      {Action::Send("-ERR max number of clients reached\r\n"), true, ""},
      {Action::Close(), true, ""},  // EOF
      {Action::Reset(), true, ""},  // a socket error
      {Action::Send("-ERR max number of clients reached.\r\n"), false,
       "ERR max number of clients reached."},
      {Action::Send("-NOAUTH Authentication required.\r\n"), false,
       "NOAUTH Authentication required."},
      {Action::Send("-OOM command not allowed\r\n"), false, "OOM command not allowed"},
      {Action::Send("-CLUSTERDOWN\r\n"), false, "CLUSTERDOWN"},
      {Action::Send("$-1\r\n"), false, "redis: nil"},
      {Action::Send("*1\r\n+OK\r\n"), false, "redis: can't parse reply=\"*1\" reading string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.empty() ? c.first.reply : c.error);
    FakeCluster cluster(1);
    ClusterClient client(Options(cluster.Address(0)));
    ASSERT_TRUE(client.Ping(ctx).ok());
    bool sent = false;
    cluster.SetOverride([&](int, const Command& cmd) -> std::optional<Action> {
      if (cmd[0] != "set" || sent) return std::nullopt;
      // The first SET alone gets the case's action; a second one is answered +OK. Two SETs
      // therefore mean a retry that worked, and one means that the error was returned directly.
      sent = true;
      return c.first;
    });
    base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
    if (c.retried) {
      EXPECT_TRUE(s.ok()) << s.error().text();
      EXPECT_EQ(cluster.Count("set"), 2u);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(cluster.Count("set"), 1u);
    }
  }
}

TEST(ClusterClientTest, ServerErrorsKeepTheConnectionSpoiledStreamsCloseIt) {
  struct Case {
    std::string reply;
    bool closed;
  };
  // An error or nil reply is read to its end, so the next reply starts at a known place and the
  // connection can be used again. After an unknown type byte or a line without a carriage return
  // that place is unknown, so the connection must go.
  const Case cases[] = {
      {"-OOM command not allowed\r\n", false},
      {"$-1\r\n", false},
      {"!bad\r\n", true},
      {"+OK\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeCluster cluster(1);
    ClusterClient client(Options(cluster.Address(0)));
    ASSERT_TRUE(client.Ping(ctx).ok());
    cluster.SetOverride([&](int, const Command& cmd) -> std::optional<Action> {
      if (cmd[0] == "set") return Action::Send(c.reply);
      return std::nullopt;
    });
    ASSERT_FALSE(client.Set(ctx, "PLW", "PLW", 0s).ok());
    auto conns = cluster.node(0).Connections();
    ASSERT_EQ(conns.size(), 1u);  // COMMAND, CLUSTER SLOTS, PING and SET on one connection
    if (c.closed) {
      // The node notices the close a moment after Set returns, so this side waits, while the open
      // case looks at the snapshot.
      EXPECT_TRUE(cluster.node(0).WaitForClosed(0, 2s));
    } else {
      EXPECT_FALSE(conns[0].closed);
    }
  }
}

TEST(ClusterClientTest, FourRetryableFailuresReturnTheLast) {
  FakeCluster cluster(1);
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  // Numbering the replies tells the last failure from the first: "try 4" can be returned only
  // after four tries.
  int n = 0;
  cluster.SetOverride([&](int, const Command& c) -> std::optional<Action> {
    if (c[0] != "set") return std::nullopt;
    return Action::Send("-TRYAGAIN try " + std::to_string(++n) + "\r\n");
  });
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "TRYAGAIN try 4");
}

TEST(ClusterClientTest, ReadTimeoutClosesTheConnectionAndTriesAgain) {
  FakeCluster cluster(1);
  ClusterOptions o = Options(cluster.Address(0));
  // Shorter than the 300 ms delay below, so the first SET times out, yet long enough for the
  // prompt replies on loopback.
  o.read_timeout = 50ms;
  ClusterClient client(o);
  ASSERT_TRUE(client.Ping(ctx).ok());
  bool slow = false;
  cluster.SetOverride([&](int, const Command& c) -> std::optional<Action> {
    if (c[0] != "set" || slow) return std::nullopt;
    slow = true;
    return Action::Send("+OK\r\n").Delayed(300ms);
  });
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_EQ(cluster.Count("set"), 2u);
  // The late +OK still belongs to the first SET. On a connection kept for reuse it would be read
  // as the reply to some later command.
  EXPECT_TRUE(cluster.node(0).WaitForClosed(0, 2s));
}

TEST(ClusterClientTest, ReadonlyClosesTheConnectionAndReloadsTheMap) {
  FakeCluster cluster(2, {{0, kSlotCount - 1, {0}}});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  // Node 0 was demoted: it refuses the write, and the new map names node 1.
  cluster.SetLayout({{0, kSlotCount - 1, {1, 0}}});
  // With the new layout alone node 0 would answer MOVED, which leads to node 1 without a reload.
  // READONLY names no node, so the client has to fetch the map again.
  cluster.SetOverride([&](int node, const Command& c) -> std::optional<Action> {
    if (node == 0 && c[0] == "set") {
      return Action::Send("-READONLY You can't write against a read only replica.\r\n");
    }
    return std::nullopt;
  });
  // The status is not checked here: the four tries may all meet node 0 before the reload is in
  // place.
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  EXPECT_TRUE(cluster.node(0).WaitForClosed(0, 2s));
  EXPECT_TRUE(cluster.node(0).WaitForCommands("cluster", 2, 2s));  // the reload
  // Whether the reload beat the tries or not, the write lands on node 1 soon.
  for (int i = 0; i < 50 && cluster.CountAt(1, "set") == 0; ++i) {
    s = client.Set(ctx, "PLW", "PLW", 0s);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(cluster.CountAt(1, "set"), 1u);
}

TEST(ClusterClientTest, NoMapFailsEveryWriteWithTheLoadsError) {
  FakeCluster cluster(1);
  cluster.SetOverride([](int, const Command& c) -> std::optional<Action> {
    if (c[0] == "cluster")
      return Action::Send("-ERR This instance has cluster support disabled\r\n");
    return std::nullopt;
  });
  ClusterClient client(Options(cluster.Address(0)));
  EXPECT_FALSE(client.Ping(ctx).ok());
  for (int i = 0; i < 2; ++i) {
    base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "ERR This instance has cluster support disabled");
  }
  // No SET leaves the client without a map, not even to the seed, unlike a missing command table,
  // which still lets writes go out.
  EXPECT_EQ(cluster.Count("set"), 0u);
  EXPECT_EQ(client.Stats(), PoolStats{});
  // Every use tries the map again.
  EXPECT_EQ(cluster.Count("cluster"), 4u);
}

TEST(ClusterClientTest, UnreachableSeedFailsWithTheDialError) {
  int port;
  {
    // The node lives just long enough to yield a port number; once the block ends nothing listens
    // there.
    FakeNode gone;
    port = gone.Port();
  }
  ClusterClient client(Options("127.0.0.1:" + std::to_string(port)));
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kSocket);
  // Checks the prefix alone, because the reason after it comes from the system.
  EXPECT_TRUE(s.error().text().starts_with("dial tcp 127.0.0.1:" + std::to_string(port) + ": "))
      << s.error().text();
}

TEST(ClusterClientTest, WithoutATableTheSlotIsRandomAndMovedCorrectsIt) {
  FakeCluster cluster(3);
  cluster.SetOverride([](int, const Command& c) -> std::optional<Action> {
    if (c[0] == "command") return Action::Send("-ERR unknown command 'command'\r\n");
    return std::nullopt;
  });
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  const int owner = cluster.OwnerOf(KeySlot("PLW"));
  for (int i = 0; i < 6; ++i) {
    // Taken anew for each write, so that the lookups of the Ping and of earlier writes stay out of
    // the difference.
    const std::size_t commands = cluster.Count("command");
    ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
    // Two lookups per write, each asking three addresses (seed and listed nodes).
    EXPECT_EQ(cluster.Count("command") - commands, 6u);
  }
  // A write sent to the wrong master gets MOVED and then reaches the owner, so six writes give
  // exactly six SETs there, however many the other nodes refused.
  EXPECT_EQ(cluster.CountAt(owner, "set"), 6u);
  EXPECT_EQ(cluster.Count("cluster"), 1u);
}

// Reads what the client logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    // Non-blocking, so that Take can stop at an empty pipe instead of waiting for more.
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    old_ = ClientLogger::Default().Redirect(fds_[1]);
  }
  ~LogCapture() {
    // The logger gets its old descriptor back before the pipe closes; in the other order it could
    // write to a closed or reused descriptor.
    ClientLogger::Default().Redirect(old_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Empties the pipe, so a second call gives just what was logged since the first. The loop ends
  // when read fails on the empty pipe.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int old_ = 2;
};

// The search moves on by one character after a hit, so overlapping matches count: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClusterClientTest, TableWithoutSetLogsTwiceAWrite) {
  FakeCluster cluster(2);
  cluster.SetTable(Arr(1) + Entry("ping", 0));
  // Declared before the client and so destroyed after it, which keeps the pipe in place for
  // anything logged while the client closes.
  LogCapture log;
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Ping(ctx).ok());
  EXPECT_EQ(log.Take(), "");
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  const std::string lines = log.Take();
  // Two writes with two lookups each give four messages. The count of line ends below, also four,
  // shows that nothing else was logged.
  EXPECT_EQ(Occurrences(lines, "info for cmd=set not found\n"), 4u) << lines;
  EXPECT_EQ(Occurrences(lines, "\n"), 4u) << lines;
  // A table that lacks the command is still a loaded table, so it is not fetched again.
  EXPECT_EQ(cluster.Count("command"), 1u);
}

TEST(ClusterClientTest, UncoveredSlotGoesToARandomNode) {
  // The map covers slot 0 alone and lists node 1, which leaves the seed and node 1 as the nodes
  // the client knows.
  FakeCluster cluster(2, {{0, 0, {1}}});
  // If the key fell into the one covered slot, the writes would follow the map and the test would
  // show nothing.
  ASSERT_NE(KeySlot("PLW"), 0);
  ClusterClient client(Options(cluster.Address(0)));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  // Each write lands once, on the seed or the listed node.
  EXPECT_EQ(cluster.Count("set"), 8u);
}

TEST(ClusterClientTest, EmptyMapSendsEveryCommandToARandomNode) {
  FakeCluster cluster(1);
  // The layout has to be emptied here: an empty one given to the constructor means the even split.
  cluster.SetLayout({});
  ClusterClient client(Options(cluster.Address(0)));
  ASSERT_TRUE(client.Set(ctx, "PLW", "PLW", 0s).ok());
  EXPECT_EQ(cluster.CountAt(0, "set"), 1u);
  // The seed's pool has been used by now, but the statistics cover nodes in the map, and this map
  // lists none.
  EXPECT_EQ(client.Stats(), PoolStats{});
}

TEST(ClusterClientTest, StatsSumMastersThenReplicas) {
  // Seed 2 is in no range; node 1 is master of one range and replica of
  // another, so its pool counts twice.
  FakeCluster cluster(3, {{0, 8000, {0, 1}}, {8001, kSlotCount - 1, {1}}});
  ClusterClient client(Options(cluster.Address(2)));
  EXPECT_EQ(cluster.node(0).ConnectionCount(), 0u);
  // Lengthens the key until its slot lies above 8000, in the range whose master is node 1.
  std::string key = "a";
  while (KeySlot(key) <= 8000) key += "a";
  ASSERT_TRUE(client.Set(ctx, key, "v", 0s).ok());  // node 1: one miss, one connection
  PoolStats want;
  // Node 1's pool holds one miss and one idle connection, and counting it as master and again as
  // replica doubles each figure. The seed's connection, used for COMMAND and CLUSTER SLOTS, is
  // left out.
  want.Misses = 2;
  want.TotalConns = 2;
  want.IdleConns = 2;
  EXPECT_EQ(client.Stats(), want);
  ASSERT_TRUE(client.Set(ctx, key, "v", 0s).ok());  // a hit this time
  // The second write reuses the idle connection: one hit, counted twice, with the other figures
  // unchanged.
  want.Hits = 2;
  EXPECT_EQ(client.Stats(), want);
}

TEST(ClusterClientTest, StatsWithoutAMapAreZero) {
  FakeCluster cluster(1);
  cluster.SetOverride([](int, const Command& c) -> std::optional<Action> {
    // The reply holds one range with just a start slot, so it reads well as a stream but is
    // refused as a map.
    if (c[0] == "cluster") return Action::Send("*1\r\n*1\r\n:0\r\n");  // a range of one
    return std::nullopt;
  });
  ClusterClient client(Options(cluster.Address(0)));
  // Stats has no way to return the load's error and gives zeros; the Set further down returns the
  // same failure as its status.
  EXPECT_EQ(client.Stats(), PoolStats{});
  EXPECT_EQ(cluster.Count("cluster"), 1u);
  base::Status s = client.Set(ctx, "PLW", "PLW", 0s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "redis: got 1 elements in cluster info, expected at least 2");
}

TEST(ClusterClientTest, NodesANewerMapDropsAreClosedAMinuteLater) {
  testing_support::ManualClock clock;
  testing_support::ManualScheduler scheduler(clock);
  FakeCluster cluster(3, {{0, 8000, {1}}, {8001, kSlotCount - 1, {2}}});
  ClusterOptions o = Options(cluster.Address(0));
  o.min_idle_conns = 1;  // every node holds a connection that a close shows
  ClusterClient client(o, clock, &scheduler);
  (void)client.Stats();  // loads the first map
  // The idle connections are dialled in the background. Without this wait the later checks on
  // connection 0 might find none.
  ASSERT_TRUE(cluster.node(1).WaitForConnections(1, 2s));
  ASSERT_TRUE(cluster.node(2).WaitForConnections(1, 2s));

  // The next map gives every slot to node 1; node 2 keeps taking writes, so
  // where a write lands shows which map is in use.
  cluster.SetLayout({{0, kSlotCount - 1, {1}}});
  // Under the new layout node 2 would answer MOVED, and a write sent by the old map would still
  // end on node 1 and look like one sent by the new map.
  cluster.SetOverride([](int node, const Command& c) -> std::optional<Action> {
    if (node == 2 && c[0] == "set") return Action::Send("+OK\r\n");
    return std::nullopt;
  });
  std::string key = "a";
  while (KeySlot(key) <= 8000) key += "a";

  scheduler.Advance(10s);
  ASSERT_TRUE(client.Set(ctx, key, "v", 0s).ok());
  EXPECT_EQ(cluster.Count("cluster"), 1u);  // 10 s is not older than 10 s
  EXPECT_EQ(cluster.CountAt(2, "set"), 1u);

  scheduler.Advance(1ms);  // now it is: the next use reloads in the background
  // The reload runs in real time while the manual clock stands still, so the loop polls with real
  // sleeps, for about a second at most.
  for (int i = 0; i < 200 && cluster.CountAt(1, "set") == 0; ++i) {
    ASSERT_TRUE(client.Set(ctx, key, "v", 0s).ok());
    std::this_thread::sleep_for(5ms);
  }
  // Exactly two: the repeated writes in the loop found either a reload under way or a fresh map,
  // and started no third load.
  ASSERT_EQ(cluster.Count("cluster"), 2u);
  ASSERT_GE(cluster.CountAt(1, "set"), 1u);

  // 60 s after the first map: the seed, which no map lists, goes; node 2 was
  // listed by that map and stays.
  scheduler.Advance(50s - 1ms);
  // The steps so far add up to 10 s + 1 ms + 49.999 s, exactly 60 s on the manual clock.
  EXPECT_TRUE(cluster.node(0).WaitForClosed(0, 2s));
  EXPECT_FALSE(cluster.node(2).Connections()[0].closed);
  // 60 s after the second map: node 2 goes too.
  scheduler.Advance(10s + 1ms);
  // The clock now stands at 70.001 s, which is 60 s after the reload at 10.001 s.
  EXPECT_TRUE(cluster.node(2).WaitForClosed(0, 2s));
  EXPECT_FALSE(cluster.node(1).Connections()[0].closed);
  ASSERT_TRUE(client.Set(ctx, key, "v", 0s).ok());
}

TEST(ClusterClientTest, ReloadThatCannotStartIsTriedAgainByTheNextUse) {
  testing_support::ManualClock clock;
  testing_support::ManualScheduler scheduler(clock);
  FakeCluster cluster(1);
  ClusterClient client(Options(cluster.Address(0)), clock, &scheduler);
  (void)client.Stats();  // loads the first map
  scheduler.Advance(10s + 1ms);
  scheduler.RefuseSpawns(true);
  // Remembering the count first ties the refusal to this Stats call and not to an earlier spawn.
  const int refused = scheduler.refused();
  (void)client.Stats();  // wants a reload and gets no thread for it
  EXPECT_GT(scheduler.refused(), refused);
  scheduler.RefuseSpawns(false);
  // If the refused start left the reload marked as running, no later use would begin another and
  // the count would stay at one.
  for (int i = 0; i < 200 && cluster.Count("cluster") < 2; ++i) {
    (void)client.Stats();
    std::this_thread::sleep_for(5ms);
  }
  // Many calls may pass before the new map arrives, yet they share one reload.
  EXPECT_EQ(cluster.Count("cluster"), 2u);
}

}  // namespace
}  // namespace cluster
