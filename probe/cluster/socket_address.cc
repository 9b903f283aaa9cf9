/*
 * Turns socket addresses and errno values into text, and splits "host:port" text into its two
 * parts. No names are resolved and no state is kept: formatting asks getnameinfo for numeric
 * forms, and splitting returns either the parts or an error text that quotes the whole input.
 * Brackets go around an IPv6 host on output and come off on input.
 */
#include "probe/cluster/socket_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace cluster {

namespace {

std::string AddressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text.append(address).append(": ").append(why);
  return text;
}

}  // namespace

std::string FormatSocketAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return "@";
  if (address->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(address);
    // The bytes of sun_path that the length covers: an unnamed socket has none, and an abstract
    // name starts with a zero byte. A path that fills the array may lack its terminator, hence the
    // bounded strnlen.
    std::size_t room = static_cast<std::size_t>(length) - offsetof(sockaddr_un, sun_path);
    if (room == 0 || un->sun_path[0] == '\0') return "@";
    return std::string(un->sun_path, strnlen(un->sun_path, room));
  }
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string text;
  if (address->sa_family == AF_INET6) {
    text.append("[").append(host).append("]");
  } else {
    text.append(host);
  }
  text.append(":").append(port);
  return text;
}

std::string ErrnoText(int error) {
  const char* words = strerrordesc_np(error);
  if (words == nullptr) return "errno " + std::to_string(error);
  std::string text(words);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string SyscallCause(std::string_view call, int error) {
  std::string text(call);
  text.append(": ").append(ErrnoText(error));
  return text;
}

SplitAddress SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return {{}, AddressError(address, "missing port in address")};
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos)
      return {{}, AddressError(address, "missing ']' in address")};
    // The last colon can lie inside the brackets: "[::1]" has it at index 3 and the bracket at 4,
    // the final byte, so no port follows. In "[::1]:1:2" the last colon is at 7 and the ':' at 5
    // gives "too many colons".
    if (close + 1 == address.size()) return {{}, AddressError(address, "missing port in address")};
    if (close + 1 != colon) {
      return {{},
              AddressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                              : "missing port in address")};
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return {{}, AddressError(address, "too many colons in address")};
    }
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      address.find(']', colon) != std::string_view::npos) {
    return {{}, AddressError(address, "unexpected bracket in address")};
  }
  // Either part may be empty: ":6379" gives an empty host, "host:" an empty port.
  return {HostPort{std::string(host), std::string(address.substr(colon + 1))}, {}};
}

}  // namespace cluster
