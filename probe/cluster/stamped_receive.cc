/*
 * Wraps recvmsg with a control buffer sized for one timespec and copies the stamp out of it; on
 * end of stream or failure, arrival stays empty.
 */
#include "probe/cluster/stamped_receive.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace cluster {

StampedReceive ReceiveStamped(int fd, char* into, std::size_t size) {
  iovec iov{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  StampedReceive got;
  do {
    got.bytes = ::recvmsg(fd, &msg, 0);
  } while (got.bytes < 0 && errno == EINTR);
  if (got.bytes <= 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      // Copied bytewise, since CMSG_DATA is not guaranteed to be aligned for a timespec.
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      got.arrival = stamp;
    }
  }
  return got;
}

}  // namespace cluster
