#include "probe/cluster/connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "probe/cluster/socket_address.h"

namespace cluster {

namespace {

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
      last_use_(clock.WallSeconds()) {}

void Connection::Shutdown() {
  ::shutdown(fd_, SHUT_RDWR);
}

void Connection::StampLastUse() {
  last_use_.store(clock_.WallSeconds(), std::memory_order_relaxed);
}

Status Connection::WaitReady(short events, base::MonoTime deadline, const std::string& prefix) {
  pollfd pfd{fd_, events, 0};
  for (;;) {
    auto left = deadline - MonoNow();
    if (left <= base::Duration::zero()) return Error::Socket(prefix, kTimeoutCause);
    auto ns = left.count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int rc = ::ppoll(&pfd, 1, &ts, nullptr);
    if (rc > 0) return Status::Ok();
    if (rc < 0 && errno != EINTR) return Error::Socket(prefix, SyscallCause("poll", errno));
  }
}

Status Connection::Flush() {
  const base::MonoTime write_deadline = MonoNow() + write_timeout_;
  StampLastUse();
  std::string_view data = out_.bytes();
  std::size_t sent = 0;
  Status status;
  while (sent < data.size()) {
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      status = Error::Socket(write_prefix_, SyscallCause("write", errno));
      break;
    }
    status = WaitReady(POLLOUT, write_deadline, write_prefix_);
    if (!status.ok()) break;
  }
  out_.Clear();
  if (!status.ok()) return status;
  read_deadline_ = MonoNow() + read_timeout_;
  StampLastUse();
  await_reply_ = true;
  return Status::Ok();
}

Result<std::size_t> Connection::ReadSome(char* into, std::size_t size) {
  for (;;) {
    if (!await_reply_) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return Error::Eof();
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Error::Socket(read_prefix_, SyscallCause("read", errno));
    }
    await_reply_ = false;
    Status ready = WaitReady(POLLIN, read_deadline_, read_prefix_);
    if (!ready.ok()) return std::move(ready).error();
  }
}

}  // namespace cluster
