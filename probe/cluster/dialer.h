#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "probe/cluster/connection.h"
#include "probe/cluster/result.h"

namespace cluster {

struct DialSettings {
  // Bounds the whole dial, name resolution included.
  base::Duration dial_timeout = std::chrono::seconds(2);
  // Handed to each connection for its exchanges.
  base::Duration read_timeout = std::chrono::milliseconds(4);
  base::Duration write_timeout = std::chrono::milliseconds(4);
};

// Opens connections to a node: over TCP for "host:port", over a Unix-domain
// socket when the address begins with "/" (the whole text is the path).
// Resolves the host at every dial; sends nothing. Safe to use from several
// threads at once.
class Dialer {
 public:
  // `clock` stamps each connection's last use; it must outlive them.
  Dialer(const base::Clock& clock, DialSettings settings) : clock_(clock), settings_(settings) {}

  Result<std::unique_ptr<Connection>> Dial(std::string_view address) const;

 private:
  Result<std::unique_ptr<Connection>> DialTcp(std::string_view address,
                                              base::MonoTime deadline) const;
  Result<std::unique_ptr<Connection>> DialUnix(std::string_view path,
                                               base::MonoTime deadline) const;

  const base::Clock& clock_;
  DialSettings settings_;
};

}  // namespace cluster
