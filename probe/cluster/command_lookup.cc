/*
 * Looks up commands in a table fetched from the cluster at first need. Find loads it under the
 * mutex and publishes it through ready_. Load tries a few nodes in turn and returns the first
 * table it gets, or else the first error.
 */
#include "probe/cluster/command_lookup.h"

#include <optional>

#include "probe/cluster/client_logger.h"
#include "probe/cluster/node_request.h"

namespace cluster {

namespace {
constexpr std::size_t kLoadAddresses = 3;
}

const CommandInfo* CommandLookup::Find(std::string_view name) {
  // Pairs with the release store made after table_ is filled, so a thread that sees true also sees
  // the whole table.
  if (!ready_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      auto loaded = Load();
      if (!loaded.ok()) return nullptr;
      table_ = std::move(loaded).value();
      ready_.store(true, std::memory_order_release);
    }
  }
  if (last_ != nullptr && name == last_name_) return last_;
  const CommandInfo* info = table_.Find(name);
  if (info == nullptr) {
    std::string line = "info for cmd=";
    line.append(name).append(" not found");
    LogClientLine(line);
    return nullptr;
  }
  last_name_.assign(name);
  // The pointer stays good because table_ does not change after ready_ is set. Misses are not
  // remembered, so each one searches and logs again.
  last_ = info;
  return info;
}

base::Result<CommandTable> CommandLookup::Load() {
  auto addresses = registry_.UsableAddresses();
  if (!addresses.ok()) return std::move(addresses).error();
  random_.Shuffle(addresses.value());
  if (addresses.value().size() > kLoadAddresses) addresses.value().resize(kLoadAddresses);
  std::optional<base::Error> first;
  for (const auto& address : addresses.value()) {
    auto node = registry_.Get(address);
    base::Result<CommandTable> table =
        node.ok() ? Request<CommandTable>(*node.value(), {"command"}, CommandTable::Read)
                  : base::Result<CommandTable>(std::move(node).error());
    if (table.ok()) return table;
    if (!first) first = std::move(table).error();
  }
  return *std::move(first);
}

}  // namespace cluster
