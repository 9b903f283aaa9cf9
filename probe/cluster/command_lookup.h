#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "probe/cluster/command_table.h"
#include "probe/cluster/node_registry.h"
#include "probe/cluster/random_source.h"

namespace cluster {

// The server's command table, loaded at the first lookup (and at every
// lookup after a failed load), then read without a lock. The table is
// asked of up to three usable nodes in random order.
class CommandLookup {
 public:
  CommandLookup(NodeRegistry& registry, RandomSource& random)
      : registry_(registry), random_(random) {}

  // The entry for `name`; null when the table cannot be had (silently: the
  // next lookup loads again) or has no such entry ("info for cmd=<name> not
  // found" is logged at each such lookup). On the caller's thread only.
  const CommandInfo* Find(std::string_view name);

 private:
  base::Result<CommandTable> Load();

  NodeRegistry& registry_;
  RandomSource& random_;
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  CommandTable table_;  // never changed once ready_
  // The entry found last, for the name as asked: a write asks the same one
  // twice.
  std::string last_name_;
  const CommandInfo* last_ = nullptr;
};

}  // namespace cluster
