/*
 * Splits, tests and rebuilds node addresses so that a loopback host can be replaced by the
 * origin's. RewriteHost gives an empty string when the origin is a name, a loopback address or
 * unsplittable, and RewriteLoopback returns its address unchanged for an empty host.
 */
#include "probe/cluster/node_address.h"

#include "probe/cluster/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace cluster {

namespace {

// inet_pton wants a terminated string; hosts are short, longer ones are no IP.
constexpr std::size_t kMaxIpText = 64;

bool Parse(std::string_view host, int family, void* out) {
  if (host.empty() || host.size() >= kMaxIpText) return false;
  char text[kMaxIpText];
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  return inet_pton(family, text, out) == 1;
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon in the host marks IPv6, which needs brackets to keep the port apart: "::1" and "7001"
  // give "[::1]:7001".
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool IsIpLiteral(std::string_view host) {
  in_addr v4;
  in6_addr v6;
  return Parse(host, AF_INET, &v4) || Parse(host, AF_INET6, &v6);
}

bool IsLoopbackIp(std::string_view host) {
  in_addr v4;
  if (Parse(host, AF_INET, &v4)) {
    // The address is in network byte order, so its first byte in memory is the leading number on
    // any machine.
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr)[0]) == 127;
  }
  in6_addr v6;
  if (!Parse(host, AF_INET6, &v6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 address mapped into IPv6 occupies bytes 12 to 15.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string RewriteHost(std::string_view origin) {
  auto split = SplitHostPort(origin).parts;
  if (!split || !IsIpLiteral(split->host) || IsLoopbackIp(split->host)) return {};
  return split->host;
}

std::string RewriteLoopback(std::string_view address, std::string_view origin_host) {
  if (origin_host.empty()) return std::string(address);
  auto split = SplitHostPort(address).parts;
  if (!split || !IsLoopbackIp(split->host)) return std::string(address);
  return JoinHostPort(origin_host, split->port);
}

}  // namespace cluster
