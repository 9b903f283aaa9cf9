/*
 * Carries out each command as a loop of tries over the cluster's nodes. Ping and Set build an
 * argument list for State::Process, which turns the key into a slot and the slot into a node, then
 * runs one exchange there. NextStep turns a failure into the next move: another node, the same
 * one, or the end. State owns the tasks, the slot map and the command table, which depend on one
 * another, so the order of its members and of its shutdown matters.
 */
#include "probe/cluster/cluster_client.h"

#include <optional>
#include <string>
#include <variant>

#include "probe/cluster/client_tasks.h"
#include "probe/cluster/command_lookup.h"
#include "probe/cluster/connection_pool.h"
#include "probe/cluster/key_slot.h"
#include "probe/cluster/node_request.h"
#include "probe/cluster/random_source.h"
#include "probe/cluster/redirection.h"
#include "probe/cluster/retry_backoff.h"
#include "probe/cluster/topology.h"

namespace cluster {

namespace {

// No address is set here: State adds it for each node's pool. The options must be resolved ones,
// since a pool_timeout of 0 would be copied as it is.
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

// What a failed try leads to.
enum class Next : unsigned char {
  kEnd,          // the command ends with this error
  kReload,       // reload the map in the background; choose the node anew
  kForget,       // choose the node anew
  kMoved,        // go to the named node
  kAsk,          // go to the named node, ASKING first
  kKeep,         // the same node again
  kMarkFailing,  // mark the node failing; choose anew
};

struct Step {
  Next next;
  std::optional<Redirection> to;  // for kMoved and kAsk
};

// The try loop's table: the error of try `k` (from 0) decides the next.
Step NextStep(const base::Error& e, int k) {
  if (e.IsReadOnly()) return {Next::kReload, {}};
  if (e.kind() == base::ErrorKind::kClosed) return {Next::kForget, {}};
  if (auto to = Redirection::Of(e)) {
    return {to->kind == Redirection::Kind::kAsk ? Next::kAsk : Next::kMoved, to};
  }
  // k counts all tries of the command, not those on this node. A retryable error at try 0 keeps
  // the node for try 1, but after a MOVED at try 0 the new node is marked failing at its first
  // such error, as k is then 1.
  if (e.IsRetryable()) return {k == 0 ? Next::kKeep : Next::kMarkFailing, {}};
  return {Next::kEnd, {}};
}

}  // namespace

struct ClusterClient::State {
  State(ClusterOptions o, base::Clock& c, base::Scheduler* s)
      : options(o.Resolved()),
        pool_options(NodePoolOptions(options)),
        clock(c),
        tasks(s),
        topology(
            options.addrs,
            [this](const std::string& address) {
              PoolOptions p = pool_options;
              p.address = address;
              return std::make_unique<ConnectionPool>(std::move(p), clock, tasks.Scheduler(),
                                                      tasks.Dials());
            },
            clock, tasks, random),
        commands(topology.registry(), random) {}

  ~State() {
    // Shutting the gate first waits out the gated tasks and keeps queued ones from starting, so
    // none of them touches the topology while it closes. The client's own threads are joined
    // before the members are destroyed.
    tasks.CloseGate();
    topology.Close();
    tasks.Stop();
  }

  int64_t SlotOf(Args args) {
    const CommandInfo* info = commands.Find(*args.begin());
    // A command without an entry counts as keyless and gets a random slot, as ping does. For
    // "set", key, value the position is 1, so the key is args.begin()[1].
    const int pos = info != nullptr ? info->first_key_pos : 0;
    if (pos <= 0 || static_cast<std::size_t>(pos) >= args.size()) return random.Below(kSlotCount);
    std::string_view key = args.begin()[pos];
    if (key.empty()) return random.Below(kSlotCount);
    return KeySlot(key);
  }

  base::Status Process(Args args) {
    (void)commands.Find(*args.begin());  // the routing mark; read-only routing is off
    const int64_t slot = SlotOf(args);
    NodeHandle node;
    bool ask = false;
    std::optional<base::Error> last;
    for (int k = 0; k <= options.max_redirects; ++k) {
      // With the default max_redirects of 3 there are at most four tries and three waits.
      // Redirections wait and use up tries like other errors.
      if (k > 0) {
        SleepFor(RetryBackoff(k, options.min_retry_backoff, options.max_retry_backoff, random));
      }
      if (!node) {
        auto chosen = topology.NodeFor(slot);
        if (!chosen.ok()) return std::move(chosen).error();
        node = std::move(chosen).value();
      }
      base::Status result = ask ? TryAsking(*node, args) : TryPlain(*node, args);
      if (result.ok()) return result;
      last = std::move(result).error();
      const Step step = NextStep(*last, k);
      // Worked out afresh after each failure, so ASKING goes out only on the try right after an
      // ASK.
      ask = step.next == Next::kAsk;
      // The last try's error is acted on as well: a reload still starts or a node is still marked
      // failing, though this command makes no more tries.
      switch (step.next) {
        case Next::kEnd:
          return *std::move(last);
        case Next::kReload:
          topology.StartReload();
          node.reset();
          break;
        case Next::kForget:
          node.reset();
          break;
        case Next::kMoved:
        case Next::kAsk: {
          // Goes straight to the named node, past the slot map, which is not reloaded here.
          // Failing to get that node ends the command at once.
          auto target = topology.registry().Get(std::string(step.to->address));
          if (!target.ok()) return std::move(target).error();
          node = NodeHandle(std::move(target).value());
          break;
        }
        case Next::kKeep:
          break;
        case Next::kMarkFailing:
          node->MarkFailing(clock.WallSeconds());
          node.reset();
          break;
      }
    }
    return *std::move(last);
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
      // An error reply is still a whole reply, so the stream is in step and the command's own
      // reply must be read next.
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
    auto current = topology.Current();
    if (!current.ok()) return {};
    PoolStats sum;
    for (const auto& node : current.value()->masters()) sum += node->pool().Stats();
    for (const auto& node : current.value()->replicas()) sum += node->pool().Stats();
    return sum;
  }

  // Initialised in this order: pool_options reads options, topology takes tasks and random, and
  // commands takes topology's registry. A member moved above one it draws on would use it too
  // early.
  const ClusterOptions options;
  const PoolOptions pool_options;
  base::Clock& clock;
  RandomSource& random = RandomSource::Shared();
  ClientTasks tasks;
  Topology topology;
  CommandLookup commands;
};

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
  // Whole seconds go out as "ex", the rest as "px": 2 s gives "ex 2", 1500 ms gives "px 1500". A
  // negative expiration has already been sent as none.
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
