#include "probe/cluster/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "probe/cluster/socket_address.h"
#include "probe/cluster/stamped_receive.h"

namespace cluster {

namespace {

// Two readings of the monotonic clock this close bracket a wall-clock reading
// well enough to date a receive stamp on the monotonic clock.
constexpr auto kClockPairSpread = std::chrono::microseconds(20);

// Deadlines always follow the real monotonic clock, read afresh each time.
base::MonoTime MonoNow() {
  return std::chrono::steady_clock::now();
}

std::string Prefix(std::string_view op, std::string_view network, std::string_view local,
                   std::string_view remote) {
  std::string text(op);
  text.append(" ").append(network).append(" ").append(local).append("->").append(remote);
  return text;
}

}  // namespace

Connection::Connection(base::UniqueFd socket, std::string_view network, std::string_view local,
                       std::string_view remote, const base::Clock& clock,
                       base::Duration read_timeout, base::Duration write_timeout)
    : socket_(std::move(socket)),
      fd_(socket_.get()),
      read_prefix_(Prefix("read", network, local, remote)),
      write_prefix_(Prefix("write", network, local, remote)),
      clock_(clock),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      last_use_(clock.WallSeconds()) {
  // Without the stamps a reply that the thread reaches late is judged by the
  // clock alone.
  const int on = 1;
  arrival_stamped_ = ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

void Connection::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::StampLastUse() {
  last_use_.store(clock_.WallSeconds(), std::memory_order_relaxed);
}

base::Error Connection::ReadTimeout() const {
  return base::Error::Socket(read_prefix_, kTimeoutCause);
}

base::Status Connection::WaitReady(short events, base::MonoTime deadline, base::Duration left,
                                   const std::string& prefix) {
  pollfd pfd{fd_, events, 0};
  for (;;) {
    if (left <= base::Duration::zero()) return base::Error::Socket(prefix, kTimeoutCause);
    auto ns = left.count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int rc = ::ppoll(&pfd, 1, &ts, nullptr);
    if (rc > 0) return base::Status::Ok();
    // The kernel's timer started after `left` was taken, so it ran out no
    // earlier than the deadline.
    if (rc == 0) return base::Error::Socket(prefix, kTimeoutCause);
    if (errno != EINTR) return base::Error::Socket(prefix, SyscallCause("poll", errno));
    left = deadline - MonoNow();
  }
}

base::Status Connection::Flush() {
  const base::MonoTime write_deadline = MonoNow() + write_timeout_;
  StampLastUse();
  std::string_view data = out_.bytes();
  std::size_t sent = 0;
  base::Status status;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      status = base::Error::Socket(write_prefix_, SyscallCause("write", errno));
      break;
    }
    status = WaitReady(POLLOUT, write_deadline, write_deadline - MonoNow(), write_prefix_);
    if (!status.ok()) break;
  }
  out_.Clear();
  if (!status.ok()) return status;
  read_deadline_ = MonoNow() + read_timeout_;
  StampLastUse();
  await_reply_ = true;
  return base::Status::Ok();
}

base::Result<std::size_t> Connection::ReadSome(char* into, std::size_t size) {
  if (await_reply_) {
    await_reply_ = false;
    // Flush set the deadline a moment ago: the whole time-out is left.
    base::Status ready = WaitReady(POLLIN, read_deadline_, read_timeout_, read_prefix_);
    if (!ready.ok()) return std::move(ready).error();
  }
  // One clock reading per read: a reply that keeps the socket readable must
  // still end at the deadline.
  base::MonoTime now = MonoNow();
  for (;;) {
    if (now >= read_deadline_) return ReadLate(into, size);
    ssize_t n = ::recv(fd_, into, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return base::Error::Eof();
    if (errno != EINTR) {
      if (errno != EAGAIN) return base::Error::Socket(read_prefix_, SyscallCause("read", errno));
      base::Status ready = WaitReady(POLLIN, read_deadline_, read_deadline_ - now, read_prefix_);
      if (!ready.ok()) return std::move(ready).error();
    }
    now = MonoNow();
  }
}

base::Result<std::size_t> Connection::ReadLate(char* into, std::size_t size) {
  // The thread may have run late, or the last poll pass after the timer found
  // data: what the kernel took in by the deadline still counts, what came
  // after does not. One recvmsg in place of the recv brings the arrival time
  // of the last segment it reads.
  const StampedReceive got = ReceiveStamped(fd_, into, size);
  if (got.bytes < 0 && errno != EAGAIN)
    return base::Error::Socket(read_prefix_, SyscallCause("read", errno));
  if (got.bytes <= 0 || !arrival_stamped_ || !got.arrival) return ReadTimeout();
  const timespec* stamp = &*got.arrival;
  // The stamp is wall-clock time and the deadline monotonic. Rather than keep
  // a wall-clock deadline too (a clock reading on every exchange), both
  // clocks are read here, together: the wall clock gives how long ago the
  // data came in, and that age, taken off the monotonic reading, its arrival
  // on the deadline's clock. Only a step of the wall clock within those few
  // milliseconds could mislead; one backwards shows as a negative age and
  // leaves the verdict to the monotonic clock.
  // A thread preempted between the two readings would age the data by the
  // pause, so the wall clock is read between two monotonic readings, again
  // while they lie far apart.
  timespec wall{};
  base::MonoTime before;
  base::MonoTime after;
  for (int tries = 0; tries < 3; ++tries) {
    before = MonoNow();
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0) return ReadTimeout();
    after = MonoNow();
    if (after - before <= kClockPairSpread) break;
  }
  const base::MonoTime now = before + (after - before) / 2;
  const auto age = std::chrono::seconds(wall.tv_sec - stamp->tv_sec) +
                   std::chrono::nanoseconds(wall.tv_nsec - stamp->tv_nsec);
  if (age < base::Duration::zero() || now - age > read_deadline_) return ReadTimeout();
  return static_cast<std::size_t>(got.bytes);
}

}  // namespace cluster
