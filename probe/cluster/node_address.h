#pragma once

#include <string>
#include <string_view>

namespace cluster {

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address literal (no zone, no brackets).
bool IsIpLiteral(std::string_view host);

// 127.0.0.0/8, its IPv4-mapped IPv6 form, or ::1.
bool IsLoopbackIp(std::string_view host);

// The host of an origin address when node addresses from it should have
// their loopback hosts replaced: an IP literal that is not loopback. Empty
// otherwise (a name, a loopback IP, or an address that does not split).
std::string RewriteHost(std::string_view origin);

// A node address whose host is a loopback IP, moved onto `origin_host` with
// its own port; any other address unchanged. An empty origin host changes
// nothing.
std::string RewriteLoopback(std::string_view address, std::string_view origin_host);

}  // namespace cluster
