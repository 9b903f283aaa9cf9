#pragma once

#include <cstdint>
#include <string>

#include "probe/option_set.h"

namespace probe {

// The holders of the seven options, preset to their defaults at registration
// and filled by the scan. The set keeps pointers into it: it neither copies
// nor moves.
struct OptionHolders {
  OptionHolders() = default;
  OptionHolders(const OptionHolders&) = delete;
  OptionHolders& operator=(const OptionHolders&) = delete;

  bool* helpFlag = nullptr;
  std::string redisHost;
  int64_t* redisPort = nullptr;
  std::string redisPassword;
  int64_t* messageCount = nullptr;
  int64_t* minBackOff = nullptr;
  int64_t* maxBackOff = nullptr;
};

// Registers the probe's seven options on the set, in table order.
void RegisterOptions(OptionSet& options, OptionHolders& holders);

}  // namespace probe
