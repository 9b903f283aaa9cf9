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
  State(PoolOptions o, base::Clock& c, base::Scheduler& s, std::shared_ptr<DialService> d)
      : options(std::move(o)),
        clock(c),
        scheduler(s),
        dials(std::move(d)),
        dialer(c, DialSettings{options.dial_timeout, options.read_timeout, options.write_timeout}),
        slots(options.pool_size) {
    idle.reserve(static_cast<std::size_t>(options.pool_size));
    in_use.reserve(static_cast<std::size_t>(options.pool_size));
  }

  const PoolOptions options;
  base::Clock& clock;
  base::Scheduler& scheduler;                // the redial task's pauses
  const std::shared_ptr<DialService> dials;  // background dials and the redial task's
  const Dialer dialer;
  Slots slots;

  std::mutex mu;
  std::vector<Member> idle;         // the top is the back
  std::vector<Connection*> in_use;  // taken ones, owned by their takers
  int64_t pool_len = 0;             // pooled connections and background dials under way
  int64_t idle_len = 0;             // idle connections and background dials under way

  std::atomic<bool> closed{false};
  std::atomic<uint32_t> dial_errors{0};
  std::mutex last_error_mu;
  std::optional<base::Error> last_error;

  std::atomic<uint32_t> hits{0};
  std::atomic<uint32_t> misses{0};
  std::atomic<uint32_t> timeouts{0};
  std::atomic<uint32_t> stale_conns{0};

  // The refill check: counts the dials it wants. The caller starts them with
  // StartFills once the lock is released, so no thread starts under it.
  [[nodiscard]] int CheckMinIdleLocked() {
    int wanted = 0;
    while (pool_len < options.pool_size && idle_len < options.min_idle_conns) {
      ++pool_len;
      ++idle_len;
      ++wanted;
    }
    return wanted;
  }

  // Starts the background dials that a refill check counted; never waits.
  void StartFills(int wanted) {
    for (; wanted > 0; --wanted) {
      DialJob job{&dialer, options.address,
                  [self = shared_from_this()] {
                    std::optional<base::Error> refused = self->Refusal();
                    if (refused) self->AddIdleConn(std::move(*refused));
                    return !refused;
                  },
                  [self = shared_from_this()](Dialled dialled) {
                    self->NoteDial(dialled);
                    self->AddIdleConn(std::move(dialled));
                  }};
      if (!dials->Start(std::move(job))) {
        Dialled refused = DialNotStarted(options.address);
        NoteDial(refused);
        AddIdleConn(std::move(refused));
      }
    }
  }

  // A background dial's end: its connection joins the idle list, or its
  // counts are taken back.
  void AddIdleConn(Dialled dialled) {
    std::unique_ptr<Connection> unused;
    {
      std::lock_guard lock(mu);
      // A closed pool has set its counts to 0 already.
      if (closed.load()) {
        if (dialled.ok()) unused = std::move(dialled).value();
      } else if (!dialled.ok()) {
        --pool_len;
        --idle_len;
      } else {
        idle.push_back(Member{std::move(dialled).value(), /*pooled=*/true, /*set_up=*/false});
      }
    }
    // `unused`, if any, closes here, outside the lock.
  }

  // Why no dial may be made now, if so: the pool is closed, or the watchdog
  // fails fast.
  std::optional<base::Error> Refusal() {
    if (closed.load()) return base::Error::Closed();
    if (dial_errors.load() >= static_cast<uint32_t>(options.pool_size)) return LastError();
    return std::nullopt;
  }

  // A dial on the spot, under the watchdog.
  Dialled Dial() {
    if (std::optional<base::Error> refused = Refusal()) return *std::move(refused);
    Dialled dialled = dialer.Dial(options.address);
    NoteDial(dialled);
    return dialled;
  }

  // The watchdog's count of every dial but the redial task's.
  void NoteDial(const Dialled& dialled) {
    if (dialled.ok()) return;
    SetLastError(dialled.error());
    if (dial_errors.fetch_add(1) + 1 == static_cast<uint32_t>(options.pool_size)) StartRedial();
  }

  // One turn of the redial task: at once after the eighth failure, then
  // every pause until a dial connects.
  void StartRedial() {
    DialJob job{
        &dialer, options.address, [self = shared_from_this()] { return !self->closed.load(); },
        [self = shared_from_this()](Dialled dialled) { self->Redialled(std::move(dialled)); }};
    if (!dials->Start(std::move(job))) Redialled(DialNotStarted(options.address));
  }

  void Redialled(Dialled dialled) {
    if (closed.load()) return;
    if (dialled.ok()) {
      dial_errors.store(0);
      return;  // its connection closes here, unused
    }
    SetLastError(dialled.error());
    // Without a timer the count stays, and dials keep failing fast.
    (void)scheduler.After(kRedialPause, [self = shared_from_this()] {
      if (!self->closed.load()) self->StartRedial();
    });
  }

  void SetLastError(const base::Error& e) {
    std::lock_guard lock(last_error_mu);
    last_error = e;
  }
  base::Error LastError() {
    std::lock_guard lock(last_error_mu);
    return *last_error;
  }

  // Takes a taken connection off the pool's list; false when it is no longer
  // listed (the pool was closed meanwhile).
  bool UnlistLocked(const Connection* conn) {
    auto it = std::find(in_use.begin(), in_use.end(), conn);
    if (it == in_use.end()) return false;
    *it = in_use.back();
    in_use.pop_back();
    return true;
  }

  // The connection leaves the pool; then its slot comes back and it closes.
  void Remove(Member member) {
    int fills = 0;
    {
      std::lock_guard lock(mu);
      if (UnlistLocked(member.conn.get()) && member.pooled) {
        --pool_len;
        fills = CheckMinIdleLocked();
      }
    }
    slots.Give();
    member.conn.reset();
    StartFills(fills);
  }

  void Put(Member member) {
    if (member.conn->reader().Buffered() > 0) {
      LogClientLine("Conn has unread data");
      Remove(std::move(member));
      return;
    }
    if (!member.pooled) {
      Remove(std::move(member));
      return;
    }
    std::unique_ptr<Connection> unlisted;
    {
      std::lock_guard lock(mu);
      if (UnlistLocked(member.conn.get())) {
        idle.push_back(std::move(member));
        ++idle_len;
      } else {
        unlisted = std::move(member.conn);
      }
    }
    slots.Give();
    // `unlisted`, if any, closes here, outside the lock.
  }

  // A stale test on a taken connection reads the wall clock alone.
  bool IsStale(const Connection& conn) const {
    if (options.idle_timeout <= base::Duration::zero()) return false;
    // Ages are whole seconds and the limit itself is stale: with 20 seconds, an age of 19 is kept
    // and 20 is not.
    return std::chrono::seconds(clock.WallSeconds() - conn.last_use()) >= options.idle_timeout;
  }

  // The top idle connection that is not stale, listed as taken; closes the
  // stale ones met on the way. None when the list runs empty.
  base::Result<std::optional<Member>> TakeIdle() {
    for (;;) {
      Member top;
      int fills = 0;
      {
        std::lock_guard lock(mu);
        if (closed.load()) return base::Error::Closed();
        if (idle.empty()) return std::optional<Member>();
        top = std::move(idle.back());
        idle.pop_back();
        in_use.push_back(top.conn.get());
        --idle_len;
        fills = CheckMinIdleLocked();
      }
      StartFills(fills);
      if (!IsStale(*top.conn)) {
        hits.fetch_add(1);
        return std::optional<Member>(std::move(top));
      }
      // Owned here whatever a Close does meanwhile: closed on leaving this scope.
      {
        std::lock_guard lock(mu);
        fills = 0;
        if (UnlistLocked(top.conn.get())) {
          --pool_len;
          fills = CheckMinIdleLocked();
        }
      }
      top.conn.reset();
      StartFills(fills);
    }
  }

  // A connection dialled on the spot for one taking, listed as taken.
  base::Result<Member> DialForTaking() {
    misses.fetch_add(1);
    base::Result<std::unique_ptr<Connection>> dialled = Dial();
    if (!dialled.ok()) return std::move(dialled).error();
    Member fresh{std::move(dialled).value()};
    std::lock_guard lock(mu);
    if (closed.load()) return base::Error::Closed();  // `fresh` closes on return
    if (pool_len < options.pool_size) {
      fresh.pooled = true;
      ++pool_len;
    }
    in_use.push_back(fresh.conn.get());
    return fresh;
  }

  // First-use set-up, AUTH when a password is given.
  base::Status SetUp(Member& member) {
    if (member.set_up) return base::Status::Ok();
    member.set_up = true;
    if (options.password.empty()) return base::Status::Ok();
    Connection& conn = *member.conn;
    conn.out().Append({"auth", options.password});
    base::Status sent = conn.Flush();
    base::Status replied = sent.ok() ? conn.reader().ReadText().status() : sent;
    if (!replied.ok()) return replied.error().Unwrapped();
    return base::Status::Ok();
  }
};

ConnectionPool::ConnectionPool(PoolOptions options, base::Clock& clock, base::Scheduler& scheduler,
                               std::shared_ptr<DialService> dials)
    : state_(std::make_shared<State>(std::move(options), clock, scheduler, std::move(dials))) {
  int fills;
  {
    std::lock_guard lock(state_->mu);
    fills = state_->CheckMinIdleLocked();
  }
  state_->StartFills(fills);
}

ConnectionPool::~ConnectionPool() {
  Close();
}

const std::string& ConnectionPool::address() const {
  return state_->options.address;
}

base::Result<ConnectionPool::Lease> ConnectionPool::Get() {
  State& s = *state_;
  if (s.closed.load()) return base::Error::Closed();
  if (!s.slots.TakeWithin(s.options.pool_timeout)) {
    s.timeouts.fetch_add(1);
    return base::Error::PoolTimeout();
  }
  base::Result<std::optional<Member>> idle = s.TakeIdle();
  if (!idle.ok()) {
    s.slots.Give();
    return std::move(idle).error();
  }
  base::Result<Member> taken =
      idle.value() ? base::Result<Member>(std::move(*idle.value())) : s.DialForTaking();
  if (!taken.ok()) {
    s.slots.Give();
    return std::move(taken).error();
  }
  Lease lease(state_, std::move(taken).value());
  base::Status set_up = s.SetUp(lease.member_);
  if (!set_up.ok()) return std::move(set_up).error();  // the lease removes it
  return lease;
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Remove();
    pool_ = std::move(other.pool_);
    member_ = std::move(other.member_);
  }
  return *this;
}

void ConnectionPool::Lease::Put() {
  if (member_.conn == nullptr) return;
  pool_->Put(std::move(member_));
  member_.conn.reset();
}

void ConnectionPool::Lease::Remove() {
  if (member_.conn == nullptr) return;
  pool_->Remove(std::move(member_));
  member_.conn.reset();
}

void ConnectionPool::Close() {
  State& s = *state_;
  bool open = false;
  if (!s.closed.compare_exchange_strong(open, true)) return;
  std::vector<Member> idle;
  {
    std::lock_guard lock(s.mu);
    // Taken ones end their exchange at once; their takers close them.
    for (Connection* c : s.in_use) c->Shutdown();
    s.in_use.clear();
    idle.swap(s.idle);
    s.pool_len = 0;
    s.idle_len = 0;
  }
  // The idle ones close here, outside the lock.
}

PoolStats ConnectionPool::Stats() const {
  State& s = *state_;
  PoolStats stats;
  {
    std::lock_guard lock(s.mu);
    stats.IdleConns = static_cast<uint32_t>(s.idle_len);
  }
  stats.Hits = s.hits.load();
  stats.Misses = s.misses.load();
  stats.Timeouts = s.timeouts.load();
  {
    std::lock_guard lock(s.mu);
    stats.TotalConns = static_cast<uint32_t>(s.idle.size() + s.in_use.size());
  }
  stats.StaleConns = s.stale_conns.load();
  return stats;
}

}  // namespace cluster
