#pragma once

// Two network namespaces for one test, made by scripts/netns.sh: a probe
// host on 10.250.0.1 and a cluster host on 10.250.0.2, joined by a veth
// pair, or by a link whose round trip can be delayed.
//
//   NetNamespaces net(NetNamespaces::Link::kDelayable);
//   if (!net.available()) GTEST_SKIP() << net.error();
//   ASSERT_TRUE(net.ok()) << net.error();
//   LocalCluster cluster(18200, "", net.ClusterSide());
//   Subprocess probe(ProbeOptions(args, {.netns = net.probe_netns()}));
//   net.SetRoundTrip(4);
//
// The names carry this process's pid, so the constructor first removes
// what runs of tests that were killed left behind; the destructor ends
// every process still in the namespaces and removes them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/local_cluster.h"
#include "tests/support/subprocess.h"

namespace testing_support {

class NetNamespaces {
 public:
  enum class Link { kDirect, kDelayable };
  static constexpr const char* kProbeAddress = "10.250.0.1";
  static constexpr const char* kClusterAddress = "10.250.0.2";

  explicit NetNamespaces(Link link);
  ~NetNamespaces();  // Down()

  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  // Whether this machine lets the test make them at all (root, iproute2,
  // nftables, and for a delayable link vde_switch and wirefilter); when not,
  // error() says what is missing.
  bool available() const { return available_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The probe host's namespace file, for RunOptions::netns.
  std::string probe_netns() const { return "/run/netns/" + name_ + "-p"; }
  // The cluster host, for LocalCluster.
  ClusterHost ClusterSide() const;

  // Packets between the probe host and that port of the cluster host are
  // dropped, or the probe's are answered with a reset.
  bool Drop(int port) const { return Script({"block", id_, std::to_string(port), "drop"}); }
  bool Reject(int port) const { return Script({"block", id_, std::to_string(port), "reject"}); }
  bool Heal() const { return Script({"heal", id_}); }
  // Whole milliseconds added to the round trip (a delayable link only).
  bool SetRoundTrip(int ms) const { return Script({"delay", id_, std::to_string(ms)}); }

  // Exchanges timed from the probe host with one node: the median time
  // from the request's send to the reply's last byte, and that reply's size.
  struct Exchange {
    double median_ms = 0;
    std::size_t reply_bytes = 0;
  };
  // PING on one connection: the round trip.
  std::optional<Exchange> MeasureRoundTrip(int port, int samples) const;
  // COMMAND, each on a new connection, as a client loads its command table.
  std::optional<Exchange> MeasureFreshCommand(int port, int samples) const;

  // Removes both namespaces and what runs in them; idempotent.
  bool Down();

 private:
  bool Script(std::vector<std::string> args) const;
  std::optional<Exchange> Measure(int port, const std::string& request, int samples,
                                  bool fresh) const;

  std::string id_;
  std::string name_;
  bool available_ = false;
  bool ok_ = false;
  bool down_ = true;
  mutable std::string error_;
};

}  // namespace testing_support
