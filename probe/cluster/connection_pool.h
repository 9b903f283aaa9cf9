#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/result.h"
#include "base/scheduler.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/dialer.h"
#include "probe/cluster/pool_stats.h"

namespace cluster {

// Per-node settings, as the cluster client hands them to each node.
struct PoolOptions {
  std::string address;  // "host:port", or a socket path beginning with "/"
  std::string password;
  int pool_size = 8;
  int min_idle_conns = 5;
  base::Duration pool_timeout = std::chrono::milliseconds(1004);
  base::Duration dial_timeout = std::chrono::seconds(2);
  base::Duration read_timeout = std::chrono::milliseconds(4);
  base::Duration write_timeout = std::chrono::milliseconds(4);
  base::Duration idle_timeout = std::chrono::seconds(20);
};

// One node's connections: pool slots, a LIFO idle list held filled by
// background dials, first-use AUTH, a dial watchdog and the six counters.
// A taken connection comes as a lease that gives it back; background work may
// outlive the pool object.
class ConnectionPool {
 public:
  class Lease;

  // Starts the background dials at once on `dials`; the redial task's pauses
  // run on `scheduler`, which must outlive the background work.
  ConnectionPool(PoolOptions options, base::Clock& clock, base::Scheduler& scheduler,
                 std::shared_ptr<DialService> dials);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection holding one pool slot, set up for use.
  base::Result<Lease> Get();
  // Closes every connection; later takings fail with "redis: client is closed".
  // A connection in use is shut down at once and closed when given back.
  void Close();

  // The six counters, read in their order without a lock: a read on the
  // probe's path never waits on a background dial.
  PoolStats Stats() const;
  const std::string& address() const;

 private:
  struct State;
  // A connection with the pool's marks on it.
  struct Member {
    std::unique_ptr<Connection> conn;
    bool pooled = false;  // counts toward the pool size
    bool set_up = false;  // first-use set-up done
  };

  std::shared_ptr<State> state_;  // shared with leases, background dials and the redial task
};

// One taken connection and its pool slot, until given back: Put after an
// exchange that left the stream clean, Remove after one that spoiled it. A
// lease dropped without either removes its connection, since nobody knows
// what is left on the stream.
class ConnectionPool::Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Remove(); }

  Connection& conn() const { return *member_.conn; }
  Connection* operator->() const { return member_.conn.get(); }
  explicit operator bool() const { return member_.conn != nullptr; }

  // Back on top of the idle list, unless it has unread bytes or is unpooled.
  void Put();
  // Closed and dropped.
  void Remove();
  // Put when `keep`, else Remove.
  void Release(bool keep) { keep ? Put() : Remove(); }

 private:
  friend class ConnectionPool;
  Lease(std::shared_ptr<State> pool, Member member)
      : pool_(std::move(pool)), member_(std::move(member)) {}

  std::shared_ptr<State> pool_;
  Member member_;
};

}  // namespace cluster
