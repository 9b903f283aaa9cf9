#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cluster {

using base::kTimeoutCause;

// "1.2.3.4:6379", "[::1]:6379", a Unix socket's path, or "@" for a Unix
// socket that has no name (the local end of every dialled one).
std::string FormatSocketAddress(const sockaddr* address, socklen_t length);

// The system's words for an errno value in lower case, as Linux gives them:
// "connection refused", "broken pipe".
std::string ErrnoText(int error);

// "<call>: <errno text>", the cause of a failed system call.
std::string SyscallCause(std::string_view call, int error);

// A "host:port" text split at its last colon, a host in brackets unwrapped.
struct HostPort {
  std::string host;
  std::string port;
};
// Either the parts or, when the text cannot be split, the reason
// ("address <text>: missing port in address" and the like).
struct SplitAddress {
  std::optional<HostPort> parts;
  std::string error;
};
SplitAddress SplitHostPort(std::string_view address);

}  // namespace cluster
