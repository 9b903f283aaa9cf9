/*
 * Pins down how command-line values become the cluster client's settings: the seed address text,
 * the fixed limits and timeouts, and the conversion of back-off times. The expected values are
 * written out as literals, so a changed setting shows up here as a failure.
 */
#include "probe/client_settings.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace probe {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The host is neither checked nor bracketed, and the port is printed as a signed decimal even
// outside the range of real ports: 70000 and -1 both pass through.
TEST(SeedAddressTest, HostUnchangedColonSignedPort) {
  const struct {
    const char* host;
    int64_t port;
    const char* seed;
  } cases[] = {
      {"10.0.0.1", 6379, "10.0.0.1:6379"},
      {"10.0.0.1", 8, "10.0.0.1:8"},  // "010" on the command line
      {"10.0.0.1", -1, "10.0.0.1:-1"},
      {"10.0.0.1", 0, "10.0.0.1:0"},
      {"10.0.0.1", 70000, "10.0.0.1:70000"},
      {"[fe80::1]", 6379, "[fe80::1]:6379"},
      {"fe80::1", 6379, "fe80::1:6379"},
      {"/tmp/r.sock", 6379, "/tmp/r.sock:6379"},
      {" ", 6379, " :6379"},
      {"h", std::numeric_limits<int64_t>::min(), "h:-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(SeedAddress(c.host, c.port), c.seed);
}

TEST(ClientSettingsTest, FixedValuesAndTheCommandLinesOwn) {
  cluster::ClusterOptions o = ClientSettings("h:1", "pa ss", 500, 1000);
  EXPECT_EQ(o.addrs, std::vector<std::string>{"h:1"});
  EXPECT_EQ(o.max_redirects, 3);
  EXPECT_EQ(o.password, "pa ss");
  EXPECT_EQ(o.pool_size, 8);
  EXPECT_EQ(o.min_idle_conns, 5);
  EXPECT_EQ(o.min_retry_backoff, milliseconds(500));
  EXPECT_EQ(o.max_retry_backoff, milliseconds(1000));
  EXPECT_EQ(o.pool_timeout, nanoseconds(0));
  EXPECT_EQ(o.read_timeout, nanoseconds(4'000'000));  // 4 ms, not 4 s
  EXPECT_EQ(o.write_timeout, nanoseconds(4'000'000));
  EXPECT_EQ(o.idle_timeout, seconds(20));
  EXPECT_EQ(o.dial_timeout, seconds(2));
}

// The conversion saturates instead of wrapping. The int64_t maximum is 9,223,372,036,854,775,807
// ns, so 9,223,372,036,854 ms still fits, while one millisecond more would need ...855,000,000 ns
// and becomes the maximum; the negative side mirrors this.
TEST(ClientSettingsTest, BackOffMillisecondsBecomeNanoseconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t ms;
    int64_t ns;
  } cases[] = {
      {0, 0},            // left for the client's default
      {-1, -1'000'000},  // not the client's marker for no back-off (-1 ns)
      {500, 500'000'000},
      {9'223'372'036'854, 9'223'372'036'854'000'000},  // the largest that fits
      {9'223'372'036'855, kMax},
      {kMax, kMax},
      {-9'223'372'036'854, -9'223'372'036'854'000'000},
      {-9'223'372'036'855, kMin},
      {kMin, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    cluster::ClusterOptions o = ClientSettings("h:1", "", c.ms, c.ms);
    EXPECT_EQ(o.min_retry_backoff.count(), c.ns);
    EXPECT_EQ(o.max_retry_backoff.count(), c.ns);
  }
  // The table gives both back-offs the same value, so only different ones can show that the two
  // are not swapped.
  cluster::ClusterOptions apart = ClientSettings("h:1", "", 1, 2);
  EXPECT_EQ(apart.min_retry_backoff, milliseconds(1));
  EXPECT_EQ(apart.max_retry_backoff, milliseconds(2));
}

}  // namespace
}  // namespace probe
