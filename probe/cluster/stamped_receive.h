#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>

namespace cluster {

// One recvmsg that also brings the kernel's receive stamp (wall-clock time)
// of the last segment it read, on a socket with SO_TIMESTAMPNS set.
struct StampedReceive {
  ssize_t bytes = -1;  // as recv returns it; errno holds the cause below 0
  std::optional<timespec> arrival;
};

// Retries on EINTR.
StampedReceive ReceiveStamped(int fd, char* into, std::size_t size);

}  // namespace cluster
