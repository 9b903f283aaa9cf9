#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/scheduler.h"
#include "probe/cluster/pool_stats.h"
#include "probe/cluster/result.h"

namespace cluster {

class Connection;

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
// Every connection taken must be given back (Put or Remove) while the pool
// object lives, also after Close; background work may outlive the object.
class ConnectionPool {
 public:
  // Starts the background dials at once on `scheduler`.
  ConnectionPool(PoolOptions options, base::Clock& clock, base::Scheduler& scheduler);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection holding one pool slot, set up for use.
  Result<Connection*> Get();
  // After an exchange whose connection may be kept: back on top of the idle
  // list, unless it has unread bytes or is unpooled.
  void Put(Connection* conn);
  // After an exchange that spoiled the connection: closed and dropped.
  void Remove(Connection* conn);
  // Closes every connection; later takings fail with "redis: client is closed".
  // A connection in use is shut down at once and freed when given back.
  void Close();

  PoolStats Stats() const;
  const std::string& address() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with background dials and the redial task
};

}  // namespace cluster
