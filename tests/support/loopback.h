#pragma once

// Plain loopback TCP sockets for tests and benchmarks: a port held open (or
// only bound), a client connection, and a single request and its reply on
// it, all through nothing of the client's. Needs no test framework.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace testing_support {

// A TCP port of 127.0.0.1 that the kernel picked, held for the object's
// life: listening, or only bound, so that a connect to it is refused and
// nothing else can take it meanwhile.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listen = true, int backlog = 16)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        (listen && ::listen(fd_.get(), backlog) != 0)) {
      error_ = std::string("loopback socket: ") + std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection; invalid once Shutdown() has been called.
  base::UniqueFd Accept() const {
    for (;;) {
      const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return base::UniqueFd(fd);
      if (errno != EINTR && errno != ECONNABORTED) return base::UniqueFd();
    }
  }
  // Ends an Accept() that blocks on another thread.
  void Shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::string error_;
};

// A loopback port nobody listens on: bound, then released; 0 when none
// could be had.
inline int ClosedLoopbackPort() {
  return LoopbackPort(/*listen=*/false).port();
}

// A plain blocking connection to 127.0.0.1:port with Nagle off; invalid
// when it cannot be had.
inline base::UniqueFd ConnectLoopback(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (rc != 0 && errno == EINTR);
  const int one = 1;
  if (rc != 0 || ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    fd.reset();
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` has come; false on a closed stream.
inline bool ReadUntil(int fd, std::string_view want, std::string* got = nullptr) {
  std::string buf;
  char chunk[4096];
  while (buf.size() < want.size() || buf.find(want) == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  if (got != nullptr) *got = std::move(buf);
  return true;
}

// Sends `request` and reads as many bytes as `reply` has: true when they
// are `reply`. With `poll_timeout`, each read waits in poll() first, as a
// read under a deadline does, and fails after that long.
inline bool Exchange(int fd, std::string_view request, std::string_view reply,
                     std::optional<std::chrono::milliseconds> poll_timeout = std::nullopt) {
  if (!SendAll(fd, request)) return false;
  char buf[512];
  while (!reply.empty()) {
    if (poll_timeout) {
      pollfd p = {fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(poll_timeout->count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, reply.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (reply.substr(0, got) != std::string_view(buf, got)) return false;
    reply.remove_prefix(got);
  }
  return true;
}

}  // namespace testing_support
