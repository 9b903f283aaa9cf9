#include "probe/cluster/cluster_client.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "probe/cluster/client_logger.h"
#include "probe/cluster/command_table.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/connection_pool.h"
#include "probe/cluster/dialer.h"
#include "probe/cluster/key_slot.h"
#include "probe/cluster/node_address.h"
#include "probe/cluster/node_registry.h"
#include "probe/cluster/random_source.h"
#include "probe/cluster/retry_backoff.h"
#include "probe/cluster/slot_map.h"

namespace cluster {

namespace {

using Args = std::initializer_list<std::string_view>;

constexpr base::Duration kMapMaxAge = std::chrono::seconds(10);
constexpr base::Duration kReloadHold = std::chrono::milliseconds(200);
constexpr base::Duration kCleanupDelay = std::chrono::seconds(60);
constexpr std::size_t kTableLoadAddresses = 3;

// Lets background tasks run only while the client lives: the destructor
// closes the gate and waits for the tasks inside to leave.
class TaskGate {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  void CloseAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int running_ = 0;
};

// The current slot map, replaced whole. A mutex rather than
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's inner lock
// with relaxed ordering, a data race that ThreadSanitizer rightly reports.
class CurrentMap {
 public:
  std::shared_ptr<const SlotMap> Load() const {
    std::lock_guard lock(mu_);
    return map_;
  }
  void Store(std::shared_ptr<const SlotMap> map) {
    {
      std::lock_guard lock(mu_);
      map_.swap(map);
    }
    // The old map, if this was its last holder, goes outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SlotMap> map_;
};

// Errors that come with the reply itself, not from a spoiled stream.
bool IsReplyError(const base::Error& e) {
  return e.kind() == base::ErrorKind::kServer || e.kind() == base::ErrorKind::kNil;
}

bool IsReadOnly(const base::Error& e) {
  return e.text().starts_with("READONLY ");
}

// A connection stays usable after a reply, or an error reply other than
// READONLY (whose node no longer takes writes).
bool KeepsConnection(const base::Error& e) {
  return IsReplyError(e) && !IsReadOnly(e);
}

// A reader that stopped inside a reply (at a nil or error element) leaves its
// tail on the wire, where the next command would take it for its own reply:
// it is read to its end, or the connection is not kept.
bool FinishReply(ReplyReader& reader) {
  return !reader.MidReply() || reader.SkipRest().ok();
}

bool ShouldRetry(const base::Error& e) {
  switch (e.kind()) {
    case base::ErrorKind::kEof:
    case base::ErrorKind::kUnexpectedEof:
    case base::ErrorKind::kSocket:
      return true;
    default:
      break;
  }
  const std::string& t = e.text();
  return t == "ERR max number of clients reached" || t.starts_with("LOADING ") ||
         t.starts_with("READONLY ") || t.starts_with("CLUSTERDOWN ") || t.starts_with("TRYAGAIN ");
}

ClusterOptions WithDefaults(ClusterOptions o) {
  using std::chrono::milliseconds;
  constexpr base::Duration kNone{-1};
  if (o.max_redirects == 0) {
    o.max_redirects = 3;
  } else if (o.max_redirects == -1) {
    o.max_redirects = 0;
  }
  if (o.min_retry_backoff == base::Duration(0)) {
    o.min_retry_backoff = milliseconds(8);
  } else if (o.min_retry_backoff == kNone) {
    o.min_retry_backoff = base::Duration(0);
  }
  if (o.max_retry_backoff == base::Duration(0)) {
    o.max_retry_backoff = milliseconds(512);
  } else if (o.max_retry_backoff == kNone) {
    o.max_retry_backoff = base::Duration(0);
  }
  if (o.pool_timeout == base::Duration(0))
    o.pool_timeout = o.read_timeout + std::chrono::seconds(1);
  return o;
}

PoolOptions NodePoolOptions(const ClusterOptions& o) {
  PoolOptions p;
  p.password = o.password;
  p.pool_size = o.pool_size;
  p.min_idle_conns = o.min_idle_conns;
  p.pool_timeout = o.pool_timeout;
  p.dial_timeout = o.dial_timeout;
  p.read_timeout = o.read_timeout;
  p.write_timeout = o.write_timeout;
  p.idle_timeout = o.idle_timeout;
  return p;
}

}  // namespace

struct ClusterClient::State {
  State(ClusterOptions o, base::Clock& c, base::Scheduler* s)
      : options(WithDefaults(std::move(o))),
        pool_options(NodePoolOptions(options)),
        clock(c),
        external_scheduler(s),
        registry(options.addrs, [this](const std::string& address) {
          PoolOptions p = pool_options;
          p.address = address;
          return std::make_unique<ConnectionPool>(std::move(p), clock, Scheduler(), Dials());
        }) {}

  ~State() {
    gate->CloseAndWait();
    registry.Close();
    map.Store(nullptr);
    // The dial loop first: its dials' ends may use the scheduler.
    if (dial_loop != nullptr) dial_loop->Stop();
    owned_scheduler.reset();  // joins the background tasks
  }

  // The background machinery, made at its first use: the caller's scheduler,
  // which runs each dial as a task of its own, or threads of the client's own
  // with every address dial on one loop.
  base::Scheduler& Scheduler() {
    std::call_once(background_once, [this] {
      base::Scheduler* scheduler = external_scheduler;
      if (scheduler == nullptr) {
        owned_scheduler = std::make_unique<base::ThreadScheduler>();
        scheduler = owned_scheduler.get();
      }
      dials = std::make_shared<ScheduledDials>(*scheduler);
      if (external_scheduler == nullptr) {
        dial_loop = std::make_shared<DialLoop>(dials);  // names still go to the scheduler
        dials = dial_loop;
      }
    });
    return external_scheduler != nullptr ? *external_scheduler : *owned_scheduler;
  }
  const std::shared_ptr<DialService>& Dials() {
    (void)Scheduler();
    return dials;
  }

  // Runs `task` on the scheduler's thread while the client lives.
  template <class Fn>
  bool Spawn(Fn task) {
    return Scheduler().Spawn([gate = gate, task = std::move(task)]() mutable {
      if (!gate->Enter()) return;
      task();
      gate->Leave();
    });
  }
  template <class Fn>
  bool After(base::Duration delay, Fn task) {
    return Scheduler().After(delay, [gate = gate, task = std::move(task)]() mutable {
      if (!gate->Enter()) return;
      task();
      gate->Leave();
    });
  }

  // One request of the client's own on one node: a single exchange.
  template <class T, class ReadFn>
  base::Result<T> Request(ClusterNode& node, Args args, ReadFn read) {
    auto got = node.pool().Get();
    if (!got.ok()) return std::move(got).error();
    ConnectionPool::Lease conn = std::move(got).value();
    conn->out().Append(args);
    base::Status sent = conn->Flush();
    if (!sent.ok()) return std::move(sent).error();  // the lease removes it
    base::Result<T> reply = read(conn->reader());
    conn.Release((reply.ok() || KeepsConnection(reply.error())) && FinishReply(conn->reader()));
    return reply;
  }

  // --- command table ---

  const CommandInfo* Info(std::string_view name) {
    if (!table_ready.load(std::memory_order_acquire)) {
      std::lock_guard lock(table_mu);
      if (!table_ready.load(std::memory_order_relaxed)) {
        auto loaded = LoadTable();
        if (!loaded.ok()) return nullptr;  // silent: the next lookup loads again
        table = std::move(loaded).value();
        table_ready.store(true, std::memory_order_release);
      }
    }
    const CommandInfo* info = table.Find(name);
    if (info == nullptr) LogMissingCommand(name);
    return info;
  }

  base::Result<CommandTable> LoadTable() {
    auto addresses = registry.UsableAddresses();
    if (!addresses.ok()) return std::move(addresses).error();
    random.Shuffle(addresses.value());
    if (addresses.value().size() > kTableLoadAddresses) {
      addresses.value().resize(kTableLoadAddresses);
    }
    std::optional<base::Error> first;
    for (const auto& address : addresses.value()) {
      auto node = registry.Get(address);
      base::Result<CommandTable> table =
          node.ok() ? Request<CommandTable>(*node.value(), {"command"}, CommandTable::Read)
                    : base::Result<CommandTable>(std::move(node).error());
      if (table.ok()) return table;
      if (!first) first = std::move(table).error();
    }
    return *std::move(first);
  }

  void LogMissingCommand(std::string_view name);

  // --- slot map ---

  base::Result<std::shared_ptr<const SlotMap>> FetchMap() {
    std::shared_ptr<const SlotMap> current = map.Load();
    if (current == nullptr) {
      auto loaded = LoadMap();
      if (loaded.ok()) map.Store(loaded.value());
      return loaded;
    }
    if (clock.Now() - current->created() > kMapMaxAge) StartReload();
    return current;
  }

  void StartReload() {
    bool clear = false;
    if (!reloading.compare_exchange_strong(clear, true)) return;
    const bool started = Spawn([this] {
      auto loaded = LoadMap();
      if (!loaded.ok()) {
        reloading.store(false);
        return;
      }
      map.Store(std::move(loaded).value());
      if (!After(kReloadHold, [this] { reloading.store(false); })) reloading.store(false);
    });
    // Not started: the next use of a stale map tries again.
    if (!started) reloading.store(false);
  }

  base::Result<std::shared_ptr<const SlotMap>> LoadMap() {
    auto addresses = registry.UsableAddresses();
    if (!addresses.ok()) return std::move(addresses).error();
    random.Shuffle(addresses.value());
    std::optional<base::Error> first;
    for (const auto& address : addresses.value()) {
      auto node = registry.Get(address);
      auto reply = node.ok() ? Request<std::vector<SlotRangeReply>>(
                                   *node.value(), {"cluster", "slots"}, ReadClusterSlots)
                             : base::Result<std::vector<SlotRangeReply>>(std::move(node).error());
      if (reply.ok()) return BuildMap(reply.value(), address);
      if (!first) first = std::move(reply).error();
    }
    registry.ClearActive();
    return *std::move(first);
  }

  base::Result<std::shared_ptr<const SlotMap>> BuildMap(const std::vector<SlotRangeReply>& reply,
                                                        const std::string& origin) {
    const uint32_t generation = registry.NextGeneration();
    const base::MonoTime created = clock.Now();
    const std::string origin_host = RewriteHost(origin);
    std::vector<SlotRange> ranges;
    ranges.reserve(reply.size());
    for (const auto& r : reply) {
      SlotRange& range = ranges.emplace_back();
      range.first = r.first;
      range.last = r.last;
      for (const auto& address : r.addresses) {
        auto node = registry.Get(RewriteLoopback(address, origin_host));
        if (!node.ok()) return base::Error::Closed();
        node.value()->RaiseGeneration(generation);
        range.nodes.push_back(std::move(node).value());
      }
    }
    auto built = std::make_shared<const SlotMap>(generation, created, std::move(ranges));
    // Without a timer the nodes stay until a later map's cleanup runs.
    (void)After(kCleanupDelay, [this, generation] { registry.Cleanup(generation); });
    return built;
  }

  // --- routing and tries ---

  int64_t SlotOf(Args args) {
    const CommandInfo* info = Info(*args.begin());
    const int pos = info != nullptr ? info->first_key_pos : 0;
    if (pos <= 0 || static_cast<std::size_t>(pos) >= args.size()) return random.Below(kSlotCount);
    std::string_view key = args.begin()[pos];
    if (key.empty()) return random.Below(kSlotCount);
    return KeySlot(key);
  }

  base::Result<std::shared_ptr<ClusterNode>> NodeForSlot(int64_t slot) {
    auto current = FetchMap();
    if (!current.ok()) return std::move(current).error();
    if (const auto* master = current.value()->MasterFor(slot)) return *master;
    auto addresses = registry.UsableAddresses();
    if (!addresses.ok()) return std::move(addresses).error();
    const auto& list = addresses.value();
    return registry.Get(
        list[static_cast<std::size_t>(random.Below(static_cast<int64_t>(list.size())))]);
  }

  base::Status Process(Args args) {
    (void)Info(*args.begin());  // the routing mark; read-only routing is off
    const int64_t slot = SlotOf(args);
    std::shared_ptr<ClusterNode> node;
    bool ask = false;
    std::optional<base::Error> last;
    for (int attempt = 0; attempt <= options.max_redirects; ++attempt) {
      if (attempt > 0) {
        SleepFor(
            RetryBackoff(attempt, options.min_retry_backoff, options.max_retry_backoff, random));
      }
      if (node == nullptr) {
        auto chosen = NodeForSlot(slot);
        if (!chosen.ok()) return std::move(chosen).error();
        node = std::move(chosen).value();
      }
      base::Status result = ask ? TryAsking(*node, args) : TryPlain(*node, args);
      ask = false;
      if (result.ok()) return result;
      last = std::move(result).error();
      const base::Error& e = *last;

      if (IsReadOnly(e)) {
        StartReload();
        node.reset();
        continue;
      }
      if (e.kind() == base::ErrorKind::kClosed) {
        node.reset();
        continue;
      }
      if (e.kind() == base::ErrorKind::kServer &&
          (e.text().starts_with("MOVED ") || e.text().starts_with("ASK "))) {
        ask = e.text().starts_with("ASK ");
        auto target = registry.Get(e.text().substr(e.text().rfind(' ') + 1));
        if (!target.ok()) return std::move(target).error();
        node = std::move(target).value();
        continue;
      }
      if (ShouldRetry(e)) {
        if (attempt > 0) {
          node->MarkFailing(clock.WallSeconds());
          node.reset();
        }
        continue;
      }
      return std::move(last).value();
    }
    return std::move(last).value();
  }

  // The plain exchange: the reply read as text, which nobody looks at.
  base::Status TryPlain(ClusterNode& node, Args args) {
    auto read = [](ReplyReader& reader) -> base::Result<std::monostate> {
      base::Result<std::string_view> text = reader.ReadText();
      if (!text.ok()) return std::move(text).error();
      return std::monostate{};
    };
    return Request<std::monostate>(node, args, read).status();
  }

  // ASKING and the command in one send; both replies are read, and only a
  // spoiled stream costs the connection. ASKING's reply is skipped, not built:
  // only an error at its top counts.
  base::Status TryAsking(ClusterNode& node, Args args) {
    auto got = node.pool().Get();
    if (!got.ok()) return std::move(got).error();
    ConnectionPool::Lease conn = std::move(got).value();
    conn->out().Append({"asking"});
    conn->out().Append(args);
    // Every early return below drops the lease, which removes the connection.
    base::Status sent = conn->Flush();
    if (!sent.ok()) return sent;
    std::optional<base::Error> first;
    base::Status asking = conn->reader().Skip();
    if (!asking.ok()) {
      if (!IsReplyError(asking.error())) return asking;
      first = std::move(asking).error();
    }
    auto reply = conn->reader().ReadText();
    if (!reply.ok()) {
      if (!IsReplyError(reply.error())) return std::move(reply).error();
      if (!first) first = std::move(reply).error();
    }
    conn.Put();
    if (first) return *std::move(first);
    return base::Status::Ok();
  }

  PoolStats Stats() {
    auto current = FetchMap();
    if (!current.ok()) return {};
    PoolStats sum;
    for (const auto& node : current.value()->masters()) sum += node->pool().Stats();
    for (const auto& node : current.value()->replicas()) sum += node->pool().Stats();
    return sum;
  }

  const ClusterOptions options;
  const PoolOptions pool_options;
  base::Clock& clock;
  base::Scheduler* const external_scheduler;
  std::once_flag background_once;
  std::unique_ptr<base::ThreadScheduler> owned_scheduler;
  std::shared_ptr<DialService> dials;
  std::shared_ptr<DialLoop> dial_loop;
  const std::shared_ptr<TaskGate> gate = std::make_shared<TaskGate>();
  RandomSource& random = RandomSource::Shared();
  NodeRegistry registry;

  std::mutex table_mu;
  std::atomic<bool> table_ready{false};
  CommandTable table;

  CurrentMap map;
  std::atomic<bool> reloading{false};
};

void ClusterClient::State::LogMissingCommand(std::string_view name) {
  std::string line = "info for cmd=";
  line.append(name).append(" not found");
  LogClientLine(line);
}

ClusterClient::ClusterClient(ClusterOptions options, base::Clock& clock, base::Scheduler* scheduler)
    : state_(std::make_unique<State>(std::move(options), clock, scheduler)) {}

ClusterClient::~ClusterClient() = default;

base::Status ClusterClient::Ping(const Context&) {
  return state_->Process({"ping"});
}

base::Status ClusterClient::Set(const Context&, std::string_view key, std::string_view value,
                                base::Duration expiration) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (expiration <= base::Duration(0)) return state_->Process({"set", key, value});
  if (expiration % seconds(1) == base::Duration(0)) {
    const std::string secs = std::to_string(duration_cast<seconds>(expiration).count());
    return state_->Process({"set", key, value, "ex", secs});
  }
  const std::string ms = std::to_string(duration_cast<milliseconds>(expiration).count());
  return state_->Process({"set", key, value, "px", ms});
}

PoolStats ClusterClient::Stats() {
  return state_->Stats();
}

}  // namespace cluster
