/*
 * Lends out connections to one node, with at most pool_size on loan at a time, while background
 * dials keep the idle list filled. Get takes a slot, then a recent enough idle connection or a new
 * dial; the slot stays with the connection until Put or Remove gives it back. The connection lists
 * and both counts are guarded by State::mu, while dialling and freeing happen outside it.
 * Background tasks hold the State by shared pointer, so it can outlive the ConnectionPool.
 */
#include "probe/cluster/connection_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "probe/cluster/client_logger.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/dialer.h"

namespace cluster {

namespace {

constexpr auto kRedialPause = std::chrono::seconds(1);

// The pool's slots: a counting semaphore apart from the pool's lock. Taking a
// free slot is one compare-and-swap; only a wait for one locks and sleeps.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}

  bool TryTake() {
    int free = free_.load();
    while (free > 0) {
      // A failed exchange reloads free, so the loop retries with the current count and stops at 0;
      // the count never drops below that.
      if (free_.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }

  bool TakeWithin(base::Duration wait) {
    if (TryTake()) return true;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    // Announced before the last look, so a giver either sees a waiter or
    // has already freed the slot that look finds.
    waiters_.fetch_add(1);
    bool taken = TryTake();
    while (!taken && std::chrono::steady_clock::now() < deadline) {
      // The lock is held from the announcement until this wait releases it, so a giver that saw
      // the waiter cannot notify too early. A woken waiter may still lose the slot to a lock-free
      // TryTake, hence the loop; after a time-out it gets one last try.
      cv_.wait_until(lock, deadline);
      taken = TryTake();
    }
    waiters_.fetch_sub(1);
    return taken;
  }

  void Give() {
    // Freeing comes before the look at waiters_. The other way round, a waiter could announce
    // itself in between, find no slot and sleep without a notification.
    free_.fetch_add(1);
    if (waiters_.load() > 0) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }

 private:
  std::atomic<int> free_;
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

struct ConnectionPool::State : std::enable_shared_from_this<State> {
  // The dialer and the slots read the options member, as o has been moved from, so options must
  // stay declared before them.
  State(PoolOptions o, base::Clock& c, base::Scheduler& s)
      : options(std::move(o)),
        clock(c),
        scheduler(s),
        dialer(c, DialSettings{options.dial_timeout, options.read_timeout, options.write_timeout}),
        slots(options.pool_size) {
    conns.reserve(static_cast<std::size_t>(options.pool_size));
    idle.reserve(static_cast<std::size_t>(options.pool_size));
  }

  ~State() {
    for (Connection* c : conns) delete c;
  }

  const PoolOptions options;
  base::Clock& clock;
  base::Scheduler& scheduler;
  const Dialer dialer;
  Slots slots;

  std::mutex mu;
  std::vector<Connection*> conns;  // open ones, owned while listed
  std::vector<Connection*> idle;   // the top is the back
  int64_t pool_len = 0;            // pooled connections and background dials under way
  int64_t idle_len = 0;            // idle connections and background dials under way

  std::atomic<bool> closed{false};
  std::atomic<uint32_t> dial_errors{0};
  std::mutex last_error_mu;
  std::optional<Error> last_error;

  std::atomic<uint32_t> hits{0};
  std::atomic<uint32_t> misses{0};
  std::atomic<uint32_t> timeouts{0};
  std::atomic<uint32_t> stale_conns{0};

  // The refill check. Starts dials and never waits for them.
  void CheckMinIdleLocked() {
    // Both counts rise before the dial starts, so a dial under way is not started twice. With the
    // default sizes a new pool starts five dials, making both counts 5. Taking one idle connection
    // then leaves idle_len at 4 and pool_len at 5, so one more dial begins.
    while (pool_len < options.pool_size && idle_len < options.min_idle_conns) {
      ++pool_len;
      ++idle_len;
      scheduler.Spawn([self = shared_from_this()] { self->AddIdleConn(); });
    }
  }

  void AddIdleConn() {
    Result<std::unique_ptr<Connection>> dialled = Dial();
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu);
      // A closed pool has set its counts to 0 already.
      if (closed.load()) {
        if (dialled.ok()) conn = std::move(dialled).value();
      } else if (!dialled.ok()) {
        // Takes back what CheckMinIdleLocked counted in. No new dial is started from here, so an
        // unreachable node does not cause an endless run of them.
        --pool_len;
        --idle_len;
      } else {
        Connection* c = dialled.value().release();
        c->pooled = true;
        conns.push_back(c);
        idle.push_back(c);
      }
    }
    // conn, if any, closes here, outside the lock.
  }

  // A dial under the watchdog.
  Result<std::unique_ptr<Connection>> Dial() {
    if (closed.load()) return Error::Closed();
    if (dial_errors.load() >= static_cast<uint32_t>(options.pool_size)) return LastError();
    Result<std::unique_ptr<Connection>> dialled = dialer.Dial(options.address);
    if (!dialled.ok()) {
      // Stored before the count rises, so that a caller who sees the limit reached finds an error
      // for LastError to dereference.
      SetLastError(dialled.error());
      // Only the failure that brings the count exactly to pool_size starts the redial task. Dials
      // already under way may fail later and push it to 9 or 10 with a size of 8, without starting
      // a second one.
      if (dial_errors.fetch_add(1) + 1 == static_cast<uint32_t>(options.pool_size)) {
        scheduler.Spawn([self = shared_from_this()] { self->Redial(); });
      }
    }
    return dialled;
  }

  // One turn of the redial task: at once after the eighth failure, then
  // every pause until a dial connects.
  void Redial() {
    if (closed.load()) return;
    Result<std::unique_ptr<Connection>> dialled = dialer.Dial(options.address);
    if (dialled.ok()) {
      dial_errors.store(0);
      return;  // its connection closes here, unused
    }
    SetLastError(dialled.error());
    // The timer callback only spawns the next turn, so the blocking dial runs in a spawned task.
    // After a close, the next turn ends the chain and lets go of the State.
    scheduler.After(kRedialPause, [self = shared_from_this()] {
      self->scheduler.Spawn([self] { self->Redial(); });
    });
  }

  void SetLastError(const Error& e) {
    std::lock_guard lock(last_error_mu);
    last_error = e;
  }
  Error LastError() {
    std::lock_guard lock(last_error_mu);
    return *last_error;
  }

  // Takes conn off the pool's list; false when it is no longer listed (its
  // pool was closed while it was in use).
  bool RemoveLocked(Connection* conn) {
    auto it = std::find(conns.begin(), conns.end(), conn);
    if (it == conns.end()) return false;
    conns.erase(it);
    if (conn->pooled) {
      --pool_len;
      CheckMinIdleLocked();
    }
    return true;
  }

  bool IsStale(const Connection& conn) const {
    if (options.idle_timeout <= base::Duration::zero()) return false;
    // Ages are whole seconds and the limit itself is stale: with 20 seconds, an age of 19 is kept
    // and 20 is not.
    return std::chrono::seconds(clock.WallSeconds() - conn.last_use()) >= options.idle_timeout;
  }
};

ConnectionPool::ConnectionPool(PoolOptions options, base::Clock& clock, base::Scheduler& scheduler)
    : state_(std::make_shared<State>(std::move(options), clock, scheduler)) {
  std::lock_guard lock(state_->mu);
  // Done here and not in State's constructor, because shared_from_this works only once make_shared
  // has finished.
  state_->CheckMinIdleLocked();
}

ConnectionPool::~ConnectionPool() {
  Close();
}

const std::string& ConnectionPool::address() const {
  return state_->options.address;
}

Result<Connection*> ConnectionPool::Get() {
  State& s = *state_;
  if (s.closed.load()) return Error::Closed();
  if (!s.slots.TakeWithin(s.options.pool_timeout)) {
    s.timeouts.fetch_add(1);
    return Error::PoolTimeout();
  }

  Connection* conn = nullptr;
  for (;;) {
    Connection* top = nullptr;
    {
      std::lock_guard lock(s.mu);
      if (s.closed.load()) {
        s.slots.Give();
        return Error::Closed();
      }
      // Background dials count in idle_len but are not in idle yet, so the list can be empty while
      // idle_len is 5. Get then dials for itself instead of waiting for them.
      if (s.idle.empty()) break;
      top = s.idle.back();
      s.idle.pop_back();
      --s.idle_len;
      s.CheckMinIdleLocked();
    }
    if (!s.IsStale(*top)) {
      s.hits.fetch_add(1);
      conn = top;
      break;
    }
    bool listed;
    {
      std::lock_guard lock(s.mu);
      listed = s.RemoveLocked(top);
    }
    if (listed) delete top;
  }

  if (conn == nullptr) {
    s.misses.fetch_add(1);
    Result<std::unique_ptr<Connection>> dialled = s.Dial();
    if (!dialled.ok()) {
      s.slots.Give();
      return std::move(dialled).error();
    }
    std::unique_ptr<Connection> fresh = std::move(dialled).value();
    {
      std::lock_guard lock(s.mu);
      if (!s.closed.load()) {
        // Dials under way use up room too: with 3 connections in use and 5 being dialled, pool_len
        // is 8, so a fourth caller's own connection stays unpooled and Put will close it.
        if (s.pool_len < s.options.pool_size) {
          fresh->pooled = true;
          ++s.pool_len;
        }
        conn = fresh.release();
        s.conns.push_back(conn);
      }
    }
    // The pool was closed during the dial. The connection was not released from fresh, so it
    // closes on return.
    if (conn == nullptr) {
      s.slots.Give();
      return Error::Closed();
    }
  }

  if (!conn->set_up) {
    conn->set_up = true;
    if (!s.options.password.empty()) {
      conn->out().Append({"auth", s.options.password});
      Status sent = conn->Flush();
      Status replied = sent.ok() ? conn->reader().ReadText().status() : sent;
      if (!replied.ok()) {
        Remove(conn);
        return replied.error().Unwrapped();
      }
    }
  }
  return conn;
}

void ConnectionPool::Put(Connection* conn) {
  if (conn->reader().Buffered() > 0) {
    LogClientLine("Conn has unread data");
    Remove(conn);
    return;
  }
  if (!conn->pooled) {
    Remove(conn);
    return;
  }
  State& s = *state_;
  bool listed;
  {
    std::lock_guard lock(s.mu);
    // After a close the connection is no longer listed, and its holder must free it. Once it is on
    // the idle list and the lock is released, another Get may own it, so it is not touched again.
    listed = std::find(s.conns.begin(), s.conns.end(), conn) != s.conns.end();
    if (listed) {
      s.idle.push_back(conn);
      ++s.idle_len;
    }
  }
  s.slots.Give();
  if (!listed) delete conn;
}

void ConnectionPool::Remove(Connection* conn) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Unlisting under the lock comes before the delete, so that Close cannot shut down a
    // connection already freed.
    s.RemoveLocked(conn);
  }
  s.slots.Give();
  delete conn;
}

void ConnectionPool::Close() {
  State& s = *state_;
  bool open = false;
  // Only the first call goes on. The flag is set before the lock is taken, and new connections are
  // listed only after checking it under that lock, so each is either listed in time to be closed
  // below or dropped by its dialler.
  if (!s.closed.compare_exchange_strong(open, true)) return;
  std::vector<Connection*> idle;
  {
    std::lock_guard lock(s.mu);
    for (Connection* c : s.conns) {
      if (std::find(s.idle.begin(), s.idle.end(), c) == s.idle.end()) {
        // In use: its holder frees it when giving it back.
        c->Shutdown();
      }
    }
    idle.swap(s.idle);
    s.conns.clear();
    s.pool_len = 0;
    s.idle_len = 0;
  }
  for (Connection* c : idle) delete c;
}

PoolStats ConnectionPool::Stats() const {
  State& s = *state_;
  PoolStats stats;
  {
    std::lock_guard lock(s.mu);
    // Includes background dials under way, whereas TotalConns counts open connections only. Just
    // after construction this can be 5 with a total of 0.
    stats.IdleConns = static_cast<uint32_t>(s.idle_len);
  }
  stats.Hits = s.hits.load();
  stats.Misses = s.misses.load();
  stats.Timeouts = s.timeouts.load();
  {
    std::lock_guard lock(s.mu);
    stats.TotalConns = static_cast<uint32_t>(s.conns.size());
  }
  stats.StaleConns = s.stale_conns.load();
  return stats;
}

}  // namespace cluster
