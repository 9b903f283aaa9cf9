#include "probe/cluster/connection_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "probe/cluster/client_logger.h"
#include "probe/cluster/connection.h"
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
using testing_support::Action;
using testing_support::Command;
using testing_support::FakeNode;
using testing_support::HeldScheduler;
using testing_support::ManualClock;
using Lease = ConnectionPool::Lease;

// Exchange deadlines long enough that a loaded machine never meets them;
// the tests of time-outs ask for the real 4 ms.
PoolOptions Options(base::Duration exchange_timeout = 2s) {
  PoolOptions o;
  o.read_timeout = exchange_timeout;
  o.write_timeout = exchange_timeout;
  return o;
}

// Hits, Misses, Timeouts, TotalConns, IdleConns, StaleConns.
PoolStats Counts(uint32_t hits, uint32_t misses, uint32_t timeouts, uint32_t total, uint32_t idle) {
  return PoolStats{hits, misses, timeouts, total, idle, 0};
}

std::string Show(const PoolStats& s) {
  return "{Hits:" + std::to_string(s.Hits) + " Misses:" + std::to_string(s.Misses) +
         " Timeouts:" + std::to_string(s.Timeouts) + " TotalConns:" + std::to_string(s.TotalConns) +
         " IdleConns:" + std::to_string(s.IdleConns) +
         " StaleConns:" + std::to_string(s.StaleConns) + "}";
}

#define EXPECT_STATS(pool, expected) EXPECT_EQ(Show((pool).Stats()), Show(expected))

base::Result<std::string> Exchange(Connection& c, std::string_view command) {
  c.out().Append({command});
  base::Status sent = c.Flush();
  if (!sent.ok()) return std::move(sent).error();
  auto reply = c.reader().ReadText();
  if (!reply.ok()) return std::move(reply).error();
  return std::string(reply.value());
}

std::vector<std::string> Names(const std::vector<Command>& commands) {
  std::vector<std::string> names;
  for (const Command& c : commands) names.push_back(c.empty() ? "" : c[0]);
  return names;
}

// A loopback port with nothing listening on it.
std::string ClosedLoopbackAddress() {
  const int port = testing_support::ClosedLoopbackPort();
  EXPECT_NE(port, 0);
  return "127.0.0.1:" + std::to_string(port);
}

Lease GetOk(ConnectionPool& pool) {
  auto r = pool.Get();
  EXPECT_TRUE(r.ok()) << r.error().text();
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

// The sockets this process holds open.
int OpenSockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Runs a hook at its next wall-clock read, which in a taking is the stale
// test, made between taking the top connection off the idle list and closing it.
class HookedClock final : public base::Clock {
 public:
  explicit HookedClock(ManualClock& clock) : clock_(clock) {}
  base::MonoTime Now() const override { return clock_.Now(); }
  int64_t WallSeconds() const override {
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return clock_.WallSeconds();
  }
  void AtNextWallRead(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  ManualClock& clock_;
  mutable std::function<void()> hook_;
};

// A node, clocks that move only when told, and held background work.
class PoolTest : public testing::Test {
 protected:
  PoolTest() { node_.Script("ping", Action::Send("+PONG\r\n")); }

  std::unique_ptr<ConnectionPool> MakePool(std::string password = "", std::string address = "",
                                           base::Duration exchange_timeout = 2s) {
    PoolOptions o = Options(exchange_timeout);
    o.address = address.empty() ? node_.Address() : address;
    o.password = std::move(password);
    return MakePool(std::move(o));
  }
  std::unique_ptr<ConnectionPool> MakePool(PoolOptions o) {
    return std::make_unique<ConnectionPool>(std::move(o), clock_, scheduler_, dials_);
  }

  FakeNode node_;
  ManualClock clock_{1'700'000'000};
  HeldScheduler scheduler_{clock_};
  // Each background dial a held task, so tests run them when they say.
  std::shared_ptr<DialService> dials_ = std::make_shared<ScheduledDials>(scheduler_);
};

TEST_F(PoolTest, CreationStartsFiveBackgroundDialsThatSendNothing) {
  auto pool = MakePool("s3cret");
  EXPECT_EQ(scheduler_.held(), 5u);
  EXPECT_STATS(*pool, Counts(0, 0, 0, 0, 5));  // dials under way count as idle
  EXPECT_EQ(scheduler_.RunSpawned(), 5);
  EXPECT_STATS(*pool, Counts(0, 0, 0, 5, 5));
  ASSERT_TRUE(node_.WaitForConnections(5, 2s));
  std::this_thread::sleep_for(20ms);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(node_.Received(i), "") << i;
}

TEST_F(PoolTest, CounterSequenceOfAFreshPool) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  Lease c = GetOk(*pool);
  Connection* const used = &c.conn();
  // The taking lowered the idle count and so started one refill dial.
  EXPECT_STATS(*pool, Counts(1, 0, 0, 5, 5));
  EXPECT_EQ(scheduler_.held(), 1u);
  scheduler_.RunSpawned();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 6, 5));  // counted as idle when it started
  ASSERT_TRUE(Exchange(c.conn(), "ping").ok());
  c.Put();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 6, 6));
  // From now on: one connection taken and given back, five lying below it.
  for (int i = 0; i < 3; ++i) {
    Lease again = GetOk(*pool);
    EXPECT_EQ(&again.conn(), used);
    again.Put();
  }
  EXPECT_EQ(scheduler_.held(), 0u);
  EXPECT_STATS(*pool, Counts(4, 0, 0, 6, 6));
}

TEST_F(PoolTest, TakingAndGivingBackAnIdleConnectionAllocateNothing) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  GetOk(*pool).Put();
  scheduler_.RunSpawned();  // the refill that the first taking started
  testing_support::AllocationCounter allocations;
  for (int i = 0; i < 3; ++i) GetOk(*pool).Put();
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_STATS(*pool, Counts(4, 0, 0, 6, 6));
}

TEST_F(PoolTest, EmptyIdleListCountsAMissBeforeDialling) {
  auto pool = MakePool();  // background dials held, not run
  Lease c = GetOk(*pool);
  EXPECT_STATS(*pool, Counts(0, 1, 0, 1, 5));
  EXPECT_EQ(scheduler_.held(), 5u);  // the miss started no refill
  c.Put();
  EXPECT_STATS(*pool, Counts(0, 1, 0, 1, 6));  // pooled: it went onto the idle list
}

TEST_F(PoolTest, IdleListIsLastInFirstOut) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  Lease a = GetOk(*pool);
  Lease b = GetOk(*pool);
  Connection* const first = &a.conn();
  Connection* const second = &b.conn();
  ASSERT_NE(first, second);
  a.Put();
  b.Put();
  Lease top = GetOk(*pool);
  Lease below = GetOk(*pool);
  EXPECT_EQ(&top.conn(), second);
  EXPECT_EQ(&below.conn(), first);
  top.Put();
  below.Put();
}

TEST_F(PoolTest, TopConnectionIsStaleTwentyWallSecondsAfterItsLastUse) {
  struct Case {
    base::Duration idle;
    bool stale;
  };
  for (const Case& c : {Case{19s, false}, Case{20s, true}}) {
    SCOPED_TRACE(c.idle.count());
    FakeNode node;
    PoolOptions o = Options();
    o.address = node.Address();
    auto pool = MakePool(o);
    scheduler_.RunSpawned();
    ASSERT_TRUE(node.WaitForConnections(5, 2s));
    // Wall time only: the monotonic deadlines are not what decides.
    clock_.JumpWall(c.idle);
    Lease conn = GetOk(*pool);
    if (!c.stale) {
      EXPECT_STATS(*pool, Counts(1, 0, 0, 5, 5));
    } else {
      // All five were dialled in the same second: each is closed in turn, each
      // taking starting one refill dial, then the empty list makes a miss.
      EXPECT_STATS(*pool, Counts(0, 1, 0, 1, 5));
      EXPECT_EQ(scheduler_.held(), 5u);
      for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(node.WaitForClosed(i, 2s)) << i;
        EXPECT_EQ(node.Received(i), "") << i;
      }
    }
    conn.Put();
    pool.reset();
    scheduler_.RunSpawned();
  }
}

TEST_F(PoolTest, ExchangeRestampsLastUseSoATakenConnectionStaysFresh) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  Lease c = GetOk(*pool);
  Connection* const used = &c.conn();
  clock_.JumpWall(15s);
  ASSERT_TRUE(Exchange(c.conn(), "ping").ok());
  c.Put();
  clock_.JumpWall(15s);  // 30 s after the dial, 15 s after the use
  Lease again = GetOk(*pool);
  EXPECT_EQ(&again.conn(), used);
  again.Put();
}

TEST_F(PoolTest, AuthIsTheFirstCommandOfEveryUsedConnection) {
  auto pool = MakePool("s3cret");
  // On demand before the background dials ran, then background ones.
  std::vector<Lease> held;
  held.push_back(GetOk(*pool));
  scheduler_.RunSpawned();
  held.push_back(GetOk(*pool));
  for (Lease& c : held) ASSERT_TRUE(Exchange(c.conn(), "ping").ok());
  for (Lease& c : held) c.Put();
  ASSERT_TRUE(node_.WaitForCommands("ping", 2, 2s));
  const std::vector<std::string> auth_then_ping{"auth", "ping"};
  int used = 0;
  for (const auto& record : node_.Connections()) {
    if (record.commands.empty()) continue;
    ++used;
    EXPECT_EQ(Names(record.commands), auth_then_ping);
    EXPECT_EQ(record.commands[0], (Command{"auth", "s3cret"}));
  }
  EXPECT_EQ(used, 2);
  // A second use of the same connection sends no second AUTH.
  Lease again = GetOk(*pool);
  ASSERT_TRUE(Exchange(again.conn(), "ping").ok());
  again.Put();
  EXPECT_EQ(node_.CommandsNamed("auth").size(), 2u);
}

TEST_F(PoolTest, EmptyPasswordSendsNothingBeforeTheCommand) {
  auto pool = MakePool("");
  Lease c = GetOk(*pool);
  ASSERT_TRUE(Exchange(c.conn(), "ping").ok());
  c.Put();
  EXPECT_EQ(node_.Received(0), "*1\r\n$4\r\nping\r\n");
}

TEST_F(PoolTest, UnpooledConnectionServesOneExchangeAndIsClosed) {
  auto pool = MakePool("s3cret");  // five background dials counted, held
  std::vector<Lease> held;
  for (int i = 0; i < 3; ++i) held.push_back(GetOk(*pool));
  // Eight pooled now counted: 5 dials under way and 3 in use.
  Lease extra = GetOk(*pool);
  EXPECT_STATS(*pool, Counts(0, 4, 0, 4, 5));
  ASSERT_TRUE(Exchange(extra.conn(), "ping").ok());  // set up like any other
  extra.Put();
  EXPECT_STATS(*pool, Counts(0, 4, 0, 3, 5));
  EXPECT_TRUE(node_.WaitForClosed(3, 2s));
  EXPECT_EQ(Names(node_.Commands(3)), (std::vector<std::string>{"auth", "ping"}));
  EXPECT_EQ(scheduler_.held(), 5u);  // an unpooled one leaving starts no refill
  for (Lease& c : held) c.Put();
  EXPECT_STATS(*pool, Counts(0, 4, 0, 3, 8));  // the pooled three went onto the idle list
}

TEST_F(PoolTest, RemovalClosesTheConnectionAndRefills) {
  node_.Script("ping", Action::Send("+PONG\r\n").Delayed(kLate));
  auto pool = MakePool("", "", 4ms);
  scheduler_.RunSpawned();
  Lease c = GetOk(*pool);
  scheduler_.RunSpawned();  // the refill started by the taking
  auto r = Exchange(c.conn(), "ping");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().text();
  c.Remove();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 5, 5));
  EXPECT_TRUE(node_.WaitForClosed(4, 2s));  // the top was the last dialled
  EXPECT_EQ(Names(node_.Commands(4)), (std::vector<std::string>{"ping"}));
  // Idle is still 5, so the removal found nothing to refill.
  EXPECT_EQ(scheduler_.held(), 0u);
}

TEST_F(PoolTest, ServerErrorToAuthReachesTheCallerUnchanged) {
  const std::string reply = "WRONGPASS invalid username-password pair or user is disabled.";
  node_.Script("auth", Action::Send("-" + reply + "\r\n"));
  auto pool = MakePool("wrong");
  scheduler_.RunSpawned();
  auto r = pool->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::Server(reply));
  EXPECT_TRUE(node_.WaitForClosed(4, 2s));
  // The connection left, its slot came back, and a refill was started.
  EXPECT_STATS(*pool, Counts(1, 0, 0, 4, 5));
  EXPECT_EQ(scheduler_.held(), 1u);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(pool->Get().ok());
  EXPECT_EQ(pool->Stats().Timeouts, 0u);
}

TEST_F(PoolTest, SocketErrorDuringAuthComesBackUnwrapped) {
  struct Case {
    const char* name;
    Action action;
    std::string text;
  };
  const Case cases[] = {
      {"late reply", Action::Send("+OK\r\n").Delayed(kLate), "i/o timeout"},
      {"peer closes", Action::Close(), "EOF"},
      {"peer resets", Action::Reset(), "read: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode node;
    node.Script("auth", c.action);
    PoolOptions o = Options(4ms);
    o.address = node.Address();
    o.password = "s3cret";
    auto pool = MakePool(o);
    auto r = pool->Get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
    EXPECT_EQ(pool->Stats().TotalConns, 0u);
    pool.reset();
    scheduler_.RunSpawned();
  }
}

TEST_F(PoolTest, UnreachableNodeCountsMissesAndTellsTheDialError) {
  const std::string address = ClosedLoopbackAddress();
  auto pool = MakePool("", address);
  scheduler_.RunSpawned();  // five failed background dials, reported nowhere
  EXPECT_STATS(*pool, Counts(0, 0, 0, 0, 0));
  auto r = pool->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "dial tcp " + address + ": connect: connection refused");
  EXPECT_STATS(*pool, Counts(0, 1, 0, 0, 0));
  EXPECT_EQ(scheduler_.held(), 0u);  // a failed dial starts no refill
}

TEST_F(PoolTest, WatchdogFailsFastFromTheEighthFailureUntilTheRedialConnects) {
  node_.StopListening();
  const std::string refused = "dial tcp " + node_.Address() + ": connect: connection refused";
  auto pool = MakePool("s3cret");
  scheduler_.RunSpawned();  // failures 1 to 5
  // A success between failures does not reset the count.
  node_.StartListening();
  Lease kept = GetOk(*pool);
  node_.StopListening();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(pool->Get().error().text(), refused);  // 6, 7
  EXPECT_EQ(scheduler_.held(), 0u);
  EXPECT_EQ(pool->Get().error().text(), refused);  // 8: the redial task starts
  EXPECT_EQ(scheduler_.held(), 1u);

  // Failing fast: no dial is made, even with the node back.
  node_.StartListening();
  const std::size_t connections = node_.ConnectionCount();
  EXPECT_EQ(pool->Get().error().text(), refused);
  EXPECT_EQ(node_.ConnectionCount(), connections);

  // The redial task's failure becomes the last error; it tries again 1 s on.
  node_.StopListening();
  scheduler_.RunSpawned();
  EXPECT_EQ(scheduler_.timers(), 1u);
  EXPECT_EQ(pool->Get().error().text(), refused);
  node_.StartListening();
  scheduler_.Advance(999ms);
  EXPECT_EQ(scheduler_.held(), 0u);
  scheduler_.Advance(1ms);
  EXPECT_EQ(scheduler_.RunSpawned(), 1);
  EXPECT_EQ(scheduler_.timers(), 0u);

  // Its connection was closed unused, without AUTH.
  ASSERT_TRUE(node_.WaitForClosed(connections, 2s));
  EXPECT_EQ(node_.Received(connections), "");
  // Dialling again.
  Lease fresh = GetOk(*pool);
  ASSERT_TRUE(Exchange(fresh.conn(), "ping").ok());
  fresh.Put();
  kept.Put();
}

TEST_F(PoolTest, UnreadBytesOnPutBackLogAndClose) {
  node_.Script("ping", Action::Send("+PONG\r\n+EXTRA\r\n"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int old_fd = ClientLogger::Default().Redirect(fds[1]);
  auto pool = MakePool();
  Lease c = GetOk(*pool);
  c->out().Append({"ping"});
  ASSERT_TRUE(c->Flush().ok());
  // The node sends both replies at once, so one read takes both.
  ASSERT_TRUE(c->reader().ReadText().ok());
  ASSERT_GT(c->reader().Buffered(), 0u);
  c.Put();
  ClientLogger::Default().Redirect(old_fd);
  ::close(fds[1]);
  std::string logged;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) logged.append(buf, n);
  ::close(fds[0]);
  EXPECT_THAT(logged, testing::MatchesRegex("redis: [0-9/]+ [0-9:]+ connection_pool\\.cc:[0-9]+: "
                                            "Conn has unread data\n"));
  EXPECT_TRUE(node_.WaitForClosed(0, 2s));
  EXPECT_STATS(*pool, Counts(0, 1, 0, 0, 5));
}

TEST_F(PoolTest, WaitForASlotRunsOutOrEndsWhenOneIsGivenBack) {
  PoolOptions o = Options();
  o.address = node_.Address();
  o.pool_size = 2;
  o.pool_timeout = 50ms;
  auto pool = MakePool(o);
  scheduler_.RunSpawned();
  Lease a = GetOk(*pool);
  Lease b = GetOk(*pool);
  auto r = pool->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::PoolTimeout());
  EXPECT_STATS(*pool, Counts(2, 0, 1, 2, 0));

  o.pool_timeout = 10s;
  auto patient = MakePool(o);
  scheduler_.RunSpawned();
  Lease c = GetOk(*patient);
  Connection* const given = &c.conn();
  Lease d = GetOk(*patient);
  std::thread giver([&] {
    std::this_thread::sleep_for(20ms);
    c.Put();
  });
  Lease e = GetOk(*patient);
  EXPECT_EQ(&e.conn(), given);
  giver.join();
  e.Put();
  d.Put();
  a.Put();
  b.Put();
}

TEST_F(PoolTest, ClosedPoolClosesEveryConnectionAndRefusesTakings) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  Lease in_use = GetOk(*pool);  // its refill dial stays held
  pool->Close();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 0, 0));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(node_.WaitForClosed(i, 2s)) << i;
  EXPECT_EQ(pool->Get().error(), base::Error::Closed());
  // A background dial ending after the close adds nothing.
  scheduler_.RunSpawned();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 0, 0));
  // The connection in use can be given back after the close.
  EXPECT_FALSE(Exchange(in_use.conn(), "ping").ok());
  in_use.Put();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 0, 0));
}

TEST_F(PoolTest, CloseDuringAStaleTestLeavesNoConnectionOpen) {
  const int sockets_before = OpenSockets();
  HookedClock clock(clock_);
  PoolOptions o = Options();
  o.address = node_.Address();
  auto pool = std::make_unique<ConnectionPool>(o, clock, scheduler_, dials_);
  scheduler_.RunSpawned();
  ASSERT_TRUE(node_.WaitForConnections(5, 2s));
  clock_.JumpWall(20s);  // every idle connection is stale
  clock.AtNextWallRead([&] { pool->Close(); });
  auto r = pool->Get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::Error::Closed());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(node_.WaitForClosed(i, 2s)) << i;
  // Shut down is not closed: the one under the stale test must be freed too.
  EXPECT_EQ(OpenSockets(), sockets_before);
  EXPECT_STATS(*pool, Counts(0, 0, 0, 0, 0));
}

TEST_F(PoolTest, DroppedLeaseRemovesItsConnection) {
  auto pool = MakePool();
  scheduler_.RunSpawned();
  {
    Lease c = GetOk(*pool);
    scheduler_.RunSpawned();  // the refill started by the taking
    c->out().Append({"ping"});
    ASSERT_TRUE(c->Flush().ok());
    // Dropped with the reply unread: the stream's state is unknown.
  }
  EXPECT_TRUE(node_.WaitForClosed(4, 2s));
  EXPECT_STATS(*pool, Counts(1, 0, 0, 5, 5));
  // Its slot came back: all eight can be taken.
  std::vector<Lease> all;
  for (int i = 0; i < 8; ++i) all.push_back(GetOk(*pool));
}

TEST(PoolNoThreadsTest, BackgroundDialsThatCannotStartCountAsFailedDials) {
  FakeNode node;
  ManualClock clock;
  testing_support::ManualScheduler scheduler(clock);
  scheduler.RefuseSpawns(true);
  PoolOptions o = Options();
  o.address = node.Address();
  ConnectionPool pool(o, clock, scheduler, std::make_shared<ScheduledDials>(scheduler));
  EXPECT_EQ(scheduler.refused(), 5);
  EXPECT_STATS(pool, Counts(0, 0, 0, 0, 0));  // their counts were given back
  // Dials on demand still work; the removal's refill fails five more times,
  // which passes eight: the redial task cannot start either, and waits 1 s.
  {
    Lease c = GetOk(pool);
    EXPECT_STATS(pool, Counts(0, 1, 0, 1, 0));
  }
  EXPECT_EQ(scheduler.refused(), 11);
  EXPECT_EQ(scheduler.timers(), 1u);
  const std::string cannot =
      "dial " + node.Address() + ": thread: resource temporarily unavailable";
  EXPECT_EQ(pool.Get().error().text(), cannot);  // failing fast
  EXPECT_STATS(pool, Counts(0, 2, 0, 0, 0));
  scheduler.Advance(1s);
  EXPECT_EQ(scheduler.refused(), 12);
  EXPECT_EQ(scheduler.timers(), 1u);
  // With threads back, the next turn connects and dialling resumes.
  scheduler.RefuseSpawns(false);
  scheduler.Advance(1s);
  for (int i = 0; i < 200 && !pool.Get().ok(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scheduler.timers(), 0u);
}

TEST_F(PoolTest, ClosedPoolStopsItsRedialTask) {
  auto pool = MakePool("", ClosedLoopbackAddress());
  scheduler_.RunSpawned();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool->Get().ok());
  EXPECT_EQ(scheduler_.held(), 1u);  // the redial task
  pool->Close();
  scheduler_.RunSpawned();
  EXPECT_EQ(scheduler_.timers(), 0u);
  EXPECT_EQ(pool->Get().error(), base::Error::Closed());
}

TEST_F(PoolTest, UnixSocketNode) {
  FakeNode node(FakeNode::Options{.unix_socket = true});
  node.Script("ping", Action::Send("+PONG\r\n"));
  PoolOptions o = Options();
  o.address = node.Address();
  o.password = "s3cret";
  auto pool = MakePool(o);
  scheduler_.RunSpawned();
  Lease c = GetOk(*pool);
  auto r = Exchange(c.conn(), "ping");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), "PONG");
  c.Put();
  EXPECT_STATS(*pool, Counts(1, 0, 0, 5, 6));
  EXPECT_EQ(node.CommandsNamed("auth").size(), 1u);
}

// Real background threads: the taking thread, the dials and a statistics
// reader run side by side (meant for the thread sanitizer build).
TEST(PoolThreadsTest, TakingsRaceBackgroundDialsSafely) {
  FakeNode node;
  node.Script("ping", Action::Send("+PONG\r\n"));
  ManualClock clock;
  testing_support::ManualScheduler scheduler(clock);
  PoolOptions o = Options();
  o.address = node.Address();
  o.password = "s3cret";
  auto pool = std::make_unique<ConnectionPool>(o, clock, scheduler,
                                               std::make_shared<ScheduledDials>(scheduler));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)pool->Stats();
  });
  for (int i = 0; i < 200; ++i) {
    auto r = pool->Get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    Lease c = std::move(r).value();
    // A late reply now and then spoils a connection, so refills keep running.
    if (i % 20 == 0) {
      c.Remove();
      continue;
    }
    c->out().Append({"ping"});
    ASSERT_TRUE(c->Flush().ok());
    auto reply = c->reader().ReadText();
    if (reply.ok()) {
      c.Put();
    } else {
      c.Remove();
    }
  }
  done = true;
  reader.join();
  pool.reset();  // background dials may still run; they keep what they use alive
}

}  // namespace
}  // namespace cluster
