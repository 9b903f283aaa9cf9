#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "probe/cluster/client_tasks.h"
#include "probe/cluster/node_registry.h"
#include "probe/cluster/random_source.h"
#include "probe/cluster/slot_map.h"

namespace cluster {

// A node for one command: borrowed from the caller's current map, which stays
// alive until the caller next asks for the map, or held when it came from
// the registry.
class NodeHandle {
 public:
  NodeHandle() = default;
  explicit NodeHandle(ClusterNode* borrowed) : node_(borrowed) {}
  explicit NodeHandle(std::shared_ptr<ClusterNode> held)
      : held_(std::move(held)), node_(held_.get()) {}

  ClusterNode& operator*() const { return *node_; }
  ClusterNode* operator->() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  void reset() {
    held_.reset();
    node_ = nullptr;
  }

 private:
  std::shared_ptr<ClusterNode> held_;
  ClusterNode* node_ = nullptr;
};

// What the client knows of the cluster: its nodes and the current slot map.
// The map is loaded at first use, reloaded in the background once older than
// 10 s (or when asked), and 60 s after each map the nodes no newer map lists
// are dropped.
class Topology {
 public:
  Topology(std::vector<std::string> seeds, NodeRegistry::PoolFactory make_pool, base::Clock& clock,
           ClientTasks& tasks, RandomSource& random)
      : clock_(clock),
        tasks_(tasks),
        random_(random),
        registry_(std::move(seeds), std::move(make_pool)) {}

  NodeRegistry& registry() { return registry_; }

  // The current map, loaded here when there is none; a stale one starts a
  // reload. Valid until the next call. On the caller's thread only.
  base::Result<const SlotMap*> Current();
  // The slot's master by the current map, else a random usable node. On the
  // caller's thread only.
  base::Result<NodeHandle> NodeFor(int64_t slot);

  // Loads a new map in the background, unless a reload is under way or
  // ended less than 200 ms ago.
  void StartReload();

  // Closes every node and drops the map.
  void Close();

 private:
  // The current map, replaced whole. A mutex rather than
  // std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's inner lock
  // with relaxed ordering, a data race that ThreadSanitizer rightly reports.
  // The caller's thread keeps its own reference, renewed only when the epoch
  // says the map was replaced, so a read costs one atomic load.
  class CurrentMap {
   public:
    void Store(std::shared_ptr<const SlotMap> map);
    const SlotMap* View();
    void DropView() { view_.reset(); }

   private:
    std::mutex mu_;
    std::shared_ptr<const SlotMap> map_;
    std::atomic<uint64_t> epoch_{0};
    // The caller's thread's own.
    std::shared_ptr<const SlotMap> view_;
    uint64_t view_epoch_ = 0;
  };

  base::Result<std::shared_ptr<const SlotMap>> Load();
  base::Result<std::shared_ptr<const SlotMap>> Build(const std::vector<SlotRangeReply>& reply,
                                                     const std::string& origin);

  base::Clock& clock_;
  ClientTasks& tasks_;
  RandomSource& random_;
  NodeRegistry registry_;
  CurrentMap map_;
  std::atomic<bool> reloading_{false};
};

}  // namespace cluster
