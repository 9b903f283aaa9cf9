#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "probe/cluster/cluster_options.h"

namespace probe {

// The seed address: the host unchanged, ":", the port in signed decimal.
std::string SeedAddress(std::string_view host, int64_t port);

// The cluster client's settings: the fixed values of the probe plus the
// password and the back-off bounds (milliseconds) from the command line.
cluster::ClusterOptions ClientSettings(std::string_view seed, std::string_view password,
                                       int64_t min_backoff_ms, int64_t max_backoff_ms);

}  // namespace probe
