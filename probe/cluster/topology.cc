/*
 * Keeps the slot map current and picks the node for a slot. Current loads the first map within the
 * caller's own call; later, a stale map is still handed out while a background task fetches its
 * successor. Both paths go through Load, which asks nodes in random order, and Build, which turns
 * the reply into a SlotMap. The result is published with CurrentMap::Store, and View picks it up
 * on its next call.
 */
#include "probe/cluster/topology.h"

#include <optional>

#include "probe/cluster/key_slot.h"
#include "probe/cluster/node_address.h"
#include "probe/cluster/node_request.h"

namespace cluster {

namespace {
constexpr base::Duration kMapMaxAge = std::chrono::seconds(10);
constexpr base::Duration kReloadHold = std::chrono::milliseconds(200);
constexpr base::Duration kCleanupDelay = std::chrono::seconds(60);
}  // namespace

void Topology::CurrentMap::Store(std::shared_ptr<const SlotMap> map) {
  {
    std::lock_guard lock(mu_);
    map_.swap(map);
    // Raised under the same lock as the swap, so View cannot pair a new epoch with an old map.
    epoch_.fetch_add(1, std::memory_order_release);
  }
  // The old map, if this was its last holder, goes outside the lock.
}

// Takes the lock only when the epoch has moved. view_ and view_epoch_ are used without it, so
// calls to View must not overlap. The returned pointer holds until a later View swaps the view or
// the view is dropped.
const SlotMap* Topology::CurrentMap::View() {
  if (epoch_.load(std::memory_order_acquire) != view_epoch_) {
    std::shared_ptr<const SlotMap> fresh;
    {
      std::lock_guard lock(mu_);
      fresh = map_;
      view_epoch_ = epoch_.load(std::memory_order_relaxed);
    }
    view_.swap(fresh);  // the old view goes outside the lock
  }
  return view_.get();
}

base::Result<const SlotMap*> Topology::Current() {
  const SlotMap* current = map_.View();
  if (current == nullptr) {
    auto loaded = Load();
    if (!loaded.ok()) return std::move(loaded).error();
    map_.Store(std::move(loaded).value());
    return map_.View();
  }
  if (clock_.Now() - current->created() > kMapMaxAge) StartReload();
  return current;
}

base::Result<NodeHandle> Topology::NodeFor(int64_t slot) {
  auto current = Current();
  if (!current.ok()) return std::move(current).error();
  if (const auto* master = current.value()->MasterFor(slot)) return NodeHandle(master->get());
  // No range holds this slot, or its range lists no nodes: a random usable address stands in.
  auto addresses = registry_.UsableAddresses();
  if (!addresses.ok()) return std::move(addresses).error();
  const auto& list = addresses.value();
  auto node = registry_.Get(
      list[static_cast<std::size_t>(random_.Below(static_cast<int64_t>(list.size())))]);
  if (!node.ok()) return std::move(node).error();
  return NodeHandle(std::move(node).value());
}

void Topology::StartReload() {
  bool clear = false;
  // The flag admits one reload at a time. It stays set through the load and for 200 ms after a
  // success, but a failed load clears it at once, so the next use of a stale map can retry.
  if (!reloading_.compare_exchange_strong(clear, true)) return;
  const bool started = tasks_.Spawn([this] {
    auto loaded = Load();
    if (!loaded.ok()) {
      reloading_.store(false);
      return;
    }
    map_.Store(std::move(loaded).value());
    if (!tasks_.After(kReloadHold, [this] { reloading_.store(false); })) reloading_.store(false);
  });
  // Not started: the next use of a stale map tries again.
  if (!started) reloading_.store(false);
}

void Topology::Close() {
  registry_.Close();
  map_.Store(nullptr);
  map_.DropView();
}

base::Result<std::shared_ptr<const SlotMap>> Topology::Load() {
  auto addresses = registry_.UsableAddresses();
  if (!addresses.ok()) return std::move(addresses).error();
  random_.Shuffle(addresses.value());
  std::optional<base::Error> first;
  for (const auto& address : addresses.value()) {
    auto node = registry_.Get(address);
    auto reply = node.ok() ? Request<std::vector<SlotRangeReply>>(
                                 *node.value(), {"cluster", "slots"}, ReadClusterSlots)
                           : base::Result<std::vector<SlotRangeReply>>(std::move(node).error());
    // The first node to answer decides: a failure in Build is returned without asking the others.
    if (reply.ok()) return Build(reply.value(), address);
    if (!first) first = std::move(reply).error();
  }
  registry_.ClearActive();
  return *std::move(first);
}

base::Result<std::shared_ptr<const SlotMap>> Topology::Build(
    const std::vector<SlotRangeReply>& reply, const std::string& origin) {
  const uint32_t generation = registry_.NextGeneration();
  const base::MonoTime created = clock_.Now();
  const std::string origin_host = RewriteHost(origin);
  std::vector<SlotRange> ranges;
  ranges.reserve(reply.size());
  for (const auto& r : reply) {
    SlotRange& range = ranges.emplace_back();
    range.first = r.first;
    range.last = r.last;
    for (const auto& address : r.addresses) {
      auto node = registry_.Get(RewriteLoopback(address, origin_host));
      if (!node.ok()) return base::Error::Closed();
      // Ties the node to this map's generation, the same number the delayed cleanup below is
      // given.
      node.value()->RaiseGeneration(generation);
      range.nodes.push_back(std::move(node).value());
    }
  }
  auto built = std::make_shared<const SlotMap>(generation, created, std::move(ranges));
  // Without a timer the nodes stay until a later map's cleanup runs.
  (void)tasks_.After(kCleanupDelay, [this, generation] { registry_.Cleanup(generation); });
  return built;
}

}  // namespace cluster
