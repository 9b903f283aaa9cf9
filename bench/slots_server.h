#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/loopback.h"

namespace bench {

// Serves one CLUSTER SLOTS reply to every request on one connection.
class SlotsServer {
 public:
  explicit SlotsServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~SlotsServer() {
    listener_.Shutdown();
    if (const int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  void Serve() {
    base::UniqueFd fd = listener_.Accept();
    if (!fd) return;
    conn_fd_.store(fd.get());
    // Every request of the client's is one small array ending in "slots\r\n".
    while (testing_support::ReadUntil(fd.get(), "slots\r\n") &&
           testing_support::SendAll(fd.get(), reply_)) {
    }
    conn_fd_.store(-1);
  }

  std::string reply_;
  testing_support::LoopbackPort listener_{/*listen=*/true, /*backlog=*/4};
  std::atomic<int> conn_fd_{-1};
  std::thread thread_;
};

}  // namespace bench
