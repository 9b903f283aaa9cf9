#include "probe/cluster/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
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

constexpr int kKeepAliveSeconds = 300;

base::MonoTime MonoNow() {
  return std::chrono::steady_clock::now();
}

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// A connect that either failed with a cause or produced a socket.
struct Connected {
  base::UniqueFd fd;
  std::string cause;  // empty on success
};

Connected Connect(const sockaddr* address, socklen_t length, base::MonoTime deadline) {
  base::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {{}, SyscallCause("socket", errno)};
  if (::connect(fd.get(), address, length) == 0) return {std::move(fd), {}};
  // EINTR: the connect goes on in the background, as if it had not blocked.
  if (errno != EINPROGRESS && errno != EINTR) return {{}, SyscallCause("connect", errno)};
  pollfd pfd{fd.get(), POLLOUT, 0};
  for (;;) {
    auto left = deadline - MonoNow();
    if (left <= base::Duration::zero()) return {{}, std::string(kTimeoutCause)};
    auto ns = left.count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int rc = ::ppoll(&pfd, 1, &ts, nullptr);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) return {{}, SyscallCause("poll", errno)};
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
    return {{}, SyscallCause("getsockopt", errno)};
  }
  if (error != 0) return {{}, SyscallCause("connect", error)};
  return {std::move(fd), {}};
}

// Keep-alive as every node connection gets it, and no delay for small writes.
std::string TuneTcp(int fd) {
  const int on = 1;
  const int seconds = kKeepAliveSeconds;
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
      if (!words.empty() && words[0] >= 'A' && words[0] <= 'Z') words[0] = words[0] - 'A' + 'a';
      return words;
    }
  }
}

std::vector<Endpoint> Endpoints(const addrinfo* list) {
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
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
  hints.ai_flags = AI_NUMERICHOST | (numeric_port ? AI_NUMERICSERV : 0);
  const char* node = host.empty() ? nullptr : host.c_str();

  // A numeric address (or none: the local system) needs no resolver.
  addrinfo* found = nullptr;
  int rc = getaddrinfo(node, port.c_str(), &hints, &found);
  const int saved = errno;
  if (rc == 0) {
    Resolved r{Endpoints(found), {}};
    freeaddrinfo(found);
    return r;
  }
  std::string lookup = "lookup ";
  lookup.append(host).append(": ");
  if (rc == EAI_SERVICE) return {{}, "lookup tcp/" + port + ": unknown port"};
  if (rc != EAI_NONAME || node == nullptr) return {{}, lookup + LookupWords(rc, saved)};

  hints.ai_flags &= ~AI_NUMERICHOST;
  auto job = std::make_shared<Lookup>();
  try {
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
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  return {true, value <= 65535 && (!negative || value == 0)};
}

}  // namespace

Result<std::unique_ptr<Connection>> Dialer::Dial(std::string_view address) const {
  const base::MonoTime deadline = MonoNow() + settings_.dial_timeout;
  if (!address.empty() && address.front() == '/') return DialUnix(address, deadline);
  return DialTcp(address, deadline);
}

Result<std::unique_ptr<Connection>> Dialer::DialTcp(std::string_view address,
                                                    base::MonoTime deadline) const {
  SplitAddress split = SplitHostPort(address);
  if (!split.parts) return Error::Socket("dial tcp", split.error);
  const HostPort& hp = *split.parts;
  Port port = ParsePort(hp.port);
  if (port.numeric && !port.in_range) {
    return Error::Socket("dial tcp", "address " + hp.port + ": invalid port");
  }
  // "" stands for port 0, as in "host:".
  Resolved resolved = Resolve(hp.host, hp.port.empty() ? "0" : hp.port, port.numeric, deadline);
  if (!resolved.cause.empty()) return Error::Socket("dial tcp", resolved.cause);
  if (resolved.endpoints.empty()) {
    return Error::Socket("dial tcp", "lookup " + hp.host + ": no such host");
  }

  // Each address in turn within the one deadline; the first failure is the one told.
  std::optional<Error> first;
  for (const Endpoint& e : resolved.endpoints) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&e.address);
    std::string remote = FormatSocketAddress(sa, e.length);
    Connected c = Connect(sa, e.length, deadline);
    if (c.cause.empty()) {
      std::string cause = TuneTcp(c.fd.get());
      if (cause.empty()) {
        std::string local = LocalAddress(c.fd.get());
        return std::unique_ptr<Connection>(new Connection(std::move(c.fd), "tcp", local, remote,
                                                          clock_, settings_.read_timeout,
                                                          settings_.write_timeout));
      }
      c.cause = std::move(cause);
    }
    bool timed_out = c.cause == kTimeoutCause;
    if (!first) first = Error::Socket("dial tcp " + remote, c.cause);
    if (timed_out) break;
  }
  return *first;
}

Result<std::unique_ptr<Connection>> Dialer::DialUnix(std::string_view path,
                                                     base::MonoTime deadline) const {
  const std::string prefix = "dial unix " + std::string(path);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (path.size() >= sizeof un.sun_path)
    return Error::Socket(prefix, SyscallCause("connect", EINVAL));
  std::memcpy(un.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  Connected c = Connect(reinterpret_cast<const sockaddr*>(&un), length, deadline);
  if (!c.cause.empty()) return Error::Socket(prefix, c.cause);
  std::string local = LocalAddress(c.fd.get());
  return std::unique_ptr<Connection>(new Connection(std::move(c.fd), "unix", local, path, clock_,
                                                    settings_.read_timeout,
                                                    settings_.write_timeout));
}

}  // namespace cluster
