#include "probe/cluster/dialer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "probe/cluster/socket_address.h"

namespace cluster {

namespace {

// Used both as the idle time before the first probe and as the gap between probes.
constexpr int kKeepAliveSeconds = 300;

base::MonoTime MonoNow() {
  return std::chrono::steady_clock::now();
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Keep-alive as every node connection gets it, and no delay for small writes.
std::string TuneTcp(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
  // The chain stops at the first option that fails, so errno still belongs to that call.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return SyscallCause("setsockopt", errno);
  }
  return {};
}

std::string LocalAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A failure here does not fail the dial; the address just becomes "?".
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
  return FormatSocketAddress(reinterpret_cast<sockaddr*>(&address), length);
}

// The resolver's words for a failed lookup.
std::string LookupWords(int rc, int saved_errno) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return "no such host";
    case EAI_SYSTEM:
      return ErrnoText(saved_errno);
    default: {
      std::string words = gai_strerror(rc);
      // Lower-cases the first letter so that the words read on after "lookup <host>: ", as in
      // "temporary failure in name resolution".
      if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = words[0] - 'A' + 'a';
      return words;
    }
  }
}

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // An address too big for the storage is skipped, so the result may be empty even for a list
    // with entries. The resolver's order is kept, and it is the order in which DialTcp tries them.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint& e = out.emplace_back();
    std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
    e.length = ai->ai_addrlen;
  }
  return out;
}

// A name lookup on a helper thread, so that the dial can give up on it at its
// deadline: the system resolver has no time-out of its own. An abandoned
// lookup finishes on its own and frees what it found.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int saved_errno = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found != nullptr) freeaddrinfo(found);
  }
};

struct Resolved {
  std::vector<Endpoint> endpoints;
  std::string cause;  // "lookup <host>: <words>", or the time-out, when failed
};

Resolved Resolve(const std::string& host, const std::string& port, bool numeric_port,
                 base::MonoTime deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // AI_NUMERICHOST makes the first call fail with EAI_NONAME for a name instead of asking the
  // resolver, so it can run on this thread.
  hints.ai_flags = AI_NUMERICHOST | (numeric_port ? AI_NUMERICSERV : 0);
  const char* node = host.empty() ? nullptr : host.c_str();

  // A numeric address (or none: the local system) needs no resolver.
  addrinfo* found = nullptr;
  int rc = getaddrinfo(node, port.c_str(), &hints, &found);
  // Saved at once, since the string work below may change errno, which LookupWords needs for
  // EAI_SYSTEM.
  const int saved = errno;
  if (rc == 0) {
    Resolved r{Endpoints(found), {}};
    freeaddrinfo(found);
    return r;
  }
  std::string lookup = "lookup ";
  lookup.append(host).append(": ");
  if (rc == EAI_SERVICE) return {{}, "lookup tcp/" + port + ": unknown port"};
  // Only a host that is not a numeric address goes on to the helper thread; any other failure is
  // final.
  if (rc != EAI_NONAME || node == nullptr) return {{}, lookup + LookupWords(rc, saved)};

  hints.ai_flags &= ~AI_NUMERICHOST;
  auto job = std::make_shared<Lookup>();
  try {
    // Everything is captured by value, because the caller may have given up and returned while the
    // lookup still runs. Whichever side drops the job last frees the list.
    std::thread([job, hints, host, port] {
      addrinfo* list = nullptr;
      int result = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      int saved = errno;
      std::lock_guard lock(job->mu);
      job->rc = result;
      job->saved_errno = saved;
      job->found = list;
      job->done = true;
      job->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return {{}, lookup + ErrnoText(e.code().value())};
  }
  std::unique_lock lock(job->mu);
  // The deadline first: a lookup that finished too late still counts as late.
  while (MonoNow() < deadline) {
    if (job->done) {
      if (job->rc == EAI_SERVICE) return {{}, "lookup tcp/" + port + ": unknown port"};
      if (job->rc != 0) return {{}, lookup + LookupWords(job->rc, job->saved_errno)};
      // Copies the addresses out, since the list itself is freed with the job.
      return {Endpoints(job->found), {}};
    }
    job->done_cv.wait_until(lock, deadline);
  }
  return {{}, lookup + std::string(kTimeoutCause)};
}

// A port of digits (with an optional sign) is a number, empty is port 0;
// anything else is a service name for the resolver.
struct Port {
  bool numeric = false;
  bool in_range = false;
};
Port ParsePort(std::string_view port) {
  if (port.empty()) return {true, true};
  std::string_view digits = port;
  bool negative = digits[0] == '-';
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty()) return {};
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    // Stops growing once past 65535, so long digit strings cannot overflow: "99999999999" stays at
    // 99999 and is out of range. The remaining characters are still checked, so "99999x" counts as
    // a service name. "-0" is accepted, while "-1" is numeric but out of range.
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  return {true, value <= 65535 && (!negative || value == 0)};
}

// The step of a dial at a deadline measured from now.
timespec Left(base::MonoTime deadline) {
  auto ns = std::max<int64_t>(0, (deadline - MonoNow()).count());
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

// One dial: its address resolved at once, then one non-blocking connect per
// resolved address in turn, all within the dial's one deadline; the first
// failure is the one told.
class Dialer::Attempt {
 public:
  Attempt(const Dialer& dialer, std::string_view address)
      : dialer_(dialer), deadline_(MonoNow() + dialer.settings_.dial_timeout) {
    if (!address.empty() && address.front() == '/') {
      StartUnix(address);
    } else {
      StartTcp(address);
    }
  }

  bool done() const { return outcome_.has_value(); }
  // The socket whose connect is under way, while not done.
  int fd() const { return socket_.get(); }
  base::MonoTime deadline() const { return deadline_; }
  Dialled Take() { return std::move(*outcome_); }

  // The connect under way has ended, one way or the other.
  void Writable() {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
      Failed(SyscallCause("getsockopt", errno));
    } else if (error != 0) {
      Failed(SyscallCause("connect", error));
    } else {
      Connected();
    }
  }
  // The deadline came first.
  void Expired() { Failed(std::string(kTimeoutCause)); }
  void PollFailed(int error) { Failed(SyscallCause("poll", error)); }

 private:
  void StartUnix(std::string_view path) {
    unix_ = true;
    path_ = path;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (path.size() >= sizeof un.sun_path) {
      outcome_ = base::Error::Socket("dial unix " + path_, SyscallCause("connect", EINVAL));
      return;
    }
    std::memcpy(un.sun_path, path.data(), path.size());
    Endpoint& e = endpoints_.emplace_back();
    std::memcpy(&e.address, &un, sizeof un);
    e.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    ConnectNext();
  }

  void StartTcp(std::string_view address) {
    SplitAddress split = SplitHostPort(address);
    if (!split.parts) {
      outcome_ = base::Error::Socket("dial tcp", split.error);
      return;
    }
    const HostPort& hp = *split.parts;
    Port port = ParsePort(hp.port);
    if (port.numeric && !port.in_range) {
      outcome_ = base::Error::Socket("dial tcp", "address " + hp.port + ": invalid port");
      return;
    }
    // "" stands for port 0, as in "host:".
    Resolved resolved = Resolve(hp.host, hp.port.empty() ? "0" : hp.port, port.numeric, deadline_);
    if (!resolved.cause.empty()) {
      outcome_ = base::Error::Socket("dial tcp", resolved.cause);
      return;
    }
    if (resolved.endpoints.empty()) {
      outcome_ = base::Error::Socket("dial tcp", "lookup " + hp.host + ": no such host");
      return;
    }
    endpoints_ = std::move(resolved.endpoints);
    ConnectNext();
  }

  // Starts the connect to the next address; done when none is left.
  void ConnectNext() {
    while (!done() && next_ < endpoints_.size()) {
      const Endpoint& e = endpoints_[next_++];
      const auto* sa = reinterpret_cast<const sockaddr*>(&e.address);
      remote_ = unix_ ? path_ : FormatSocketAddress(sa, e.length);
      base::UniqueFd fd(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) {
        Ended(SyscallCause("socket", errno));
        continue;
      }
      if (::connect(fd.get(), sa, e.length) == 0) {
        socket_ = std::move(fd);
        Connected();
        return;
      }
      // EINTR: the connect goes on in the background, as if it had not blocked.
      if (errno == EINPROGRESS || errno == EINTR) {
        socket_ = std::move(fd);
        return;
      }
      Ended(SyscallCause("connect", errno));
    }
  }

  void Connected() {
    if (!unix_) {
      std::string cause = TuneTcp(socket_.get());
      if (!cause.empty()) {
        Failed(std::move(cause));
        return;
      }
    }
    std::string local = LocalAddress(socket_.get());
    outcome_ = std::unique_ptr<Connection>(
        new Connection(std::move(socket_), unix_ ? "unix" : "tcp", local, remote_, dialer_.clock_,
                       dialer_.settings_.read_timeout, dialer_.settings_.write_timeout));
  }

  // The address under way failed: the next one is tried, unless time is up.
  void Failed(std::string cause) {
    socket_.reset();
    Ended(std::move(cause));
    ConnectNext();
  }

  // Records one address's failure; ends the dial after a time-out or the last address.
  void Ended(std::string cause) {
    base::Error e = base::Error::Socket((unix_ ? "dial unix " : "dial tcp ") + remote_, cause);
    const bool timed_out = e.IsTimeout();
    if (!first_) first_ = std::move(e);
    if (timed_out || next_ >= endpoints_.size()) outcome_ = *first_;
  }

  const Dialer& dialer_;
  const base::MonoTime deadline_;
  bool unix_ = false;
  std::string path_;
  std::vector<Endpoint> endpoints_;
  std::size_t next_ = 0;
  std::string remote_;  // the address under way, as texts show it
  base::UniqueFd socket_;
  std::optional<base::Error> first_;
  std::optional<Dialled> outcome_;
};

Dialled Dialer::Dial(std::string_view address) const {
  Attempt attempt(*this, address);
  while (!attempt.done()) {
    if (MonoNow() >= attempt.deadline()) {
      attempt.Expired();
      continue;
    }
    pollfd pfd{attempt.fd(), POLLOUT, 0};
    const timespec left = Left(attempt.deadline());
    int rc = ::ppoll(&pfd, 1, &left, nullptr);
    if (rc > 0) {
      attempt.Writable();
    } else if (rc < 0 && errno != EINTR) {
      attempt.PollFailed(errno);
    }
  }
  return attempt.Take();
}

bool Dialer::NeedsLookup(std::string_view address) {
  if (!address.empty() && address.front() == '/') return false;
  SplitAddress split = SplitHostPort(address);
  if (!split.parts || split.parts->host.empty()) return false;
  // An IP literal needs none; a rarer form (an IPv6 zone) may go to the
  // resolver, which reads it just as well.
  const char* host = split.parts->host.c_str();
  in6_addr ip;
  return ::inet_pton(AF_INET, host, &ip) != 1 && ::inet_pton(AF_INET6, host, &ip) != 1;
}

base::Error DialNotStarted(std::string_view address) {
  return base::Error::Socket("dial " + std::string(address), SyscallCause("thread", EAGAIN));
}

bool ScheduledDials::Start(DialJob job) {
  return scheduler_.Spawn([job = std::move(job)] {
    if (!job.begin || job.begin()) job.done(job.dialer->Dial(job.address));
  });
}

namespace {
// Connects under way at once; the rest wait. Far below the usual limit of
// 1024 descriptors, so dials to many nodes leave room for the exchanges.
constexpr std::size_t kMaxConnects = 64;
}  // namespace

struct DialLoop::State {
  explicit State(std::shared_ptr<DialService> l) : lookups(std::move(l)) {}

  void Wake() {
    const uint64_t one = 1;
    // EAGAIN: the counter is full, so the loop has been woken already.
    while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Drain() {
    uint64_t count;
    while (::read(wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  void Run() {
    struct Active {
      DialJob job;
      std::unique_ptr<Dialer::Attempt> attempt;
    };
    std::vector<Active> active;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<DialJob> fresh;
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        while (!waiting.empty() && active.size() + fresh.size() < kMaxConnects) {
          fresh.push_back(std::move(waiting.front()));
          waiting.pop_front();
        }
      }
      for (DialJob& job : fresh) {
        if (job.begin && !job.begin()) continue;
        auto attempt = std::make_unique<Dialer::Attempt>(*job.dialer, job.address);
        if (attempt->done()) {
          job.done(attempt->Take());
          continue;
        }
        active.push_back(Active{std::move(job), std::move(attempt)});
      }

      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      std::optional<base::MonoTime> soonest;
      for (const Active& a : active) {
        fds.push_back(pollfd{a.attempt->fd(), POLLOUT, 0});
        if (!soonest || a.attempt->deadline() < *soonest) soonest = a.attempt->deadline();
      }
      timespec left{};
      if (soonest) left = Left(*soonest);
      const int rc = ::ppoll(fds.data(), fds.size(), soonest ? &left : nullptr, nullptr);
      if (rc < 0 && errno == EINTR) continue;
      const int poll_error = rc < 0 ? errno : 0;
      if (rc > 0 && fds[0].revents != 0) Drain();

      const base::MonoTime now = MonoNow();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < active.size(); ++i) {
        Dialer::Attempt& attempt = *active[i].attempt;
        if (poll_error != 0) {
          attempt.PollFailed(poll_error);
        } else if (fds[i + 1].revents != 0) {
          attempt.Writable();
        } else if (now >= attempt.deadline()) {
          attempt.Expired();
        }
        if (attempt.done()) {
          active[i].job.done(attempt.Take());
          continue;
        }
        if (kept != i) active[kept] = std::move(active[i]);
        ++kept;
      }
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(kept), active.end());
    }
  }

  const std::shared_ptr<DialService> lookups;
  std::mutex mu;
  bool stopping = false;
  std::deque<DialJob> waiting;
  base::UniqueFd wake;  // an eventfd that ends the loop's wait
  std::thread thread;
};

DialLoop::DialLoop(std::shared_ptr<DialService> lookups)
    : state_(std::make_unique<State>(std::move(lookups))) {}

DialLoop::~DialLoop() {
  Stop();
}

bool DialLoop::Start(DialJob job) {
  State& s = *state_;
  const bool lookup = Dialer::NeedsLookup(job.address);
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  if (lookup) {
    lock.unlock();  // the lookups may start a thread
    return s.lookups->Start(std::move(job));
  }
  if (!s.thread.joinable()) {
    if (!s.wake) {
      s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!s.wake) return false;
    }
    try {
      s.thread = std::thread([&s] { s.Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  // The loop looks at the queue whenever it has room for a connect; it only
  // needs waking when it may be waiting with nothing queued.
  const bool was_empty = s.waiting.empty();
  s.waiting.push_back(std::move(job));
  if (was_empty) s.Wake();
  return true;
}

void DialLoop::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    if (s.wake) s.Wake();
  }
  if (s.thread.joinable()) s.thread.join();
  std::deque<DialJob> dropped;
  {
    std::lock_guard lock(s.mu);
    dropped.swap(s.waiting);
  }
}

}  // namespace cluster
