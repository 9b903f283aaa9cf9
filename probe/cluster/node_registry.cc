/*
 * Keeps one shared node per address text and closes a node's pool once the node leaves the map.
 * Get fills the map; Cleanup later compares each node's generation with the one it is given, drops
 * those below it and rebuilds the active list from the others. One lock guards the closed flag,
 * the map and both address lists, while pools are made and closed outside it.
 */
#include "probe/cluster/node_registry.h"

#include <mutex>
#include <utility>

namespace cluster {

void ClusterNode::RaiseGeneration(uint32_t g) {
  uint32_t current = generation_.load(std::memory_order_acquire);
  // A failed exchange reloads `current`, so the loop also ends once another thread has stored `g`
  // or more: with 5 stored and g = 3, nothing is written.
  while (current < g && !generation_.compare_exchange_weak(current, g, std::memory_order_acq_rel)) {
  }
}

NodeRegistry::NodeRegistry(std::vector<std::string> seeds, PoolFactory make_pool)
    : make_pool_(std::move(make_pool)) {
  for (auto& seed : seeds) {
    // The set takes a copy, so the seed can still be moved into the list; a duplicate seed is
    // dropped.
    if (known_set_.insert(seed).second) known_.push_back(std::move(seed));
  }
}

NodeRegistry::~NodeRegistry() {
  Close();
}

base::Result<std::shared_ptr<ClusterNode>> NodeRegistry::Get(const std::string& address) {
  {
    std::shared_lock lock(mu_);
    if (closed_) return base::Error::Closed();
    auto it = nodes_.find(address);
    if (it != nodes_.end()) return it->second;
  }
  auto fresh = std::make_shared<ClusterNode>(address, make_pool_(address));
  std::shared_ptr<ClusterNode> node;
  {
    std::unique_lock lock(mu_);
    if (!closed_) {
      // An existing entry is left alone, so the loser of a race gets the winner's node.
      auto [it, inserted] = nodes_.try_emplace(address, fresh);
      if (inserted && known_set_.insert(address).second) known_.push_back(address);
      node = it->second;
    }
  }
  // Also true when the registry closed meanwhile: `node` is null then, and no map entry owns the
  // fresh pool.
  if (node != fresh) fresh->pool().Close();
  if (node == nullptr) return base::Error::Closed();
  return node;
}

base::Result<std::vector<std::string>> NodeRegistry::UsableAddresses() const {
  std::shared_lock lock(mu_);
  if (closed_) return base::Error::Closed();
  if (!active_.empty()) return active_;
  if (!known_.empty()) return known_;
  return base::Error(base::ErrorKind::kOther, "redis: cluster has no nodes");
}

void NodeRegistry::ClearActive() {
  std::unique_lock lock(mu_);
  active_.clear();
}

void NodeRegistry::Cleanup(uint32_t generation) {
  std::vector<std::shared_ptr<ClusterNode>> removed;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    active_.clear();
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      // Nodes start at generation 0, so one must be raised before the cleanup to survive it: with
      // generation 3, a node at 3 or 4 stays and one at 2 goes.
      if (it->second->generation() >= generation) {
        active_.push_back(it->first);
        ++it;
      } else {
        removed.push_back(std::move(it->second));
        it = nodes_.erase(it);
      }
    }
  }
  for (auto& node : removed) node->pool().Close();
}

void NodeRegistry::Close() {
  std::unordered_map<std::string, std::shared_ptr<ClusterNode>> nodes;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    nodes.swap(nodes_);
    active_.clear();
  }
  for (auto& [address, node] : nodes) node->pool().Close();
}

std::vector<std::string> NodeRegistry::KnownAddresses() const {
  std::shared_lock lock(mu_);
  return known_;
}

std::vector<std::string> NodeRegistry::ActiveAddresses() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::size_t NodeRegistry::NodeCount() const {
  std::shared_lock lock(mu_);
  return nodes_.size();
}

}  // namespace cluster
