/*
 * Parses the CLUSTER SLOTS reply into plain ranges and answers which node is master for a slot.
 * ReadClusterSlots walks the nested arrays through ReadRange and ReadNodeAddress on one reader, so
 * elements must be consumed in wire order. SlotMap takes ranges whose addresses have already
 * become nodes, collects the distinct masters and replicas, then sorts the ranges so that
 * MasterFor can bisect them.
 */
#include "probe/cluster/slot_map.h"

#include <algorithm>
#include <unordered_set>

#include "probe/cluster/node_address.h"

namespace cluster {

namespace {

base::Result<std::string> ReadNodeAddress(ReplyReader& reader) {
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  if (n.value() < 2) {
    return base::Error::Malformed("got " + std::to_string(n.value()) +
                                  " elements in cluster info address, expected 2 or 3");
  }
  auto ip_text = reader.ReadText();
  if (!ip_text.ok()) return std::move(ip_text).error();
  // Copied because the view lives only until the next call on the reader, and the port is read
  // next.
  std::string ip(ip_text.value());
  auto port = reader.ReadText();
  if (!port.ok()) return std::move(port).error();
  std::string address = JoinHostPort(ip, port.value());
  if (n.value() >= 3) {
    auto id = reader.ReadText();
    if (!id.ok()) return std::move(id).error();
  }
  if (base::Status skipped = reader.SkipElements(n.value() - 3); !skipped.ok())
    return skipped.error();
  return address;
}

base::Result<SlotRangeReply> ReadRange(ReplyReader& reader) {
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  if (n.value() < 2) {
    return base::Error::Malformed("redis: got " + std::to_string(n.value()) +
                                  " elements in cluster info, expected at least 2");
  }
  SlotRangeReply range;
  auto first = reader.ReadInteger();
  if (!first.ok()) return std::move(first).error();
  range.first = first.value();
  auto last = reader.ReadInteger();
  if (!last.ok()) return std::move(last).error();
  range.last = last.value();
  // The slot bounds were elements 0 and 1, so a count of 4 leaves two node entries, and a count of
  // 2 gives a range without nodes.
  for (int64_t i = 2; i < n.value(); ++i) {
    auto address = ReadNodeAddress(reader);
    if (!address.ok()) return std::move(address).error();
    range.addresses.push_back(std::move(address).value());
  }
  return range;
}

// Appends node unless `seen` already holds it: constant time per node, so a
// map of many distinct nodes builds in linear time.
void AddOnce(std::vector<std::shared_ptr<ClusterNode>>& list,
             std::unordered_set<const ClusterNode*>& seen,
             const std::shared_ptr<ClusterNode>& node) {
  if (seen.insert(node.get()).second) list.push_back(node);
}

}  // namespace

base::Result<std::vector<SlotRangeReply>> ReadClusterSlots(ReplyReader& reader) {
  ReplyReader::BudgetScope budget(reader);
  auto n = reader.ReadArrayLength();
  if (!n.ok()) return std::move(n).error();
  // Grows as ranges arrive; reserving by the peer's count would allocate ahead of its bytes.
  std::vector<SlotRangeReply> ranges;
  for (int64_t i = 0; i < n.value(); ++i) {
    auto range = ReadRange(reader);
    if (!range.ok()) return std::move(range).error();
    ranges.push_back(std::move(range).value());
  }
  return ranges;
}

SlotMap::SlotMap(uint32_t generation, base::MonoTime created, std::vector<SlotRange> ranges)
    : generation_(generation), created_(created), ranges_(std::move(ranges)) {
  std::unordered_set<const ClusterNode*> masters, replicas;
  for (const auto& range : ranges_) {
    for (std::size_t i = 0; i < range.nodes.size(); ++i) {
      if (i == 0) {
        AddOnce(masters_, masters, range.nodes[i]);
      } else {
        AddOnce(replicas_, replicas, range.nodes[i]);
      }
    }
  }
  // Must follow the loop above, whose lists keep reply order. For ranges that do not overlap,
  // sorting by first slot also orders the last slots, which MasterFor compares.
  std::sort(ranges_.begin(), ranges_.end(),
            [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
}

const std::shared_ptr<ClusterNode>* SlotMap::MasterFor(int64_t slot) const {
  // Bisection for the first range whose last slot is not below `slot`.
  std::size_t lo = 0;
  std::size_t hi = ranges_.size();
  // With ranges 0-5460, 5461-10922 and 10923-16383, slot 6000 tries index 1 (10922 is not below
  // it), then index 0 (5460 is), and ends at lo = 1.
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (ranges_[mid].last < slot) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == ranges_.size()) return nullptr;
  const SlotRange& range = ranges_[lo];
  // A slot in a gap lands on the range after it, so the lower bound still needs checking.
  if (range.first > slot || range.nodes.empty()) return nullptr;
  return &range.nodes.front();
}

}  // namespace cluster
