/*
 * Turns the probe's plain option values into the settings of the cluster client. SeedAddress joins
 * host and port into the text that ClientSettings takes as its only starting address, and the
 * back-off bounds pass through a saturating conversion.
 */
#include "probe/client_settings.h"

#include <limits>

namespace probe {

namespace {

// Milliseconds to nanoseconds in 64 bits. A value whose product leaves the
// range saturates rather than wrapping into a bound of the other sign.
base::Duration Millis(int64_t ms) {
  constexpr int64_t kNsPerMs = 1'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limit is checked by division, before the product can overflow: kMax / kNsPerMs is
  // 9223372036854, so one millisecond more already gives kMax. Negative values within range pass
  // through unchanged.
  if (ms > kMax / kNsPerMs) return base::Duration(kMax);
  if (ms < kMin / kNsPerMs) return base::Duration(kMin);
  return base::Duration(ms * kNsPerMs);
}

}  // namespace

std::string SeedAddress(std::string_view host, int64_t port) {
  std::string seed(host);
  seed += ':';
  seed += std::to_string(port);
  return seed;
}

cluster::ClusterOptions ClientSettings(std::string_view seed, std::string_view password,
                                       int64_t min_backoff_ms, int64_t max_backoff_ms) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  cluster::ClusterOptions o;
  o.addrs = {std::string(seed)};
  o.max_redirects = 3;
  o.password = std::string(password);
  o.pool_size = 8;
  o.min_retry_backoff = Millis(min_backoff_ms);
  o.max_retry_backoff = Millis(max_backoff_ms);
  // Keep this no larger than pool_size, which is 8.
  o.min_idle_conns = 5;
  o.pool_timeout = base::Duration(0);
  o.read_timeout = milliseconds(4);
  o.write_timeout = milliseconds(4);
  o.idle_timeout = seconds(20);
  o.dial_timeout = seconds(2);
  return o;
}

}  // namespace probe
