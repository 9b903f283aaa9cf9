#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "probe/cluster/node_registry.h"
#include "probe/cluster/reply_reader.h"

namespace cluster {

// One range of the reply to CLUSTER SLOTS: its slots, both inclusive, and
// its node addresses, master first.
struct SlotRangeReply {
  int64_t first = 0;
  int64_t last = 0;
  std::vector<std::string> addresses;
};

// Reads the reply to CLUSTER SLOTS. A node entry of 2 or more elements is
// accepted: servers since 7.0 send the ID and then a map of networking
// metadata, which is skipped whole. The first fault ends the read.
base::Result<std::vector<SlotRangeReply>> ReadClusterSlots(ReplyReader& reader);

struct SlotRange {
  int64_t first = 0;
  int64_t last = 0;
  std::vector<std::shared_ptr<ClusterNode>> nodes;  // master first
};

// One reading of the cluster's slot layout; never changed once built.
class SlotMap {
 public:
  // `ranges` in reply order: the masters and replicas keep that order, then
  // the ranges are sorted by first slot.
  SlotMap(uint32_t generation, base::MonoTime created, std::vector<SlotRange> ranges);

  // The master of the range holding `slot`; null when no range holds it.
  const std::shared_ptr<ClusterNode>* MasterFor(int64_t slot) const;

  uint32_t generation() const { return generation_; }
  base::MonoTime created() const { return created_; }
  const std::vector<SlotRange>& ranges() const { return ranges_; }
  // Distinct nodes first in some range; distinct nodes later than first in
  // some range. A node can be in both.
  const std::vector<std::shared_ptr<ClusterNode>>& masters() const { return masters_; }
  const std::vector<std::shared_ptr<ClusterNode>>& replicas() const { return replicas_; }

 private:
  uint32_t generation_;
  base::MonoTime created_;
  std::vector<SlotRange> ranges_;
  std::vector<std::shared_ptr<ClusterNode>> masters_;
  std::vector<std::shared_ptr<ClusterNode>> replicas_;
};

}  // namespace cluster
