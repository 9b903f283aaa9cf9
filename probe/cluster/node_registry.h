#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "probe/cluster/connection_pool.h"

namespace cluster {

// One cluster node as the client knows it: its address text (its identity),
// its own pool, the newest map generation that listed it, and when a try on
// it last failed.
class ClusterNode {
 public:
  ClusterNode(std::string address, std::unique_ptr<ConnectionPool> pool)
      : address_(std::move(address)), pool_(std::move(pool)) {}

  const std::string& address() const { return address_; }
  ConnectionPool& pool() const { return *pool_; }

  uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Raises the generation to `g`; never lowers it.
  void RaiseGeneration(uint32_t g);

  // Whole Unix seconds of the last failed try; only read-only routing would
  // consult it.
  void MarkFailing(int64_t unix_seconds) {
    failing_.store(static_cast<uint32_t>(unix_seconds), std::memory_order_relaxed);
  }
  uint32_t failing() const { return failing_.load(std::memory_order_relaxed); }

 private:
  std::string address_;
  std::unique_ptr<ConnectionPool> pool_;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> failing_{0};
};

// The nodes by exact address text, under a reader-writer lock. Addresses ever
// registered are remembered; the cleanup after each map keeps only the nodes
// that map (or a later one) lists, and names them the active addresses.
class NodeRegistry {
 public:
  using PoolFactory = std::function<std::unique_ptr<ConnectionPool>(const std::string& address)>;

  NodeRegistry(std::vector<std::string> seeds, PoolFactory make_pool);
  ~NodeRegistry();
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

  // The node registered under `address`, registering it (and so starting its
  // pool) when new. "redis: client is closed" once closed. A new pool is made
  // outside the lock, as it starts its dials at once; of two registrations
  // racing for one address, the loser closes its own.
  base::Result<std::shared_ptr<ClusterNode>> Get(const std::string& address);

  // The active addresses when there are any, else every known one.
  base::Result<std::vector<std::string>> UsableAddresses() const;
  // After a map load failed at every address: fall back on all known ones.
  void ClearActive();

  // The next map generation: 1 for the first map.
  uint32_t NextGeneration() { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }

  // Drops the nodes whose generation is below `generation` and closes their
  // pools outside the lock; the rest become the active addresses.
  void Cleanup(uint32_t generation);

  // Closes every node; later lookups fail.
  void Close();

  std::vector<std::string> KnownAddresses() const;
  std::vector<std::string> ActiveAddresses() const;
  std::size_t NodeCount() const;

 private:
  PoolFactory make_pool_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<ClusterNode>> nodes_;
  std::vector<std::string> known_;  // in order of registration
  std::unordered_set<std::string> known_set_;
  std::vector<std::string> active_;
  std::atomic<uint32_t> generation_{0};
};

}  // namespace cluster
